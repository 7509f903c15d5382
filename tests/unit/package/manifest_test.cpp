/*
 * Checks how package manifest JSON becomes a struct, from text through parse_manifest and from
 * disk through read_manifest_file. Accepted input is compared field by field. Refused input is
 * compared by its outer message, its variant and the exact text of its cause, so the wording and
 * the line and column positions are part of what these tests pin down.
 */
#include "package/manifest.h"

#include <gtest/gtest.h>

#include "package/errors.h"
#include "support.h"

namespace tolvane::package {
namespace {

using testing::ScratchTest;

// The keys come in no special order, and the unknown "extra" key with its nested array, object and
// null must be skipped without an error.
TEST(Manifest, ReadsEveryField) {
  auto m = parse_manifest(R"({"classification": "tol-external", "description": "Foo tool", "build": "b7",
      "package-format-version": "1", "platform": "x86_64-unknown-linux-gnu", "version": "1.2.3",
      "name": "tolvane-foo", "extra": {"nested": [1, {"x": null}]}})");
  ASSERT_TRUE(m) << m.error().debug();
  EXPECT_EQ(m->name, "tolvane-foo");
  EXPECT_EQ(m->version, "1.2.3");
  EXPECT_EQ(m->platform, "x86_64-unknown-linux-gnu");
  EXPECT_EQ(m->build, "b7");
  EXPECT_EQ(m->package_format_version, "1");
  EXPECT_EQ(m->description, "Foo tool");
  EXPECT_EQ(m->classification, PackageClassification::External);
}

// A missing key and an explicit null must both leave the optional empty, rather than null being
// refused as a wrong type.
TEST(Manifest, OptionalFieldsAbsentOrNull) {
  for (const char* text : {
           R"({"name": "a", "version": "1.0", "platform": "p", "package-format-version": "1"})",
           R"({"name": "a", "version": "1.0", "platform": "p", "package-format-version": "1",
               "build": null, "description": null, "classification": null})",
       }) {
    auto m = parse_manifest(text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->version, "1.0");  // not checked when read
    EXPECT_FALSE(m->build);
    EXPECT_FALSE(m->description);
    EXPECT_FALSE(m->classification);
  }
}

TEST(Manifest, Refusals) {
  struct Case {
    const char* text;
    const char* cause;
  };
  const std::string base = R"("version": "1", "platform": "p", "package-format-version": "1")";
  for (const Case& c : {
           Case{R"({"name": "a", "version": "1", "platform": "p"})",
                "missing field `package-format-version` at line 1 column 46"},
           Case{R"({"platform": "p", "package-format-version": "1"})", "missing field `name` at line 1 column 48"},
           Case{R"({"name": "a", "name": "b", "version": "1", "platform": "p", "package-format-version": "1"})",
                "duplicate field `name` at line 1 column 20"},
           Case{R"({"name": "a", "version": "1", "platform": "p", "package-format-version": "1",
                    "classification": "TOL-EXTERNAL"})",
                "unknown variant `TOL-EXTERNAL`, expected one of `tol-internal-confidential`, `tol-internal`, "
                "`tol-external-confidential`, `tol-external` at line 2 column 52"},
           Case{R"({"name": 5, "version": "1", "platform": "p", "package-format-version": "1"})",
                "invalid type: integer `5`, expected a string at line 1 column 10"},
           Case{"[]", "invalid type: sequence, expected struct Manifest at line 1 column 0"},
           Case{"", "EOF while parsing a value at line 1 column 0"},
           Case{"  \n ", "EOF while parsing a value at line 2 column 1"},
           Case{R"({"name": "a", "version": "1", "platform": "p", "package-format-version": "1"} {})",
                "trailing characters at line 1 column 79"},
       }) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    // The outer message is the same for every refusal; only the cause tells them apart.
    EXPECT_EQ(m.error().message(), "Serialization error during manifest parsing");
    EXPECT_EQ(m.error().variant(), manifest_error::SERIALIZATION);
    // Fatal, because the next line dereferences the cause.
    ASSERT_NE(m.error().cause(), nullptr);
    EXPECT_EQ(m.error().cause()->message(), c.cause) << c.text;
  }
}

class ManifestFile : public ScratchTest {};

TEST_F(ManifestFile, ReadsAFileAndReportsAMissingOne) {
  testing::write_file(dir_ / "manifest.json",
                      R"({"name": "a", "version": "1.0.0", "platform": "p", "package-format-version": "1"})");
  auto m = read_manifest_file(dir_ / "manifest.json");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "a");
  auto missing = read_manifest_file(dir_ / "nope.json");
  // A file that cannot be opened has its own variant, apart from the one for bad JSON, and carries
  // the system's ENOENT text as its cause.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant(), manifest_error::OPEN_FILE);
  EXPECT_EQ(missing.error().message(), "Failed to open manifest file");
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tolvane::package
