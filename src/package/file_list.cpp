#include "package/file_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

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

// Absolute, links resolved, "." and ".." gone; the joined path itself when
// that fails (a file that does not exist).
fs::path canonical_or_joined(const fs::path& joined) { return base::real_path(joined).value_or(joined); }

// Components as the relative-path rule sees them: empty and "." components
// dropped except a "." at the very start; a leading "/" is a root component.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.emplace_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  bool first = true;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string comp = s.substr(i, j - i);
    if (!comp.empty() && !(comp == "." && !(first && out.empty()))) out.push_back(std::move(comp));
    first = false;
    i = j + 1;
  }
  return out;
}

// The parent folders resolved through `resolve`, the final component kept;
// the whole path resolved when there is no final name; the joined path
// when that fails.
template <typename Resolve>
fs::path parent_resolved_or_joined(const fs::path& joined, Resolve&& resolve) {
  if (auto kept = base::real_parent(joined, resolve)) return std::move(*kept);
  const fs::path name = joined.filename();
  if (name.empty() || name == "." || name == "..") return resolve(joined).value_or(joined);
  return joined;
}

fs::path parent_canonical_or_joined(const fs::path& joined) {
  return parent_resolved_or_joined(joined, [](const fs::path& p) { return base::real_path(p); });
}

fs::path lexically_joined(const fs::path& joined) { return joined.lexically_normal(); }

template <typename Resolve>
base::Result<std::vector<FileListEntry>> read_list(const fs::path& list_path, Resolve resolve);

}  // namespace

base::Result<std::vector<FileListEntry>> read_file_list(const fs::path& list_path) {
  return read_list(list_path, canonical_or_joined);
}

base::Result<std::vector<FileListEntry>> read_file_list_keeping_links(const fs::path& list_path) {
  return read_list(list_path, parent_canonical_or_joined);
}

base::Result<std::vector<FileListEntry>> read_file_list_keeping_links(const fs::path& list_path,
                                                                     FolderResolver& folders) {
  // As parent_canonical_or_joined, with the folders' canonical forms shared.
  return read_list(list_path, [&folders](const fs::path& joined) {
    return parent_resolved_or_joined(joined, [&folders](const fs::path& p) { return folders.real_path(p); });
  });
}

base::Result<fs::path> FolderResolver::real_path(const fs::path& path) {
  const std::string& s = path.native();
  // Relative paths depend on the working folder, and very long ones on the
  // C library's limits: left to realpath itself.
  if (s.empty() || s[0] != '/' || s.size() >= PATH_MAX) return base::real_path(path);
  std::string current = "/";
  bool is_dir = true;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    if (i == s.size()) break;
    std::size_t end = s.find('/', i);
    if (end == std::string::npos) end = s.size();
    const std::string_view name(s.data() + i, end - i);
    i = end;
    // Whatever follows a name must be looked up inside a folder.
    if (!is_dir) return base::fail(base::Error::io(ENOTDIR));
    if (name == ".") continue;
    if (name == "..") {
      // `current` holds no links, so its parent is its lexical parent.
      const std::size_t slash = current.rfind('/');
      current.resize(slash == 0 ? 1 : slash);
      continue;
    }
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on
    // "/" + std::string.
    std::string key = current;
    if (key != "/") key.push_back('/');
    key.append(name);
    auto found = known_.find(key);
    if (found == known_.end()) {
      struct stat st{};
      if (::lstat(key.c_str(), &st) != 0) return base::fail(base::Error::io(errno));
      Known known;
      if (S_ISLNK(st.st_mode)) {
        // A link: its target resolved as realpath resolves it.
        auto target = base::real_path(key);
        if (!target) return base::fail(target.error());
        if (::stat(target->c_str(), &st) != 0) return base::fail(base::Error::io(errno));
        known = Known{target->native(), S_ISDIR(st.st_mode)};
      } else {
        known = Known{key, S_ISDIR(st.st_mode)};
      }
      found = known_.emplace(std::move(key), std::move(known)).first;
    }
    current = found->second.canonical;
    is_dir = found->second.is_dir;
  }
  // A trailing "/" asks for a folder.
  if (!is_dir && s.back() == '/') return base::fail(base::Error::io(ENOTDIR));
  return fs::path(current);
}

