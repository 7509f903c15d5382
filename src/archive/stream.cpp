#include "archive/stream.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/archive.h"
#include "archive/invalid_entry.h"
#include "archive/part.h"
#include "archive/pull.h"
#include "base/utf8.h"

namespace tolvane::archive {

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

namespace {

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

// Hands out the bytes libarchive holds for the current entry, block by
// block, exactly as stored: a sparse entry (holes, blocks out of order) and
// a declared size the data does not back are refused rather than filled
// with zeros, so a few bytes of archive cannot stand for a file of any size.
class Content final : public EntryContent, Reader {
 public:
  using Reader::Reader;

  void start(struct archive_entry* e, std::string path) {
    entry_ = e;
    path_ = std::move(path);
    block_ = {};
    end_ = 0;
    started_ = false;
    done_ = false;
  }

  base::Result<std::size_t> read(std::span<char> buffer) override {
    if (!started_) {
      started_ = true;
      if (archive_entry_sparse_count(entry_) > 0) return base::fail(sparse_entry(path_));
    }
    while (block_.empty()) {
      if (done_) return 0;
      const void* buf = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(a_, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) {
        done_ = true;
        if (archive_entry_size_is_set(entry_) && archive_entry_size(entry_) != end_) {
          return base::fail(unbacked_entry(path_, archive_entry_size(entry_), end_));
        }
        return 0;
      }
      // ARCHIVE_RETRY included: libarchive hands out nothing new after it.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::fail(error());
      if (size == 0) continue;
      if (offset != end_) return base::fail(sparse_entry(path_));
      block_ = std::span<const char>(static_cast<const char*>(buf), size);
      end_ += static_cast<std::int64_t>(size);
    }
    const std::size_t n = std::min(buffer.size(), block_.size());
    std::copy_n(block_.data(), n, buffer.data());
    block_ = block_.subspan(n);
    return n;
  }

 private:
  struct archive_entry* entry_ = nullptr;
  std::string path_;
  // The rest of the block libarchive handed out last (valid until its next
  // call).
  std::span<const char> block_;
  std::int64_t end_ = 0;
  bool started_ = false;
  bool done_ = false;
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

base::Status impl::read_tar_stream(const PullSource& source,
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
    const la_int64_t before = archive_filter_bytes(a.get(), 0);
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A damaged header is passed over, as far as libarchive moved on past
    // it; one it cannot get past is an error, never a loop.
    if (r == ARCHIVE_RETRY && archive_filter_bytes(a.get(), 0) > before) continue;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::fail(reader.error());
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
    const char* raw = archive_entry_pathname(e);
    content.start(e, entry.path ? *entry.path : base::utf8_lossy(raw != nullptr ? raw : ""));
    if (auto v = visit(entry, content); !v) return v;
  }
  return {};
}

}  // namespace tolvane::archive
