/*
 * Drives the JSON reader through small record readers written for the tests and compares the
 * outcomes as text: a rendered value, or an error with its position. read_document hands a Source
 * over the text to such a reader, which passes it on to read_struct, read_map, read_tagged and the
 * like; their handlers store into local variables, and a failure is returned level by level.
 * Values that must be read more than once are kept as Content and read again through a
 * ContentSource. Later tests cover records written as arrays, nesting limits, generic JSON values
 * and the wording of errors.
 */
#include "jsonread/jsonread.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <type_traits>

#include "jsonread/value.h"

namespace tolvane::jsonread {
namespace {

// A record exercising every shape the reader offers; decoded values are
// rendered as text so one table can hold documents and their outcomes.
constexpr std::array<std::string_view, 2> SHAPES = {"circle", "square"};

// Works in two steps. read_tagged finds the type key wherever it stands in the object and gives
// its index in SHAPES, with the other members kept in rest; read_struct then reads the size from
// those. For {"radius":3,"type":"circle"} the index is 0, the field to read is radius, and the
// result is circle(3).
Result<std::string> read_shape(Source& source) {
  auto tagged = read_tagged(source, "type", "internally tagged enum Shape", SHAPES);
  if (!tagged) return fail(tagged.error());
  ContentSource rest(tagged->rest);
  std::uint64_t size = 0;
  // The index chosen by the tag decides both the one required field and the record name used in
  // error messages, so these two lines and SHAPES must keep the same order.
  std::string_view field = tagged->variant == 0 ? "radius" : "side";
  std::string expected = tagged->variant == 0 ? "struct variant Shape::Circle" : "struct variant Shape::Square";
  auto status = read_struct(rest, expected,
                            {{field, [&](Source& s) -> Status {
                                // The bound is passed next to the type name, which turns up in
                                // messages: 5000000000 is an integer but is refused with "expected
                                // u32".
                                auto v = s.unsigned_integer("u32", UINT32_MAX);
                                if (!v) return fail(v.error());
                                size = *v;
                                return {};
                              }}});
  if (!status) return fail(status.error());
  return std::string(SHAPES[tagged->variant]) + "(" + std::to_string(size) + ")";
}

// Untagged: {"id": string} or {"number": u32, "hex": bool (default false)}.
Result<std::string> read_ident(Source& source) {
  // Keeping the value lets the second attempt start from the beginning after the first has failed.
  // Broken syntax and an early end of input surface here with their own message, before any form
  // is tried.
  auto content = source.content();
  if (!content) return fail(content.error());
  {
    ContentSource c(*content);
    std::string id;
    auto s = read_struct(c, "struct variant Ident::Id", {{"id", [&](Source& v) -> Status {
                                                            auto r = v.string();
                                                            if (!r) return fail(r.error());
                                                            id = *r;
                                                            return {};
                                                          }}});
    // The Id form is tried first, so an object with both id and number gives the id; number is an
    // unknown key to this form and is ignored. The error of a failed attempt is dropped.
    if (s) return "id:" + id;
  }
  {
    // A new source over the same kept value, since the first attempt has already read from the
    // other one.
    ContentSource c(*content);
    std::uint64_t number = 0;
    bool hex = false;
    auto s = read_struct(c, "struct variant Ident::Number",
                         {{"number",
                           [&](Source& v) -> Status {
                             auto r = v.unsigned_integer("u32", UINT32_MAX);
                             if (!r) return fail(r.error());
                             number = *r;
                             return {};
                           }},
                          {"hex",
                           [&](Source& v) -> Status {
                             auto r = v.boolean();
                             if (!r) return fail(r.error());
                             hex = *r;
                             return {};
                           },
                           false}});
    // An object with two id keys and a number ends up here: the repeated key makes the first form
    // fail, while this form ignores id altogether and gives number:1.
    if (s) return "number:" + std::to_string(number) + (hex ? "h" : "");
  }
  // When neither form fits, one general message replaces the two separate failures.
  return fail(no_untagged_variant("Ident"));
}

// The initial values are what a field keeps when its key is absent. A false at the end of a
// field's entry allows that; name has none, so it is required. Handlers write into these
// variables, and the text is put together only after read_struct has succeeded.
Result<std::string> read_sample(Source& source) {
  std::string name;
  bool flag = false;
  std::optional<std::uint64_t> count;
  std::vector<std::string> tags;
  std::map<std::string, std::string> shapes;
  std::map<std::string, std::string> idents;
  auto status = read_struct(
      source, "struct Sample",
      {{"name",
        [&](Source& s) -> Status {
          auto v = s.string();
          if (!v) return fail(v.error());
          name = *v;
          return {};
        }},
       {"flag",
        [&](Source& s) -> Status {
          auto v = s.boolean();
          if (!v) return fail(v.error());
          flag = *v;
          return {};
        },
        false},
       {"count",
        [&](Source& s) -> Status {
          // A null leaves the optional empty, so "count":null and a missing count give the same
          // result.
          auto v = read_optional<std::uint64_t>(
              s, [](Source& x) -> Result<std::uint64_t> { return x.unsigned_integer("u32", UINT32_MAX); });
          if (!v) return fail(v.error());
          count = *v;
          return {};
        },
        false},
       {"tags",
        [&](Source& s) -> Status {
          auto v = read_string_vector(s);
          if (!v) return fail(v.error());
          tags = *v;
          return {};
        },
        false},
       {"shapes",
        [&](Source& s) -> Status {
          // Map keys are free names, so a repeated one is no error. The later value replaces the
          // earlier, as the idents row with two x keys shows.
          auto v = read_map<std::string>(s, read_shape);
          if (!v) return fail(v.error());
          shapes = *v;
          return {};
        },
        false},
       {"idents",
        [&](Source& s) -> Status {
          auto v = read_map<std::string>(s, read_ident);
          if (!v) return fail(v.error());
          idents = *v;
          return {};
        },
        false}});
  if (!status) return fail(status.error());
  // The order of the output is fixed here and does not depend on the order of keys in the
  // document. Shapes and idents come out sorted by key, tags in the order of their list.
  std::string out = "name=" + name + (flag ? " flag" : "");
  // Tests for presence, not for the number, so a count of 0 is shown.
  if (count) out += " count=" + std::to_string(*count);
  for (const auto& t : tags) out += " tag=" + t;
  for (const auto& [k, v] : shapes) out += " " + k + "=" + v;
  for (const auto& [k, v] : idents) out += " " + k + "=" + v;
  return out;
}

// Turns a document into one of three texts: "error: " with the message, "none" for a null
// document, or the rendered record.
std::string outcome(std::string_view document) {
  auto value = read_document<std::optional<std::string>>(
      document, [](Source& s) -> Result<std::optional<std::string>> {
        // Must come before read_sample, which does not accept null. The call answers true after
        // taking a null, and false when another value follows, which then stays in place for the
        // record reader.
        auto is_null = s.null();
        if (!is_null) return fail(is_null.error());
        if (*is_null) return std::optional<std::string>();
        auto v = read_sample(s);
        if (!v) return fail(v.error());
        return std::optional<std::string>(*v);
      });
  if (!value) return "error: " + value.error().message();
  // The outer result is known to be good here, so the first star gives the optional and the second
  // its text.
  return *value ? **value : "none";
}

// A document and its expected rendering, shared by the table tests below. Both are views, which
// suits the string literals and named strings placed in the tables.
struct Case {
  std::string_view document;
  std::string_view expected;
};

// Failures in kept values are placed late. In {"name":"a","shapes":{"s":{"type":"circle"}}} the
// value of s ends at column 43, and the missing radius is noticed only when the kept members are
// read. By then the map's closing brace is the next byte, and the error is placed there, at column
// 44. If a comma follows instead, it stays unread and the column is 43.
TEST(Reader, DocumentsGiveValuesOrMessages) {
  const Case cases[] = {
      // Whole documents.
      {"null", "none"},
      {" null \n", "none"},
      {R"({"name":"a"})", "name=a"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"  \n  ", "error: EOF while parsing a value at line 2 column 2"},
      {R"({"name":"a"} x)", "error: trailing characters at line 1 column 14"},
      {R"({"name":"a"}{})", "error: trailing characters at line 1 column 13"},
      {"nul", "error: EOF while parsing a value at line 1 column 3"},
      {"nulx", "error: expected ident at line 1 column 4"},
      {"5", "error: invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"-5", "error: invalid type: integer `-5`, expected struct Sample at line 1 column 2"},
      {"1.50", "error: invalid type: floating point `1.5`, expected struct Sample at line 1 column 4"},
      {"1e20", "error: invalid type: floating point `1e20`, expected struct Sample at line 1 column 4"},
      {"-0", "error: invalid type: floating point `-0.0`, expected struct Sample at line 1 column 2"},
      {"[]", "error: invalid type: sequence, expected struct Sample at line 1 column 0"},
      {"\"x\\ty\"", "error: invalid type: string \"x\\ty\", expected struct Sample at line 1 column 6"},
      {"true", "error: invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
      {"x", "error: expected value at line 1 column 1"},
      {"01", "error: invalid number at line 1 column 2"},
      {"-", "error: invalid number at line 1 column 1"},
      {"1.", "error: EOF while parsing a value at line 1 column 2"},
      {"1.x", "error: invalid number at line 1 column 3"},
      {"1e", "error: invalid number at line 1 column 2"},
      {"1e999", "error: number out of range at line 1 column 5"},
      // Records: required, optional, unknown and repeated keys.
      {"{}", "error: missing field `name` at line 1 column 2"},
      {"{\n  \"flag\": true\n}", "error: missing field `name` at line 3 column 1"},
      {R"({"name":"a","flag":true,"other":{"deep":[1,{"x":null}]},"count":7})", "name=a flag count=7"},
      {R"({"name":"a","count":null})", "name=a"},
      {R"({"name":"a","name":"b"})", "error: duplicate field `name` at line 1 column 18"},
      {R"({"name":"a", "name" :"b"})", "error: duplicate field `name` at line 1 column 20"},
      {R"({"other":1,"other":2,"name":"a"})", "name=a"},
      {R"({"name":true})", "error: invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"name": null})", "error: invalid type: null, expected a string at line 1 column 13"},
      {R"({"name": [1]})", "error: invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"name": {}})", "error: invalid type: map, expected a string at line 1 column 9"},
      {R"({"name":"a","flag":"yes"})", "error: invalid type: string \"yes\", expected a boolean at line 1 column 24"},
      {R"({"name":"a","count":5000000000})",
       "error: invalid value: integer `5000000000`, expected u32 at line 1 column 30"},
      {R"({"name":"a","count":-1})", "error: invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","count":1.5})", "error: invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      // Syntax inside objects and arrays.
      {R"({"name":"a",})", "error: trailing comma at line 1 column 13"},
      {R"({"name":"a" "x":1})", "error: expected `,` or `}` at line 1 column 13"},
      {R"({"name" "a"})", "error: expected `:` at line 1 column 9"},
      {R"({"name":"a)", "error: EOF while parsing a string at line 1 column 10"},
      {R"({"name":"a")", "error: EOF while parsing an object at line 1 column 11"},
      {R"({"name":"a",)", "error: EOF while parsing a value at line 1 column 12"},
      {R"({1:2})", "error: key must be a string at line 1 column 2"},
      {R"({"name":"a","tags":["x",]})", "error: trailing comma at line 1 column 25"},
      {R"({"name":"a","tags":["x" "y"]})", "error: expected `,` or `]` at line 1 column 25"},
      {R"({"name":"a","tags":["x")", "error: EOF while parsing a list at line 1 column 23"},
      {R"({"name":"a","tags":["x",1]})", "error: invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"name":"a","tags":"x"})", "error: invalid type: string \"x\", expected a sequence at line 1 column 22"},
      {R"({"name":"a","tags":["x","y"]})", "name=a tag=x tag=y"},
      {R"({"name":"a","other":[1,]})", "error: expected value at line 1 column 24"},
      {R"({"name":"a","other":{"k" 1}})", "error: expected `:` at line 1 column 26"},
      // Strings.
      {R"({"name":"a\q"})", "error: invalid escape at line 1 column 12"},
      {R"({"name":"\u00e9\ud83d\ude00\n"})", "name=\xC3\xA9\xF0\x9F\x98\x80\n"},
      {R"({"name":"\ude00"})", "error: lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"name":"\ud83dx"})", "error: unexpected end of hex escape at line 1 column 16"},
      {R"({"name":"\u00zz"})", "error: invalid escape at line 1 column 15"},
      {"{\"name\":\"a\nb\"}", "error: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"name\":\"\xFF\"}", "error: invalid unicode code point at line 1 column 11"},
      {"{\"other\":\"\xFF\",\"name\":\"a\"}", "name=a"},
      // Tagged variants: the tag anywhere in the object; failures found
      // after the value was kept take the position where the enclosing map
      // was left.
      {R"({"name":"a","shapes":{"s":{"radius":3,"type":"circle"}}})", "name=a s=circle(3)"},
      {R"({"name":"a","shapes":{"s":{"type":"oval"}}})",
       "error: unknown variant `oval`, expected `circle` or `square` at line 1 column 40"},
      {R"({"name":"a","shapes":{"s":{"type":1}}})",
       "error: invalid type: integer `1`, expected variant identifier at line 1 column 35"},
      {R"({"name":"a","shapes":{"s":{"radius":3}}})",
       "error: missing field `type` at line 1 column 38"},
      {R"({"name":"a","shapes":{"s":{"type":"circle","type":"circle"}}})",
       "error: duplicate field `type` at line 1 column 49"},
      {R"({"name":"a","shapes":{"s":"circle"}})",
       "error: invalid type: string \"circle\", expected internally tagged enum Shape at line 1 column 34"},
      {R"({"name":"a","shapes":{"s":{"type":"circle"}}})",
       "error: missing field `radius` at line 1 column 44"},
      {R"({"name":"a","shapes":{"s":{"type":"circle"}, "t":{}}})",
       "error: missing field `radius` at line 1 column 43"},
      {R"({"name":"a","shapes":{"s":{"type":"circle","radius":"x"}}})",
       "error: invalid type: string \"x\", expected u32 at line 1 column 57"},
      {R"({"name":"a","shapes":{"s":{"type":"circle","radius":1,"radius":2}}})",
       "error: duplicate field `radius` at line 1 column 66"},
      {R"({"name":"a","shapes":null})", "error: invalid type: null, expected a map at line 1 column 25"},
      // Untagged variants: the first that fits wins.
      {R"({"name":"a","idents":{"x":{"id":"q","number":1},"y":{"number":2},"z":{"id":5,"number":3,"hex":true}}})",
       "name=a x=id:q y=number:2 z=number:3h"},
      {R"({"name":"a","idents":{"x":{"id":"q","id":"r","number":1}}})", "name=a x=number:1"},
      {R"({"name":"a","idents":{"x":{}}})",
       "error: data did not match any variant of untagged enum Ident at line 1 column 29"},
      {R"({"name":"a","idents":{"x":"q" , "y":{"id":"z"}}})",
       "error: data did not match any variant of untagged enum Ident at line 1 column 30"},
      {R"({"name":"a","idents":{"x":{"id":"q"},"x":{"number":1}}})", "name=a x=number:1"},
      {R"({"name":"a","idents":{"x":{"id":"q")", "error: EOF while parsing an object at line 1 column 35"},
  };
  // Unknown keys are treated more leniently than known ones: they may repeat, and their strings
  // are not checked for valid UTF-8. Their syntax still counts, and a comma before a closing
  // bracket gives "expected value" there, not "trailing comma".
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.document), c.expected) << "document: " << c.document;
  }
}

