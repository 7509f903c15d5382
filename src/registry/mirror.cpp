// The Artifactory index's mirroring operations: copying the index into a
// folder (file by file, or one archive per platform folder when the index
// has a token), uploading a folder back with PUT, and copying a package
// cache. Names that come from the server become file names only after
// `check_index_name`, so nothing is written outside the target folder.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fmt/format.h>

#include "archive/stream.h"
#include "base/fs.h"
#include "base/stdout.h"
#include "base/utf8.h"
#include "logging/event.h"
#include "platform/platform.h"
#include "registry/artifactory.h"
#include "registry/index_file.h"
#include "registry/mirror.h"

namespace tolvane::registry {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t COPY_CHUNK = 8192;

// Creates or truncates `path` (mode 0666 before the umask), never through a
// symbolic link standing there, and copies everything `read` gives into it.
base::Status write_stream(const fs::path& path, const ChunkReader& read) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return base::fail(base::Error::io(errno));
  char buffer[COPY_CHUNK];
  base::Status result;
  for (;;) {
    auto n = read(std::span<char>(buffer, sizeof buffer));
    if (!n) {
      result = base::fail(n.error());
      break;
    }
    if (*n == 0) break;
    std::size_t done = 0;
    while (done < *n) {
      const ssize_t w = ::write(fd, buffer + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        result = base::fail(base::Error::io(errno));
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (!result) break;
  }
  if (::close(fd) != 0 && result) result = base::fail(base::Error::io(errno));
  return result;
}

base::Status write_body(const fs::path& path, http::HttpResponse& response) {
  std::unique_ptr<http::ByteReader> body = response.into_reader();
  return write_stream(path, [&](std::span<char> buffer) { return body->read(buffer); });
}

bool wanted(std::string_view name, const std::vector<std::string>& names) {
  if (names.empty() || name == "index.json") return true;
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

base::Result<std::string> url_of(const ArtifactoryPackageIndex& index, ArtifactoryApi api,
                                 std::initializer_list<std::string> segments) {
  auto url = artifactory_url(index, api, segments);
  if (!url) return base::fail(url.error().error());
  return url->as_str();
}

base::Result<std::unique_ptr<http::HttpResponse>> get(const ArtifactoryPackageIndex& index, const std::string& url) {
  auto response = http_get(index, url);
  if (!response) return base::fail(response.error().error());
  return std::move(*response);
}


base::Status print(std::string_view text) { return base::StdoutWriter::instance().write(text); }

// The entry as the destructive-change check names it.
std::string entry_debug(const IndexEntry& e) {
  std::string version = fmt::format("Version {{ major: {}, minor: {}, patch: {}", e.version.major, e.version.minor,
                                    e.version.patch);
  if (!e.version.pre.empty()) version += fmt::format(", pre: Prerelease(\"{}\")", e.version.pre.as_str());
  if (!e.version.build.empty()) version += fmt::format(", build: BuildMetadata(\"{}\")", e.version.build.as_str());
  version += " }";
  return fmt::format("IndexEntry {{ name_and_platform: \"{}\", version: {}, checksum: \"{}\", yanked: {} }}",
                     e.name_and_platform, version, e.checksum, e.yanked);
}

// Refuses an upload that would drop a version the server lists for the
// package (the yanked flag may differ).
base::Status check_not_destructive(const ArtifactoryPackageIndex& index, const fs::path& source,
                                   const std::string& platform, const std::string& package) {
  auto url = url_of(index, ArtifactoryApi::None, {platform, package});
  if (!url) return base::fail(url.error());
  auto uri = http::Uri::parse(*url);
  if (!uri) return base::fail(RegistryError::url_error(uri.error()).error());
  auto request = index.start_request(http::HttpMethod::Get, *uri);
  request->accept_error_status();
  auto response = request->send();
  if (!response) return base::fail(response.error());
  const std::uint16_t status = (*response)->status();
  if (status == 404) return {};
  auto body = (*response)->into_string();
  if (!body) return base::fail(body.error());
  if (status < 200 || status > 299) {
    return base::fail(fmt::format("HTTP request was unsuccessful. Status code: {} {}\n\n{}", status,
                                  http::canonical_reason(status).value_or(""), *body));
  }
  auto remote = parse_index_entries(*body);
  if (!remote) return base::fail(remote.error());
  auto local = read_package_index_file(source / platform / package);
  if (!local) return base::fail(local.error());
  for (const auto& r : *remote) {
    bool found = false;
    for (const auto& l : *local) {
      if (l.name_and_platform == r.name_and_platform && l.version == r.version &&
          l.version.build == r.version.build && l.checksum == r.checksum) {
        found = true;
        break;
      }
    }
    if (!found) {
      return base::fail(base::Error::context(
          "The package index file which is going to be uploaded is missing versions that are in the artifactory "
          "package index file so this is a destructive change. Use 'force' option to disable this check",
          base::Error("Missing entry: " + entry_debug(r))));
    }
  }
  return {};
}

base::Status put_file(const ArtifactoryPackageIndex& index, const fs::path& path, const std::string& url) {
  auto body = http::open_file_reader(path.string());
  if (!body) return base::fail(body.error());
  auto sent = http_put(index, url, std::move(*body));
  if (!sent) return base::fail(base::Error::context(fmt::format("Failed to upload file to {}", url), sent.error().error()));
  return {};
}

// "Uploading {path}\n       to {url}\n", then the file unless `send` is off.
base::Status announce_and_put(const ArtifactoryPackageIndex& index, const fs::path& path, const std::string& url,
                              bool send, std::string_view tail) {
  if (auto p = print(fmt::format("Uploading {}\n       to {}\n{}", base::display_path(path), url, tail)); !p) return p;
  return send ? put_file(index, path, url) : base::Status{};
}

// Copies the folder `from` with everything below it into `to`: folders are
// created where missing, files replaced; anything but folders and regular
// files fails the copy.
base::Status copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(from, ec))) {
    return base::fail(base::Error::io(ENOTDIR, fmt::format("{} is not a folder", base::display_path(from))));
  }
  if (auto made = base::create_dir_all(to); !made) return made;
  fs::directory_iterator it(from, ec);
  if (ec) return base::fail(base::Error::io(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::fail(base::Error::io(ec.value()));
    const fs::path child = it->path();
    const fs::file_status st = fs::symlink_status(child, ec);
    if (ec) return base::fail(base::Error::io(ec.value(), fmt::format("{} vanished during the copy", base::display_path(child))));
    if (fs::is_directory(st)) {
      if (auto copied = copy_tree(child, to / child.filename()); !copied) return copied;
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(child, to / child.filename(), fs::copy_options::overwrite_existing, ec);
      if (ec) return base::fail(base::Error::io(ec.value()));
    } else {
      return base::fail(base::Error::io(EINVAL, fmt::format("{} is not a regular file", base::display_path(child))));
    }
  }
  return {};
}

}  // namespace

