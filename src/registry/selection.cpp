/*
 * Turns the run's choice of package index into a backend owned by the caller. The sources are
 * tried in a fixed order, and the first one present decides: if it fails, its error is returned
 * and no later source is tried. A name, wherever it came from, is looked up in the core
 * configuration, which supplies the URL, the path segments and, if set, where the token comes
 * from. The default index takes the other path and needs neither configuration nor secret.
 */
#include "registry/selection.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/internal.h"
#include "base/utf8.h"
#include "http/default_client.h"
#include "registry/artifactory.h"
#include "secrets/from_config.h"
#include "secrets/secret.h"

#ifndef TOLVANE_DEFAULT_INDEX_URL
#error "TOLVANE_DEFAULT_INDEX_URL must be set by the build"
#endif

namespace tolvane::registry {
namespace {

// The URL text is fixed at build time, so a parse failure cannot come from user input and is
// treated as an internal error. The segments are copied into owned strings because the constant
// holds only views.
std::unique_ptr<RegistryBackend> default_index() {
  auto url = config::Url::parse(default_index_base_url());
  if (!url) base::internal_error("URL should be valid");
  std::vector<std::string> segments(DEFAULT_INDEX_PATH_SEGMENTS.begin(), DEFAULT_INDEX_PATH_SEGMENTS.end());
  return std::make_unique<ArtifactoryPackageIndex>(std::move(*url), std::move(segments), std::nullopt,
                                                   std::make_unique<http::DefaultHttpClientFactory>());
}

}  // namespace

std::string_view default_index_base_url() { return TOLVANE_DEFAULT_INDEX_URL; }

base::Result<std::unique_ptr<RegistryBackend>> select_package_index(
    std::optional<std::string> package_index_name, const std::optional<config::ModifierConfig>& modifier) {
  if (package_index_name) return package_index_from_config(std::move(*package_index_name), secrets::current_user_name());
  if (auto raw = base::env_raw(PACKAGE_INDEX_NAME_VARIABLE)) {
    // The raw bytes are checked before they serve as a lookup key. The message names the variable
    // and leaves out the unreadable value.
    if (!base::is_valid_utf8(*raw)) {
      return base::fail(fmt::format("Failed to convert '{}' value to string", PACKAGE_INDEX_NAME_VARIABLE));
    }
    return package_index_from_config(std::move(*raw), secrets::current_user_name());
  }
  if (modifier) {
    if (const auto* named = std::get_if<config::NamedPackageIndex>(&*modifier)) {
      return package_index_from_config(named->package_index_name, secrets::current_user_name());
    }
    // std::get throws if the modifier holds any other alternative, so a new kind of modifier needs
    // its own branch above this line.
    const auto& legacy = std::get<config::CargoPackageIndex>(*modifier);
    // Both outcomes are failures; the URL only decides whether the message can say which index was
    // meant.
    if (legacy.package_index_url) {
      return base::fail(fmt::format(
          "The modifier used refers to '{}' which is a legacy git based package index. Legacy git based package "
          "indexes are no longer supported.",
          legacy.package_index_url->display()));
    }
    return base::fail(
        "The modifier used refers a legacy git based package index. Legacy git based package indexes are no longer "
        "supported.");
  }
  return default_index();
}

base::Result<std::unique_ptr<RegistryBackend>> package_index_from_config(std::string name, std::string user_name) {
  auto path = config::core_config_path();
  if (!path) return base::fail(path.error());
  auto loaded = config::load_core_config(*path);
  if (!loaded) return base::fail(loaded.error());
  // A load can succeed and still yield no configuration, which is reported apart from a load
  // error.
  if (!*loaded) return base::fail("Error loading tolvane core config");
  auto& indexes = (*loaded)->package_indexes;
  auto found = indexes.find(name);
  if (found == indexes.end()) return base::fail("No configuration found for package index with name: " + name);
  // A mutable reference into the local configuration, so that the URL and segments can be moved
  // out at the end.
  config::ArtifactoryConfig& artifactory = found->second.artifactory;

  std::optional<std::string> token;
  if (artifactory.token_access) {
    // Checked before the secret is fetched, so a plain http URL fails without running a command or
    // showing an unlock prompt. Without token access, an http URL is not refused here.
    if (artifactory.base_url.scheme() == "http") return base::fail(token_over_plain_http(artifactory.base_url.display()));
    auto secret = secrets::get_secret(secrets::secret_source_from_config(*artifactory.token_access, std::move(user_name)));
    if (!secret) return base::fail(secret.error());
    // Used exactly as obtained: a trailing line break stays and makes the
    // HTTP layer refuse the header.
    if (auto bad = base::utf8_error(*secret)) return base::fail(std::move(*bad));
    token = std::move(*secret);
  }
  // The token is still empty here when the entry has no token access. The URL is moved only now
  // because the scheme check above reads it.
  return std::unique_ptr<RegistryBackend>(std::make_unique<ArtifactoryPackageIndex>(
      std::move(artifactory.base_url), std::move(artifactory.path_segments), std::move(token),
      std::make_unique<http::DefaultHttpClientFactory>()));
}

}  // namespace tolvane::registry
