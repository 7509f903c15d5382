/*
 * Checks how a package's file list, a CSV of paths and checksums, is read, written and verified.
 * Most tests write small files into a scratch folder, put a list beside them and compare what the
 * reader returns, or feed entries straight to the verifier or the writer. The plain reader
 * resolves paths against the disk, while the lexical one works on text alone. Failures are
 * compared by variant, message and cause, so a changed wording shows up here too.
 */
#include "package/file_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/fs.h"
#include "package/errors.h"
#include "support.h"

namespace tolvane::package {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The digest that a file holding just the text abc verifies against, in lower-case hex; EMPTY is
// the one for a file of no bytes. Swapping the two gives a well-formed checksum that is wrong for
// the file.
constexpr const char* ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class FileList : public testing::ScratchTest {
 protected:
  // Resolved, since the reader returns resolved paths for files that exist; if the scratch folder
  // were reached through a link, dir_ itself would not compare equal.
  fs::path root() { return fs::canonical(dir_); }
};

TEST_F(FileList, ReadsEitherColumnOrderAndIgnoresOtherColumns) {
  write_file(dir_ / "abc", "abc");
  // The last text also ends its record with a carriage return and line feed, which must not become
  // part of the path.
  for (const char* text : {"Filepath,Checksum\nabc,sum\n", "Checksum,Filepath\nsum,abc\n",
                           "Size,Checksum,Note,Filepath\n3,sum,x,abc\r\n"}) {
    write_file(dir_ / "files", text);
    auto list = read_file_list(dir_ / "files");
    ASSERT_TRUE(list) << text << list.error().debug();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0], (FileListEntry{root() / "abc", "sum"}));
  }
}

TEST_F(FileList, EmptyFileAndHeaderAloneAreEmptyLists) {
  // The third header has neither needed column, yet it is no error: a missing column is reported
  // only once there is a record to read, as ReadFailures shows with a header of Path,Checksum
  // followed by a,b.
  for (const char* text : {"", "Filepath,Checksum\n", "Something,Else\n"}) {
    write_file(dir_ / "files", text);
    auto list = read_file_list(dir_ / "files");
    ASSERT_TRUE(list) << text;
    EXPECT_TRUE(list->empty());
  }
}

TEST_F(FileList, PathsAreCanonicalWhenTheFileExists) {
  write_file(dir_ / "manifest.json", "{}");
  fs::create_directories(dir_ / "data");
  fs::create_symlink("manifest.json", dir_ / "link");
  // Relative fields count from the list's own folder. The four rows are a path through an existing
  // folder, the same for a file that is missing, a link, and an absolute path with ".." in it.
  write_file(dir_ / "files",
             "Filepath,Checksum\ndata/../manifest.json,a\ndata/../missing,b\nlink,c\n/etc/../etc/hostname,d\n");
  auto list = read_file_list(dir_ / "files");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].filepath, root() / "manifest.json");
  // Nothing to resolve, so the joined text stays as it is, ".." included, and starts with dir_
  // rather than root().
  EXPECT_EQ((*list)[1].filepath, dir_ / "data/../missing");
  EXPECT_EQ((*list)[2].filepath, root() / "manifest.json");
  // Where the machine has no such file, the path would keep its "..", so the row is compared only
  // if the file is there.
  if (fs::exists("/etc/hostname")) {
    EXPECT_EQ((*list)[3].filepath, fs::path("/etc/hostname"));
  }
}

// Read as text, every path is the folder joined with it and made normal as
// std::filesystem does it, whatever its shape: the store compares these
// texts with the paths it computes.
TEST_F(FileList, ReadAsTextJoinsAsLexicallyNormal) {
  const std::vector<std::string> fields{
      "manifest.json", "../../bin/tolvane-foo", "../../share/a/b/c.txt", "../x", "../../../../../../../../x",
      "../../../../../../../..", "..", "../", "./x", "a/./b", "a/../b", "a//b", "a/b/", "../../bin/../lib/x",
      "/abs/path", "/abs/../x", "a,b \"c\".txt", "../..//x", "...", "..x/y", "x/..", "x/."};
  std::string text = "Filepath,Checksum\n";
  for (const auto& field : fields) {
    // Each field is quoted and its inner quotes doubled, so commas and quotes come through as path
    // text: a,b "c".txt is written as "a,b ""c"".txt".
    std::string quoted;
    for (char c : field) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    text += "\"" + quoted + "\",x\n";
  }
  write_file(dir_ / "files", text);
  for (const fs::path& folder : {fs::path("/h/installed/p"), fs::path("/p"), fs::path("/h//installed/./p"),
                                 fs::path("/h/installed/p/"), fs::path("relative/p")}) {
    const fs::path list_path = folder / "files";
    // The bytes come from this descriptor and list_path only supplies the folder to join with, so
    // folders such as /h/installed/p need not exist. Opening the file anew for each folder starts
    // the reading at its first byte.
    const base::UniqueFd fd(::open((dir_ / "files").c_str(), O_RDONLY | O_CLOEXEC));
    auto list = read_file_list_lexical(fd.get(), list_path);
    ASSERT_TRUE(list) << list.error().debug();
    ASSERT_EQ(list->size(), fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // From /h/installed/p, ../../bin/tolvane-foo gives /h/bin/tolvane-foo, and eight ".." before
      // x stop at the root and give /x. The native texts are compared because path equality goes
      // by components and would accept a doubled slash.
      EXPECT_EQ((*list)[i].filepath.native(), (list_path.parent_path() / fields[i]).lexically_normal().native())
          << list_path.parent_path() << " joined with " << fields[i];
    }
  }
}