base::Result<std::vector<FileListEntry>> read_file_list_lexical(const fs::path& list_path) {
  return read_list(list_path, lexically_joined);
}

fs::path relative_path_from(const fs::path& path, const fs::path& base) {
  const bool path_abs = !path.empty() && path.native()[0] == '/';
  const bool base_abs = !base.empty() && base.native()[0] == '/';
  if (path_abs != base_abs) return path;
  const auto p = components(path);
  const auto b = components(base);
  std::vector<std::string> out;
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
    if (b[j] == "..") return path;
    for (; j < b.size(); ++j) out.emplace_back("..");
    for (; i < p.size(); ++i) out.push_back(p[i]);
    break;
  }
  std::string joined;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) joined += '/';
    joined += out[k];
  }
  return fs::path(joined);
}

namespace {

template <typename Resolve>
base::Result<std::vector<FileListEntry>> read_list(const fs::path& list_path, Resolve resolve) {
  const base::UniqueFd fd(::open(list_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::fail(file_list_error::io(base::with_path_if_out_of_descriptors(base::Error::io(errno), list_path)));
  }

  const fs::path folder = list_path.parent_path();
  csv::Reader reader(fd.get());
  auto header = reader.next();
  if (!header) return base::fail(file_list_error::serialization(header.error()));
  std::vector<FileListEntry> entries;
  if (!*header) return entries;
  if (auto utf8 = csv::check_utf8(**header); !utf8) return base::fail(file_list_error::serialization(utf8.error()));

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
    const auto& fields = (*record)->fields;
    const fs::path filepath(fields[(*columns)[0]]);
    entries.push_back(FileListEntry{resolve(folder / filepath), fields[(*columns)[1]]});
  }
  return entries;
}

}  // namespace

base::Status verify_file_list(const std::vector<FileListEntry>& entries) {
  std::string missing;
  std::string failed;
  auto append = [](std::string& list, const fs::path& p) {
    if (!list.empty()) list += ", ";
    list += base::utf8_lossy(p.native());
  };
  for (const auto& entry : entries) {
    if (auto go_on = base::check_interrupted(); !go_on) return go_on;
    auto digest = digest::sha256_file_hex(entry.filepath);
    if (!digest) {
      if (digest.error().os_errno() == ENOENT) {
        append(missing, entry.filepath);
        continue;
      }
      return base::fail(file_list_error::io(digest.error()));
    }
    if (*digest != entry.checksum) append(failed, entry.filepath);
  }
  if (!missing.empty()) return base::fail(file_list_error::missing_package_files(missing));
  if (!failed.empty()) return base::fail(file_list_error::package_files_failed_checksum(failed));
  return {};
}

base::Result<std::string> format_file_list(const std::vector<FileListEntry>& entries, const fs::path& list_path) {
  std::string out;
  if (entries.empty()) return out;
  const fs::path base = list_path.parent_path();
  const std::array<std::string_view, 2> header{"Filepath", "Checksum"};
  out += csv::format_record(header);
  for (const auto& entry : entries) {
    const fs::path rel = relative_path_from(entry.filepath, base);
    if (!base::is_valid_utf8(rel.native())) {
      return base::fail(file_list_error::serialization(
          base::Error::make("Utf8", "CSV error: path is not valid UTF-8: " + base::utf8_lossy(rel.native()))));
    }
    const std::array<std::string_view, 2> row{rel.native(), entry.checksum};
    out += csv::format_record(row);
  }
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
  if (auto f = writer.flush(); !f) return base::fail(file_list_error::serialization(f.error()));
  return {};
}

}  // namespace tolvane::package