std::string entry_name_from_listing_uri(std::string_view uri) {
  const auto first = uri.find_first_not_of('/');
  return first == std::string_view::npos ? std::string() : std::string(uri.substr(first));
}

base::Status download_folder_files(const ArtifactoryPackageIndex& index, const std::vector<std::string>& folders,
                                   const std::vector<std::string>& names, const fs::path& target) {
  for (const auto& folder : folders) {
    auto listing_url = url_of(index, ArtifactoryApi::Storage, {folder});
    if (!listing_url) return base::fail(listing_url.error());
    auto listing_response = get(index, *listing_url);
    if (!listing_response) return base::fail(listing_response.error());
    auto json = (*listing_response)->into_json();
    if (!json) return base::fail(json.error());
    auto listing = folder_info_from_json(*json);
    if (!listing) return base::fail(listing.error());

    for (const auto& child : listing->children) {
      // A child folder is fetched like a file: the tree holds none.
      const std::string name = entry_name_from_listing_uri(child.uri);
      if (!wanted(name, names)) continue;
      if (auto ok = check_index_name(name); !ok) return ok;
      auto file_url = url_of(index, ArtifactoryApi::None, {folder, name});
      if (!file_url) return base::fail(file_url.error());
      auto response = get(index, *file_url);
      if (!response) return base::fail(response.error());
      const fs::path dir = target / folder;
      if (auto made = base::create_dir_all(dir); !made) return made;
      const fs::path local = dir / name;
      TV_LOG_TRACE(ARTIFACTORY_LOG_TARGET, "Downloading {} to {}", *file_url, base::display_path(local));
      if (auto written = write_body(local, **response); !written) return written;
    }
  }
  return {};
}

base::Status download_folder_archive(const ArtifactoryPackageIndex& index, const std::vector<std::string>& folders,
                                     const std::vector<std::string>& names, const fs::path& target) {
  for (const auto& folder : folders) {
    const fs::path dir = target / folder;
    if (auto made = base::create_dir_all(dir); !made) return made;
    auto url = artifactory_url(index, ArtifactoryApi::Archive, {folder});
    if (!url) return base::fail(url.error().error());
    std::string text = url->as_str();
    text += url->query() ? "&" : "?";
    text += "archiveType=tar.gz";
    auto response = http_get(index, text);
    if (!response) {
      const RequestError* request = response.error().request();
      // The server has no such folder: it stays empty here.
      if (request != nullptr && request->status_code == 404) continue;
      return base::fail(response.error().error());
    }
    std::unique_ptr<http::ByteReader> body = (*response)->into_reader();
    // Streamed entry by entry: an archive of any size needs a bounded
    // amount of memory.
    auto read = archive::read_tar_gz_stream(
        [&](std::span<char> buffer) { return body->read(buffer); },
        [&](std::string_view path, const ChunkReader& content) -> base::Status {
          if (!base::is_valid_utf8(path)) return base::fail("Failed to convert tar entry name to utf8");
          if (!wanted(path, names)) return {};
          if (auto ok = check_index_name(path); !ok) return ok;
          return write_stream(dir / std::string(path), content);
        });
    if (!read) return read;
  }
  return {};
}

