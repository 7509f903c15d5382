#include "registry/artifactory.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/staged_file.h"
#include "digest/sha256.h"
#include "logging/event.h"
#include "registry/config_file.h"
#include "registry/json_content.h"

namespace tolvane::registry {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t DOWNLOAD_BUFFER = 64 * 1024;

// The path-segment percent-encode set of the URL standard (with the
// backslash of special schemes): every other byte stands as it is.
bool needs_encoding(unsigned char c, bool special) {
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '/': case '%':
      return true;
    case '\\':
      return special;
    default:
      return false;
  }
}

std::string encode_segment(std::string_view segment, bool special) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, special)) {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::span<const std::string_view> api_segments(ArtifactoryApi api) {
  static constexpr std::string_view ARCHIVE[] = {"api", "archive", "download"};
  static constexpr std::string_view STORAGE[] = {"api", "storage"};
  switch (api) {
    case ArtifactoryApi::Archive:
      return ARCHIVE;
    case ArtifactoryApi::Storage:
      return STORAGE;
    case ArtifactoryApi::None:
      break;
  }
  return {};
}

// The URL text with `path` in place of the URL's own path.
std::string with_path(const config::Url& url, const std::string& path) {
  std::string out = url.scheme() + ":";
  if (url.host()) {
    out += "//";
    if (!url.username().empty() || !url.password().empty()) {
      out += url.username();
      if (!url.password().empty()) out += ":" + url.password();
      out += "@";
    }
    out += *url.host();
    if (url.port()) out += ":" + std::to_string(*url.port());
  }
  out += path;
  if (url.query()) out += "?" + *url.query();
  if (url.fragment()) out += "#" + *url.fragment();
  return out;
}

// An index with a token talks HTTPS only, to its base and its download
// address alike, even where the token would not go to that origin.
RegistryResult<void> check_token_scheme(const ArtifactoryPackageIndex& index, const http::Uri& uri) {
  if (index.has_token() && uri.scheme() == "http") {
    return fail(RegistryError::http_error(token_over_plain_http(uri.display())));
  }
  return {};
}

// A GET of `url` ready to send, with the address it goes to; the error of
// forming it.
RegistryResult<std::pair<http::Uri, std::unique_ptr<http::HttpRequest>>> prepare_get(
    const ArtifactoryPackageIndex& index, std::string_view url, Fetch fetch = Fetch::Metadata) {
  auto uri = http::Uri::parse(url);
  if (!uri) return fail(RegistryError::url_error(uri.error()));
  if (auto ok = check_token_scheme(index, *uri); !ok) return fail(ok.error());
  TV_LOG_DEBUG(ARTIFACTORY_LOG_TARGET, "GET {}", uri->display());
  auto request = index.start_request(http::HttpMethod::Get, *uri);
  request->accept_error_status();
  if (fetch == Fetch::LargeBody) request->large_body();
  return std::pair(std::move(*uri), std::move(request));
}

// The response of a GET of `url` whatever its status, or the error of
// forming or sending it.
RegistryResult<std::pair<http::Uri, std::unique_ptr<http::HttpResponse>>> send_get(
    const ArtifactoryPackageIndex& index, std::string_view url, Fetch fetch = Fetch::Metadata) {
  auto prepared = prepare_get(index, url, fetch);
  if (!prepared) return fail(prepared.error());
  auto response = prepared->second->send();
  if (!response) return fail(RegistryError::http_error(response.error()));
  return std::pair(std::move(prepared->first), std::move(*response));
}

// The status rule: 200..299 passes, anything else is a `RequestError` with
// the body (or an `HttpError` when the body cannot be read).
RegistryResult<std::unique_ptr<http::HttpResponse>> check_status(const http::Uri& uri,
                                                                 std::unique_ptr<http::HttpResponse> response) {
  const std::uint16_t status = response->status();
  if (status >= 200 && status <= 299) return response;
  std::string reason(response->status_text().value_or(""));
  auto body = response->into_string();
  if (!body) return fail(RegistryError::http_error(body.error()));
  return fail(RegistryError::request_error(RequestError{uri.display(), status, std::move(reason), std::move(*body)}));
}

}  // namespace

