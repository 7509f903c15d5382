/*
 * Checks the parser for the registry's initial configuration. The same five fields may come as an
 * object or as an array in a fixed order, and both must give equal results. Refusals are compared
 * by their full message, including line and column, so a change in how the text is scanned shows
 * up here.
 */
#include "registry/init_config.h"

#include <gtest/gtest.h>

namespace tolvane::registry {
namespace {

TEST(InitConfig, ReadsObjectAndArrayForms) {
  const InitConfig expected{"artifactory", "1", *config::Url::parse("https://a.example/artifactory"), {"x", "y"}, true};
  // The unknown "extra" key and the space after the closing brace must both be accepted.
  auto object = parse_init_config(
      R"({"type":"artifactory","version":"1","base_url":"https://a.example/artifactory","path_segments":["x","y"],)"
      R"("token_required":true,"extra":{"ignored":[1,2]}} )");
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(*object, expected);
  // Without keys the position alone decides the field, so this order must match the order used for
  // the expected value.
  auto array = parse_init_config(R"(["artifactory","1","https://a.example/artifactory",["x","y"],true])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(*array, expected);
}

TEST(InitConfig, RefusedFiles) {
  // Columns point to where the problem is noticed: a missing field at the closing brace (69), a
  // repeated key at the end of its second name (18), and a wrong value at its last character (38
  // for the integer 5). A second object after the first fails at its opening brace, column 94.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"a","version":"1","base_url":"https://a/","path_segments":[]})",
       "missing field `token_required` at line 1 column 69"},
      {R"({"type":"a","type":"b","version":"1","base_url":"https://a/","path_segments":[],"token_required":false})",
       "duplicate field `type` at line 1 column 18"},
      {R"({"type":"a","version":"1","base_url":5,"path_segments":[],"token_required":false})",
       "invalid type: integer `5`, expected a string representing an URL at line 1 column 38"},
      {R"({"type":"a","version":"1","base_url":"not a url","path_segments":[],"token_required":false})",
       "invalid value: string \"not a url\", expected relative URL without a base at line 1 column 48"},
      {R"({"type":"a","version":"1","base_url":"https://a/","path_segments":[],"token_required":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 91"},
      {R"(["a","1","https://a/",[]])", "invalid length 4, expected struct InitConfig with 5 elements at line 1 column 25"},
      {R"("text")", "invalid type: string \"text\", expected struct InitConfig at line 1 column 6"},
      {R"({"type":"a","version":"1","base_url":"https://a/","path_segments":[],"token_required":false} {})",
       "trailing characters at line 1 column 94"},
  };
  for (const auto& [text, message] : cases) {
    auto got = parse_init_config(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace tolvane::registry