// Failures deep in documents of many lines: the line and column are where
// the reader stood, however far into the document and however many levels
// the failure passed on its way out.
TEST(Reader, FailuresFarIntoADocumentKeepTheirPosition) {
  std::string tags = R"({"name":"a","tags":[)";
  for (int i = 0; i < 5000; ++i) tags += "\n  \"t\",";
  // One more tag closes the list, which makes 5001. The name takes 6 bytes and each tag another 6,
  // or 30012 in all.
  EXPECT_EQ(outcome(tags + "\"t\"]}").size(), std::string("name=a").size() + 5001 * std::string(" tag=t").size());
  // In the shapes rows the error waits until the reader has passed the white space after the kept
  // value, which is why line ends there move its position. The last row shows that columns count
  // bytes: quote, two bytes of one letter, the bad byte and the closing quote make 5.
  const std::pair<std::string, std::string_view> cases[] = {
      {tags + "\n  1]}", "error: invalid type: integer `1`, expected a string at line 5002 column 3"},
      {tags + "\n  ]}", "error: trailing comma at line 5002 column 3"},
      {tags + "\n  \"t\"]\n} x", "error: trailing characters at line 5003 column 3"},
      {"{\"name\":\"a\",\n \"shapes\":{\"s\":{\"type\":\"circle\"}\n , \"t\":1}}",
       "error: missing field `radius` at line 3 column 1"},
      {"{\"name\":\"a\",\n \"shapes\":{\"s\":{\"type\":\"circle\"} x",
       "error: missing field `radius` at line 2 column 33"},
      {"{\"name\":\"a\",\n \"shapes\":{\"s\":{\"type\":\"circle\"}\n\n",
       "error: missing field `radius` at line 4 column 0"},
      {"{\"name\":\"a\",\n \"idents\":{\"x\":{}}\n}\n",
       "error: data did not match any variant of untagged enum Ident at line 2 column 18"},
      {"{\"name\":\"a\",\n \"idents\":{\"x\":{\"id\":\n\"\xC3\xA9\xFF\"}}}",
       "error: invalid unicode code point at line 3 column 5"},
  };
  // Only the last 20 bytes are shown on a failure, as some documents have thousands of lines. The
  // subtraction needs documents of at least 20 bytes, which these are.
  for (const auto& [document, expected] : cases)
    EXPECT_EQ(outcome(document), expected) << "document ends: " << document.substr(document.size() - 20);
}

