// A package's tarball from the index: its address from the download
// settings of `config.json`, its response (begun ahead or asked for now),
// and its body counted, hashed and checked against the index's checksum,
// either written to a file or read as it arrives.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/staged_file.h"
#include "base/tempdir.h"
#include "digest/sha256.h"
#include "logging/event.h"
#include "registry/artifactory.h"
#include "registry/config_file.h"

namespace tolvane::registry {

namespace fs = std::filesystem;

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

constexpr std::size_t DOWNLOAD_BUFFER = 64 * 1024;

std::optional<std::uint64_t> response_length(const http::HttpResponse& response) {
  const auto header = response.header("content-length");
  return header ? parse_content_length(*header) : std::nullopt;
}

// A tarball's body as it is read, whoever reads it: every byte counted and
// hashed, progress reported when the length is known. Hashed on a thread
// of its own: the transfer, and whatever is done with the bytes, go on
// while it hashes. A body that starts over (`http::RESTARTED_ERROR`) is
// counted and hashed from its first byte again; its reader starts over
// too.
class TarballBody {
 public:
  TarballBody(const ResolvedPackage& package, std::unique_ptr<http::ByteReader> body,
              std::optional<std::uint64_t> length, output::ProgressReporter* reporter)
      : name_(package.file_name()), body_(std::move(body)), length_(length), reporter_(length ? reporter : nullptr) {}

  RegistryResult<std::size_t> read(std::span<char> buffer) {
    auto n = body_->read(buffer);
    if (!n) {
      if (http::is_restart(n.error())) start_over();
      return fail(RegistryError::http_download_error(download_error_io("receiving " + name_, n.error())));
    }
    if (*n == 0) return 0;
    bytes_ += *n;
    if (reporter_ != nullptr) {
      const std::uint32_t percent = download_percent(bytes_, *length_);
      if (percent != last_percent_) {
        reporter_->set_progress(percent);
        last_percent_ = percent;
      }
    }
    digest_->update(buffer.data(), *n);
    return *n;
  }

  // Whether the bytes read are the tarball that `entry` describes.
  RegistryResult<void> check(const IndexEntry& entry) {
    auto checksum = digest_->hex();
    if (!checksum) return fail(RegistryError::unexpected_error(checksum.error().message()));
    // Compared byte for byte: an index must hold lowercase digits.
    if (*checksum != entry.checksum) return fail(RegistryError::package_checksum_failure(entry.name_and_platform));
    return {};
  }

  std::uint64_t bytes() const { return bytes_; }

 private:
  void start_over() {
    digest_.emplace();
    bytes_ = 0;
    last_percent_ = 0;
    if (reporter_ != nullptr) reporter_->set_progress(0);
  }

  std::string name_;
  std::unique_ptr<http::ByteReader> body_;
  std::optional<std::uint64_t> length_;
  output::ProgressReporter* reporter_;
  std::optional<digest::BackgroundSha256> digest_{std::in_place};
  std::uint64_t bytes_ = 0;
  std::uint32_t last_percent_ = 0;
};

// File errors name the file (the fixed messages above them do not).
base::Error write_error(const fs::path& target, const base::Error& cause) {
  return base::Error::context("Failed to write " + base::display_path(target), cause);
}

RegistryError file_write_error(const fs::path& target, base::Error cause) {
  return RegistryError::http_download_error(download_error_io("writing " + base::display_path(target), std::move(cause)));
}

// Copies the body into a staged file of `target`, closed once whole. A
// body that starts over is written into a new one.
RegistryResult<base::StagedFile> copy_to_file(TarballBody& body, const fs::path& target) {
  auto part = base::StagedFile::create_default(target);
  if (!part) return fail(RegistryError::io(write_error(target, part.error())));
  std::vector<char> buffer(DOWNLOAD_BUFFER, 0);
  for (;;) {
    auto n = body.read(buffer);
    if (!n && http::is_restart(n.error().error())) {
      part = base::StagedFile::create_default(target);
      if (!part) return fail(RegistryError::io(write_error(target, part.error())));
      continue;
    }
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto ok = part->write(std::string_view(buffer.data(), *n)); !ok) return fail(file_write_error(target, ok.error()));
  }
  if (auto ok = part->close(); !ok) return fail(file_write_error(target, ok.error()));
  return std::move(*part);
}

// The tarball's body as it arrives, received ahead of its reader unless it
// is small.
class TarballStream final : public PackageStream {
 public:
  TarballStream(const ResolvedPackage& package, std::unique_ptr<http::HttpResponse> response,
                output::ProgressReporter* reporter)
      : package_(package),
        response_(std::move(response)),
        length_(response_length(*response_)),
        body_(package, response_->into_reader_ahead(length_), length_, reporter) {}

  RegistryResult<std::size_t> read(std::span<char> buffer) override { return body_.read(buffer); }

  RegistryResult<void> finish() override {
    if (auto ok = body_.check(package_.entry); !ok) return ok;
    TV_LOG_DEBUG(ARTIFACTORY_LOG_TARGET, "Downloaded {} ({} bytes)", package_.to_string(), body_.bytes());
    return {};
  }

 private:
  const ResolvedPackage package_;
  std::unique_ptr<http::HttpResponse> response_;
  std::optional<std::uint64_t> length_;
  TarballBody body_;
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
  auto response = tarball_response(package);
  if (!response) return fail(response.error());
  const fs::path target = destination / package.file_name();

  // Written under a staged name that only the checksum's match turns into
  // the final one. What a killed run left here is the caller's to take: only
  // it can tell whether that run ended.
  TarballBody body(package, (*response)->into_reader(), response_length(**response), reporter);
  auto part = copy_to_file(body, target);
  if (!part) return fail(part.error());
  if (auto ok = body.check(package.entry); !ok) return fail(ok.error());
  if (auto ok = part->commit(); !ok) return fail(RegistryError::io(write_error(target, ok.error())));
  TV_LOG_DEBUG(ARTIFACTORY_LOG_TARGET, "Downloaded {} ({} bytes)", package.to_string(), body.bytes());
  return target;
}

}  // namespace tolvane::registry
