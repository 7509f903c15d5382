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

constexpr const char* ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class FileList : public testing::ScratchTest {
 protected:
  fs::path root() { return fs::canonical(dir_); }
};

TEST_F(FileList, ReadsEitherColumnOrderAndIgnoresOtherColumns) {
  write_file(dir_ / "abc", "abc");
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
  write_file(dir_ / "files",
             "Filepath,Checksum\ndata/../manifest.json,a\ndata/../missing,b\nlink,c\n/etc/../etc/hostname,d\n");
  auto list = read_file_list(dir_ / "files");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].filepath, root() / "manifest.json");
  EXPECT_EQ((*list)[1].filepath, dir_ / "data/../missing");
  EXPECT_EQ((*list)[2].filepath, root() / "manifest.json");
  if (fs::exists("/etc/hostname")) {
    EXPECT_EQ((*list)[3].filepath, fs::path("/etc/hostname"));
  }
}

// Resolving folders from the canonical prefixes known so far gives what
// realpath gives, also the second time (from what it learnt the first).
TEST_F(FileList, FolderResolverAgreesWithRealpath) {
  const fs::path d = root();
  fs::create_directories(d / "a/b");
  write_file(d / "a/f", "x");
  fs::create_directory_symlink("a", d / "l");
  fs::create_directory_symlink(d / "a/b", d / "abs");
  fs::create_symlink("a/f", d / "lf");
  fs::create_symlink("missing", d / "broken");
  fs::create_symlink("loop", d / "loop");
  fs::create_directory_symlink("../..", d / "a/b/up");
  const std::vector<std::string> cases{
      "", "a", "a/", "a/b", "a//b/", "a/./b", "a/b/..", "a/b/../..", "a/f", "a/f/", "a/f/.", "a/f/..", "a/f/x",
      "l", "l/b", "l/b/..", "l/../a", "abs/..", "abs/up", "abs/up/a/f", "lf", "lf/", "lf/..", "broken",
      "broken/..", "loop", "loop/x", "missing", "missing/..", "a/missing/..", ".", "..", "../..", "a/../../.."};
  FolderResolver folders;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& c : cases) {
      const fs::path path = c.empty() ? d : fs::path(d.native() + "/" + c);
      auto expected = base::real_path(path);
      auto got = folders.real_path(path);
      ASSERT_EQ(got.has_value(), expected.has_value()) << c;
      if (expected) {
        EXPECT_EQ(*got, *expected) << c;
      }
    }
  }
  for (const char* absolute : {"/", "//", "/.", "/..", "/proc/self/..", "/no/such/folder"}) {
    EXPECT_EQ(folders.real_path(absolute).has_value(), base::real_path(absolute).has_value()) << absolute;
    if (auto r = base::real_path(absolute)) {
      EXPECT_EQ(folders.real_path(absolute).value(), *r) << absolute;
    }
  }
}

// Reading installed lists through one resolver gives the same entries.
TEST_F(FileList, KeepingLinksWithSharedFoldersReadsTheSame) {
  const fs::path d = root();
  fs::create_directories(d / "home/installed/p");
  fs::create_directories(d / "home/real-bin");
  fs::create_directory_symlink("real-bin", d / "home/bin");
  write_file(d / "home/real-bin/tolvane-p", "x");
  fs::create_symlink("tolvane-p", d / "home/real-bin/tolvane-q");
  write_file(d / "home/installed/p/files",
             "Filepath,Checksum\nmanifest.json,a\n../../bin/tolvane-p,b\n../../bin/tolvane-q,c\n"
             "../../gone/x,d\n../../bin/..,e\n.,f\n");
  FolderResolver folders;
  for (int round = 0; round < 2; ++round) {
    auto expected = read_file_list_keeping_links(d / "home/installed/p/files");
    auto got = read_file_list_keeping_links(d / "home/installed/p/files", folders);
    ASSERT_TRUE(expected && got);
    EXPECT_EQ(*got, *expected);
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
    std::string quoted;
    for (char c : field) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    text += "\"" + quoted + "\",x\n";
  }
  write_file(dir_ / "files", text);
  for (const fs::path& folder : {fs::path("/h/installed/p"), fs::path("/p"), fs::path("/h//installed/./p"),
                                 fs::path("/h/installed/p/"), fs::path("relative/p")}) {
    const fs::path list_path = folder / "files";
    const base::UniqueFd fd(::open((dir_ / "files").c_str(), O_RDONLY | O_CLOEXEC));
    auto list = read_file_list_lexical(fd.get(), list_path);
    ASSERT_TRUE(list) << list.error().debug();
    ASSERT_EQ(list->size(), fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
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

  auto failed = verify_file_list({{dir_ / "abc", EMPTY}, {dir_ / "empty", ABC}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().variant(), file_list_error::PACKAGE_FILES_FAILED_CHECKSUM);
  EXPECT_EQ(failed.error().message(), "Files in package file list failed checksum check: " + (dir_ / "abc").string() +
                                          ", " + (dir_ / "empty").string());
  EXPECT_EQ(failed.error().cause(), nullptr);

  auto both = verify_file_list({{dir_ / "abc", EMPTY}, {dir_ / "gone", ABC}});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().variant(), file_list_error::MISSING_PACKAGE_FILES);
  EXPECT_EQ(both.error().message(), "Expected files are missing: " + (dir_ / "gone").string());

  std::string upper = ABC;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto upper_case = verify_file_list({{dir_ / "abc", upper}});
  ASSERT_FALSE(upper_case);
  EXPECT_EQ(upper_case.error().variant(), file_list_error::PACKAGE_FILES_FAILED_CHECKSUM);
}

TEST_F(FileList, VerifyStopsAtAFolder) {
  fs::create_directories(dir_ / "folder");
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
    EXPECT_EQ((*back)[i].checksum == ABC, checksums[i] == ABC) << checksums[i];
  }
}

TEST_F(FileList, EmptyListWritesAnEmptyFile) {
  write_file(dir_ / "files", "old content");
  ASSERT_TRUE(write_file_list({}, dir_ / "files"));
  EXPECT_EQ(read_file(dir_ / "files"), "");
  EXPECT_TRUE(read_file_list(dir_ / "files")->empty());
  auto unwritable = write_file_list({}, dir_ / "no/such/folder/files");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().variant(), file_list_error::IO);
}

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
    EXPECT_EQ(relative_path_from(c.path, c.base).string(), c.expected) << c.path << " from " << c.base;
  }
}

}  // namespace
}  // namespace tolvane::package
