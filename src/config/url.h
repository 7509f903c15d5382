#pragma once

// Absolute URLs, parsed and serialised the way browsers do (the WHATWG URL
// Standard): scheme and host in lower case, default ports dropped, "." and
// ".." path segments resolved, characters outside the allowed sets
// percent-encoded, and an empty path of an http-like URL written as "/".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tolvane::config {

// The URL Standard's domain to ASCII (UTS #46) for a domain that needs it:
// one with a character outside ASCII or a label that begins with "xn--".
// Returns the ASCII domain or a short description of the failure. The core
// carries no Unicode tables: the entry point registers a function that
// reaches them on demand. Without one, such domains are refused; every
// other domain is only lower-cased and never needs it.
using DomainToAscii = std::expected<std::string, std::string> (*)(std::string_view domain);
void set_domain_to_ascii(DomainToAscii function);

class Url {
 public:
  // Parses an absolute URL. The error is a short description such as
  // "relative URL without a base", "empty host" or "invalid port number".
  static std::expected<Url, std::string> parse(std::string_view input);

  // The serialised URL with its user name and password, if any: for
  // sending and for storing what the user wrote. Never shown: messages, logs
  // and errors take `display()` (which `{}` formatting gives).
  const std::string& href() const { return href_; }
  // The serialised URL as it may be shown: user information replaced by
  // "***" ("https://***@host/path").
  std::string display() const;

  const std::string& scheme() const { return scheme_; }
  // Whether the scheme is one of http, https, ws, wss, ftp, file.
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host ("example.com", "127.0.0.1", "[::1]"), if any.
  const std::optional<std::string>& host() const { return host_; }
  // The port when given and not the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path ("/a/b", or the opaque text of "mailto:x").
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  void serialise();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

}  // namespace tolvane::config

// "{}" shows a URL without its credentials.
template <>
struct fmt::formatter<tolvane::config::Url> : fmt::formatter<std::string_view> {
  auto format(const tolvane::config::Url& url, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(url.display(), ctx);
  }
};