ArtifactoryPackageIndex::ArtifactoryPackageIndex(config::Url base_url, std::vector<std::string> path_segments,
                                                 std::optional<std::string> token,
                                                 std::unique_ptr<http::HttpClientFactory> http)
    : base_url_(std::move(base_url)),
      path_segments_(std::move(path_segments)),
      token_(std::move(token)),
      http_(std::move(http)) {}

std::unique_ptr<http::HttpRequest> ArtifactoryPackageIndex::start_request(http::HttpMethod method,
                                                                          const http::Uri& uri) const {
  auto request = http_->create_request(method, uri);
  if (token_) {
    // The token belongs to the index's own origin only.
    auto base = http::Uri::parse(base_url_.href());
    if (base && base->origin() == uri.origin()) request->bearer_token(*token_);
  }
  return request;
}

base::Error token_over_plain_http(std::string_view shown) {
  return base::Error(fmt::format(
      "Refusing to send a token over plain HTTP to '{}': a package index that needs a token must use an https:// "
      "address",
      shown));
}

RegistryResult<config::Url> artifactory_url(const ArtifactoryPackageIndex& index, ArtifactoryApi api,
                                            std::span<const std::string> segments) {
  const config::Url& base = index.base_url();
  if (!base.path().starts_with("/")) return fail(RegistryError::invalid_base_url(base.display()));
  const bool special = base.is_special();
  std::string path = base.path() == "/" ? std::string() : base.path();
  auto append = [&](std::string_view segment) {
    if (segment == "." || segment == "..") return;
    path += "/";
    path += encode_segment(segment, special);
  };
  for (std::string_view s : api_segments(api)) append(s);
  for (const std::string& s : index.path_segments()) append(s);
  for (const std::string& s : segments) append(s);
  if (path.empty()) path = "/";
  auto url = config::Url::parse(with_path(base, path));
  if (!url) return fail(RegistryError::invalid_base_url(base.display()));
  return std::move(*url);
}

RegistryResult<config::Url> artifactory_url(const ArtifactoryPackageIndex& index, ArtifactoryApi api,
                                            std::initializer_list<std::string> segments) {
  return artifactory_url(index, api, std::span<const std::string>(segments.begin(), segments.size()));
}

RegistryResult<std::unique_ptr<http::HttpResponse>> http_get(const ArtifactoryPackageIndex& index,
                                                             std::string_view url, Fetch fetch) {
  auto sent = send_get(index, url, fetch);
  if (!sent) return fail(sent.error());
  return check_status(sent->first, std::move(sent->second));
}

RegistryResult<std::unique_ptr<http::HttpResponse>> http_put(const ArtifactoryPackageIndex& index,
                                                             std::string_view url,
                                                             std::unique_ptr<http::ByteReader> body) {
  auto uri = http::Uri::parse(url);
  if (!uri) return fail(RegistryError::url_error(uri.error()));
  if (auto ok = check_token_scheme(index, *uri); !ok) return fail(ok.error());
  TV_LOG_DEBUG(ARTIFACTORY_LOG_TARGET, "PUT {}", uri->display());
  auto request = index.start_request(http::HttpMethod::Put, *uri);
  request->accept_error_status();
  auto response = request->send_with_body(std::move(body));
  if (!response) return fail(RegistryError::http_error(response.error()));
  return check_status(*uri, std::move(*response));
}

