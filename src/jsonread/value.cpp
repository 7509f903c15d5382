/*
 * Reads a document into a Content tree first and then converts that tree recursively to
 * nlohmann::json. Read errors are returned before any conversion starts, and the conversion has no
 * error result.
 */
#include "jsonread/value.h"

namespace tolvane::jsonread {

nlohmann::json to_json_value(const Content& content) {
  switch (content.kind) {
    case Content::Kind::Null:
      return nlohmann::json();
    case Content::Kind::Bool:
      return nlohmann::json(content.boolean);
    case Content::Kind::Unsigned:
      return nlohmann::json(content.unsigned_value);
    case Content::Kind::Signed:
      return nlohmann::json(content.signed_value);
    case Content::Kind::Float:
      return nlohmann::json(content.float_value);
    case Content::Kind::String:
      return nlohmann::json(content.string);
    case Content::Kind::Seq: {
      nlohmann::json array = nlohmann::json::array();
      for (const Content& element : content.seq) array.push_back(to_json_value(element));
      return array;
    }
    case Content::Kind::Map: {
      nlohmann::json object = nlohmann::json::object();
      // Assigning through the index operator overwrites an earlier member of the same name; an
      // insert would keep the first one.
      for (const auto& [name, value] : content.map) object[name] = to_json_value(value);
      return object;
    }
  }
  // Reached only if `kind` holds none of the listed values; gives null.
  return nlohmann::json();
}

Result<nlohmann::json> read_value(Source& source) {
  auto content = source.content();
  if (!content) return fail(content.error());
  return to_json_value(*content);
}

}  // namespace tolvane::jsonread
