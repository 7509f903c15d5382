#pragma once

// Credentials written into addresses ("https://user:password@host/...")
// must never reach a message, a log line or the screen.

#include <string>
#include <string_view>

namespace tolvane::base {

// What stands in for the user information of an address that is shown.
inline constexpr std::string_view HIDDEN_CREDENTIALS = "***";

// The text with the user information of every address in it replaced by
// `HIDDEN_CREDENTIALS`, recognised the way `config::Url::parse` reads it
// ("https:/u:p@h", "https:\\u:p@h" and a password holding a tab or a space
// included): for text this program did not build from an address of its
// own (the HTTP client's error texts, command-line arguments, log fields).
std::string hide_url_credentials(std::string_view text);

// The text with every occurrence of `secret` (a token this run sent)
// replaced by `HIDDEN_CREDENTIALS`: for what a server answered, which may
// echo the request's headers back. An empty secret hides nothing.
std::string hide_secret(std::string text, std::string_view secret);

}  // namespace tolvane::base
