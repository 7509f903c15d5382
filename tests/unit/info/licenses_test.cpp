/*
 * Follows licence and SBOM data from the stored file to the printed text. JSON texts go through
 * parse_licenses into records, records through the formatting functions, and the printing
 * functions run with standard output captured in text mode, JSON mode and JSON mode without
 * overhead. Tests that need files create a TempHome first, because the readers look for
 * licenses.json and sbom.gzip in the folder that its core_share returns. Failures are compared by
 * message and by cause, which shows whether an error was wrapped in context or passed on as it
 * was.
 */
#include "info/licenses.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace tolvane::info {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::capture_stdout;
using testing::gzip;
using testing::TempHome;
using testing::write_file;

// Holds records with and without an identifier, with a version list and with a null one. The
// unknown top-level key must be skipped without an error.
constexpr const char* SAMPLE = R"({
  "base": {"name": "Tolvane", "text": "Base licence text."},
  "ostrel": [
    {"name": "alpha", "text": "Alpha text.", "identifier": "LicenseRef-Ostrel", "versions": ["1.0", "2.0"]},
    {"name": "beta", "text": "Beta text.", "versions": null}
  ],
  "third-party": [{"name": "zlib", "text": "zlib text.", "identifier": "Zlib"}],
  "unknown": {"ignored": [1, 2, 3]}
})";

// Without a second argument the versions are absent, which is not the same as an empty list: the
// title then has no parentheses.
License license(std::string name, std::optional<std::vector<std::string>> versions = std::nullopt) {
  return License{std::move(name), "text", std::nullopt, std::move(versions)};
}

TEST(Licenses, ParsesRecords) {
  auto parsed = parse_licenses(SAMPLE);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->base.name, "Tolvane");
  EXPECT_FALSE(parsed->base.identifier.has_value());
  ASSERT_EQ(parsed->ostrel.size(), 2u);
  EXPECT_EQ(parsed->ostrel[0].identifier, "LicenseRef-Ostrel");
  EXPECT_EQ(parsed->ostrel[0].versions, (std::vector<std::string>{"1.0", "2.0"}));
  // A null value and a missing key both leave the optional empty.
  EXPECT_FALSE(parsed->ostrel[1].versions.has_value());
  ASSERT_EQ(parsed->third_party.size(), 1u);
  EXPECT_EQ(parsed->third_party[0].identifier, "Zlib");
}

TEST(Licenses, AcceptsArraysOfFieldValues) {
  // A record may also be an array of its field values in a fixed order: name, text, identifier,
  // versions. The outer array holds base, ostrel and third-party in the same way, and null marks
  // an absent value.
  auto parsed = parse_licenses(R"([["b", "t", null, ["1"]], [], [["z", "zt", "Zlib", null]]])");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->base.versions, std::vector<std::string>{"1"});
  EXPECT_EQ(parsed->third_party.at(0).identifier, "Zlib");
}

