#pragma once

// A package index's `init.json`: how a client sets up a configuration for
// the index (its server, its folder, whether it needs a token). Fetched once
// by `config package-index add`; never written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/url.h"
#include "http/http.h"

namespace tolvane::registry {

struct InitConfig {
  std::string type;
  std::string version;
  config::Url base_url;
  std::vector<std::string> path_segments;
  bool token_required = false;
  bool operator==(const InitConfig&) const = default;
};

// Reads the file's text: one object with every key (or the five values as
// an array in this order). The error is the JSON reader's, with its position.
base::Result<InitConfig> parse_init_config(std::string_view text);

// Variant names of `InitConfigError` (`base::Error::variant`). Only
// `Unexpected` has a cause.
inline constexpr const char* INIT_IDENTITY_TOKEN_REQUIRED = "IdentityTokenRequired";
inline constexpr const char* INIT_REQUEST_ERROR = "RequestError";
inline constexpr const char* INIT_NOT_FOUND = "NotFound";
inline constexpr const char* INIT_UNAUTHORIZED = "Unauthorized";
inline constexpr const char* INIT_UNEXPECTED = "Unexpected";

// The hint of the errors that ask for a token.
inline constexpr std::string_view TOKEN_OPTIONS_HINT =
    "Please provide one of: --keychain-entry-name, --secret-command, --environment-variable-name";

// GETs the init file at `uri`, with the token of `access` (when given) as
// bearer token, and reads it. Errors: `IdentityTokenRequired` (the file
// asks for a token and none was given), `Unauthorized` (401), `NotFound`
// (404), `RequestError` (any other status outside 200..299, with the body),
// `Unexpected` over the secret, transport, body or JSON error. The token
// appears in no error.
base::Result<InitConfig> fetch_init_config(const config::Url& uri,
                                           const std::optional<config::SecretAccessFileConfig>& access,
                                           const http::HttpClientFactory& http);
// The same with the default HTTPS client.
base::Result<InitConfig> fetch_init_config(const config::Url& uri,
                                           const std::optional<config::SecretAccessFileConfig>& access);

}  // namespace tolvane::registry