TEST_F(FileList, ReadFailures) {
  struct Case {
    const char* text;
    std::string_view variant;
    const char* cause;
  };
  // The byte in each cause is where the record starts: "Filepath,Checksum" and its line feed take
  // 18 bytes, the header with Path takes 14 and the one with Filepath twice takes 27. Lines count
  // from 1, and the header is record 0.
  for (const Case& c : {
           Case{"Filepath,Checksum\na,b,c\n", file_list_error::SERIALIZATION,
                "CSV error: record 1 (line: 2, byte: 18): found record with 3 fields, but the previous record has 2 "
                "fields"},
           Case{"Path,Checksum\na,b\n", file_list_error::SERIALIZATION,
                "CSV deserialize error: record 1 (line: 2, byte: 14): missing field `Filepath`"},
           Case{"Filepath,Filepath,Checksum\na,b,c\n", file_list_error::SERIALIZATION,
                "CSV deserialize error: record 1 (line: 2, byte: 27): duplicate field `Filepath`"},
           Case{"Filepath,Checksum\n\xff,b\n", file_list_error::SERIALIZATION,
                "CSV parse error: record 1 (line 2, field: 0, byte: 18): invalid utf-8: invalid UTF-8 in field 0 "
                "near byte index 0"},
       }) {
    write_file(dir_ / "files", c.text);
    auto list = read_file_list(dir_ / "files");
    ASSERT_FALSE(list) << c.text;
    EXPECT_EQ(list.error().variant(), c.variant);
    EXPECT_EQ(list.error().message(), "Error during serialization/deserialization of file list");
    ASSERT_NE(list.error().cause(), nullptr);
    EXPECT_EQ(list.error().cause()->message(), c.cause);
  }
  auto missing = read_file_list(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant(), file_list_error::IO);
  EXPECT_EQ(missing.error().message(), "I/O error during file list reading/writing");
  EXPECT_EQ(missing.error().cause()->os_errno(), ENOENT);
}

TEST_F(FileList, VerifyReportsMissingBeforeFailed) {
  write_file(dir_ / "abc", "abc");
  write_file(dir_ / "empty", "");
  EXPECT_TRUE(verify_file_list({}));
  EXPECT_TRUE(verify_file_list({{dir_ / "abc", ABC}, {dir_ / "empty", EMPTY}}));

  // Each file gets the other's digest, so both fail and both are named, in list order.
  auto failed = verify_file_list({{dir_ / "abc", EMPTY}, {dir_ / "empty", ABC}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().variant(), file_list_error::PACKAGE_FILES_FAILED_CHECKSUM);
  EXPECT_EQ(failed.error().message(), "Files in package file list failed checksum check: " + (dir_ / "abc").string() +
                                          ", " + (dir_ / "empty").string());
  EXPECT_EQ(failed.error().cause(), nullptr);

  // One file fails its checksum and another is missing: only the missing one is reported.
  auto both = verify_file_list({{dir_ / "abc", EMPTY}, {dir_ / "gone", ABC}});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().variant(), file_list_error::MISSING_PACKAGE_FILES);
  EXPECT_EQ(both.error().message(), "Expected files are missing: " + (dir_ / "gone").string());

  // The same digits in upper case fail, as checksums are compared as text and not as numbers.
  std::string upper = ABC;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto upper_case = verify_file_list({{dir_ / "abc", upper}});
  ASSERT_FALSE(upper_case);
  EXPECT_EQ(upper_case.error().variant(), file_list_error::PACKAGE_FILES_FAILED_CHECKSUM);
}

TEST_F(FileList, VerifyStopsAtAFolder) {
  fs::create_directories(dir_ / "folder");
  // A folder can be opened but not read as a file. That error ends the verification at once, so
  // the missing file after it is not what gets reported.
  auto folder = verify_file_list({{dir_ / "folder", ABC}, {dir_ / "gone", ABC}});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().variant(), file_list_error::IO);
  EXPECT_EQ(folder.error().cause()->os_errno(), EISDIR);
}

