#pragma once

// The proxy of a request, from the environment only: the first non-empty
// of `ALL_PROXY`, `all_proxy`, `HTTPS_PROXY`, `https_proxy`, `HTTP_PROXY`,
// `http_proxy`, with the hosts of `NO_PROXY` (or `no_proxy`) reached
// directly. Read anew for every request.

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace tolvane::http::detail {

// Sets the proxy of `easy`, a request to `host`, from the environment (none
// when the environment names none). Returns the proxy as errors show it
// when the request goes through it, or empty.
std::string use_proxy_from_env(CURL* easy, std::string_view host);

}  // namespace tolvane::http::detail
