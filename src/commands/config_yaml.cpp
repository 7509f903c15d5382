// The YAML listings of the `config` subcommands, in the yaml part's library
// (commands/part.h): written so that they read back to the same values.

#include <yaml-cpp/yaml.h>

#include <string_view>

#include "base/ascii.h"
#include "commands/config_command.h"
#include "commands/config_package_index.h"
#include "commands/part.h"

namespace tolvane::commands {
namespace {

using base::is_digit;
using base::is_hex_digit;

// [-+]? then a decimal number: ".5", "1", "1_000", "1.", "1.5", each
// optionally followed by an exponent "e7", "E-3".
bool is_yaml_number(std::string_view s) {
  // `i` only moves forward, past accepted characters. In "-1_0.5e+3" it passes the sign, "1_0",
  // ".5" and "e+3" and ends at the size, so the text is a number.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // A leading point needs a digit right after it, so "." and ".e5" are no numbers.
    if (i == start) return false;
  } else {
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
    // Digits after this point are optional, so "1." counts, unlike "." alone.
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
    // An exponent needs a digit: "1e" and "1e+" are no numbers.
    if (i == start) return false;
  }
  // Anything left over means the text is no number: "12ab" stops at `i` = 2 of 4.
  return i == s.size();
}

// "12:30", "1:2:59": digits, then one or more groups of ":" and a number
// below 60 written with one or two digits.
bool is_yaml_sexagesimal(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  // Digits must come first and something must follow them, so ":30" and "12" fail here.
  if (i == 0 || i == s.size()) return false;
  while (i < s.size()) {
    if (s[i] != ':') return false;
    ++i;
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    const std::size_t n = i - start;
    // For a two-digit group the first digit decides: "1:59" passes, "1:60" fails because '6' >
    // '5', and "1:005" fails on its three digits.
    if (n == 0 || n > 2 || (n == 2 && s[start] > '5')) return false;
  }
  return true;
}

// Plain YAML scalars that a reader would take for something other than this
// very string (a number, a boolean, null, or text with syntax). A plain scan,
// linear in the text, whatever its length.
bool reads_as_non_string(std::string_view s) {
  // Compared exactly, so only these spellings count: "yes" is caught, "yEs" is not.
  static constexpr std::string_view WORDS[] = {
      "~",     "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "y",
      "Y",     "yes",  "Yes",  "YES",  "n",    "N",    "no",   "No",    "NO",    "on",    "On",
      "ON",    "off",  "Off",  "OFF",  ".nan", ".NaN", ".NAN"};
  for (std::string_view word : WORDS)
    if (s == word) return true;
  if (is_yaml_number(s)) return true;
  // The sign is dropped for the infinity words only; the number test above handles signs itself.
  std::string_view unsigned_part = s;
  if (!unsigned_part.empty() && (unsigned_part[0] == '-' || unsigned_part[0] == '+')) unsigned_part.remove_prefix(1);
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") return true;
  // Both prefixes share the hex digit test, so "0o9f" is quoted too; a needless quote does not
  // change the value read back. A bare "0x" is too short to match.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    bool all = true;
    for (char c : s.substr(2)) all = all && (is_hex_digit(c) || c == '_');
    if (all) return true;
  }
  return is_yaml_sexagesimal(s);
}

// Writes the text as a YAML string scalar, quoted when a reader would take
// the plain form for something else (a number, a boolean, null), so the
// listing reads back to the same values.
void emit_yaml_string(YAML::Emitter& out, const std::string& text) {
  // Plain empty text would read back as null, hence the quotes for it. The name "on" is quoted
  // because it reads as a boolean, while "main" is left to the emitter, which adds quotes itself
  // where the syntax needs them.
  if (text.empty() || reads_as_non_string(text)) {
    out << YAML::DoubleQuoted << text;
  } else {
    out << text;
  }
}