TEST_F(FileList, WriteRelativeToTheListAndReadBack) {
  const fs::path installed = dir_ / "home/installed/tolvane-foo-x86_64-unknown-linux-gnu";
  fs::create_directories(installed);
  const std::vector<FileListEntry> entries{
      {installed / "manifest.json", ABC},
      {dir_ / "home/bin/tolvane-foo", EMPTY},
      {dir_ / "home/share/a,b \"c\".txt", ABC},
  };
  ASSERT_TRUE(write_file_list(entries, installed / "files"));
  // The paths climb two levels from the package's folder to the home. Only the field with a comma
  // and quotes is quoted.
  EXPECT_EQ(read_file(installed / "files"), std::string("Filepath,Checksum\nmanifest.json,") + ABC +
                                                "\n../../bin/tolvane-foo," + EMPTY +
                                                "\n\"../../share/a,b \"\"c\"\".txt\"," + ABC + "\n");
  auto back = read_file_list(installed / "files");
  ASSERT_TRUE(back);
  // The files do not exist, so the joined paths keep their "..".
  EXPECT_EQ((*back)[2].filepath, installed / "../../share/a,b \"c\".txt");
  EXPECT_EQ((*back)[2].checksum, ABC);
}

// A checksum comes back as the very text the list held, whatever it is: a
// digest's digits in another case or of another length must still fail
// verification as they did.
TEST_F(FileList, AChecksumIsKeptAsItsText) {
  std::string upper = ABC;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // After the two digests and the upper-case one come 63 digits, 65 digits, 64 characters of which
  // the last is no hex digit, a single letter and nothing at all.
  const std::vector<std::string> checksums{ABC, EMPTY, upper, std::string(ABC).substr(1), std::string(ABC) + "0",
                                           std::string(63, 'f') + "g", "x", ""};
  std::vector<FileListEntry> entries;
  for (std::size_t i = 0; i < checksums.size(); ++i) entries.push_back({dir_ / std::to_string(i), checksums[i]});
  ASSERT_TRUE(write_file_list(entries, dir_ / "files"));
  auto back = read_file_list(dir_ / "files");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), checksums.size());
  for (std::size_t i = 0; i < checksums.size(); ++i) {
    EXPECT_EQ((*back)[i].checksum.text(), checksums[i]);
    EXPECT_EQ((*back)[i].checksum, checksums[i]);
    // True for the first entry alone; the upper-case one must compare unequal.
    EXPECT_EQ((*back)[i].checksum == ABC, checksums[i] == ABC) << checksums[i];
  }
}

TEST_F(FileList, EmptyListWritesAnEmptyFile) {
  // Old content makes it visible that writing an empty list replaces the file; not even a header
  // is written.
  write_file(dir_ / "files", "old content");
  ASSERT_TRUE(write_file_list({}, dir_ / "files"));
  EXPECT_EQ(read_file(dir_ / "files"), "");
  EXPECT_TRUE(read_file_list(dir_ / "files")->empty());
  auto unwritable = write_file_list({}, dir_ / "no/such/folder/files");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().variant(), file_list_error::IO);
}

// Each path is written relative to the list's folder, component by
// component, climbing with ".." where needed, and unchanged where only one
// of the two is absolute or the folder holds "..".
TEST(RelativePath, ComponentRules) {
  struct Case {
    const char* path;
    const char* base;
    const char* expected;
  };
  for (const Case& c : {
           Case{"/h/bin/x", "/h/installed/p", "../../bin/x"},
           Case{"/h/installed/p/manifest.json", "/h/installed/p", "manifest.json"},
           Case{"/h/installed/p", "/h/installed/p", ""},
           Case{"/a/b", "/a/b/c/d", "../.."},
           Case{"a/b", "/abs", "a/b"},
           Case{"/abs", "a", "/abs"},
           Case{"a/b", "a/../c", "a/b"},
           Case{"x/y", "./z", "x/../y"},
           Case{"a//./b/", "a", "b"},
           Case{"/etc/hosts", "/tmp/.tmpAbc123/root", "../../../etc/hosts"},
       }) {
    const FileListEntry entry{c.path, "x"};
    const std::span<const FileListEntry> part(&entry, 1);
    std::string written;
    // The bytes go to a callback instead of a file, so the made-up folders are never touched. They
    // are appended, since they may come in several pieces.
    ASSERT_TRUE(format_file_list(std::span(&part, 1), fs::path(c.base) / "files", [&](std::string_view bytes) {
      written += bytes;
      return base::Status{};
    }));
    EXPECT_EQ(written, std::string("Filepath,Checksum\n") + c.expected + ",x\n") << c.path << " from " << c.base;
  }
}

}  // namespace
}  // namespace tolvane::package
