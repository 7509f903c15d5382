/*
 * Reads, checks and writes package file lists, turning paths between their relative form in the
 * CSV file and their joined form in memory. Every reader ends in read_list_from, which parses the
 * records and leaves the path to a join callable; the readers differ in how that callable resolves
 * a path, through the file system or as text. Writing goes the other way through relative_text,
 * record by record into a sink. Verification works on entries already in memory and gets each
 * digest through a callback.
 */
#include "package/file_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/fd.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "base/utf8.h"
#include "csv/csv.h"
#include "digest/sha256.h"
#include "package/errors.h"

namespace tolvane::package {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> COLUMNS{"Filepath", "Checksum"};
// A checksum's digits, as lists hold them.
constexpr std::string_view DIGITS = "0123456789abcdef";

// Absolute, links resolved, "." and ".." gone; the joined path itself when
// that fails (a file that does not exist).
fs::path canonical_or_joined(const fs::path& joined) { return base::real_path(joined).value_or(joined); }

// Components as the relative-path rule sees them: empty and "." components
// dropped except a "." at the very start; a leading "/" is a root component.
std::vector<std::string_view> components(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.emplace_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  bool first = true;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    const std::string_view comp = s.substr(i, j - i);
    // An empty component comes from a doubled or trailing slash. With `first` set and `out` empty,
    // "./a" keeps its ".", while "a/./b" gives "a", "b" and "/./a" gives "/", "a".
    if (!comp.empty() && !(comp == "." && !(first && out.empty()))) out.push_back(comp);
    first = false;
    i = j + 1;
  }
  return out;
}

// `path` relative to the folder whose components are `base`, component by
// component, climbing with ".." where needed; none when `path` is to stay as
// it is (only one of the two is absolute, or `base` holds "..").
std::optional<std::string> relative_text(std::string_view path, const std::vector<std::string_view>& base) {
  const bool path_abs = !path.empty() && path[0] == '/';
  const bool base_abs = !base.empty() && base[0] == "/";
  if (path_abs != base_abs) return std::nullopt;
  const auto p = components(path);
  const auto& b = base;
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t j = 0;
  while (true) {
    const bool has_p = i < p.size();
    const bool has_b = j < b.size();
    if (!has_p && !has_b) break;
    if (has_p && !has_b) {
      for (; i < p.size(); ++i) out.push_back(p[i]);
      break;
    }
    // The path ended above the folder: each folder name left costs one climb, so "/h" seen from
    // "/h/a/b" gives "../..".
    if (!has_p) {
      out.emplace_back("..");
      ++j;
      continue;
    }
    if (out.empty() && p[i] == b[j]) {
      ++i;
      ++j;
      continue;
    }
    if (b[j] == ".") {
      out.push_back(p[i]);
      ++i;
      ++j;
      continue;
    }
    // Climbing out of a ".." would need the name of the folder it left, which the text does not
    // hold.
    if (b[j] == "..") return std::nullopt;
    // The paths part here. For "/h/bin/x" and the folder "/h/pkgs/n" the shared "/" and "h" are
    // already skipped; "pkgs" and "n" turn into two climbs, giving "../../bin/x".
    for (; j < b.size(); ++j) out.emplace_back("..");
    for (; i < p.size(); ++i) out.push_back(p[i]);
    break;
  }
  std::string joined;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) joined += '/';
    joined += out[k];
  }
  return joined;
}

// Names separated by single slashes, none of them "." or "..".
bool plain_names(std::string_view s) {
  if (s.empty() || s.front() == '/' || s.back() == '/') return false;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    const std::string_view name = s.substr(i, j - i);
    if (name.empty() || name == "." || name == "..") return false;
    i = j + 1;
  }
  return true;
}

// A list's paths joined to its folder and normalised as text, as
// (folder / path).lexically_normal() gives them. Worked out on the text for
// the shape the store writes (a folder in normal form, a path of plain names
// after some leading ".."), else by std::filesystem.
class LexicalJoin {
 public:
  explicit LexicalJoin(const fs::path& folder) : folder_(folder), plain_(is_plain_absolute(folder.native())) {}

  ListedPath operator()(std::string_view field) const {
    if (plain_) {
      std::size_t up = 0;
      while (field.substr(up * 3).starts_with("../")) ++up;
      const std::string_view rest = field.substr(up * 3);
      // Each ".." takes the folder's last name away; at the root there is
      // none left to take.
      const std::string& base = folder_.native();
      // With the folder "/h/pkgs/n" and the field "../../bin/x", `up` is 2 and `cut` goes from 9
      // to 7 to 2, leaving "/h", which gives "/h/bin/x". At the root `cut` is 0, and the slash
      // added below makes the path start there.
      std::size_t cut = base.size();
      for (std::size_t k = 0; k < up && cut > 0; ++k) cut = base.rfind('/', cut - 1);
      if (plain_names(rest)) {
        std::string text(base, 0, cut);
        text += '/';
        text += rest;
        return ListedPath(std::move(text));
      }
    }
    return ListedPath((folder_ / fs::path(field)).lexically_normal());
  }

