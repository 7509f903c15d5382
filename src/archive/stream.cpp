#include "archive/stream.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::archive {
namespace {

constexpr std::size_t INPUT_BUFFER_SIZE = 64 * 1024;

struct ReadState {
  const ChunkSource* input = nullptr;
  std::vector<char> buffer = std::vector<char>(INPUT_BUFFER_SIZE);
  // The input's own failure, reported instead of the reader's wording of it.
  std::optional<base::Error> input_error;
};

la_ssize_t read_callback(struct archive* a, void* data, const void** out) {
  auto* state = static_cast<ReadState*>(data);
  auto n = (*state->input)(std::span<char>(state->buffer));
  if (!n) {
    state->input_error = n.error();
    archive_set_error(a, EIO, "reading the archive failed");
    return -1;
  }
  *out = state->buffer.data();
  return static_cast<la_ssize_t>(*n);
}

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

base::Error reader_error(struct archive* a, const ReadState& state) {
  if (state.input_error) return *state.input_error;
  const char* text = archive_error_string(a);
  const int err = archive_errno(a);
  return base::Error::io(err > 0 ? err : EIO, text != nullptr ? text : "unknown archive error");
}

}  // namespace

base::Status read_tar_gz_stream(const ChunkSource& input,
                                const std::function<base::Status(std::string_view path, const ChunkSource& content)>& visit) {
  std::unique_ptr<struct archive, ArchiveDeleter> reader(archive_read_new());
  if (!reader) return base::fail(base::Error::io(ENOMEM));
  struct archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  ReadState state;
  state.input = &input;
  if (archive_read_open(a, &state, nullptr, read_callback, nullptr) != ARCHIVE_OK) {
    return base::fail(reader_error(a, state));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::fail(reader_error(a, state));
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    const std::string path = raw != nullptr ? raw : "";
    const bool regular = archive_entry_filetype(entry) == AE_IFREG;
    ChunkSource content = [&](std::span<char> buffer) -> base::Result<std::size_t> {
      if (!regular) return 0;
      for (;;) {
        const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (n == ARCHIVE_RETRY) continue;
        return base::fail(reader_error(a, state));
      }
    };
    if (auto visited = visit(path, content); !visited) return visited;
  }
}

}  // namespace tolvane::archive
