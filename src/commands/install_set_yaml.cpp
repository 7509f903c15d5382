// Install-set files written in YAML, in the yaml part's library
// (commands/part.h).

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "commands/part.h"

namespace tolvane::commands {
namespace {

using jsonread::Content;
using jsonread::DecodeError;

// ---- YAML ------------------------------------------------------------------
//
// A YAML document is turned into the reader's kept values and decoded like
// JSON. Plain scalars resolve as the YAML 1.2 core schema says, so an
// unquoted 1.2 is a number (and refused where text is wanted) while 1.2.3 is
// text; quoted scalars are always text.

bool all_of(std::string_view text, bool (*pred)(char)) {
  if (text.empty()) return false;
  for (char c : text)
    if (!pred(c)) return false;
  return true;
}
using base::is_digit;
using base::is_hex_digit;
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }

template <typename T>
bool parse_int(std::string_view digits, int base, T& out) {
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
  return ec == std::errc() && ptr == digits.data() + digits.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_float_syntax(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  bool dot = false;
  if (i < t.size() && t[i] == '.') {
    dot = true;
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && (!dot || frac_digits == 0)) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

Content resolve_plain(const std::string& text) {
  Content c;
  static constexpr std::array<std::string_view, 5> NULLS{"", "~", "null", "Null", "NULL"};
  static constexpr std::array<std::string_view, 3> TRUES{"true", "True", "TRUE"};
  static constexpr std::array<std::string_view, 3> FALSES{"false", "False", "FALSE"};
  for (auto n : NULLS)
    if (text == n) return c;
  for (auto n : TRUES)
    if (text == n) {
      c.kind = Content::Kind::Bool;
      c.boolean = true;
      return c;
    }
  for (auto n : FALSES)
    if (text == n) {
      c.kind = Content::Kind::Bool;
      return c;
    }
  std::string_view t = text;
  auto as_unsigned = [&](std::string_view digits, int base) {
    std::uint64_t v = 0;
    if (!parse_int(digits, base, v)) return false;
    c.kind = Content::Kind::Unsigned;
    c.unsigned_value = v;
    return true;
  };
  if (t.size() > 2 && t[0] == '0') {
    const std::string_view rest = t.substr(2);
    if (t[1] == 'x' && all_of(rest, is_hex_digit) && as_unsigned(rest, 16)) return c;
    if (t[1] == 'o' && all_of(rest, is_oct) && as_unsigned(rest, 8)) return c;
    if (t[1] == 'b' && all_of(rest, is_bin) && as_unsigned(rest, 2)) return c;
  }
  {
    std::string_view digits = t;
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    if (all_of(digits, is_digit)) {
      if (!negative && as_unsigned(digits, 10)) return c;
      std::int64_t v = 0;
      if (negative && parse_int(t, 10, v)) {
        c.kind = Content::Kind::Signed;
        c.signed_value = v;
        return c;
      }
      // Too large for an integer: still a number.
      c.kind = Content::Kind::Float;
      c.float_value = std::strtod(text.c_str(), nullptr);
      return c;
    }
  }
  {
    std::string_view s = t;
    double sign = 1.0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      if (s[0] == '-') sign = -1.0;
      s.remove_prefix(1);
    }
    if (s == ".inf" || s == ".Inf" || s == ".INF") {
      c.kind = Content::Kind::Float;
      c.float_value = sign * std::numeric_limits<double>::infinity();
      return c;
    }
    if (t == ".nan" || t == ".NaN" || t == ".NAN") {
      c.kind = Content::Kind::Float;
      c.float_value = std::numeric_limits<double>::quiet_NaN();
      return c;
    }
  }
  if (is_float_syntax(t)) {
    c.kind = Content::Kind::Float;
    c.float_value = std::strtod(text.c_str(), nullptr);
    return c;
  }
  c.kind = Content::Kind::String;
  c.string = text;
  return c;
}

jsonread::Position position_of(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return {};
  return {static_cast<std::size_t>(mark.line) + 1, static_cast<std::size_t>(mark.column) + 1};
}

// Documents are small; the limits only stop a hostile file (deep nesting,
// aliases that multiply) from exhausting the stack or memory. An alias is
// one node of the parsed document however large the value it names, but the
// conversion copies that value at every use: the text of scalars is counted
// as often as it is used, before it is copied.
constexpr int MAX_DEPTH = 128;
constexpr std::size_t MAX_NODES = 1'000'000;
constexpr std::size_t MAX_SCALAR_BYTES = std::size_t{4} << 20;

class YamlConverter {
 public:
  // The value with its place in the document, so that decoding failures
  // about it name its line and column as they do for JSON.
  jsonread::Result<Content> convert(const YAML::Node& node, int depth) {
    auto value = convert_value(node, depth);
    if (value && !value->position) {
      const jsonread::Position at = position_of(node);
      if (at.line != 0) value->position = at;
    }
    return value;
  }

 private:
  jsonread::Result<Content> convert_value(const YAML::Node& node, int depth) {
    if (++nodes_ > MAX_NODES) return jsonread::fail(DecodeError("document too large", position_of(node)));
    if (depth > MAX_DEPTH) return jsonread::fail(DecodeError("recursion limit exceeded", position_of(node)));
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Content{};
      case YAML::NodeType::Scalar:
        scalar_bytes_ += node.Scalar().size();
        if (scalar_bytes_ > MAX_SCALAR_BYTES)
          return jsonread::fail(DecodeError("document too large: its values take more than " +
                                                std::to_string(MAX_SCALAR_BYTES >> 20) +
                                                " MiB with every alias expanded",
                                            position_of(node)));
        return scalar(node);
      case YAML::NodeType::Sequence: {
        Content c;
        c.kind = Content::Kind::Seq;
        for (const auto& item : node) {
          auto v = convert(item, depth + 1);
          if (!v) return v;
          c.seq.push_back(std::move(*v));
        }
        return c;
      }
      case YAML::NodeType::Map: {
        Content c;
        c.kind = Content::Kind::Map;
        for (const auto& item : node) {
          auto key = convert(item.first, depth + 1);
          if (!key) return key;
          if (key->kind != Content::Kind::String)
            return jsonread::fail(DecodeError(jsonread::invalid_type(key->unexpected(), "a string").description(),
                                              position_of(item.first)));
          auto value = convert(item.second, depth + 1);
          if (!value) return value;
          // The format version is a name, whichever way it is written: a
          // plain 1 names the first format like a quoted one.
          if (depth == 0 && key->string == "version" && item.second.IsScalar()) {
            value->kind = Content::Kind::String;
            value->string = item.second.Scalar();
          }
          c.map.emplace_back(std::move(key->string), std::move(*value));
        }
        return c;
      }
    }
    return Content{};
  }

  static Content scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    if (tag == "?") return resolve_plain(node.Scalar());
    Content c;
    c.kind = Content::Kind::String;
    c.string = node.Scalar();
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return c;
    return resolve_plain(node.Scalar());
  }

  std::size_t nodes_ = 0;
  std::size_t scalar_bytes_ = 0;
};

}  // namespace

jsonread::Result<jsonread::Content> impl::install_set_yaml_content(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    std::optional<jsonread::Position> position;
    if (!e.mark.is_null())
      position =
          jsonread::Position{static_cast<std::size_t>(e.mark.line) + 1, static_cast<std::size_t>(e.mark.column) + 1};
    return jsonread::fail(DecodeError(e.msg, position));
  }
  try {
    YamlConverter converter;
    return converter.convert(root, 0);
  } catch (const YAML::Exception& e) {
    return jsonread::fail(DecodeError(e.msg));
  }
}

}  // namespace tolvane::commands
