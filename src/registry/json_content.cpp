/*
 * Rebuilds a parsed JSON value as a `jsonread::Content` tree by recursing into arrays and objects,
 * so nested values are converted before their parent is returned.
 */
#include "registry/json_content.h"

namespace tolvane::registry {

jsonread::Content json_to_content(const nlohmann::json& value) {
  using Kind = jsonread::Content::Kind;
  jsonread::Content out;
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      out.kind = Kind::Bool;
      out.boolean = value.get<bool>();
      break;
    // The nlohmann parser stores 5 as `number_unsigned` and -5 as `number_integer`, so `Signed`
    // mostly means a negative number.
    case nlohmann::json::value_t::number_unsigned:
      out.kind = Kind::Unsigned;
      out.unsigned_value = value.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer:
      out.kind = Kind::Signed;
      out.signed_value = value.get<std::int64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      out.kind = Kind::Float;
      out.float_value = value.get<double>();
      break;
    case nlohmann::json::value_t::string:
      out.kind = Kind::String;
      out.string = value.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      out.kind = Kind::Seq;
      for (const auto& element : value) out.seq.push_back(json_to_content(element));
      break;
    case nlohmann::json::value_t::object:
      out.kind = Kind::Map;
      // Pairs keep the iteration order of `nlohmann::json`, which sorts by key and not by document
      // order.
      for (const auto& [key, element] : value.items()) out.map.emplace_back(key, json_to_content(element));
      break;
    // Binary and discarded values end here too, beside null itself.
    default:
      out.kind = Kind::Null;
      break;
  }
  return out;
}

}  // namespace tolvane::registry