TEST(Licenses, RefusesContentThatIsNoLicencesRecord) {
  // This fragment is 34 bytes long, and the expected columns build on that. In the first row the
  // opening brace, these 34 bytes and the 15 that follow put the closing brace at column 50, where
  // a missing field is reported.
  const std::string base = R"("base": {"name": "b", "text": "t"})";
  struct Case {
    std::string text;
    std::string message;
  };
  // A duplicate key is reported at the closing quote of its second use: 1 + 34 + 2 + 6 = 43. A
  // scalar of the wrong type is reported at its last byte, but a map or array at the byte before
  // its opening bracket, so the brace at column 48 gives column 47.
  const Case cases[] = {
      {"{" + base + R"(, "ostrel": []})", "missing field `third-party` at line 1 column 50"},
      {R"({"ostrel": [], "third-party": []})", "missing field `base` at line 1 column 33"},
      {"{" + base + ", " + base + "}", "duplicate field `base` at line 1 column 43"},
      {R"({"base": {"name": "b"}, "ostrel": [], "third-party": []})", "missing field `text` at line 1 column 22"},
      {R"({"base": {"name": 5, "text": "t"}, "ostrel": [], "third-party": []})",
       "invalid type: integer `5`, expected a string at line 1 column 19"},
      {"{" + base + R"(, "ostrel": {}, "third-party": []})", "invalid type: map, expected a sequence at line 1 column 47"},
      {"{" + base + R"(, "ostrel": [], "third-party": [], })", "trailing comma at line 1 column 71"},
      {"{" + base + R"(, "ostrel": [], "third-party": []} x)", "trailing characters at line 1 column 71"},
      {R"("text")", "invalid type: string \"text\", expected struct Licenses at line 1 column 6"},
      {R"([{"name": "b", "text": "t"}, []])", "invalid length 2, expected struct Licenses with 3 elements at line 1 column 32"},
      {R"([["b", "t"], [], []])", "invalid length 2, expected struct License with 4 elements at line 1 column 11"},
      {R"([["b", "t", null, null, 1], [], []])", "trailing characters at line 1 column 25"},
      {"{" + base + R"(, "ostrel": [], "third-party": [{"name": "x", "text": "y", "versions": [1]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 108"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_licenses(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
    // The message says everything itself; there is no wrapped error beneath it.
    EXPECT_EQ(parsed.error().cause(), nullptr);
  }
}

TEST(Licenses, NestingBeyondTheLimitIsRefused) {
  // The 200 levels stand under an unknown key, so the value is skipped, yet its depth still counts
  // toward the limit.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto parsed = parse_licenses(R"({"base": {"name": "b", "text": "t"}, "ostrel": [], "third-party": [], "x": )" + deep +
                               "}");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_THAT(parsed.error().message(), StartsWith("recursion limit exceeded at line 1 column "));
}

TEST(Licenses, EntryTitleAndUnderline) {
  struct Case {
    License license;
    std::string expected;
  };
  // An empty version list still prints its parentheses: "alpha ()" is underlined by 8 signs, while
  // "alpha" without versions gets 5. The full title "alpha (1.0, 2.0)" gets 16.
  const Case cases[] = {
      {license("alpha", std::vector<std::string>{"1.0", "2.0"}), "alpha (1.0, 2.0)\n================\n\ntext"},
      {license("alpha"), "alpha\n=====\n\ntext"},
      {license("alpha", std::vector<std::string>{}), "alpha ()\n========\n\ntext"},
      // The underline counts bytes, not letters.
      {license("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9\n=====\n\ntext"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_license_entry(c.license), c.expected);
}

TEST(Licenses, JsonFormHasAllFourKeys) {
  // Absent values are written as null rather than left out, so readers of the output find the same
  // keys in any licence.
  EXPECT_EQ(license_to_json_value(license("alpha")).dump(),
            R"({"identifier":null,"name":"alpha","text":"text","versions":null})");
  License full{"n", "t", "MIT", std::vector<std::string>{"1"}};
  EXPECT_EQ(license_to_json_value(full).dump(), R"({"identifier":"MIT","name":"n","text":"t","versions":["1"]})");
}

TEST(Licenses, TextWithEmptyLists) {
  const Licenses licenses{License{"Tolvane", "BASE", std::nullopt, std::nullopt}, {}, {}};
  const std::string major = "\n\n" + std::string(72, '=') + "\n\n";
  // Both headings and their separators stay when the lists are empty. Each heading is underlined
  // to its own length, 29 and 34 bytes.
  const std::string expected = "BASE" + major +
                               "\nLicenses of Ostrel components\n" + std::string(29, '=') + "\n\n\n" + major +
                               "\nLicenses of open-source components\n" + std::string(34, '=') + "\n\n" +
                               "This software includes components from various open-source packages; their individual "
                               "licenses and\ncopyright notices are included below. For packages that are released under "
                               "more than one license at\nthe user's option, only the selected license is included "
                               "here.\n\n";
  EXPECT_EQ(license_info_text(licenses), expected);
  // Printing adds one line end to the text, which has none of its own after the last entry.
  EXPECT_EQ(capture_stdout([&] { print_license_info(*testing::text_output(), licenses); }), expected + "\n");
}

TEST(Licenses, EntriesAreJoinedByTheMinorSeparator) {
  const Licenses licenses{License{"Tolvane", "BASE", std::nullopt, std::nullopt}, {license("a"), license("b")},
                          {license("c")}};
  const std::string minor = "\n\n" + std::string(72, '-') + "\n\n";
  const auto text = license_info_text(licenses);
  // The minor separator stands between entries only. After the last Ostrel entry the row of equal
  // signs follows directly, and the last entry of the whole text is followed by nothing.
  EXPECT_THAT(text, HasSubstr("\n\n\na\n=\n\ntext" + minor + "b\n=\n\ntext\n\n===="));
  EXPECT_THAT(text, ::testing::EndsWith("here.\n\nc\n=\n\ntext"));
}

TEST(Licenses, JsonModes) {
  auto parsed = parse_licenses(SAMPLE);
  ASSERT_TRUE(parsed.has_value());
  // Keys are sorted at every level, absent values show as null, and the unknown key of the sample
  // is gone because it never reached the records.
  const std::string data =
      R"({"base":{"identifier":null,"name":"Tolvane","text":"Base licence text.","versions":null},)"
      R"("ostrel":[{"identifier":"LicenseRef-Ostrel","name":"alpha","text":"Alpha text.","versions":["1.0","2.0"]},)"
      R"({"identifier":null,"name":"beta","text":"Beta text.","versions":null}],)"
      R"("third-party":[{"identifier":"Zlib","name":"zlib","text":"zlib text.","versions":null}]})";
  const LicenseState state = *parsed;
  // JSON mode puts the licences into the data member of an info record. With the overhead skipped,
  // the value of that member is printed on its own.
  EXPECT_EQ(capture_stdout([&] { print_license_info(*testing::json_output(), state); }),
            R"({"type":"info","data":)" + data + "}\n");
  EXPECT_EQ(capture_stdout([&] { print_license_info(*testing::json_output(true), state); }), data + "\n");
  // Without licences the same place holds a message: a JSON string inside the info record here,
  // and a plain line in text mode below.
  EXPECT_EQ(capture_stdout([] { print_license_info(*testing::json_output(), NotGenerated{}); }),
            R"({"type":"info","data":"License files are not generated for projects which are only released internally"})"
            "\n");
  EXPECT_EQ(capture_stdout([] { print_license_info(*testing::text_output(), NotGenerated{}); }),
            "License files are not generated for projects which are only released internally\n");
}

TEST(Licenses, InternalBuildsReadNoFile) {
  TempHome home;
  // A valid file is in place for both loops. The internal classes give NotGenerated in spite of
  // it, while the external ones give its content, so the classification decides and not the
  // presence of the file.
  write_file(home.core_share() / "licenses.json", SAMPLE);
  for (auto c : {PackageClassification::InternalConfidential, PackageClassification::Internal}) {
    auto state = read_licenses(c);
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(std::holds_alternative<NotGenerated>(*state));
  }
  for (auto c : {PackageClassification::ExternalConfidential, PackageClassification::External}) {
    auto state = read_licenses(c);
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_EQ(std::get<Licenses>(*state).base.name, "Tolvane");
  }
}

TEST(Licenses, UnreadableFiles) {
  TempHome home;
  const auto path = home.core_share() / "licenses.json";
  const std::string context = "Failed to read license from " + path.string();

  // The call to core_share above has already created the folder, so what is missing is the file
  // alone.
  auto missing = read_licenses(PackageClassification::External);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), context);
  EXPECT_EQ(missing.error().cause_messages(), std::vector<std::string>{"No such file or directory (os error 2)"});

  // The byte FF never occurs in UTF-8. The content is refused as unreadable, with the path in the
  // message, and not as broken JSON.
  write_file(path, "{\"base\": \"\xff\"}");
  auto not_utf8 = read_licenses(PackageClassification::External);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().message(), context);
  EXPECT_EQ(not_utf8.error().cause_messages(), std::vector<std::string>{"stream did not contain valid UTF-8"});

  // The file has to go first, because a directory cannot be created over it. On Linux a directory
  // can be opened for reading, and the read then fails with error 21.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  auto folder = read_licenses(PackageClassification::External);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), context);
  EXPECT_EQ(folder.error().cause_messages(), std::vector<std::string>{"Is a directory (os error 21)"});
}