// Values one after another (as in files of one record per line): `at_end`
// between them reads no further and reports nothing; `end` still reports
// what follows the last value.
TEST(Reader, ValuesOneAfterAnother) {
  std::string text;
  // Even numbers are followed by one line end, odd ones by a space and two. A pair thus takes 3
  // lines, and 3000 numbers take 4500.
  for (int i = 0; i < 3000; ++i) text += std::to_string(i) + (i % 2 == 0 ? "\n" : " \n\n");
  Reader reader(text);
  std::uint64_t count = 0;
  // at_end passes over white space, so the loop also stops properly after the empty line that
  // follows the last number.
  while (!reader.at_end()) {
    auto value = reader.unsigned_integer("u64", UINT64_MAX);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, count++);
  }
  // Catches a loop that stopped too early, which the comparisons inside it would not notice.
  EXPECT_EQ(count, 3000U);
  // Asking again at the end changes nothing, and end then finds no further characters.
  EXPECT_TRUE(reader.at_end());
  EXPECT_TRUE(reader.end());

  const std::string with_junk = text + " x";
  Reader bad(with_junk);
  while (!bad.at_end()) {
    if (auto value = bad.unsigned_integer("u64", UINT64_MAX); !value) {
      EXPECT_EQ(value.error().message(), "expected value at line 4501 column 2");
      return;
    }
  }
  // Reached only if at_end had taken the x for the end of the input.
  ADD_FAILURE() << "the x was not reported";
}