base::Result<ArtifactoryFolderInfo> folder_info_from_json(const nlohmann::json& value) {
  using jsonread::Source;
  const jsonread::Content content = json_to_content(value);
  jsonread::ContentSource source(content);
  ArtifactoryFolderInfo info;
  auto read_entry = [](Source& s) -> jsonread::Result<ArtifactoryFolderEntry> {
    ArtifactoryFolderEntry entry;
    auto status = jsonread::read_struct(s, "struct ArtifactoryFolderEntry",
                                        {{"uri", jsonread::into(entry.uri, jsonread::read_string)},
                                         {"folder", jsonread::into(entry.folder, jsonread::read_bool)}});
    if (!status) return jsonread::fail(status.error());
    return entry;
  };
  auto status = jsonread::read_struct(source, "struct ArtifactoryFolderInfo",
                                      {{"children", jsonread::into(info.children, [&](Source& s) {
                                          return jsonread::read_vector<ArtifactoryFolderEntry>(s, read_entry);
                                        })}});
  if (!status) return base::fail(status.error().to_error());
  return info;
}

std::string fill_download_url(std::string_view url_template, std::string_view name_and_platform,
                              std::string_view name, std::string_view version) {
  auto replace_all = [](std::string text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
      text.replace(at, from.size(), to);
      at += to.size();
    }
    return text;
  };
  std::string url = replace_all(std::string(url_template), "{crate}", name_and_platform);
  url = replace_all(std::move(url), "{name}", name);
  return replace_all(std::move(url), "{version}", version);
}

// Percentages are computed in single precision and saturated, as a cast of
// a float to an unsigned 32-bit integer saturates.
std::uint32_t download_percent(std::uint64_t total, std::uint64_t length) {
  const float value = static_cast<float>(total) / static_cast<float>(length) * 100.0F;
  if (std::isnan(value) || value <= 0.0F) return 0;
  if (value >= 4294967296.0F) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// "+" then digits only, no overflow; anything else is no length.
std::optional<std::uint64_t> parse_content_length(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// The version file's address of a package.
RegistryResult<config::Url> version_file_url(const ArtifactoryPackageIndex& index, const std::string& name,
                                             const platform::Platform& platform) {
  return artifactory_url(index, ArtifactoryApi::None, {platform::fmt_platform(platform), name});
}

// The version a version file's response offers for the requirement.
RegistryResult<ResolvedPackage> version_from_response(const http::Uri& uri,
                                                      std::unique_ptr<http::HttpResponse> response,
                                                      const std::string& name, const platform::Platform& platform,
                                                      const semver::VersionReq& requirement) {
  if (response->status() == 404) return fail(RegistryError::package_not_found_in_registry());
  auto ok = check_status(uri, std::move(response));
  if (!ok) return fail(ok.error());
  auto text = (*ok)->into_string();
  if (!text) return fail(RegistryError::http_error(text.error()));
  auto entries = parse_index_entries(*text);
  if (!entries) return fail(RegistryError::generic_cargo_error(entries.error()));
  auto chosen = select_matching_version(*entries, requirement);
  if (!chosen) return fail(RegistryError::package_index_file(chosen.error()));
  return ResolvedPackage{std::move(*chosen), name, platform};
}

}  // namespace

RegistryResult<ResolvedPackage> ArtifactoryPackageIndex::find_package_version(
    const std::string& name, const platform::Platform& platform, const semver::VersionReq& requirement) const {
  auto url = version_file_url(*this, name, platform);
  if (!url) return fail(url.error());
  auto sent = send_get(*this, url->href());
  if (!sent) return fail(sent.error());
  return version_from_response(sent->first, std::move(sent->second), name, platform, requirement);
}

std::vector<RegistryResult<ResolvedPackage>> ArtifactoryPackageIndex::find_package_versions(
    const std::vector<PackageQuery>& queries, const platform::Platform& platform) const {
  std::vector<std::optional<RegistryResult<ResolvedPackage>>> settled(queries.size());
  std::vector<std::unique_ptr<http::HttpRequest>> requests;
  std::vector<http::Uri> uris;
  std::vector<std::size_t> asked;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    auto url = version_file_url(*this, queries[i].name, platform);
    if (!url) {
      settled[i] = fail(url.error());
      continue;
    }
    auto prepared = prepare_get(*this, url->href());
    if (!prepared) {
      settled[i] = fail(prepared.error());
      continue;
    }
    uris.push_back(std::move(prepared->first));
    requests.push_back(std::move(prepared->second));
    asked.push_back(i);
  }
  auto responses = http_->send_all(std::move(requests), MAX_REQUESTS_IN_FLIGHT);
  for (std::size_t k = 0; k < asked.size(); ++k) {
    const PackageQuery& query = queries[asked[k]];
    if (!responses[k]) {
      settled[asked[k]] = fail(RegistryError::http_error(responses[k].error()));
    } else {
      settled[asked[k]] =
          version_from_response(uris[k], std::move(*responses[k]), query.name, platform, query.requirement);
    }
  }
  std::vector<RegistryResult<ResolvedPackage>> results;
  results.reserve(queries.size());
  for (auto& result : settled) results.push_back(std::move(*result));
  return results;
}

