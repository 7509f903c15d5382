/*
 * Builds one tree of files, links and a fifo, then opens a table of paths beneath its root twice,
 * once by the walk and once through `open_beneath`, and holds both to the same expected outcome.
 * An outcome is either the identity of the file reached or an errno, so reaching the wrong file
 * fails just as a wrong error does. The tree has to be complete before the table is built, because
 * the expected identities are read from disk at that moment.
 */
#include "base/open_beneath.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "support.h"

namespace tolvane::base {
namespace {

namespace fs = std::filesystem;
using OpenBeneath = testing::ScratchDir;

// What an open gave: the file it reached, or its errno.
struct Outcome {
  // Device and inode together name a file whichever path led to it; an inode number alone can
  // repeat on another filesystem.
  std::optional<std::pair<dev_t, ino_t>> file;
  int error = 0;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  if (o.file) return out << "file " << o.file->second;
  return out << "errno " << o.error;
}

// `fstat` also takes an `O_PATH` descriptor, so the folder cases go through here like the readable
// ones. The descriptor stays the caller's.
Outcome outcome_of(const Result<UniqueFd>& opened) {
  if (!opened) return {std::nullopt, opened.error().os_errno()};
  struct stat st{};
  EXPECT_EQ(::fstat(opened->get(), &st), 0);
  return {std::pair{st.st_dev, st.st_ino}, 0};
}

// `lstat` does not follow a last link, so an expected entry has to name the final file: for
// "link-file" the table gives `root / "file"`, not the link.
Outcome file_at(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {std::pair{st.st_dev, st.st_ino}, 0};
}

Outcome error(int err) { return {std::nullopt, err}; }

// The kernel's resolution (where it has one) and the walk that stands in
// for it agree on every path, and both never leave the folder.
TEST_F(OpenBeneath, TheWalkAndTheKernelReachTheSameFilesAndRefuseTheSamePaths) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root / "dir" / "sub");
  std::ofstream(root / "file") << "x";
  std::ofstream(root / "dir" / "inner") << "x";
  std::ofstream(dir_ / "outside") << "x";
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  fs::create_symlink("file", root / "link-file");
  fs::create_symlink("dir", root / "link-dir");
  fs::create_symlink(".", root / "link-root");
  // A link's target is resolved from the folder that holds the link: "../file" in `dir` is
  // `root/file`, still inside despite its "..".
  fs::create_symlink("../file", root / "dir" / "up-file");
  fs::create_symlink("..", root / "dir" / "link-up");
  fs::create_symlink("../outside", root / "escape");
  // Goes down into `dir`, back to the root, then one step above it: the refusal is due at the
  // second "..", not at the start of the target.
  fs::create_symlink("dir/../../outside", root / "escape-later");
  // Its target lies inside the root, yet the table expects `EXDEV`: an absolute target starts from
  // "/" and so leaves the folder.
  fs::create_symlink(root / "file", root / "absolute");
  fs::create_symlink("loop-b", root / "loop-a");
  fs::create_symlink("loop-a", root / "loop-b");
  fs::create_symlink("missing", root / "dangling");
  const UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());

  // Without `O_NONBLOCK`, opening the fifo for reading would wait for a writer that never comes,
  // and the test would hang.
  constexpr int READ = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  constexpr int FOLDER = O_PATH | O_DIRECTORY;
  constexpr auto WITHIN = BeneathLinks::WithinFolder;
  constexpr auto REFUSED = BeneathLinks::Refused;
  struct Case {
    const char* path;
    int flags;
    BeneathLinks links;
    Outcome expected;
  };
  // A path may climb as far as the root but not past it. "dir/sub/../../file" runs through depths
  // 1, 2, 1, 0 and then finds `file`; "dir/sub/../../../outside" takes one more step up from 0 and
  // gives `EXDEV`. With links refused, even a link that stays inside gives `ELOOP`, the same errno
  // as a true loop.
  const Case cases[] = {
      {"file", READ, WITHIN, file_at(root / "file")},
      {"dir/inner", READ, REFUSED, file_at(root / "dir" / "inner")},
      {"dir//inner", READ, WITHIN, file_at(root / "dir" / "inner")},
      {"dir/sub/../../file", READ, WITHIN, file_at(root / "file")},
      {".", READ, WITHIN, file_at(root)},
      {"dir/", FOLDER, REFUSED, file_at(root / "dir")},
      {"dir/sub/..", FOLDER, REFUSED, file_at(root / "dir")},
      {"fifo", READ, WITHIN, file_at(root / "fifo")},
      {"link-file", READ, WITHIN, file_at(root / "file")},
      {"link-dir/inner", READ, WITHIN, file_at(root / "dir" / "inner")},
      {"dir/up-file", READ, WITHIN, file_at(root / "file")},
      {"dir/link-up/file", READ, WITHIN, file_at(root / "file")},
      {"link-root/link-dir/../file", READ, WITHIN, file_at(root / "file")},
      {"missing", READ, WITHIN, error(ENOENT)},
      {"", READ, WITHIN, error(ENOENT)},
      {"dangling", READ, WITHIN, error(ENOENT)},
      {"file/", READ, WITHIN, error(ENOTDIR)},
      {"link-file/", READ, WITHIN, error(ENOTDIR)},
      {"file/x", READ, WITHIN, error(ENOTDIR)},
      {"loop-a", READ, WITHIN, error(ELOOP)},
      // Leaving the folder, by a path or by a link.
      {"..", FOLDER, REFUSED, error(EXDEV)},
      {"dir/sub/../../../outside", READ, WITHIN, error(EXDEV)},
      {"/etc", FOLDER, WITHIN, error(EXDEV)},
      {"escape", READ, WITHIN, error(EXDEV)},
      {"escape-later", READ, WITHIN, error(EXDEV)},
      {"absolute", READ, WITHIN, error(EXDEV)},
      // No link at all, the last one included, also with O_PATH.
      {"link-file", READ, REFUSED, error(ELOOP)},
      {"link-file", O_PATH, REFUSED, error(ELOOP)},
      {"link-dir", FOLDER, REFUSED, error(ELOOP)},
      {"link-dir/inner", READ, REFUSED, error(ELOOP)},
      {"dir/up-file", READ, REFUSED, error(ELOOP)},
  };
  for (const auto& c : cases) {
    // The walk is called directly, so it is tested even on a kernel where `open_beneath` would
    // have no need of it.
    const Outcome walked = outcome_of(detail::open_beneath_by_walking(dir.get(), c.path, c.flags, c.links));
    EXPECT_EQ(walked, c.expected) << "walking: " << c.path;
    const Outcome opened = outcome_of(open_beneath(dir.get(), c.path, c.flags, c.links));
    EXPECT_EQ(opened, c.expected) << c.path;
  }
}

}  // namespace
}  // namespace tolvane::base