// The reader keeps a view of its input: one over a temporary string does not
// compile, one over a string that lives on, or over bytes, does.
static_assert(!std::is_constructible_v<Reader, std::string>);
// A const temporary is checked separately because it could still bind to an overload taking a
// const reference.
static_assert(!std::is_constructible_v<Reader, const std::string>);
static_assert(std::is_constructible_v<Reader, std::string&>);
static_assert(std::is_constructible_v<Reader, const std::string&>);
static_assert(std::is_constructible_v<Reader, std::string_view>);
static_assert(std::is_constructible_v<Reader, const char*>);

TEST(Reader, DeepNesting) {
  // Skipped values may nest without limit; kept values stop at 128 levels.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A skip that called itself once per level would need 100000 calls on the stack here.
  EXPECT_EQ(outcome(R"({"name":"a","other":)" + deep + "}"), "name=a");
  std::string kept = R"({"name":"a","idents":{"x":)" + std::string(200, '[');
  // The text before the brackets is 26 bytes long and opens two levels, the record and the idents
  // map. The 126th bracket therefore opens level 128, and it stands at column 26 + 126 = 152. That
  // the brackets are never closed does not matter, since reading stops there.
  EXPECT_EQ(outcome(kept), "error: recursion limit exceeded at line 1 column 152");
}

