/*
 * Downloads a package index's `init.json` and turns it into an `InitConfig`. `fetch_init_config`
 * checks the address, obtains the secret if access is configured, sends one GET and then branches
 * on the status: a 2xx body is parsed and its token demands are checked, while every other status
 * becomes an error. Tokens and plain HTTP are kept apart twice, once for the address fetched here
 * and once for the server the file names. Lower errors are wrapped by `unexpected`.
 */
#include "registry/init_config.h"

#include <fmt/format.h>

#include "base/redact.h"
#include "base/utf8.h"
#include "http/default_client.h"
#include "jsonread/jsonread.h"
#include "registry/artifactory.h"
#include "secrets/from_config.h"
#include "secrets/secret.h"

namespace tolvane::registry {
namespace {

using jsonread::Source;

// A string that does not parse as a URL is reported as an invalid value, with the URL parser's
// error as the expectation. `url` is assigned only after a successful parse.
jsonread::Result<config::Url> read_url(Source& source) {
  config::Url url;
  auto text = source.string("a string representing an URL", [&url](const std::string& value) -> jsonread::Status {
    auto parsed = config::Url::parse(value);
    if (!parsed) return jsonread::fail(jsonread::invalid_value(jsonread::unexpected_string(value), parsed.error()));
    url = std::move(*parsed);
    return {};
  });
  if (!text) return jsonread::fail(text.error());
  return url;
}

base::Error unexpected(base::Error cause) {
  return base::Error::context(INIT_UNEXPECTED, "Unexpected", std::move(cause));
}

}  // namespace

base::Result<InitConfig> parse_init_config(std::string_view text) {
  auto parsed = jsonread::read_document<InitConfig>(text, [](Source& source) -> jsonread::Result<InitConfig> {
    InitConfig c;
    // The order of this table matters: in the array form the values are matched by position, so
    // the first is `type` and the fifth `token_required`.
    auto status = jsonread::read_struct(
        source, "struct InitConfig",
        {{"type", jsonread::into(c.type, jsonread::read_string)},
         {"version", jsonread::into(c.version, jsonread::read_string)},
         {"base_url", jsonread::into(c.base_url, read_url)},
         {"path_segments", jsonread::into(c.path_segments, jsonread::read_string_vector)},
         {"token_required", jsonread::into(c.token_required, jsonread::read_bool)}},
        jsonread::StructForm::ObjectOrSeq);
    if (!status) return jsonread::fail(status.error());
    return c;
  });
  if (!parsed) return base::fail(parsed.error().to_error());
  return std::move(*parsed);
}

base::Result<InitConfig> fetch_init_config(const config::Url& url,
                                           const std::optional<config::SecretAccessFileConfig>& access,
                                           const http::HttpClientFactory& http) {
  auto uri = http::Uri::parse(url.href());
  if (!uri) return base::fail(unexpected(uri.error()));
  // Comes before the secret is looked up, so no keychain or command is used for a request that
  // would be refused anyway.
  if (access && uri->scheme() == "http") return base::fail(token_over_plain_http(uri->display()));
  auto request = http.create_request(http::HttpMethod::Get, *uri);
  // Declared outside the branch because the error text at the end needs it to hide the token in
  // the server's answer.
  std::string token;
  if (access) {
    auto secret = secrets::get_secret(secrets::secret_source_from_config(*access, secrets::current_user_name()));
    if (!secret) return base::fail(unexpected(secret.error()));
    // Checked before the secret becomes part of a header and of texts.
    if (auto bad = base::utf8_error(*secret)) return base::fail(unexpected(base::Error(std::move(*bad))));
    token = std::move(*secret);
    request->header("authorization", "Bearer " + token);
  }
  // The branches below depend on this: they expect statuses such as 401 and 404 as ordinary
  // responses, not as a failed `send`.
  request->accept_error_status();
  auto response = request->send();
  if (!response) return base::fail(unexpected(response.error()));

  const std::string& shown = uri->display();
  const std::uint16_t status = (*response)->status();
  if (status >= 200 && status <= 299) {
    auto body = (*response)->into_string();
    if (!body) return base::fail(unexpected(body.error()));
    auto config = parse_init_config(*body);
    if (!config) return base::fail(unexpected(config.error()));
    // Can only be checked now, since the file itself says whether a token is needed.
    if (config->token_required && !access) {
      return base::fail(base::Error::make(INIT_IDENTITY_TOKEN_REQUIRED,
                                          "An identity token is required to access this package index"));
    }
    // The file may come over HTTPS and still name a plain HTTP `base_url`, which the check at the
    // start does not cover. Refusing it here keeps a configuration from being made that would send
    // the token unencrypted.
    if (config->token_required && config->base_url.scheme() == "http") {
      return base::fail(token_over_plain_http(config->base_url.display()));
    }
    return std::move(*config);
  }
  if (status == 401) {
    return base::fail(base::Error::make(
        INIT_UNAUTHORIZED,
        fmt::format("Unable to download\n\n  {}\n\nReceived HTTP 401 Unauthorized error. Please check that the "
                    "provided token is valid.",
                    shown),
        fmt::format("\"{}\"", shown)));
  }
  if (status == 404) {
    return base::fail(base::Error::make(
        INIT_NOT_FOUND,
        fmt::format("Unable to download\n\n  {}\n\nReceived HTTP 404 Not Found error. This package index might "
                    "require authenticated access via a token.\n\n{}",
                    shown, TOKEN_OPTIONS_HINT),
        fmt::format("\"{}\"", shown)));
  }
  // Reached by any status outside 200..299 except 401 and 404. Status 503 with the body "busy"
  // ends in "Status code: 503 Service Unavailable", an empty line and "busy". If the body cannot
  // be read, the result is `Unexpected` and the status is not reported.
  auto read = (*response)->into_string();
  if (!read) return base::fail(unexpected(read.error()));
  // Shown as the server sent it, but for the token, should it echo it.
  const std::string body = base::hide_secret(std::move(*read), token);
  // A status without a standard phrase gets an empty reason instead of failing.
  const std::string reason(http::canonical_reason(status).value_or(""));
  return base::fail(base::Error::make(
      INIT_REQUEST_ERROR,
      fmt::format("HTTP request to '{}' was unsuccessful. {}", shown, status_code_text(status, reason, body)),
      fmt::format("RequestError {{ uri: \"{}\", status_code: {}, reason: \"{}\", content: \"{}\" }}", shown, status,
                  reason, body)));
}

// The temporary factory lives until the inner call has returned, which is long enough because the
// result holds only parsed values.
base::Result<InitConfig> fetch_init_config(const config::Url& uri,
                                           const std::optional<config::SecretAccessFileConfig>& access) {
  return fetch_init_config(uri, access, http::DefaultHttpClientFactory());
}

}  // namespace tolvane::registry
