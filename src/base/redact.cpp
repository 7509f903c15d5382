#include "base/redact.h"

namespace tolvane::base {
namespace {

// Where the authority of an address written in free text ends: at its path,
// query or fragment, or at a byte that cannot stand in an address.
bool ends_authority(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7F) return true;
  switch (c) {
    case '/': case '\\': case '?': case '#': case '"': case '\'': case '`': case '<': case '>':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string hide_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", copied)) {
    const std::size_t start = sep + 3;
    std::size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    out.append(text.substr(copied, start - copied));
    const std::string_view authority = text.substr(start, end - start);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out += HIDDEN_CREDENTIALS;
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tolvane::base