// A record that may also be written as the array of its fields:
// Catalog {main: Entry, more: [Entry]}, Entry {name: string, tags: optional
// list of strings}.
Result<std::string> read_entry(Source& source) {
  std::string name;
  std::optional<std::vector<std::string>> tags;
  // Here into takes the place of the handlers written out in read_sample: it pairs a variable with
  // the function that reads it. The false lets tags be left out of an object. In an array it has
  // no such effect, because there a missing element is a length error, and null has to be written
  // instead.
  auto status = read_struct(
      source, "struct Entry",
      {{"name", into(name, read_string)},
       {"tags", into(tags, [](Source& s) { return read_optional<std::vector<std::string>>(s, read_string_vector); }),
        false}},
      StructForm::ObjectOrSeq);
  if (!status) return fail(status.error());
  std::string out = name;
  // An absent list and a null one print the name alone, while an empty list prints "()", so the
  // expected texts can tell them apart.
  if (tags) {
    out += "(";
    for (const auto& t : *tags) out += t + ";";
    out += ")";
  }
  return out;
}

// Entries are read by read_entry both for main and for the elements of more, so objects and arrays
// can be mixed freely within one document. Both fields are required.
Result<std::string> read_catalog(Source& source) {
  std::string main;
  std::vector<std::string> more;
  auto status = read_struct(source, "struct Catalog",
                            {{"main", into(main, read_entry)},
                             {"more", into(more, [](Source& s) { return read_vector<std::string>(s, read_entry); })}},
                            StructForm::ObjectOrSeq);
  if (!status) return fail(status.error());
  std::string out = main;
  for (const auto& m : more) out += " " + m;
  return out;
}