base::Status ArtifactoryPackageIndex::download_registry(const fs::path& target, const std::vector<std::string>& folders,
                                                        const std::vector<std::string>& names) const {
  auto url = url_of(*this, ArtifactoryApi::None, {"config.json"});
  if (!url) return base::fail(url.error());
  auto response = get(*this, *url);
  if (!response) return base::fail(response.error());
  if (auto made = base::create_dir_all(target); !made) return made;
  if (auto written = write_body(target / "config.json", **response); !written) return written;
  return has_token() ? download_folder_archive(*this, folders, names, target)
                     : download_folder_files(*this, folders, names, target);
}

base::Status ArtifactoryPackageIndex::sync_to(const fs::path& target) const {
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0) {
    DIR* dir = ::opendir(target.c_str());
    if (dir == nullptr) return base::fail(base::Error::io(errno));
    bool empty = true;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      empty = false;
      break;
    }
    const int read_errno = errno;
    ::closedir(dir);
    if (empty && read_errno != 0) return base::fail(base::Error::io(read_errno));
    if (!empty) return base::fail(fmt::format("Target folder is not empty: {}", base::display_path(target)));
  }
  const std::string platform = platform::fmt_platform(platform::current_platform());
  return download_registry(target, {platform}, {});
}

base::Status ArtifactoryPackageIndex::upload_to_registry(const fs::path& source, const std::vector<std::string>& platforms,
                                                         const std::vector<std::string>& packages,
                                                         const UploadOptions& options) const {
  if (!options.force && !platforms.empty() && !packages.empty()) {
    for (const auto& platform : platforms) {
      for (const auto& package : packages) {
        if (auto ok = check_not_destructive(*this, source, platform, package); !ok) return ok;
      }
    }
  }
  for (const auto& platform : platforms) {
    auto index_url = url_of(*this, ArtifactoryApi::None, {platform, "index.json"});
    if (!index_url) return base::fail(index_url.error());
    if (auto up = announce_and_put(*this, source / platform / "index.json", *index_url, !options.dry_run, "");
        !up) {
      return up;
    }
    for (const auto& package : packages) {
      const fs::path local = source / platform / package;
      struct stat st{};
      if (::stat(local.c_str(), &st) != 0) {
        if (auto p = print(fmt::format("{} does not exist to upload\n", base::display_path(local))); !p) return p;
        continue;
      }
      auto url = url_of(*this, ArtifactoryApi::None, {platform, package});
      if (!url) return base::fail(url.error());
      if (auto up = announce_and_put(*this, local, *url, !options.dry_run, "\n"); !up) return up;
    }
  }
  // The top files go up even in a dry run: they name no package version.
  for (const auto& [wanted_file, name] : {std::pair{options.upload_config, "config.json"},
                                          std::pair{options.upload_init, "init.json"}}) {
    if (!wanted_file) continue;
    auto url = url_of(*this, ArtifactoryApi::None, {name});
    if (!url) return base::fail(url.error());
    if (auto up = announce_and_put(*this, source / name, *url, true, "\n"); !up) return up;
  }
  return {};
}

base::Status ArtifactoryPackageIndex::copy_package_cache_to(const fs::path& cache_home, const fs::path& target) const {
  const fs::path cache = cache_home / "registry" / "cache" / package_cache_folder_name(base_url(), path_segments());
  if (auto copied = copy_tree(cache, target); !copied) {
    return base::fail(base::Error::context(fmt::format("Failed to copy package cache from {} to {}",
                                                       base::display_path(cache), base::display_path(target)),
                                           copied.error()));
  }
  return {};
}

}  // namespace tolvane::registry

namespace tolvane::registry {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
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

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const unsigned char> data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(data[i + k]) << (8 * k);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t k = 0; k < data.size() - full; ++k) last |= static_cast<std::uint64_t>(data[full + k]) << (8 * k);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string package_cache_folder_name(const config::Url& base_url, const std::vector<std::string>& path_segments) {
  std::vector<unsigned char> bytes;
  const std::uint64_t count = 1 + path_segments.size();
  for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<unsigned char>(count >> (8 * k)));
  auto add = [&](std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0xFF);
  };
  add(base_url.path());
  for (const auto& segment : path_segments) add(segment);
  return fmt::format("{}-{}", base_url.host().value_or(""), siphash13(0, 0, bytes));
}

}  // namespace tolvane::registry