TEST(Licenses, BrokenFileGivesTheReadersOwnError) {
  TempHome home;
  write_file(home.core_share() / "licenses.json", R"({"base": {"name": "b", "text": "t"}, "ostrel": []})");
  auto state = read_licenses(PackageClassification::External);
  ASSERT_FALSE(state.has_value());
  // A file that can be read but does not fit is not wrapped in the "Failed to read license"
  // context, unlike the failures of the test before.
  EXPECT_EQ(state.error().message(), "missing field `third-party` at line 1 column 50");
  EXPECT_EQ(state.error().cause(), nullptr);
}

TEST(Sbom, PrintsCompactJsonWithSortedKeys) {
  TempHome home;
  // The stored text has line breaks and unsorted keys on two levels. It is parsed and written
  // anew, so the printed form is compact and sorted, and the letter outside ASCII stays as UTF-8
  // bytes instead of an escape.
  write_file(home.core_share() / "sbom.gzip", gzip("{\n  \"z\": [1, {\"b\": 2, \"a\": \"\xc3\xa9\"}],\n  \"a\": null\n}\n"));
  const std::string compact = "{\"a\":null,\"z\":[1,{\"a\":\"\xc3\xa9\",\"b\":2}]}";
  // A failed ASSERT_TRUE leaves only the lambda, so capture_stdout still puts standard output
  // back.
  EXPECT_EQ(capture_stdout([] { ASSERT_TRUE(print_sbom(*testing::text_output()).has_value()); }), compact + "\n");
  // The data member is a string that contains JSON, not an object: the compact text is quoted and
  // escaped once more by the outer dump.
  EXPECT_EQ(capture_stdout([] { ASSERT_TRUE(print_sbom(*testing::json_output()).has_value()); }),
            "{\"type\":\"info\",\"data\":" + nlohmann::json(compact).dump() + "}\n");
  EXPECT_EQ(capture_stdout([] { ASSERT_TRUE(print_sbom(*testing::json_output(true)).has_value()); }),
            nlohmann::json(compact).dump() + "\n");
}