// The second argument decides whether values under unknown keys count toward the nesting limit; by
// default they do not.
std::string catalog(std::string_view document, SkippedNesting skipped = SkippedNesting::Unlimited) {
  auto value = read_document<std::string>(document, read_catalog, skipped);
  return value ? *value : "error: " + value.error().message();
}

TEST(Reader, RecordsAsObjectsOrArrays) {
  const Case cases[] = {
      {R"({"main":{"name":"a"},"more":[]})", "a"},
      {R"([["a",["x","y"]],[["b",null],{"name":"c","tags":[]}]])", "a(x;y;) b c()"},
      {R"({"more":[["b",null]],"main":["a",null],"other":[1]})", "a b"},
      {R"( [ ["a" , null ] , [ ] ] )", "a"},
      {R"([{"name":"a"}])", "error: invalid length 1, expected struct Catalog with 2 elements at line 1 column 14"},
      {R"([])", "error: invalid length 0, expected struct Catalog with 2 elements at line 1 column 2"},
      {R"([["a"],[]])", "error: invalid length 1, expected struct Entry with 2 elements at line 1 column 6"},
      {"[\n  [\"a\", null, 1],\n  []\n]", "error: trailing characters at line 2 column 15"},
      {R"([["a",null],[],])", "error: trailing comma at line 1 column 16"},
      {R"([["a",null],[]] x)", "error: trailing characters at line 1 column 17"},
      {R"([["a",null],[])", "error: EOF while parsing a list at line 1 column 14"},
      {R"([["a",null] []])", "error: expected `,` or `]` at line 1 column 13"},
      {R"([[1,null],[]])", "error: invalid type: integer `1`, expected a string at line 1 column 3"},
      {R"([["a","x"],[]])", "error: invalid type: string \"x\", expected a sequence at line 1 column 9"},
      {R"("x")", "error: invalid type: string \"x\", expected struct Catalog at line 1 column 3"},
      {R"(null)", "error: invalid type: null, expected struct Catalog at line 1 column 4"},
      {R"({"main":["a",null],"main":["b",null],"more":[]})", "error: duplicate field `main` at line 1 column 25"},
      {R"({"main":["a",null]})", "error: missing field `more` at line 1 column 19"},
  };
  for (const Case& c : cases) EXPECT_EQ(catalog(c.document), c.expected) << "document: " << c.document;
}

