// URLs as the configuration and the index access parse them, international
// domain names included (through ICU, as a run reaches it).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/redact.h"
#include "config/idna.h"
#include "config/url.h"

namespace {

std::expected<std::string, std::string> through_icu(std::string_view domain) {
  std::string out(domain.size() * 4 + 64, '\0');
  std::int64_t length = tolvane::config::uts46_to_ascii(domain.data(), domain.size(), out.data(), out.size());
  if (length > static_cast<std::int64_t>(out.size())) {
    out.resize(static_cast<std::size_t>(length));
    length = tolvane::config::uts46_to_ascii(domain.data(), domain.size(), out.data(), out.size());
  }
  if (length < 0) return std::unexpected("invalid international domain name");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string without_dropped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

// Checked: the serialised form reads back to itself, and whatever the
// parser reads as a password the redactor hides in the text as written.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = (tolvane::config::set_domain_to_ascii(&through_icu), true);
  (void)registered;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = tolvane::config::Url::parse(input);
  if (!url) return 0;
  auto again = tolvane::config::Url::parse(url->href());
  if (!again || again->href() != url->href()) __builtin_trap();
  if (url->password().empty()) return 0;
  const std::string hidden = tolvane::base::hide_url_credentials(input);
  if (auto reread = tolvane::config::Url::parse(hidden); reread && !reread->password().empty()) __builtin_trap();
  // The password as written, where it is written as parsed (the parser
  // drops tabs and line breaks, and one without "%" was not encoded): the
  // redacted text holds fewer of it ("***" can only add asterisks).
  const std::string& password = url->password();
  if (password.find_first_not_of('*') == std::string::npos || password.find('%') != std::string::npos) return 0;
  const std::string seen = without_dropped(input);
  if (occurrences(seen, password) > 0 &&
      occurrences(without_dropped(hidden), password) >= occurrences(seen, password)) {
    __builtin_trap();
  }
  if (url->display().find(password) != std::string::npos && occurrences(url->href(), password) <= 1) __builtin_trap();
  return 0;
}