RegistryResult<LatestVersions> ArtifactoryPackageIndex::latest_versions(std::set<std::string> names,
                                                                        const platform::Platform& platform) const {
  auto url = artifactory_url(*this, ArtifactoryApi::None, {platform::fmt_platform(platform), "index.json"});
  if (!url) return fail(url.error());
  auto response = http_get(*this, url->href());
  if (!response) return fail(response.error());
  auto json = (*response)->into_json();
  if (!json) return fail(RegistryError::http_error(json.error()));
  auto index = platform_index_from_json(*json);
  if (!index) return fail(RegistryError::json_error(index.error()));
  LatestVersions result;
  for (const std::string& name : names) {
    auto found = index->packages.find(name);
    result.emplace(name, found == index->packages.end() ? std::nullopt : std::optional(found->second));
  }
  return result;
}

RegistryResult<std::vector<std::string>> ArtifactoryPackageIndex::list_packages(
    const platform::Platform& platform) const {
  auto url = artifactory_url(*this, ArtifactoryApi::Storage, {platform::fmt_platform(platform)});
  if (!url) return fail(url.error());
  auto response = http_get(*this, url->href());
  if (!response) return fail(response.error());
  auto json = (*response)->into_json();
  if (!json) return fail(RegistryError::http_error(json.error()));
  auto info = folder_info_from_json(*json);
  if (!info) return fail(RegistryError::json_error(info.error()));
  std::vector<std::string> names;
  for (const ArtifactoryFolderEntry& child : info->children) {
    if (child.folder || child.uri == "/index.json" || !child.uri.starts_with("/")) continue;
    std::string name = child.uri.substr(1);
    // A name that could not name a file is left out of the listing.
    if (!check_index_name(name)) {
      TV_LOG_DEBUG(ARTIFACTORY_LOG_TARGET, "Skipping the listing entry {:?}", child.uri);
      continue;
    }
    names.push_back(std::move(name));
  }
  return names;
}

RegistryResult<std::vector<std::string>> ArtifactoryPackageIndex::list_packages_for_current_platform() const {
  return list_packages(platform::current_platform());
}

RegistryResult<std::string> ArtifactoryPackageIndex::download_url_template() const {
  if (download_url_) return *download_url_;
  auto config_url = artifactory_url(*this, ArtifactoryApi::None, {"config.json"});
  if (!config_url) return fail(RegistryError::generic_cargo_error(config_url.error().error()));
  auto config_response = http_get(*this, config_url->href());
  if (!config_response) return fail(RegistryError::generic_cargo_error(config_response.error().error()));
  auto config_json = (*config_response)->into_json();
  if (!config_json) return fail(RegistryError::generic_cargo_error(config_json.error()));
  auto config = registry_config_file_from_json(*config_json);
  if (!config) return fail(RegistryError::generic_cargo_error(config.error()));
  auto settings = download_settings(*config);
  if (!settings) {
    return fail(
        RegistryError::generic_cargo_error(base::Error("Unexpected registry config type - expected artifactory config")));
  }
  download_url_ = settings->download_url;
  return *download_url_;
}