TEST(Sbom, Failures) {
  TempHome home;
  const auto path = home.core_share() / "sbom.gzip";
  struct Case {
    std::optional<std::string> content;  // nothing: no file
    std::string message;
    std::string cause;
  };
  const std::string good = gzip("{\"a\": 1}");
  // Gzip data ends with 8 bytes of checksum and length, so cutting off 6 leaves the compressed
  // data whole and its trailer short. An empty file is not refused for its header; it counts as an
  // empty text and fails in the JSON parser.
  const Case cases[] = {
      {std::nullopt, "Failed to open SBOM gzip file", "No such file or directory (os error 2)"},
      {std::string("{\"a\": 1}"), "Failed to read compressed SBOM JSON", "invalid gzip header"},
      {good.substr(0, good.size() - 6), "Failed to read compressed SBOM JSON", "unexpected end of file"},
      {gzip("{\"a\": 1} {}"), "Failed to read compressed SBOM JSON", "trailing characters at line 1 column 10"},
      {gzip("{\"a\": "), "Failed to read compressed SBOM JSON", "EOF while parsing a value at line 1 column 6"},
      {std::string(""), "Failed to read compressed SBOM JSON", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    // A row before this one may have left its file. Removing a path that does not exist is no
    // error, so the first row passes here too.
    std::filesystem::remove(path);
    if (c.content) write_file(path, *c.content);
    // Takes the status out of the lambda, because capture_stdout returns the printed text. Nothing
    // may be printed when the SBOM cannot be read.
    std::optional<base::Status> result;
    const auto printed = capture_stdout([&] { result = print_sbom(*testing::text_output()); });
    EXPECT_EQ(printed, "");
    ASSERT_FALSE(result->has_value()) << c.message;
    EXPECT_EQ(result->error().message(), c.message);
    EXPECT_EQ(result->error().cause_messages(), std::vector<std::string>{c.cause}) << c.message;
  }
}

TEST(Sbom, DecompressedSizeIsBounded) {
  TempHome home;
  const auto path = home.core_share() / "sbom.gzip";
  // White space compresses about a thousandfold: a small file, a huge text.
  const std::string at_limit = std::string(SBOM_MAX_JSON_SIZE - 2, ' ') + "{}";
  // The limit is inclusive and applies to the decompressed bytes, not to the compact result.
  // Spaces and braces together make exactly SBOM_MAX_JSON_SIZE bytes, which pass; one more space
  // is refused, though the value would still be {}.
  write_file(path, gzip(at_limit));
  EXPECT_EQ(read_sbom_file(path).value(), "{}");
  write_file(path, gzip(at_limit + " "));
  auto text = read_sbom_file(path);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "Failed to read compressed SBOM JSON");
  EXPECT_EQ(text.error().cause_messages(),
            std::vector<std::string>{"the decompressed content is larger than 16 MiB"});
}

TEST(Sbom, CorruptDeflateData) {
  TempHome home;
  auto bytes = gzip(std::string(1000, 'x'));
  // The gzip header takes 10 bytes and the trailer 8. Starting at 12 and stopping before the
  // trailer damages the compressed data alone, so the failure comes from inflating and not from
  // the header check.
  for (std::size_t i = 12; i < bytes.size() - 8; ++i) bytes[i] = static_cast<char>(0xff);
  write_file(home.core_share() / "sbom.gzip", bytes);
  auto text = read_sbom_file(home.core_share() / "sbom.gzip");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "Failed to read compressed SBOM JSON");
  EXPECT_THAT(text.error().cause_messages().at(0), StartsWith("corrupt gzip stream"));
}

}  // namespace
}  // namespace tolvane::info