// The emitter's document without surrounding white space.
std::string yaml_document_text(const YAML::Emitter& out) {
  std::string text = out.c_str();
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

void emit_strings(YAML::Emitter& out, const std::vector<std::string>& texts) {
  // Flow style writes an empty list as []; the setting applies to the next sequence only.
  if (texts.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& t : texts) emit_yaml_string(out, t);
  out << YAML::EndSeq;
}

void emit_token_access(YAML::Emitter& out, const config::SecretAccessFileConfig& access) {
  out << YAML::BeginMap;
  std::visit(
      [&](const auto& source) {
        using T = std::decay_t<decltype(source)>;
        out << YAML::Key << "type" << YAML::Value;
        if constexpr (std::is_same_v<T, config::KeychainConfig>) {
          // The version is quoted so that it reads back as the string "1" and not as a number.
          out << "keychain" << YAML::Key << "version" << YAML::Value << YAML::DoubleQuoted << "1";
          out << YAML::Key << "entry_name" << YAML::Value;
          emit_yaml_string(out, source.entry_name);
        } else if constexpr (std::is_same_v<T, config::CommandConfig>) {
          out << "command" << YAML::Key << "version" << YAML::Value << YAML::DoubleQuoted << "1";
          out << YAML::Key << "executable" << YAML::Value;
          emit_yaml_string(out, source.executable);
          out << YAML::Key << "args" << YAML::Value;
          // An empty argument list still gets its key, with [] as the value.
          emit_strings(out, source.args);
        } else {
          // Any source that is neither a keychain entry nor a command is written as an environment
          // variable.
          out << "environment-variable" << YAML::Key << "version" << YAML::Value << YAML::DoubleQuoted << "1";
          out << YAML::Key << "name" << YAML::Value;
          emit_yaml_string(out, source.name);
        }
      },
      access);
  out << YAML::EndMap;
}

}  // namespace

// Builds the same structure as modifier_listing_json, so a field added to one belongs in the other
// too; here the name is written before the config.
std::string modifier_listing_yaml(const std::map<std::string, config::ModifierConfig>& modifiers) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "configs" << YAML::Value;
  if (modifiers.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& [name, modifier] : modifiers) {
    out << YAML::BeginMap;
    out << YAML::Key << "name" << YAML::Value;
    emit_yaml_string(out, name);
    out << YAML::Key << "config" << YAML::Value;
    if (const auto* named = std::get_if<config::NamedPackageIndex>(&modifier)) {
      out << YAML::BeginMap << YAML::Key << "package_index_name" << YAML::Value;
      emit_yaml_string(out, named->package_index_name);
      out << YAML::EndMap;
    } else {
      const auto& legacy = std::get<config::CargoPackageIndex>(modifier);
      // With neither field present the config map is empty, and flow style writes it as {}.
      if (!legacy.package_index_url && !legacy.git_fetch_with_cli) out << YAML::Flow;
      out << YAML::BeginMap;
      if (legacy.package_index_url) {
        out << YAML::Key << "package_index_url" << YAML::Value;
        emit_yaml_string(out, legacy.package_index_url->display());
      }
      if (legacy.git_fetch_with_cli) out << YAML::Key << "git_fetch_with_cli" << YAML::Value << true;
      out << YAML::EndMap;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  return yaml_document_text(out);
}

std::string package_index_listing_yaml(const std::map<std::string, config::PackageIndexConfig>& indexes) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "configs" << YAML::Value;
  if (indexes.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& [name, index] : indexes) {
    const config::ArtifactoryConfig& a = index.artifactory;
    out << YAML::BeginMap;
    out << YAML::Key << "name" << YAML::Value;
    emit_yaml_string(out, name);
    out << YAML::Key << "config" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "type" << YAML::Value << "artifactory";
    out << YAML::Key << "version" << YAML::Value << YAML::DoubleQuoted << "1";
    out << YAML::Key << "base_url" << YAML::Value;
    // display() is used and not the stored address, because a listing must not show the
    // credentials the address may carry.
    emit_yaml_string(out, a.base_url.display());
    out << YAML::Key << "path_segments" << YAML::Value;
    emit_strings(out, a.path_segments);
    // The token source is optional, and its key is left out when there is none.
    if (a.token_access) {
      out << YAML::Key << "token_access" << YAML::Value;
      emit_token_access(out, *a.token_access);
    }
    out << YAML::EndMap << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  return yaml_document_text(out);
}

// Wraps the text in a Result and adds no error of its own.
base::Result<std::string> impl::modifier_listing_yaml_text(const std::map<std::string, config::ModifierConfig>& modifiers) {
  return modifier_listing_yaml(modifiers);
}

base::Result<std::string> impl::package_index_listing_yaml_text(
    const std::map<std::string, config::PackageIndexConfig>& indexes) {
  return package_index_listing_yaml(indexes);
}

}  // namespace tolvane::commands