namespace {

// File errors name the file (the fixed messages above them do not).
base::Error write_error(const fs::path& target, const base::Error& cause) {
  return base::Error::context("Failed to write " + base::display_path(target), cause);
}

struct Streamed {
  std::uint64_t bytes = 0;
  std::string checksum;  // SHA-256, lowercase hexadecimal
};

// Copies the body into `part` and closes it, reporting progress when the
// length is known.
RegistryResult<Streamed> stream_to_file(http::ByteReader& body, base::StagedFile& part, const fs::path& target,
                                        std::optional<std::uint64_t> length, output::ProgressReporter* reporter) {
  // Hashed on a thread of its own: the download goes at the speed of the
  // wire instead of waiting for the hash after every read.
  digest::BackgroundSha256 digest;
  std::vector<char> buffer(DOWNLOAD_BUFFER, 0);
  Streamed out;
  std::uint32_t last_percent = 0;
  const bool report = reporter != nullptr && length.has_value();
  for (;;) {
    auto n = body.read(buffer);
    if (!n) return fail(RegistryError::http_download_error(download_error_io("", n.error())));
    if (*n == 0) break;
    out.bytes += *n;
    if (report) {
      const std::uint32_t percent = download_percent(out.bytes, *length);
      if (percent != last_percent) {
        reporter->set_progress(percent);
        last_percent = percent;
      }
    }
    digest.update(buffer.data(), *n);
    if (auto ok = part.write(std::string_view(buffer.data(), *n)); !ok) {
      return fail(RegistryError::http_download_error(download_error_io("", write_error(target, ok.error()))));
    }
  }
  if (auto ok = part.close(); !ok) {
    return fail(RegistryError::http_download_error(download_error_io("", write_error(target, ok.error()))));
  }
  auto checksum = digest.hex();
  if (!checksum) return fail(RegistryError::unexpected_error(checksum.error().message()));
  out.checksum = std::move(*checksum);
  return out;
}

}  // namespace


void ArtifactoryPackageIndex::expect_downloads(const std::vector<ResolvedPackage>& packages) const {
  // Without the settings nothing is begun: the download itself fetches them
  // again and reports what went wrong.
  auto url_template = packages.empty() ? RegistryResult<std::string>() : download_url_template();
  std::map<std::string, ExpectedDownload> kept;
  for (const ResolvedPackage& package : packages) {
    // Whatever would fail before the request is left to the download.
    if (!url_template || !check_index_name(package.entry.name_and_platform)) continue;
    std::string url = fill_download_url(*url_template, package.entry.name_and_platform, package.name,
                                        package.entry.version.to_string());
    if (kept.contains(url) || !config::Url::parse(url)) continue;
    if (auto begun = expected_downloads_.find(url); begun != expected_downloads_.end()) {
      kept.emplace(std::move(url), std::move(begun->second));
      continue;
    }
    auto prepared = prepare_get(*this, url, Fetch::LargeBody);
    if (!prepared) continue;
    auto pending = prepared->second->start();
    kept.emplace(std::move(url), ExpectedDownload{std::move(prepared->first), std::move(pending)});
  }
  // Transfers of packages no longer expected are dropped.
  expected_downloads_ = std::move(kept);
}

std::optional<RegistryResult<std::unique_ptr<http::HttpResponse>>> ArtifactoryPackageIndex::take_expected_download(
    const std::string& url) const {
  auto found = expected_downloads_.find(url);
  if (found == expected_downloads_.end()) return std::nullopt;
  ExpectedDownload expected = std::move(found->second);
  expected_downloads_.erase(found);
  auto response = expected.pending->wait();
  if (!response) return fail(RegistryError::http_error(response.error()));
  return check_status(expected.uri, std::move(*response));
}

