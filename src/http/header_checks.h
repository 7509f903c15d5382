#pragma once

// What may stand in an HTTP header, checked by the net part before a header
// is sent and before one is shown: names are tokens; a value to send holds
// no control byte that would split it into further headers; a value given
// back to callers is plain visible ASCII. Names compare in any letter case.

#include <string_view>

namespace tolvane::http::detail {

// A header name: one or more token characters.
bool is_token(std::string_view name);

// A value libcurl would put on the wire as it stands: no control byte other
// than tab (CR and LF above all).
bool is_sendable_value(std::string_view value);

// A received value callers may read: visible ASCII, blanks and tabs only.
bool is_readable_value(std::string_view value);

// `s` without the blanks and tabs around it (and its line end).
std::string_view trim_ows(std::string_view s);

}  // namespace tolvane::http::detail
