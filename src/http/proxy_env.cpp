#include "http/proxy_env.h"

#include <algorithm>
#include <optional>

#include "base/ascii.h"
#include "base/env.h"
#include "base/redact.h"

namespace tolvane::http::detail {

namespace {

// Whether NO_PROXY exempts the host by the rules libcurl applies to names
// and single addresses: "*" exempts every host, an entry its own host and
// the names below it (a leading dot aside). Only the wording of errors
// depends on it; libcurl decides where a request goes.
bool exempt_from_proxy(std::string_view host, std::string_view no_proxy) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string name = base::to_lower(host);
  while (!no_proxy.empty()) {
    const std::size_t comma = no_proxy.find(',');
    std::string_view entry = no_proxy.substr(0, comma);
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string wanted = base::to_lower(entry);
    if (name == wanted || (name.size() > wanted.size() && name.ends_with("." + wanted))) return true;
  }
  return false;
}

// A proxy as errors show it. libcurl reads one written without "scheme://"
// as an http:// address, so whatever stands before its last "@" is user
// information, which free text would not show as an address.
std::string shown_proxy(std::string_view proxy) {
  const std::size_t separator = proxy.find("://");
  const bool has_scheme = separator != std::string_view::npos && separator > 0 &&
                          std::ranges::all_of(proxy.substr(0, separator), [](char c) {
                            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                   c == '+' || c == '-' || c == '.';
                          });
  if (has_scheme) return base::hide_url_credentials(proxy);
  const std::size_t at = proxy.rfind('@');
  return at == std::string_view::npos ? std::string(proxy) : "***" + std::string(proxy.substr(at));
}

}  // namespace

std::string use_proxy_from_env(CURL* easy, std::string_view host) {
  // One fixed order; libcurl's own reading of the environment is replaced
  // (an empty proxy turns it off).
  const auto proxy =
      base::env_first_nonempty({"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"});
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  if (!proxy) return {};
  const auto no_proxy = base::env_first_nonempty({"NO_PROXY", "no_proxy"});
  if (no_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy->c_str());
  if (no_proxy && exempt_from_proxy(host, *no_proxy)) return {};
  return shown_proxy(*proxy);
}

}  // namespace tolvane::http::detail