RegistryResult<std::unique_ptr<http::HttpResponse>> ArtifactoryPackageIndex::tarball_response(
    const ResolvedPackage& package) const {
  const IndexEntry& entry = package.entry;
  if (auto ok = check_index_name(entry.name_and_platform); !ok) {
    return fail(RegistryError::unexpected_error(ok.error().message()));
  }
  auto url_template = download_url_template();
  if (!url_template) return fail(url_template.error());
  const std::string url =
      fill_download_url(*url_template, entry.name_and_platform, package.name, entry.version.to_string());
  if (!config::Url::parse(url)) return fail(RegistryError::unexpected_error("Package index config download URL is invalid"));

  // A transfer begun ahead (expect_downloads) is taken as it stands.
  auto expected = take_expected_download(url);
  return expected ? std::move(*expected) : http_get(*this, url, Fetch::LargeBody);
}

namespace {

// A body received on a thread of its own, a few pieces ahead of its
// reader: the transfer (the TLS decryption included) then runs beside the
// unpacking of what came before instead of in turn with it. The reader
// waits only while nothing has arrived; a termination request ends its
// wait (the receiving thread sees it at its next poll of the client).
class ReadAhead final : public http::ByteReader {
 public:
  explicit ReadAhead(std::unique_ptr<http::ByteReader> body) : body_(std::move(body)) {
    for (auto& piece : pieces_) piece.bytes = std::make_unique_for_overwrite<char[]>(PIECE);
    try {
      thread_ = std::thread([this] { receive(); });
    } catch (const std::system_error&) {
      inline_ = true;  // no thread to be had: the reader receives itself
    }
  }

  ~ReadAhead() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  base::Result<std::size_t> read(std::span<char> out) override {
    if (inline_) return body_->read(out);
    std::unique_lock lock(mutex_);
    while (filled_ == 0) {
      if (base::interrupted_signal() != 0) return base::fail(base::check_interrupted().error());
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    Piece& piece = pieces_[head_];
    if (piece.error) return base::fail(*piece.error);
    if (piece.size == 0) return 0;  // the end, left in place for any later read
    lock.unlock();
    const std::size_t n = std::min(out.size(), piece.size - taken_);
    std::memcpy(out.data(), piece.bytes.get() + taken_, n);
    taken_ += n;
    if (taken_ == piece.size) {
      taken_ = 0;
      lock.lock();
      head_ = (head_ + 1) % PIECES;
      --filled_;
      changed_.notify_all();
    }
    return n;
  }

 private:
  static constexpr std::size_t PIECE = 256 * 1024;
  static constexpr std::size_t PIECES = 16;
  struct Piece {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::optional<base::Error> error;
  };

  void receive() {
    std::size_t tail = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || filled_ < PIECES; });
        if (stop_) return;
      }
      Piece& piece = pieces_[tail];
      auto n = body_->read(std::span<char>(piece.bytes.get(), PIECE));
      piece.size = n ? *n : 0;
      if (!n) piece.error = n.error();
      {
        std::lock_guard lock(mutex_);
        ++filled_;
      }
      changed_.notify_all();
      if (!n || *n == 0) return;
      tail = (tail + 1) % PIECES;
    }
  }

  std::unique_ptr<http::ByteReader> body_;
  std::array<Piece, PIECES> pieces_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t head_ = 0;    // the piece the reader takes from
  std::size_t taken_ = 0;   // bytes of it already read
  std::size_t filled_ = 0;  // pieces received and not yet read whole
  bool stop_ = false;
  bool inline_ = false;
  std::thread thread_;
};

// A body this small is read as it comes: a thread and its pieces would
// cost more than the overlap saves.
constexpr std::uint64_t READ_AHEAD_FROM = 1 << 20;

std::unique_ptr<http::ByteReader> read_ahead(std::unique_ptr<http::ByteReader> body,
                                             std::optional<std::uint64_t> length) {
  if (length && *length < READ_AHEAD_FROM) return body;
  return std::make_unique<ReadAhead>(std::move(body));
}