 private:
  static bool is_plain_absolute(std::string_view s) { return s.size() > 1 && s[0] == '/' && plain_names(s.substr(1)); }

  // Held by reference: the folder must outlive this object, as the local in read_file_list_lexical
  // does. Its shape is tested once, in the constructor, not for each path.
  const fs::path& folder_;
  bool plain_;
};

template <typename Join>
base::Result<std::vector<FileListEntry>> read_list_from(int fd, const Join& join);

template <typename Resolve>
base::Result<std::vector<FileListEntry>> read_list(const fs::path& list_path, Resolve resolve) {
  const base::UniqueFd fd(::open(list_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::fail(file_list_error::io(base::with_path_if_out_of_descriptors(base::Error::io(errno), list_path)));
  }
  const fs::path folder = list_path.parent_path();
  // An absolute field replaces the folder under the `/` of std::filesystem, so a path that
  // format_file_list left absolute reaches `resolve` as it was written.
  return read_list_from(fd.get(), [&](std::string_view field) { return ListedPath(resolve(folder / fs::path(field))); });
}

}  // namespace

// A text of exactly 64 lowercase digits becomes the digest form and any other text stays a string,
// so each text has one representation and comparing the variants equals comparing the texts.
// Uppercase digits are not in DIGITS, so such a text is kept as written and differs from its
// lowercase twin.
ListedChecksum::ListedChecksum(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  if (text.size() == 2 * digest.size()) {
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
      const std::size_t digit = DIGITS.find(text[i]);
      if (digit == std::string_view::npos) break;
      // The second digit of a pair shifts the first into the high half: "a3" makes 0x0a, then
      // 0xa3. This relies on the bytes starting at zero.
      digest[i / 2] = static_cast<unsigned char>(digest[i / 2] << 4 | digit);
    }
    if (i == text.size()) {
      value_ = digest;
      return;
    }
  }
  value_ = std::string(text);
}

// The view points into `buffer` or into this object, so both must live as long as it is used.
std::string_view ListedChecksum::text(std::array<char, 64>& buffer) const {
  if (const auto* other = std::get_if<std::string>(&value_)) return *other;
  const auto& digest = std::get<std::array<unsigned char, 32>>(value_);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    buffer[2 * i] = DIGITS[digest[i] >> 4];
    buffer[2 * i + 1] = DIGITS[digest[i] & 0xf];
  }
  return std::string_view(buffer.data(), buffer.size());
}

std::string ListedChecksum::text() const {
  std::array<char, 64> buffer{};
  return std::string(text(buffer));
}

base::Result<std::vector<FileListEntry>> read_file_list(const fs::path& list_path) {
  return read_list(list_path, canonical_or_joined);
}

base::Result<std::vector<FileListEntry>> read_file_list_in_linkless_folder(int fd, const fs::path& list_path) {
  const fs::path folder = list_path.parent_path();
  return read_list_from(fd, [&](std::string_view field) {
    if (plain_names(field)) {
      // Sized exactly: a list holds a path per file, many thousands of them.
      std::string joined;
      joined.reserve(folder.native().size() + 1 + field.size());
      joined += folder.native();
      joined += '/';
      joined += field;
      return ListedPath(std::move(joined));
    }
    return ListedPath(canonical_or_joined(folder / fs::path(field)));
  });
}

