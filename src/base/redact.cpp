#include "base/redact.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/ascii.h"
#include "base/text.h"

namespace tolvane::base {
namespace {

// The address parser drops these wherever they stand, so they hide nothing.
bool is_dropped(char c) { return c == '\t' || c == '\n' || c == '\r'; }

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// How the scheme written just before the colon at `colon` reads its
// authority. A special scheme takes any number of slashes or backslashes
// and ends its authority at a backslash too; any other takes exactly "//".
// In free text the scheme's start is a guess: a word that only ends in a
// special scheme's name may be another scheme, whose authority runs longer.
enum class Scheme : std::uint8_t { Special, Other, SpecialOrOther };

Scheme scheme_before(std::string_view text, std::size_t colon) {
  std::string name;
  bool longer = false;
  for (std::size_t i = colon; i > 0 && (is_scheme_char(text[i - 1]) || is_dropped(text[i - 1])); --i) {
    if (is_dropped(text[i - 1])) continue;
    if (name.size() == 5) {
      longer = true;
      break;
    }
    name.insert(name.begin(), to_lower(text[i - 1]));
  }
  static constexpr std::array<std::string_view, 6> SPECIAL = {"http", "https", "ws", "wss", "ftp", "file"};
  for (std::string_view s : SPECIAL) {
    if (!longer && name == s) return Scheme::Special;
  }
  for (std::string_view s : SPECIAL) {
    if (name.ends_with(s)) return Scheme::SpecialOrOther;
  }
  return Scheme::Other;
}

bool ends_authority(char c, bool special) { return c == '/' || c == '?' || c == '#' || (special && c == '\\'); }

}  // namespace

// The rules are the address parser's: after the scheme's colon come any
// number of slashes or backslashes (special schemes) or exactly "//"
// (others), line breaks and tabs anywhere are dropped, and the authority --
// spaces, quotes and all -- runs to the next slash, "?" or "#", its user
// information to its last "@". Free text has no end of address, so a later
// "@" before the next slash is taken as the address's: that hides too much
// rather than too little.
std::string hide_url_credentials(std::string_view text) {
  if (text.find('@') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  // Where an authority scan of each kind (0 other, 1 special) found no "@":
  // a later address starting inside it ends at the same place.
  std::array<std::size_t, 2> clean_from = {std::string_view::npos, std::string_view::npos};
  std::array<std::size_t, 2> clean_to = {0, 0};
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    if (colon < copied) continue;
    std::size_t before = colon;
    while (before > 0 && is_dropped(text[before - 1])) --before;
    if (before == 0 || !is_scheme_char(text[before - 1])) continue;
    const Scheme scheme = scheme_before(text, colon);
    std::size_t start = colon + 1;
    bool special = true;
    if (scheme != Scheme::Special) {
      int slashes = 0;
      while (start < text.size() && slashes < 2 && (text[start] == '/' || is_dropped(text[start]))) {
        if (text[start] == '/') ++slashes;
        ++start;
      }
      // With "//" the other reading's authority is the longer one.
      special = slashes < 2;
      if (special && scheme == Scheme::Other) continue;
      if (special) start = colon + 1;
    }
    if (special) {
      while (start < text.size() && (text[start] == '/' || text[start] == '\\' || is_dropped(text[start]))) ++start;
    }
    const std::size_t kind = special ? 1 : 0;
    if (start >= clean_from[kind] && start < clean_to[kind]) continue;
    std::size_t end = start;
    std::size_t at = std::string_view::npos;
    for (; end < text.size() && !ends_authority(text[end], special); ++end) {
      if (text[end] == '@') at = end;
    }
    if (at == std::string_view::npos) {
      clean_from[kind] = start;
      clean_to[kind] = end;
      continue;
    }
    out.append(text.substr(copied, start - copied));
    out += HIDDEN_CREDENTIALS;
    copied = at;
    // The host that follows holds no "@" of its own authority.
    clean_from[kind] = at;
    clean_to[kind] = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string hide_secret(std::string text, std::string_view secret) {
  return replace_all(std::move(text), secret, HIDDEN_CREDENTIALS);
}

}  // namespace tolvane::base
