/*
 * Moves a package index between an Artifactory server and local folders. A download fetches
 * `config.json` first and then the platform folders, as archives when the index has a token and
 * file by file otherwise; both routes choose files with `wanted` and write them through
 * `write_file_from`. An upload can first compare the server's version files with the local ones,
 * and starts its PUT requests only after that. The cache copy derives its source folder from a
 * SipHash of the index's address and walks it recursively. A failure ends the operation without
 * undoing files already written or uploaded.
 */
#include "registry/mirror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "archive/stream.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/staged_file.h"
#include "base/stdout.h"
#include "base/utf8.h"
#include "logging/event.h"
#include "platform/platform.h"
#include "registry/index_file.h"

namespace tolvane::registry {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t COPY_BUFFER = 8192;

using Pull = std::function<base::Result<std::size_t>(std::span<char>)>;

// Takes the error number as a value, so that callers read `errno` before the formatting here,
// which may allocate, can change it.
base::Error io_at(const char* what, const fs::path& path, int err) {
  return base::Error::context(fmt::format("Failed to {} {}", what, base::display_path(path)), base::Error::io(err));
}

// Creates or truncates `path` (mode 0666 before the umask) and fills it
// from `read` in chunks of 8 KiB. A symbolic link standing at `path` is
// refused, never written through.
base::Status write_file_from(const fs::path& path, const Pull& read) {
  // `O_NOFOLLOW` looks at the last path component only: a link there makes the open fail with
  // ELOOP, while a target folder that is itself reached through a link still works.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return base::fail(io_at("create", path, errno));
  std::array<char, COPY_BUFFER> buffer{};
  for (;;) {
    auto n = read(buffer);
    // The reader's error is passed on without a context of its own, because
    // `download_folder_archive` tests the error it finally gets with `http::is_restart`.
    if (!n) return base::fail(n.error());
    // Zero bytes mean the end of the input. As the file is created before the first read, an empty
    // body still leaves an empty file.
    if (*n == 0) break;
    if (auto w = base::write_all(fd.get(), std::string_view(buffer.data(), *n)); !w) {
      // An error without an OS number is reported as EIO, since the number 0 would be described as
      // a success.
      const int err = w.error().os_errno();
      return base::fail(io_at("write", path, err != 0 ? err : EIO));
    }
  }
  // Some file systems report a delayed write failure only at close, so it fails the write. EINTR
  // is let through because Linux has released the descriptor by then.
  if (auto closed = fd.close(); !closed && closed.error().os_errno() != EINTR) {
    return base::fail(io_at("write", path, closed.error().os_errno()));
  }
  return {};
}

// A metadata answer (a version file, `config.json`) is held to the cap of
// every metadata body, counted in decoded bytes.
base::Status write_body(const fs::path& path, http::HttpResponse& response) {
  auto reader = response.into_reader();
  std::size_t total = 0;
  return write_file_from(path, [&](std::span<char> buffer) -> base::Result<std::size_t> {
    auto n = reader->read(buffer);
    // The chunk is counted before it is handed over, so the one that crosses the cap is never
    // written, though earlier chunks stay in the file. A body of exactly the cap passes.
    if (n && (total += *n) > http::MAX_BUFFERED_BODY) {
      return base::fail(fmt::format("The answer for {} is larger than {} bytes", base::display_path(path),
                                    http::MAX_BUFFERED_BODY));
    }
    return n;
  });
}

// What a name from a listing or an archive means inside the target folder.
enum class NameUse { File, Skip, Refuse };

// `Skip` and `Refuse` carry an empty name, so `use` has to be checked first: joined to a folder,
// an empty name would give the folder's own path.
struct ClassifiedName {
  NameUse use;
  std::string name;  // the one component, for `File`
};

// An archive entry's path: absolute paths and ".." components are refused;
// "." components are dropped; the folder itself and anything below a
// subfolder are left out, as the index keeps its files at the top level.
ClassifiedName classify_entry_path(std::string_view path) {
  // A NUL would end the path early once it reaches `open` as a C string, and the file created
  // would not be the one whose name was checked.
  if (path.starts_with('/') || path.find('\0') != std::string_view::npos) return {NameUse::Refuse, {}};
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  // "./foo" gives the parts "." and "foo" and so the file "foo"; "a/b" keeps two parts and is
  // skipped; "a/../b" is refused although it would resolve inside the folder. The last part sets
  // `at` to size + 1, which ends the loop.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") return {NameUse::Refuse, {}};
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  if (parts.size() != 1) return {NameUse::Skip, {}};
  return {NameUse::File, std::string(parts.front())};
}

// The name comes from the server, so invalid UTF-8 is replaced and the rest printed escaped: a
// line break in it shows as \n and does not split the message.
base::Error refused_name(std::string_view what, std::string_view name) {
  return base::Error(fmt::format("Refusing the {} {:?} from the package index: it does not name a file of the folder",
                                 what, base::utf8_lossy(name)));
}

// The comparison is exact: with `names` holding just "foo", the files "foo" and "index.json" pass
// and "Foo" does not.
bool wanted(const std::vector<std::string>& names, std::string_view name) {
  return names.empty() || name == "index.json" || std::find(names.begin(), names.end(), name) != names.end();
}

// A folder name becomes both a URL segment and a component of the local path, so both download
// routes call this before they use it for either.
base::Status check_folder_name(const std::string& folder) {
  if (auto ok = check_index_name(folder); !ok) return base::fail(ok.error());
  return {};
}

// The archive address of a folder: the archive service's URL with the
// query "archiveType=tar.gz" added.
RegistryResult<std::string> archive_url(const ArtifactoryPackageIndex& index, const std::string& folder) {
  auto url = artifactory_url(index, ArtifactoryApi::Archive, {folder});
  if (!url) return fail(url.error());
  std::string text = url->href();
  // The query has to stand before a fragment, so the fragment is cut off together with its "#":
  // for "x#top" that is 3 + 1 characters, leaving "x".
  if (url->fragment()) text.resize(text.size() - url->fragment()->size() - 1);
  text += url->query() ? "&" : "?";
  text += "archiveType=tar.gz";
  return text;
}

// Callers return a failed status, so when standard output cannot be written, `upload_one` stops
// before it sends the file it was about to announce.
base::Status say(const std::string& text) { return base::StdoutWriter::instance().write(text); }

// Empty pre-release and build parts are left out. Version 1.2.3-rc1 gives `Version { major: 1,
// minor: 2, patch: 3, pre: Prerelease("rc1") }`.
std::string debug_entry(const IndexEntry& entry) {
  std::string version = fmt::format("Version {{ major: {}, minor: {}, patch: {}", entry.version.major,
                                    entry.version.minor, entry.version.patch);
  if (!entry.version.pre.as_str().empty()) version += fmt::format(", pre: Prerelease({:?})", entry.version.pre.as_str());
  if (!entry.version.build.as_str().empty()) {
    version += fmt::format(", build: BuildMetadata({:?})", entry.version.build.as_str());
  }
  version += " }";
  return fmt::format("IndexEntry {{ name_and_platform: {:?}, version: {}, checksum: {:?}, yanked: {} }}",
                     entry.name_and_platform, version, entry.checksum, entry.yanked);
}

// Fails when the server's version file of the package lists a version that
// the local one lacks (yanked may differ).
base::Status check_no_versions_dropped(const ArtifactoryPackageIndex& index, const fs::path& source,
                                       const std::string& platform, const std::string& package) {
  auto url = artifactory_url(index, ArtifactoryApi::None, {platform, package});
  if (!url) return base::fail(url.error().error());
  auto uri = http::Uri::parse(url->href());
  if (!uri) return base::fail(RegistryError::url_error(uri.error()).error());
  auto request = index.start_request(http::HttpMethod::Get, *uri);
  // An error status has to arrive here as a response and not as a failed send, because the code
  // below tells 404 from the other statuses.
  request->accept_error_status();
  auto response = request->send();
  if (!response) return base::fail(RegistryError::http_error(response.error()).error());
  const std::uint16_t status = (*response)->status();
  // The server has no version file for this package yet, so an upload cannot drop anything from
  // it.
  if (status == 404) return {};
  if (status < 200 || status > 299) {
    const std::string reason((*response)->status_text().value_or(""));
    // The server's answer becomes part of the error message, so it goes through `hide_token`
    // before it is shown.
    auto body = (*response)->into_string();
    if (!body) return base::fail(body.error());
    return base::fail("HTTP request was unsuccessful. " +
                      status_code_text(status, reason, index.hide_token(std::move(*body))));
  }
  auto body = (*response)->into_string();
  if (!body) return base::fail(body.error());
  auto remote = parse_index_entries(*body);
  if (!remote) return base::fail(remote.error());
  // Read only once the server is known to have the package. A local file that cannot be read fails
  // the check here, whereas the upload loop merely reports a missing one and goes on.
  auto local = read_package_index_file(source / platform / package);
  if (!local) return base::fail(local.error());
  // Looked up rather than searched: both files may hold many thousands of
  // lines, and the server's is not ours to keep small. Versions are the
  // same when they are written the same (build metadata included).
  using Key = std::tuple<std::string_view, std::uint64_t, std::uint64_t, std::uint64_t, std::string_view,
                         std::string_view, std::string_view>;
  // The checksum is part of the key, so a version the server lists with another checksum than the
  // local file counts as missing. The keys are views into the entries, so `local` must stay
  // unchanged while the set is in use.
  auto key = [](const IndexEntry& e) {
    return Key{e.name_and_platform, e.version.major, e.version.minor, e.version.patch, e.version.pre.as_str(),
               e.version.build.as_str(), e.checksum};
  };
  std::set<Key> kept_entries;
  for (const IndexEntry& l : *local) kept_entries.insert(key(l));
  for (const IndexEntry& r : *remote) {
    if (!kept_entries.contains(key(r))) {
      return base::fail(base::Error::context(
          "The package index file which is going to be uploaded is missing versions that are in the artifactory "
          "package index file so this is a destructive change. Use 'force' option to disable this check",
          base::Error("Missing entry: " + debug_entry(r))));
    }
  }
  return {};
}

base::Status put_file(const ArtifactoryPackageIndex& index, const fs::path& path, const config::Url& url) {
  // Opening comes before the request, so a file that cannot be opened fails without anything being
  // sent.
  auto body = http::open_file_reader(path.string());
  if (!body) return base::fail(body.error());
  auto response = http_put(index, url.href(), std::move(*body));
  if (!response) {
    return base::fail(base::Error::context("Failed to upload file to " + url.display(), response.error().error()));
  }
  return {};
}

// "Uploading {path}\n       to {url}\n" (and a blank line unless `tight`),
// then the PUT unless `dry_run`.
base::Status upload_one(const ArtifactoryPackageIndex& index, const fs::path& path,
                        std::initializer_list<std::string> segments, bool dry_run, bool tight) {
  auto url = artifactory_url(index, ArtifactoryApi::None, segments);
  if (!url) return base::fail(url.error().error());
  if (auto s = say(fmt::format("Uploading {}\n       to {}\n{}", base::display_path(path), url->display(),
                               tight ? "" : "\n"));
      !s) {
    return s;
  }
  // By now the address has been built and both lines printed, so a dry run still reports a bad
  // address, but it does not notice that the file cannot be opened.
  if (dry_run) return {};
  return put_file(index, path, *url);
}

// SipHash's round function.
struct SipState {
  std::uint64_t v0, v1, v2, v3;
  // `b` must lie between 1 and 63, as a shift by 64 is undefined; the rounds use 13, 16, 17, 21
  // and 32.
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  // Additions wrap modulo 2^64 as the algorithm expects. The order of the steps is part of the
  // hash: a change would alter every name that `package_cache_folder` builds.
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

base::Status copy_regular_file(const fs::path& from, const fs::path& to) {
  // `copy_tree` has already seen a regular file here with `lstat`, but the path may change before
  // this open. A link is refused, and the type is checked again on the open descriptor, which is
  // the file that gets copied.
  base::UniqueFd fd(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::fail(io_at("open", from, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return base::fail(io_at("read", from, errno));
  if (!S_ISREG(st.st_mode)) return base::fail(fmt::format("{} is not a regular file", base::display_path(from)));
  // Only the permission bits are taken over: a mode of 04755 arrives as 0755, without the
  // set-user-ID bit.
  auto staged = base::StagedFile::create(to, st.st_mode & 0777);
  // A failed `create` is turned into the same status as a failed copy, so both get the context
  // below and `staged` is used further down only when it holds a file.
  base::Status copied = staged ? staged->copy_from(fd.get(), static_cast<std::uint64_t>(st.st_size))
                               : base::Status(base::fail(staged.error()));
  fd = base::UniqueFd();
  if (!copied) return base::fail(base::Error::context(
      fmt::format("Failed to copy {} to {}", base::display_path(from), base::display_path(to)), copied.error()));
  // Until the commit the data stands under a staged name, so a copy that fails midway does not
  // leave a partial file at `to`.
  if (auto c = staged->commit(); !c) return base::fail(io_at("write", to, c.error().os_errno() ? c.error().os_errno() : EIO));
  return {};
}

base::Status copy_tree(const fs::path& from, const fs::path& to) {
  // An existing folder is accepted, which lets a copy merge into it. `stat` follows links, so a
  // link to a folder will do as well; for anything else the EEXIST of `mkdir` is reported.
  if (::mkdir(to.c_str(), 0777) != 0) {
    struct stat st{};
    if (errno != EEXIST || ::stat(to.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::fail(io_at("create", to, errno == 0 ? EEXIST : errno));
    }
  }
  base::Status copied;
  auto listed = base::for_each_dir_entry(from, [&](std::string_view name) {
    const fs::path source = from / name;
    const fs::path dest = to / name;
    struct stat st{};
    // `lstat` shows a link as a link, which then fails as no regular file. Following it could copy
    // data from outside the tree or recurse in a loop.
    if (::lstat(source.c_str(), &st) != 0) {
      copied = base::fail(io_at("read", source, errno));
    } else if (S_ISDIR(st.st_mode)) {
      copied = copy_tree(source, dest);
    } else if (S_ISREG(st.st_mode)) {
      copied = copy_regular_file(source, dest);
    } else {
      copied = base::fail(fmt::format("{} is not a regular file", base::display_path(source)));
    }
    // False stops the listing at the first entry that fails; the reason itself travels in
    // `copied`.
    return copied.has_value();
  });
  // Tested before `listed`, so that the error of the failing entry is the one reported, whatever
  // the stopped listing returns.
  if (!copied) return copied;
  if (!listed) return base::fail(io_at("list", from, listed.error().os_errno()));
  return {};
}

}  // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  auto compress = [&](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < c_rounds; ++i) s.round();
    s.v0 ^= m;
  };
  // Full words come first and the rest goes into the final word: 19 bytes give `whole` = 16, so
  // two words are compressed here and 3 bytes are left over.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    // Reading from the highest byte down builds a little-endian word on any host. The cast to
    // unsigned char keeps bytes from 0x80 up from being sign-extended over the others.
    for (int i = 7; i >= 0; --i) m = (m << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    compress(m);
  }
  // The top byte holds the length modulo 256 and the leftover bytes fill the word from below. For
  // 19 bytes that is 0x13 in the top byte and shifts of 0, 8 and 16; at most 7 bytes are left, so
  // they cannot reach the length. A length divisible by 8 still compresses this word.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i - whole));
  }
  compress(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13_zero_key(std::string_view bytes) { return siphash(1, 3, 0, 0, bytes); }

fs::path package_cache_folder(const ArtifactoryPackageIndex& index, const fs::path& cache_home) {
  std::vector<std::string_view> strings{index.base_url().path()};
  for (const std::string& s : index.path_segments()) strings.push_back(s);
  std::string bytes;
  // The hash input is the number of strings as 8 little-endian bytes, then each string closed by
  // 0xFF. "/a" and "b" give 8 + 3 + 2 = 13 bytes. As 0xFF does not occur in UTF-8, "ab", "c" and
  // "a", "bc" stay distinct. Any change to this layout would point to another folder and miss
  // existing caches.
  std::uint64_t count = strings.size();
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
  for (std::string_view s : strings) {
    bytes.append(s);
    bytes.push_back(static_cast<char>(0xFF));
  }
  const std::string host = index.base_url().host().value_or("");
  return cache_home / "registry" / "cache" / fmt::format("{}-{}", host, siphash13_zero_key(bytes));
}

base::Status copy_folder_content(const fs::path& from, const fs::path& to) {
  struct stat st{};
  // `stat` lets `from` itself be a link to a folder, unlike the entries below it.
  if (::stat(from.c_str(), &st) != 0) return base::fail(io_at("read", from, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(fmt::format("{} is not a folder", base::display_path(from)));
  // Only the parents are made here, as `copy_tree` creates `to` itself with `mkdir`. A bare
  // relative name such as "out" has no parent to create.
  if (to.has_parent_path()) {
    if (auto made = base::create_dir_all(to.parent_path()); !made) return made;
  }
  return copy_tree(from, to);
}

base::Status download_folder_files(const ArtifactoryPackageIndex& index, const std::vector<std::string>& folders,
                                   const std::vector<std::string>& names, const fs::path& target) {
  for (const std::string& folder : folders) {
    if (auto ok = check_folder_name(folder); !ok) return ok;
    auto listing_url = artifactory_url(index, ArtifactoryApi::Storage, {folder});
    if (!listing_url) return base::fail(listing_url.error().error());
    auto listing = http_get(index, listing_url->href());
    // A folder the server does not have ends the whole download here, while the archive route
    // passes over it.
    if (!listing) return base::fail(listing.error().error());
    auto json = (*listing)->into_json();
    if (!json) return base::fail(json.error());
    auto info = folder_info_from_json(*json);
    if (!info) return base::fail(info.error());

    const fs::path local_folder = target / folder;
    for (const ArtifactoryFolderEntry& child : info->children) {
      std::string_view name = child.uri;
      while (name.starts_with('/')) name.remove_prefix(1);
      // The name is checked before `wanted` is asked, so a bad entry fails the download even if it
      // would not have been copied. A listed "/foo" arrives here as "foo".
      if (!check_index_name(name)) return base::fail(refused_name("listing entry", child.uri));
      if (!wanted(names, name)) continue;
      if (child.folder) {
        // The index keeps its files at the top of a platform folder; a
        // folder is nothing a version file could be.
        TV_LOG_DEBUG(ARTIFACTORY_LOG_TARGET, "Leaving out the folder {:?} of {}", std::string(name), folder);
        continue;
      }
      auto file_url = artifactory_url(index, ArtifactoryApi::None, {folder, std::string(name)});
      if (!file_url) return base::fail(file_url.error().error());
      auto response = http_get(index, file_url->href());
      if (!response) return base::fail(response.error().error());
      // Made only when a file is about to be written: a folder without wanted files leaves no
      // local folder behind.
      if (auto made = base::create_dir_all(local_folder); !made) return made;
      const fs::path local = local_folder / std::string(name);
      TV_LOG_TRACE(ARTIFACTORY_LOG_TARGET, "Downloading {} to {}", file_url->display(), base::display_path(local));
      if (auto written = write_body(local, **response); !written) return written;
    }
  }
  return {};
}

base::Status download_folder_archive(const ArtifactoryPackageIndex& index, const std::vector<std::string>& folders,
                                     const std::vector<std::string>& names, const fs::path& target) {
  for (const std::string& folder : folders) {
    if (auto ok = check_folder_name(folder); !ok) return ok;
    const fs::path local_folder = target / folder;
    // `write_file_from` does not create folders, so this one must exist before the first entry is
    // unpacked.
    if (auto made = base::create_dir_all(local_folder); !made) return made;
    auto url = archive_url(index, folder);
    if (!url) return base::fail(url.error().error());
    auto response = http_get(index, *url, Fetch::LargeBody);
    if (!response) {
      // The pointer is null when the failure carries no request error, so it is tested before the
      // status is read.
      const RequestError* request = response.error().request();
      if (request != nullptr && request->status_code == 404) {
        TV_LOG_DEBUG(ARTIFACTORY_LOG_TARGET, "The package index has no folder {}", folder);
        continue;
      }
      return base::fail(response.error().error());
    }
    auto body = (*response)->into_reader();
    // The lambda refers to `body`, which therefore has to outlive every `read_tar_stream` call
    // below.
    const archive::PullSource source = [&](std::span<char> buffer) { return body->read(buffer); };
    auto unpack = [&](const archive::StreamEntry& entry, archive::EntryContent& content) -> base::Status {
      if (!entry.path) return base::fail("Failed to convert tar entry name to utf8");
      const ClassifiedName name = classify_entry_path(*entry.path);
      // Refusal comes before the kind and `wanted` are looked at, so a bad path fails the download
      // even on an entry that would be left out.
      if (name.use == NameUse::Refuse) return base::fail(refused_name("archive entry", *entry.path));
      if (name.use == NameUse::Skip || entry.kind != archive::EntryKind::Regular) {
        TV_LOG_DEBUG(ARTIFACTORY_LOG_TARGET, "Leaving out the archive entry {:?} of {}", *entry.path, folder);
        return {};
      }
      if (!wanted(names, name.name)) return {};
      const fs::path local = local_folder / name.name;
      TV_LOG_TRACE(ARTIFACTORY_LOG_TARGET, "Unpacking {} to {}", *entry.path, base::display_path(local));
      // If two entries lead to the same name, such as "foo" and "./foo", the later one truncates
      // the file and replaces the earlier content.
      return write_file_from(local, [&](std::span<char> buffer) { return content.read(buffer); });
    };
    // An archive cut on its way and sent again whole, not known to be the
    // one that was cut, is read again from its start: its files are
    // written anew.
    base::Status read = archive::read_tar_stream(source, unpack);
    while (!read && http::is_restart(read.error())) read = archive::read_tar_stream(source, unpack);
    if (!read) return read;
  }
  return {};
}

base::Status ArtifactoryPackageIndex::download_registry(const fs::path& target, const std::vector<std::string>& folders,
                                                        const std::vector<std::string>& names) const {
  auto url = artifactory_url(*this, ArtifactoryApi::None, {"config.json"});
  if (!url) return base::fail(base::Error::context("Failed to download the package index configuration", url.error().error()));
  auto response = http_get(*this, url->href());
  if (!response) {
    return base::fail(base::Error::context("Failed to download the package index configuration", response.error().error()));
  }
  // The target is created only after the server has answered for `config.json`, so a failed
  // request leaves no new folder.
  if (auto made = base::create_dir_all(target); !made) return made;
  const fs::path config = target / "config.json";
  TV_LOG_TRACE(ARTIFACTORY_LOG_TARGET, "Downloading {} to {}", url->display(), base::display_path(config));
  if (auto written = write_body(config, **response); !written) return written;
  if (has_token()) return download_folder_archive(*this, folders, names, target);
  return download_folder_files(*this, folders, names, target);
}

base::Status ArtifactoryPackageIndex::sync_to(const fs::path& target) const {
  struct stat st{};
  // A target that does not exist yet is fine, as `download_registry` creates it; an existing one
  // must be empty, so a sync does not mix with older files.
  if (::stat(target.c_str(), &st) == 0) {
    auto empty = base::folder_is_empty(target);
    if (!empty) return base::fail(empty.error());
    if (!*empty) return base::fail("Target folder is not empty: " + base::display_path(target));
  }
  // Only the running platform's folder is fetched, and the empty name list selects all its files.
  return download_registry(target, {platform::fmt_platform(platform::current_platform())}, {});
}

base::Status ArtifactoryPackageIndex::upload_to_registry(const fs::path& source,
                                                         const std::vector<std::string>& platforms,
                                                         const std::vector<std::string>& packages,
                                                         const UploadOptions& options) const {
  // All pairs are checked before the first PUT, so a version dropped in the last package stops the
  // upload while the server is still unchanged. Two platforms and three packages make six
  // requests.
  if (!options.force && !platforms.empty() && !packages.empty()) {
    for (const std::string& platform : platforms) {
      for (const std::string& package : packages) {
        if (auto ok = check_no_versions_dropped(*this, source, platform, package); !ok) return ok;
      }
    }
  }
  for (const std::string& platform : platforms) {
    // There is no existence check for this file: outside a dry run a missing "index.json" fails
    // the upload, whereas a missing package file is only reported below.
    if (auto s = upload_one(*this, source / platform / "index.json", {platform, "index.json"}, options.dry_run, true);
        !s) {
      return s;
    }
    for (const std::string& package : packages) {
      const fs::path path = source / platform / package;
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0) {
        if (auto s = say(fmt::format("{} does not exist to upload\n", base::display_path(path))); !s) return s;
        continue;
      }
      if (auto s = upload_one(*this, path, {platform, package}, options.dry_run, false); !s) return s;
    }
  }
  if (options.upload_config) {
    if (auto s = upload_one(*this, source / "config.json", {"config.json"}, false, false); !s) return s;
  }
  if (options.upload_init) {
    if (auto s = upload_one(*this, source / "init.json", {"init.json"}, false, false); !s) return s;
  }
  return {};
}

base::Status ArtifactoryPackageIndex::copy_package_cache_to(const fs::path& cache_home, const fs::path& target) const {
  const fs::path cache = package_cache_folder(*this, cache_home);
  // An index without a cache folder fails at the first `stat` in `copy_folder_content`, before
  // anything is created at the target.
  if (auto copied = copy_folder_content(cache, target); !copied) {
    return base::fail(base::Error::context(fmt::format("Failed to copy package cache from {} to {}",
                                                       base::display_path(cache), base::display_path(target)),
                                           copied.error()));
  }
  return {};
}

}  // namespace tolvane::registry