base::Result<std::vector<FileListEntry>> read_file_list_lexical(const fs::path& list_path) {
  const base::UniqueFd fd(::open(list_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::fail(file_list_error::io(base::with_path_if_out_of_descriptors(base::Error::io(errno), list_path)));
  }
  return read_file_list_lexical(fd.get(), list_path);
}

base::Result<std::vector<FileListEntry>> read_file_list_lexical(int fd, const fs::path& list_path) {
  const fs::path folder = list_path.parent_path();
  return read_list_from(fd, LexicalJoin(folder));
}

namespace {

template <typename Join>
base::Result<std::vector<FileListEntry>> read_list_from(int fd, const Join& join) {
  csv::Reader reader(fd);
  auto header = reader.next();
  if (!header) return base::fail(file_list_error::serialization(header.error()));
  std::vector<FileListEntry> entries;
  // A file with no header at all is an empty list, which is how format_file_list writes one.
  if (!*header) return entries;
  if (auto utf8 = csv::check_utf8(**header); !utf8) return base::fail(file_list_error::serialization(utf8.error()));

  // The columns are looked up at the first record, whose position is passed along. A list with a
  // header and no records is therefore read as empty whatever its column names are.
  std::optional<std::vector<std::size_t>> columns;
  while (true) {
    auto record = reader.next();
    if (!record) return base::fail(file_list_error::serialization(record.error()));
    if (!*record) break;
    if (auto utf8 = csv::check_utf8(**record); !utf8) {
      return base::fail(file_list_error::serialization(utf8.error()));
    }
    if (!columns) {
      auto found = csv::column_indexes(**header, COLUMNS, (*record)->position);
      if (!found) return base::fail(file_list_error::serialization(found.error()));
      columns = std::move(*found);
    }
    auto& fields = (*record)->fields;
    entries.push_back(FileListEntry{join(fields[(*columns)[0]]), ListedChecksum(fields[(*columns)[1]])});
  }
  return entries;
}

}  // namespace

base::Status verify_file_list(const std::vector<FileListEntry>& entries) {
  const auto read = [](std::size_t, const FileListEntry& entry) -> base::Result<std::optional<std::string>> {
    auto digest = digest::sha256_file_hex(entry.filepath);
    if (digest) return std::optional<std::string>(std::move(*digest));
    // Absence is a finding, not a failure: the empty value lets the check go on and name the
    // missing files together. Any other error number, such as EACCES, ends it.
    if (digest.error().os_errno() == ENOENT) return std::optional<std::string>();
    return base::fail(file_list_error::io(digest.error()));
  };
  return verify_file_list(entries, read,
                          [](const FileListEntry& entry) { return base::utf8_lossy(entry.filepath.native()); });
}

base::Status verify_file_list(const std::vector<FileListEntry>& entries, const ListedFileReader& read,
                              const ListedFileName& name) {
  // Offending names are gathered over the whole list before a verdict. When files are missing only
  // those are named; failed checksums come up once none is missing.
  std::string missing;
  std::string failed;
  auto append = [&](std::string& list, const FileListEntry& entry) {
    if (!list.empty()) list += ", ";
    list += name(entry);
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Asked before each file, so a termination request ends a long check without going through the
    // rest.
    if (auto go_on = base::check_interrupted(); !go_on) return go_on;
    auto digest = read(i, entries[i]);
    if (!digest) return base::fail(digest.error());
    if (!*digest) {
      append(missing, entries[i]);
    } else if (!(entries[i].checksum == **digest)) {
      append(failed, entries[i]);
    }
  }
  if (!missing.empty()) return base::fail(file_list_error::missing_package_files(missing));
  if (!failed.empty()) return base::fail(file_list_error::package_files_failed_checksum(failed));
  return {};
}

base::Status format_file_list(FileListParts parts, const fs::path& list_path,
                              const std::function<base::Status(std::string_view bytes)>& sink) {
  constexpr std::size_t PIECE = 64 << 10;
  std::size_t count = 0;
  for (const auto& part : parts) count += part.size();
  // The sink is not called at all then, not even with the header, and read_list_from takes the
  // empty file back as an empty list.
  if (count == 0) return {};
  const fs::path folder = list_path.parent_path();
  const auto base = components(folder.native());
  std::string out;
  // Must match COLUMNS, by which the reader finds the fields.
  const std::array<std::string_view, 2> header{"Filepath", "Checksum"};
  out += csv::format_record(header);
  for (const auto& part : parts) {
    for (const auto& entry : part) {
      const auto relative = relative_text(entry.filepath.native(), base);
      const std::string_view rel = relative ? std::string_view(*relative) : std::string_view(entry.filepath.native());
      // Only the text that is written counts: bytes that are not UTF-8 in the folder's own part of
      // a path drop out with the shared prefix.
      if (!base::is_valid_utf8(rel)) {
        return base::fail(file_list_error::serialization(
            base::Error::make("Utf8", "CSV error: path is not valid UTF-8: " + base::utf8_lossy(rel))));
      }
      std::array<char, 64> digits{};
      const std::array<std::string_view, 2> row{rel, entry.checksum.text(digits)};
      out += csv::format_record(row);
      // A piece is handed on once it reaches 65536 bytes, so it can be longer by part of a record.
      // The sink may already have taken pieces when a later path fails.
      if (out.size() >= PIECE) {
        if (auto taken = sink(out); !taken) return taken;
        out.clear();
      }
    }
  }
  // The rest may be empty when the last record filled a piece.
  return sink(out);
}

base::Result<std::string> format_file_list(const std::vector<FileListEntry>& entries, const fs::path& list_path) {
  std::string out;
  const std::span<const FileListEntry> part(entries);
  auto formatted = format_file_list(std::span(&part, 1), list_path, [&](std::string_view bytes) -> base::Status {
    out += bytes;
    return {};
  });
  if (!formatted) return base::fail(formatted.error());
  return out;
}

base::Status write_file_list(const std::vector<FileListEntry>& entries, const fs::path& list_path) {
  const base::UniqueFd fd(::open(list_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    return base::fail(file_list_error::io(base::with_path_if_out_of_descriptors(base::Error::io(errno), list_path)));
  }
  auto bytes = format_file_list(entries, list_path);
  if (!bytes) return base::fail(bytes.error());
  csv::Writer writer(fd.get());
  // One buffered stream: the formatted records go out in 8 KiB chunks.
  if (auto w = writer.write_raw(*bytes); !w) return base::fail(file_list_error::serialization(w.error()));
  // Flushed here so that an error on the last buffered bytes reaches the caller.
  if (auto f = writer.flush(); !f) return base::fail(file_list_error::serialization(f.error()));
  return {};
}

}  // namespace tolvane::package