std::optional<std::uint64_t> response_length(const http::HttpResponse& response) {
  const auto header = response.header("content-length");
  return header ? parse_content_length(*header) : std::nullopt;
}

// The tarball's body as it arrives: progress reported as a download
// reports it, every byte hashed on a thread of its own.
class TarballStream final : public PackageStream {
 public:
  TarballStream(const ResolvedPackage& package, std::unique_ptr<http::HttpResponse> response,
                output::ProgressReporter* reporter)
      : package_(package),
        response_(std::move(response)),
        length_(response_length(*response_)),
        body_(read_ahead(response_->into_reader(), length_)),
        reporter_(length_ ? reporter : nullptr) {}

  RegistryResult<std::size_t> read(std::span<char> buffer) override {
    auto n = body_->read(buffer);
    if (!n) return fail(RegistryError::http_download_error(download_error_io("", n.error())));
    if (*n == 0) return 0;
    bytes_ += *n;
    if (reporter_ != nullptr) {
      const std::uint32_t percent = download_percent(bytes_, *length_);
      if (percent != last_percent_) {
        reporter_->set_progress(percent);
        last_percent_ = percent;
      }
    }
    digest_.update(buffer.data(), *n);
    return *n;
  }

  RegistryResult<void> finish() override {
    auto checksum = digest_.hex();
    if (!checksum) return fail(RegistryError::unexpected_error(checksum.error().message()));
    // Compared byte for byte: an index must hold lowercase digits.
    if (*checksum != package_.entry.checksum) {
      return fail(RegistryError::package_checksum_failure(package_.entry.name_and_platform));
    }
    TV_LOG_DEBUG(ARTIFACTORY_LOG_TARGET, "Downloaded {} ({} bytes)", package_.to_string(), bytes_);
    return {};
  }

 private:
  const ResolvedPackage package_;
  std::unique_ptr<http::HttpResponse> response_;
  std::optional<std::uint64_t> length_;
  std::unique_ptr<http::ByteReader> body_;
  output::ProgressReporter* reporter_;
  // Hashed on a thread of its own: the transfer and the unpacking go on
  // while it hashes.
  digest::BackgroundSha256 digest_;
  std::uint64_t bytes_ = 0;
  std::uint32_t last_percent_ = 0;
};

}  // namespace

RegistryResult<std::unique_ptr<PackageStream>> ArtifactoryPackageIndex::open_package(
    const ResolvedPackage& package, const fs::path& /*scratch*/, output::ProgressReporter* reporter) const {
  auto response = tarball_response(package);
  if (!response) return fail(response.error());
  return std::make_unique<TarballStream>(package, std::move(*response), reporter);
}

RegistryResult<fs::path> ArtifactoryPackageIndex::download_package(const ResolvedPackage& package,
                                                                   const fs::path& destination,
                                                                   output::ProgressReporter* reporter) const {
  const IndexEntry& entry = package.entry;
  auto response = tarball_response(package);
  if (!response) return fail(response.error());
  const fs::path target = destination / package.file_name();

  // Downloads that a killed run left here go first; this one is written
  // under a staged name that only the checksum's match turns into the
  // final one.
  base::remove_abandoned_staged_files(destination);
  auto part = base::StagedFile::create_default(target);
  if (!part) return fail(RegistryError::io(write_error(target, part.error())));

  auto streamed = stream_to_file(*(*response)->into_reader(), *part, target, response_length(**response), reporter);
  if (!streamed) return fail(streamed.error());
  // Compared byte for byte: an index must hold lowercase digits.
  if (streamed->checksum != entry.checksum) {
    return fail(RegistryError::package_checksum_failure(entry.name_and_platform));
  }
  if (auto ok = part->commit(); !ok) return fail(RegistryError::io(write_error(target, ok.error())));
  TV_LOG_DEBUG(ARTIFACTORY_LOG_TARGET, "Downloaded {} ({} bytes)", package.to_string(), streamed->bytes);
  return target;
}

}  // namespace tolvane::registry
