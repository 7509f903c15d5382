#include "commands/config_edit.h"

#include <string_view>

namespace tolvane::commands {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]? then a decimal number: ".5", "1", "1_000", "1.", "1.5", each
// optionally followed by an exponent "e7", "E-3".
bool is_yaml_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return false;
  } else {
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// "12:30", "1:2:59": digits, then one or more groups of ":" and a number
// below 60 written with one or two digits.
bool is_yaml_sexagesimal(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == 0 || i == s.size()) return false;
  while (i < s.size()) {
    if (s[i] != ':') return false;
    ++i;
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    const std::size_t n = i - start;
    if (n == 0 || n > 2 || (n == 2 && s[start] > '5')) return false;
  }
  return true;
}

// Plain YAML scalars that a reader would take for something other than this
// very string (a number, a boolean, null, or text with syntax). A plain scan,
// linear in the text, whatever its length.
bool reads_as_non_string(std::string_view s) {
  static constexpr std::string_view WORDS[] = {
      "~",     "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "y",
      "Y",     "yes",  "Yes",  "YES",  "n",    "N",    "no",   "No",    "NO",    "on",    "On",
      "ON",    "off",  "Off",  "OFF",  ".nan", ".NaN", ".NAN"};
  for (std::string_view word : WORDS)
    if (s == word) return true;
  if (is_yaml_number(s)) return true;
  std::string_view unsigned_part = s;
  if (!unsigned_part.empty() && (unsigned_part[0] == '-' || unsigned_part[0] == '+')) unsigned_part.remove_prefix(1);
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") return true;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    bool all = true;
    for (char c : s.substr(2)) all = all && (is_hex_digit(c) || c == '_');
    if (all) return true;
  }
  return is_yaml_sexagesimal(s);
}

// Such scalars are quoted, so the listing reads back to the same values.
}  // namespace

void emit_yaml_string(YAML::Emitter& out, const std::string& text) {
  if (text.empty() || reads_as_non_string(text)) {
    out << YAML::DoubleQuoted << text;
  } else {
    out << text;
  }
}


base::Result<LoadedConfig> load_config_for_edit(ConfigUse use) {
  auto path = config::core_config_path();
  if (!path) return base::fail(path.error());
  base::Result<config::EditLock> lock = config::EditLock();
  if (use != ConfigUse::List) lock = config::lock_for_edit(*path, use == ConfigUse::Add);
  auto loaded = config::load_core_config(*path);
  if (!loaded) return base::fail(loaded.error());
  if (!lock) return base::fail(lock.error());
  return LoadedConfig{*path, loaded->value_or(config::Config{}), std::move(*lock)};
}

std::string yaml_document_text(const YAML::Emitter& out) {
  std::string text = out.c_str();
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace tolvane::commands
