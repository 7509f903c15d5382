#include "archive/stream.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "archive/archive.h"
#include "base/utf8.h"

namespace tolvane::archive {

namespace {

struct Pull {
  const PullSource* source;
  std::vector<char> buffer;
  std::optional<base::Error> error;  // the source's own failure
};

la_ssize_t pull_callback(struct archive* a, void* data, const void** out) {
  auto* pull = static_cast<Pull*>(data);
  auto n = (*pull->source)(std::span<char>(pull->buffer));
  if (!n) {
    pull->error = n.error();
    archive_set_error(a, EIO, "%s", n.error().message().c_str());
    return -1;
  }
  *out = pull->buffer.data();
  return static_cast<la_ssize_t>(*n);
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

class Reader {
 public:
  Reader(struct archive* a, const Pull& pull) : a_(a), pull_(pull) {}

  base::Error error() const {
    if (pull_.error) return *pull_.error;
    const char* text = archive_error_string(a_);
    const int err = archive_errno(a_);
    return base::Error::io(err > 0 ? err : EIO, text != nullptr ? text : "unknown archive error");
  }

 protected:
  struct archive* a_;
  const Pull& pull_;
};

class Content final : public EntryContent, Reader {
 public:
  using Reader::Reader;
  base::Result<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      const la_ssize_t n = archive_read_data(a_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (n == ARCHIVE_RETRY) continue;
      return base::fail(error());
    }
  }
};

// The stored path as UTF-8: the raw bytes when they are UTF-8, else the
// archive's own UTF-8 form when it recorded one and the raw form could not
// be given at all (a pax path the locale cannot show).
std::optional<std::string> utf8_path(struct archive_entry* e) {
  if (const char* raw = archive_entry_pathname(e)) {
    if (base::is_valid_utf8(raw)) return std::string(raw);
    return std::nullopt;
  }
  if (const char* utf8 = archive_entry_pathname_utf8(e); utf8 != nullptr && base::is_valid_utf8(utf8)) {
    return std::string(utf8);
  }
  return std::nullopt;
}

}  // namespace

base::Status read_tar_stream(const PullSource& source,
                             const std::function<base::Status(const StreamEntry&, EntryContent&)>& visit) {
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return base::fail(base::Error::io(ENOMEM));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  Pull pull{&source, std::vector<char>(READ_BUFFER_SIZE), std::nullopt};
  Reader reader(a.get(), pull);
  if (archive_read_open(a.get(), &pull, nullptr, pull_callback, nullptr) != ARCHIVE_OK) {
    return base::fail(reader.error());
  }
  Content content(a.get(), pull);
  for (;;) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r == ARCHIVE_RETRY) continue;
    if (r < ARCHIVE_WARN) return base::fail(reader.error());
    StreamEntry entry;
    entry.path = utf8_path(e);
    const mode_t type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) != nullptr) {
      entry.kind = EntryKind::Other;
    } else if (type == AE_IFREG) {
      entry.kind = EntryKind::Regular;
    } else if (type == AE_IFDIR) {
      entry.kind = EntryKind::Directory;
    }
    if (auto v = visit(entry, content); !v) return v;
  }
  return {};
}

}  // namespace tolvane::archive