// Compare the third and fourth rows with the direct reader. The short array gives the same
// message, but without line and column. The long one is reported with its full length of 3,
// because a kept array is complete when it is examined, while the direct reader stops at the first
// extra element.
TEST(Reader, KeptRecordsAsArrays) {
  // Inside a kept value the array must hold exactly one element per field;
  // failures have no position of their own.
  const Case cases[] = {
      {R"(["a",["x"]])", "a(x;)"},
      {R"({"name":"a"})", "a"},
      {R"(["a"])", "error: invalid length 1, expected struct Entry with 2 elements"},
      {R"(["a",null,3])", "error: invalid length 3, expected 2 elements in sequence"},
      {R"(5)", "error: invalid type: integer `5`, expected struct Entry"},
  };
  for (const Case& c : cases) {
    // The document itself is well formed in each row, so keeping it succeeds. The failures arise
    // in read_entry, which is called outside read_document.
    auto content = read_document<Content>(c.document, [](Source& s) { return s.content(); });
    ASSERT_TRUE(content.has_value()) << c.document;
    ContentSource source(*content);
    // The same function serves both kinds of source, since it takes the common Source type.
    auto value = read_entry(source);
    EXPECT_EQ(value ? *value : "error: " + value.error().message(), c.expected) << "document: " << c.document;
  }
}

TEST(Reader, RecordOfOneField) {
  // The message must say "1 element" here, where records of two fields say "2 elements".
  auto value = read_document<std::string>("[]", [](Source& source) -> Result<std::string> {
    std::string name;
    auto status = read_struct(source, "struct One", {{"name", into(name, read_string)}}, StructForm::ObjectOrSeq);
    if (!status) return fail(status.error());
    return name;
  });
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), "invalid length 0, expected struct One with 1 element at line 1 column 2");
}

TEST(Reader, SkippedValuesCanCountTowardTheNestingLimit) {
  // 1 level for the record, 127 more inside the skipped value.
  const std::string head = R"({"main":["a",null],"more":[],"x":)";
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The record and 126 arrays make 127 levels, which pass.
  EXPECT_EQ(catalog(head + nested(126) + "}", SkippedNesting::Limited), "a");
  // The object around the arrays takes one level itself: 1 + 1 + 125 is again 127.
  EXPECT_EQ(catalog(head + "{\"y\":" + nested(125) + "}}", SkippedNesting::Limited), "a");
  // One array more, and the 127th bracket opens level 128. The error stands at that bracket, 127
  // bytes after the head.
  EXPECT_EQ(catalog(head + nested(127) + "}", SkippedNesting::Limited),
            "error: recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127));
  // The 11 bytes before the brackets open three levels, which with the record makes 4. The 124th
  // bracket then opens level 128, hence the column at head size + 11 + 124. Levels are counted
  // through mixed arrays and objects alike.
  EXPECT_EQ(catalog(head + "[1,[2,{\"k\":" + nested(125) + "}]]}", SkippedNesting::Limited),
            "error: recursion limit exceeded at line 1 column " + std::to_string(head.size() + 11 + 124));
  // The default setting leaves skipped values out of the count, so even 1000 levels pass.
  EXPECT_EQ(catalog(head + nested(1000) + "}"), "a");
}

// Documents without a declared record, rendered compactly.
std::string generic(std::string_view document) {
  auto value = read_document<nlohmann::json>(document, read_value);
  return value ? value->dump() : "error: " + value.error().message();
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Reader, GenericValues) {
  // Without a record around them, 127 arrays pass, and the bracket that opens level 128 is refused
  // at column 128.
  const std::string deepest = nested_arrays(127);
  const std::string too_deep = nested_arrays(128);
  // An integer one above the largest unsigned 64-bit value is not refused but becomes floating
  // point: 18446744073709551616 gives 1.8446744073709552e+19. A repeated key keeps its last value.
  // The end of input is named after what was awaited: "[1" lacks the rest of a list, while "[1,"
  // lacks a value.
  const Case cases[] = {
      {" {\"b\": [1, -2, 3.5, 1e2], \"a\": {\"y\": null, \"x\": true}} \n",
       R"({"a":{"x":true,"y":null},"b":[1,-2,3.5,100.0]})"},
      {R"("\u00e9\ud83d\ude00\n\"\\\/")", "\"\xc3\xa9\xf0\x9f\x98\x80\\n\\\"\\\\/\""},
      {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-0", "-0.0"},
      {"[]", "[]"},
      {"{\"a\":1,\"a\":2}", R"({"a":2})"},
      {deepest, deepest},
      {too_deep, "error: recursion limit exceeded at line 1 column 128"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "error: EOF while parsing a value at line 2 column 1"},
      {"{\"a\": 1} x", "error: trailing characters at line 1 column 10"},
      {"{\"a\": 1}\n{}", "error: trailing characters at line 2 column 1"},
      {"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
      {"{\"a\": 1,}", "error: trailing comma at line 1 column 9"},
      {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
      {"[1,]", "error: trailing comma at line 1 column 4"},
      {"{\"a\": 1", "error: EOF while parsing an object at line 1 column 7"},
      {"[1", "error: EOF while parsing a list at line 1 column 2"},
      {"[1,", "error: EOF while parsing a value at line 1 column 3"},
      {"\"abc", "error: EOF while parsing a string at line 1 column 4"},
      {"{1: 2}", "error: key must be a string at line 1 column 2"},
      {"tru", "error: EOF while parsing a value at line 1 column 3"},
      {"nul!", "error: expected ident at line 1 column 4"},
      {"01", "error: invalid number at line 1 column 2"},
      {"1e999", "error: number out of range at line 1 column 5"},
      {"\"a\tb\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "error: invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "error: lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "error: invalid unicode code point at line 1 column 3"},
      {"hello", "error: expected value at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(generic(c.document), c.expected) << "document: " << c.document;
}

TEST(Reader, UnexpectedForms) {
  EXPECT_EQ(unexpected_string("x\"y"), R"(string "x\"y")");
  EXPECT_EQ(unexpected_unsigned(5), "integer `5`");
  EXPECT_EQ(unexpected_signed(-5), "integer `-5`");
  EXPECT_EQ(unexpected_float(1.5), "floating point `1.5`");
  EXPECT_EQ(unexpected_bool(false), "boolean `false`");
  // A new Content is null. For null, arrays and objects the description depends on the kind alone,
  // so the test sets that and leaves the content empty.
  Content kept;
  EXPECT_EQ(kept.unexpected(), "null");
  kept.kind = Content::Kind::Seq;
  EXPECT_EQ(kept.unexpected(), "sequence");
  kept.kind = Content::Kind::Map;
  EXPECT_EQ(kept.unexpected(), "map");
  EXPECT_EQ(unexpected_string(std::string_view("a\"b\\c\0d\x01\xC2\x85" "e", 11)), "string \"a\\\"b\\\\c\\0d\\u{1}\\u{85}e\"");
  // Floats are written with as few digits as identify them. The examples 1e-7 and 1e16 use an
  // exponent, while 0.0001 and 1234567890123456.0 are written out, and a whole number written that
  // way keeps ".0" to show its type.
  EXPECT_EQ(unexpected_float(0.1), "floating point `0.1`");
  EXPECT_EQ(unexpected_float(1e-7), "floating point `1e-7`");
  EXPECT_EQ(unexpected_float(1.5e-7), "floating point `1.5e-7`");
  EXPECT_EQ(unexpected_float(0.0001), "floating point `0.0001`");
  EXPECT_EQ(unexpected_float(1e16), "floating point `1e16`");
  EXPECT_EQ(unexpected_float(1234567890123456.0), "floating point `1234567890123456.0`");
  std::array<std::string_view, 3> three = {"a", "b", "c"};
  // The wording depends on how many names there are: a list after "one of" for three, the bare
  // name for one, and a sentence of its own for none. Two names are joined by "or", as in the row
  // with the oval shape above.
  EXPECT_EQ(unknown_variant("x", three).description(), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("x", std::span(three).first(1)).description(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", {}).description(), "unknown variant `x`, there are no variants");
}

}  // namespace
}  // namespace tolvane::jsonread
