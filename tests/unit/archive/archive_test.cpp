/*
 * Unpacks archives built in memory into a temporary folder and checks the resulting tree:
 * contents, modes, times, links and which entries are refused. make_tar turns a list of Entry
 * values into bytes, and the Unpack fixture either stores them in a file and passes its descriptor
 * to unpack_tar_gz, or feeds them in pieces to unpack_tar_gz_from together with an observer, a
 * metadata choice or a write gate. Files and folders placed beside the destination show whether
 * anything outside it was touched. One test runs the whole fixture again in a child process where
 * openat2 is not available.
 */
#include "archive/archive.h"

#include "hostile_tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tolvane::archive {
namespace {

namespace fs = std::filesystem;

// The defaults describe an ordinary file with mode 0644 and a fixed time, so a test spells out
// only what it is about. A non-empty `hardlink` makes the entry a hard link even though `type`
// still says regular file.
struct Entry {
  std::string path = {};
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string content = {};
  std::string link = {};  // symbolic link target
  std::string hardlink = {};
  time_t mtime = 1'600'000'000;
};

// A tar archive, gzip-compressed unless `gzip` is off, written with
// libarchive itself.
std::string make_tar(const std::vector<Entry>& entries, bool gzip = true) {
  struct archive* a = archive_write_new();
  // This format writes plain ustar headers where they suffice and adds pax records only for what
  // does not fit them.
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  // The buffer is fixed at 4 MiB and does not grow, so a test's archive has to fit into it once
  // written.
  std::vector<char> buf(1 << 22);
  std::size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, e.perm);
    archive_entry_set_mtime(ae, e.mtime, 0);
    if (!e.link.empty()) archive_entry_set_symlink(ae, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(ae, e.hardlink.c_str());
    // A hard link has no content of its own, so it gets no size; neither do folders, symbolic
    // links and special files.
    if (e.type == AE_IFREG && e.hardlink.empty()) archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
    EXPECT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << e.path;
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive and flushes the compressor, so `used` is final only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// lstat reports on a link itself, not on its target. The mask keeps the setuid, setgid and sticky
// bits, so a special bit left behind shows up: 06755 does not compare equal to 0755.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A missing file reads as an empty string, just as an empty file does, so comparing with "" does
// not prove that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `dir_` is a fresh folder for each test, and unpacking goes into its subfolder `dest`. That
// leaves room beside the destination for the archive itself and for the files that must stay
// untouched.
class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/tolvane-archive-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dest());
  }
  void TearDown() override {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_, ec); it != fs::recursive_directory_iterator(); ++it) {
      // A folder without its owner's rights could not be listed or emptied. The mode is changed
      // before the iterator steps into the folder. Links are left out because is_directory() and
      // chmod both follow them: the link to /etc made by one test would otherwise lead there.
      if (it->is_directory() && !it->is_symlink()) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(dir_, ec);
  }
  fs::path dest() const { return dir_ / "dest"; }

  base::Status unpack(const std::string& bytes) {
    const fs::path file = dir_ / "archive";
    // The temporary stream is destroyed at the end of this statement, so the bytes are in the file
    // before it is opened below. Each call truncates the file, so a test may unpack many times.
    std::ofstream(file, std::ios::binary) << bytes;
    const int fd = ::open(file.c_str(), O_RDONLY);
    auto status = unpack_tar_gz(fd, dest());
    ::close(fd);
    return status;
  }

  fs::path dir_;
};

TEST_F(Unpack, PathsModesTimesAndFoldersLast) {
  // A strict umask would strip group and other rights from whatever is merely created. Modes such
  // as 0604 and 0755 below can therefore come only from being set explicitly. The umask belongs to
  // the whole process, so it is put back before the first assertion can leave the test.
  const mode_t old_umask = ::umask(077);
  auto status = unpack(make_tar({
      {.path = "root/", .type = AE_IFDIR, .perm = 0755},
      // A read-only folder that comes before its own files: applied last.
      {.path = "root/ro/", .type = AE_IFDIR, .perm = 0555, .mtime = 1'500'000'000},
      {.path = "root/ro/file", .perm = 0604, .content = "in read-only folder"},
      {.path = "/root/abs", .content = "leading slash dropped"},
      {.path = "./root/./dot", .content = "dots dropped"},
      {.path = "root/deep/er/file", .perm = 0777, .content = "parents created"},
      {.path = "root/tool", .perm = 06755, .content = "special bits dropped"},
      {.path = "root/twice", .content = "first"},
      {.path = "root/twice", .content = "second"},
  }));
  ::umask(old_umask);
  ASSERT_TRUE(status) << status.error().debug();
  const fs::path root = dest() / "root";
  EXPECT_EQ(read_file(root / "ro/file"), "in read-only folder");
  // The folder stays the unpack's to write in.
  EXPECT_EQ(mode_of(root / "ro"), 0755u);
  EXPECT_EQ(mode_of(root / "ro/file"), 0604u);
  EXPECT_EQ(read_file(root / "abs"), "leading slash dropped");
  EXPECT_EQ(read_file(root / "dot"), "dots dropped");
  // No group or other write.
  EXPECT_EQ(mode_of(root / "deep/er/file"), 0755u);
  EXPECT_EQ(mode_of(root / "tool"), 0755u);
  // When a path occurs twice, the later entry replaces the earlier one.
  EXPECT_EQ(read_file(root / "twice"), "second");
  struct stat st{};
  ASSERT_EQ(::stat((root / "ro").c_str(), &st), 0);
  // Writing root/ro/file changes the folder's own time, so the archive's time survives only if it
  // is applied after the files.
  EXPECT_EQ(st.st_mtime, 1'500'000'000);
  ASSERT_EQ(::stat((root / "twice").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'600'000'000);
}

// What an archive says of group and other write is dropped, and every
// folder keeps its owner's read, write and search: the unpack goes on to
// read and move what it holds.
TEST_F(Unpack, NoGroupOrOtherWriteAndFoldersKeepTheirOwnersRights) {
  // With nothing masked, the write bits missing below must have been dropped by the unpack itself.
  const mode_t old_umask = ::umask(0);
  auto status = unpack(make_tar({
      {.path = "none/", .type = AE_IFDIR, .perm = 0000},
      {.path = "none/file", .perm = 0666, .content = "a"},
      {.path = "read-only/", .type = AE_IFDIR, .perm = 0500},
      {.path = "write-only/", .type = AE_IFDIR, .perm = 0200},
      {.path = "all/", .type = AE_IFDIR, .perm = 0777},
      {.path = "all/tool", .perm = 0777, .content = "b"},
      {.path = "missing/parent/file", .perm = 0620, .content = "c"},
  }));
  ::umask(old_umask);
  ASSERT_TRUE(status) << status.error().debug();
  // A file loses the bits in 022, so 0666 becomes 0644 and 0620 becomes 0600. A folder also gains
  // 0700, so 0500 and 0200 both become 0700. The parent that the archive never mentions comes out
  // as 0755.
  const std::vector<std::pair<std::string, mode_t>> expected = {
      {"none", 0700}, {"none/file", 0644},      {"read-only", 0700},           {"write-only", 0700},
      {"all", 0755},  {"all/tool", 0755},       {"missing/parent", 0755},      {"missing/parent/file", 0600},
  };
  for (const auto& [path, mode] : expected) EXPECT_EQ(mode_of(dest() / path), mode) << path;
}

TEST_F(Unpack, DotDotEntriesAreSkipped) {
  // Both paths would resolve to a place directly beside the destination. They are passed over
  // without an error, and the entry after them is still unpacked.
  ASSERT_TRUE(unpack(make_tar({
      {.path = "../escape", .content = "no"},
      {.path = "root/../../escape2", .content = "no"},
      {.path = "root/ok", .content = "yes"},
  })));
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
  EXPECT_FALSE(fs::exists(dir_ / "escape2"));
  EXPECT_EQ(read_file(dest() / "root/ok"), "yes");
}

TEST_F(Unpack, LinksAreCreatedAsLinks) {
  ASSERT_TRUE(unpack(make_tar({
      {.path = "root/a", .content = "a"},
      {.path = "root/sub/", .type = AE_IFDIR, .perm = 0755},
      {.path = "root/link", .type = AE_IFLNK, .perm = 0777, .link = "sub"},
      {.path = "root/away", .type = AE_IFLNK, .perm = 0777, .link = "/etc"},
      {.path = "root/hard", .hardlink = "root/a"},
      {.path = "root/sub/hard", .hardlink = "root/a"},
  })));
  EXPECT_EQ(fs::read_symlink(dest() / "root/link"), fs::path("sub"));
  // A link that points outside is created with its target text unchanged; what is refused is going
  // through such a link, as the next test shows.
  EXPECT_EQ(fs::read_symlink(dest() / "root/away"), fs::path("/etc"));
  EXPECT_TRUE(fs::equivalent(dest() / "root/hard", dest() / "root/a"));
  // The target of a hard link is read from the destination's root, not from the link's own folder:
  // root/sub/hard names root/a, not a path below root/sub.
  EXPECT_TRUE(fs::equivalent(dest() / "root/sub/hard", dest() / "root/a"));
}

// No entry is ever made through a link, whether it leads outside or stays
// inside: only real folders are walked.
TEST_F(Unpack, NoEntryIsMadeThroughALink) {
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "victim") << "victim";
  const Entry inside_dir{.path = "root/sub/", .type = AE_IFDIR, .perm = 0755};
  const Entry inside_file{.path = "root/sub/file", .content = "f"};
  const Entry inside_link{.path = "root/in", .type = AE_IFLNK, .perm = 0777, .link = "sub"};
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    // The refused entry, as the message names it.
    const char* entry;
  };
  // The first three cases lead out of the destination: "../../outside", read from dest/root, is
  // the folder beside dest. The other cases go through root/in, which leads to root/sub and so
  // never leaves the destination, and they must fail in the same way.
  for (const Case& c : std::vector<Case>{
           {"file through a link",
            {{.path = "root/out", .type = AE_IFLNK, .perm = 0777, .link = (dir_ / "outside").string()},
             {.path = "root/out/pwned", .content = "x"}},
            "root/out/pwned"},
           {"folder through a link",
            {{.path = "root/out", .type = AE_IFLNK, .perm = 0777, .link = "../../outside"},
             {.path = "root/out/new/pwned", .content = "x"}},
            "root/out/new/pwned"},
           {"hard link through a link",
            {{.path = "root/out", .type = AE_IFLNK, .perm = 0777, .link = dir_.string()},
             {.path = "root/hard", .hardlink = "root/out/victim"}},
            "root/hard"},
           {"file through a link inside", {inside_dir, inside_link, {.path = "root/in/new", .content = "x"}},
            "root/in/new"},
           {"folder through a link inside", {inside_dir, inside_link, {.path = "root/in/new/", .type = AE_IFDIR}},
            "root/in/new"},
           {"link through a link inside",
            {inside_dir, inside_link, {.path = "root/in/new", .type = AE_IFLNK, .perm = 0777, .link = "x"}},
            "root/in/new"},
           {"hard link through a link inside",
            {inside_dir, inside_file, inside_link, {.path = "root/in/new", .hardlink = "root/sub/file"}},
            "root/in/new"},
           {"hard link to a file through a link inside",
            {inside_dir, inside_file, inside_link, {.path = "root/new", .hardlink = "root/in/file"}},
            "root/new"},
       }) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty destination, so that links from the case before cannot decide
    // the outcome.
    fs::remove_all(dest());
    fs::create_directories(dest());
    auto status = unpack(make_tar(c.entries));
    ASSERT_FALSE(status);
    // The entry is named without its trailing slash: "root/in/new/" is reported as "root/in/new".
    EXPECT_EQ(status.error().message(), std::string("trying to unpack outside of destination path: ") + c.entry);
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
    // root/in/new would end up here if the link were followed. symlink_status does not follow
    // links, so even a dangling link to "x" would be noticed; a plain exists() would miss it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / "root/sub/new")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / "root/new")));
    EXPECT_EQ(read_file(dir_ / "victim"), "victim");
    struct stat st{};
    ASSERT_EQ(::stat((dir_ / "victim").c_str(), &st), 0);
    // An extra hard link would leave the content as it is but raise this count to 2.
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

TEST_F(Unpack, HardLinksToOutsideFilesAreRefused) {
  std::ofstream(dir_ / "victim") << "victim";
  // One absolute and one relative target, both naming the file beside the destination. The test
  // asks for a failure and an unchanged link count, and leaves the message open.
  for (const std::string& target : {(dir_ / "victim").string(), std::string("../victim")}) {
    SCOPED_TRACE(target);
    fs::remove_all(dest());
    fs::create_directories(dest());
    EXPECT_FALSE(unpack(make_tar({{.path = "root/hard", .hardlink = target}})));
    struct stat st{};
    ASSERT_EQ(::stat((dir_ / "victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

// A folder's mode and time are applied last: a link that a later entry put
// on the folder's way, or in its place, must not carry them outside.
TEST_F(Unpack, FolderModesAndTimesNeverReachOutside) {
  const fs::path victim = dir_ / "outside" / "victim";
  // When a/victim/ arrives, `a` is already a link to c, so this entry is the one the error names.
  // The last entry would then turn `a` towards a folder that has a real `victim` in it, where a
  // mode or time applied late by path would land.
  const auto swapped = [](std::string outside_parent) {
    return std::vector<Entry>{
        {.path = "c/", .type = AE_IFDIR, .perm = 0755},
        {.path = "a", .type = AE_IFLNK, .perm = 0777, .link = "c"},
        {.path = "a/victim/", .type = AE_IFDIR, .perm = 0777, .mtime = 0},
        {.path = "a", .type = AE_IFLNK, .perm = 0777, .link = std::move(outside_parent)},
    };
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* entry;
  };
  for (const Case& c : std::vector<Case>{
           {"link on the way, absolute", swapped((dir_ / "outside").string()), "a/victim"},
           {"link on the way, relative", swapped("../outside"), "a/victim"},
           {"link in the folder's place",
            {{.path = "victim/", .type = AE_IFDIR, .perm = 0777, .mtime = 0},
             {.path = "victim", .type = AE_IFLNK, .perm = 0777, .link = victim.string()}},
            "victim"},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "outside");
    fs::create_directories(victim);
    // The outside folder gets a mode and a time unlike the archive's 0777 and 0, so either of them
    // leaking out would show.
    ASSERT_EQ(::chmod(victim.c_str(), 0750), 0);
    // UTIME_OMIT leaves the access time alone; only the modification time is set.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'234'567'890, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, victim.c_str(), times, 0), 0);
    fs::remove_all(dest());
    fs::create_directories(dest());
    auto status = unpack(make_tar(c.entries));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), std::string("trying to unpack outside of destination path: ") + c.entry);
    EXPECT_EQ(mode_of(victim), 0750u);
    struct stat st{};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1'234'567'890);
  }
}

// A file's content is the bytes the archive holds: a sparse entry, whose
// map can name a file of any size, is refused before anything is written.
TEST_F(Unpack, SparseEntriesAreRefused) {
  using testing::gnu_sparse_tar;
  using testing::ONE_TIB;
  struct Case {
    const char* name;
    std::string tar;
    std::string message;
  };
  // Three cases have a map that leaves holes, or lists its blocks in the wrong order. The one
  // without blocks is told apart by its size instead: 2^40 bytes, or 1099511627776, are declared
  // while none are stored.
  for (const Case& c : std::vector<Case>{
           {"1 TiB, one byte stored", gnu_sparse_tar("big", ONE_TIB, {{ONE_TIB - 1, 1}}),
            "Entry is a sparse file: big"},
           {"1 TiB, no block", gnu_sparse_tar("big", ONE_TIB, {}),
            "Entry declares more bytes than the archive holds: big (1099511627776 declared, 0 held)"},
           {"blocks out of order", gnu_sparse_tar("big", 1024, {{512, 1}, {0, 1}}), "Entry is a sparse file: big"},
           {"a hole at the end", gnu_sparse_tar("big", 1024, {{0, 512}}), "Entry is a sparse file: big"},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest());
    fs::create_directories(dest());
    auto status = unpack(testing::gzip(c.tar));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().variant(), INVALID_ENTRY);
    EXPECT_EQ(status.error().message(), c.message);
    struct stat st{};
    // The file may be absent or small, but it must not have been stretched to the declared size.
    // `st` is read only when stat succeeded.
    EXPECT_TRUE(::stat((dest() / "big").c_str(), &st) != 0 || st.st_size <= 1024);
  }
  // One block that covers the whole file is no sparse file at all.
  fs::remove_all(dest());
  fs::create_directories(dest());
  // The block starts at 0 and its 3 bytes equal the file's size, so there is no hole, and the
  // content is the three x's stored.
  ASSERT_TRUE(unpack(testing::gzip(gnu_sparse_tar("whole", 3, {{0, 3}}))));
  EXPECT_EQ(read_file(dest() / "whole"), "xxx");
}

TEST_F(Unpack, AnEntryReplacesALinkInsteadOfWritingThroughIt) {
  std::ofstream(dir_ / "victim") << "victim";
  // Opening the second root/f for writing while the link is still there would put "replaced" into
  // the victim. The link has to go first.
  ASSERT_TRUE(unpack(make_tar({
      {.path = "root/f", .type = AE_IFLNK, .perm = 0777, .link = (dir_ / "victim").string()},
      {.path = "root/f", .content = "replaced"},
  })));
  EXPECT_FALSE(fs::is_symlink(dest() / "root/f"));
  EXPECT_EQ(read_file(dest() / "root/f"), "replaced");
  EXPECT_EQ(read_file(dir_ / "victim"), "victim");
}

TEST_F(Unpack, SpecialFilesAreNotCreated) {
  // A pipe or device entry is passed over without an error, so the unpack as a whole still
  // succeeds.
  ASSERT_TRUE(unpack(make_tar({
      {.path = "root/fifo", .type = AE_IFIFO},
      {.path = "root/chr", .type = AE_IFCHR},
      {.path = "root/blk", .type = AE_IFBLK},
      {.path = "root/ok", .content = "ok"},
  })));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / "root/fifo")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / "root/chr")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / "root/blk")));
}

// An entry that cannot be put in place is named above its cause; the
// refusals (the tests above) stand alone.
TEST_F(Unpack, AnEntryThatFailsIsNamedAboveItsCause) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string failed;
    int cause;
  };
  // In the first case root/f is a file, so nothing can be opened below it; in the second the link
  // has no source to point at.
  for (const Case& c : std::vector<Case>{
           {"a file where a folder is needed",
            {{.path = "root/f", .content = "x"}, {.path = "root/f/g", .content = "y"}},
            "root/f/g",
            ENOTDIR},
           {"a hard link to a missing file", {{.path = "root/hard", .hardlink = "root/missing"}}, "root/hard", ENOENT},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest());
    fs::create_directories(dest());
    auto status = unpack(make_tar(c.entries));
    ASSERT_FALSE(status);
    // Named below the destination, which may be gone when it is read.
    EXPECT_EQ(status.error().message(), "failed to unpack `" + c.failed + "`");
    // Must hold before the cause is dereferenced on the next line.
    ASSERT_NE(status.error().cause(), nullptr);
    EXPECT_EQ(status.error().cause()->os_errno(), c.cause);
  }
}

TEST_F(Unpack, InputThatIsNotGzip) {
  // A valid tar without compression, no bytes at all and plain text get the same answer, because
  // none of them starts with a gzip header.
  for (const std::string& bytes : {make_tar({{.path = "a", .content = "a"}}, false), std::string(),
                                   std::string("just text")}) {
    auto status = unpack(bytes);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "invalid gzip header");
  }
  // Here the header is intact and the data stops halfway, so the failure comes later; its message
  // is not pinned.
  std::string truncated = make_tar({{.path = "a", .content = std::string(100000, 'x')}});
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(unpack(truncated));
}

// Where the kernel has no openat2 (ENOSYS), folders are walked one at a
// time: every unpack test above passes that way too, run again in a child
// whose openat2 a seccomp filter answers with ENOSYS.
TEST(UnpackWithoutOpenat2, EveryUnpackTestPassesWithTheFolderWalk) {
  // A seccomp filter cannot be taken off again, so it is installed in a child and the other tests
  // of this process keep openat2.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Jump distances count from the next instruction. The first comparison skips the early "allow"
    // on x86-64; on another architecture everything is allowed, since system call numbers differ
    // there. The second falls through to the ENOSYS answer for openat2 and skips it for any other
    // call.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process. Both settings
    // stay in force across execv.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(2);
    }
    char self[] = "/proc/self/exe";
    // The dot is literal in this pattern, so it matches the Unpack suite but not
    // UnpackWithoutOpenat2, and the child does not fork once more.
    char only[] = "--gtest_filter=Unpack.*";
    char* argv[] = {self, only, nullptr};
    ::execv(self, argv);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 2 means that the filter could not be installed and 3 that execv failed, which tells a broken
  // setup from failing tests.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What an observer is told: per file, the bytes between begin and end.
struct Told final : FileObserver {
  std::vector<std::string> files;
  std::string current;
  bool open = false;
  void begin(int) override {
    // Files are told one after another: a second begin before the matching end fails the test.
    EXPECT_FALSE(open);
    open = true;
    current.clear();
  }
  void update(int, const void* data, std::size_t size) override {
    EXPECT_TRUE(open);
    current.append(static_cast<const char*>(data), size);
  }
  void end(int fd) override {
    EXPECT_TRUE(open);
    struct stat st{};
    EXPECT_EQ(::fstat(fd, &st), 0);
    // By the time end is called, the file on disk must already hold all the bytes told, with
    // nothing still buffered.
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), current.size());
    // A file is listed only once its end is reached; one that is cut off stays in `current` and
    // never gets here.
    files.push_back(current);
    open = false;
  }
};

// The archive handed out `piece` bytes at a time, then (when `fail_at` is
// set) a failure once that many bytes went out.
PullSource pieces_of(const std::string& bytes, std::size_t piece, std::size_t fail_at = std::string::npos) {
  // The position is shared by all copies of the returned source, so copying it does not restart
  // the archive. The bytes themselves are captured by value and outlive the caller's string.
  auto at = std::make_shared<std::size_t>(0);
  return [=](std::span<char> buffer) -> base::Result<std::size_t> {
    // Checked before a piece is handed out, not within it: with pieces of 4096 and `fail_at` 10, a
    // first full piece still goes out and the second call fails.
    if (*at >= fail_at) return base::fail(base::Error::io(ECONNRESET, "the source broke off"));
    // At the end of the bytes this is 0, which tells the reader that the archive is over.
    const std::size_t n = std::min({buffer.size(), piece, bytes.size() - *at});
    std::copy_n(bytes.data() + *at, n, buffer.data());
    *at += n;
    return n;
  };
}

TEST_F(Unpack, APulledArchiveUnpacksAsAFileDoesAndTellsEveryFileItWrites) {
  const std::string big(100'000, 'b');
  const std::string archive = make_tar({
      {.path = "root/", .type = AE_IFDIR},
      {.path = "root/a", .content = "first"},
      {.path = "root/big", .content = big},
      {.path = "root/empty"},
      {.path = "root/link", .type = AE_IFLNK, .link = "a"},
      {.path = "root/hard", .hardlink = "root/a"},
      {.path = "root/a", .content = "again"},
  });
  // One byte at a time splits each header and number across reads, 7 falls out of step with tar's
  // 512-byte blocks, and 1 MiB offers more than the whole archive at once.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    fs::remove_all(dest());
    fs::create_directories(dest());
    Told told;
    ASSERT_TRUE(unpack_tar_gz_from(pieces_of(archive, piece), dest(), &told)) << piece;
    EXPECT_EQ(read_file(dest() / "root/big"), big);
    EXPECT_EQ(read_file(dest() / "root/a"), "again");
    // The hard link was made while root/a held "first". The later root/a must replace the file
    // rather than write into it, or this would read "again".
    EXPECT_EQ(read_file(dest() / "root/hard"), "first");
    // Links are no files of their own: only what was written is told.
    EXPECT_EQ(told.files, (std::vector<std::string>{"first", big, "", "again"})) << piece;
  }
}

// Asked for files' modes only, an unpack leaves folders as it makes them
// and every entry the time of its writing: nothing of the archive's times
// or folder modes is applied.
TEST_F(Unpack, FileModesOnlyLeaveFoldersAsMadeAndTimesAsWritten) {
  const std::string archive = make_tar({
      {.path = "root/", .type = AE_IFDIR, .perm = 0700, .mtime = 1'500'000'000},
      {.path = "root/ro/", .type = AE_IFDIR, .perm = 0555, .mtime = 1'500'000'000},
      {.path = "root/ro/tool", .perm = 06755, .content = "special bits dropped"},
      {.path = "root/data", .perm = 0600, .content = "private"},
      {.path = "root/link", .type = AE_IFLNK, .link = "data"},
  });
  // With this umask a newly made folder comes out as 0755, which differs from both the 0700 and
  // the 0555 that the archive asks for.
  const mode_t old_umask = ::umask(022);
  // A minute of slack allows for file times coarser than the clock; the archive's own times lie
  // years earlier.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(60);
  auto status = unpack_tar_gz_from(pieces_of(archive, 4096), dest(), nullptr, {}, Metadata::file_modes);
  ::umask(old_umask);
  ASSERT_TRUE(status) << status.error().debug();
  const fs::path root = dest() / "root";
  EXPECT_EQ(mode_of(root), 0755u);
  EXPECT_EQ(mode_of(root / "ro"), 0755u);
  EXPECT_EQ(mode_of(root / "ro/tool"), 0755u);
  EXPECT_EQ(mode_of(root / "data"), 0600u);
  // lstat, so that the link is judged by its own time and not by that of root/data.
  const auto since_before = [&](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mtime >= std::chrono::system_clock::to_time_t(before);
  };
  for (const char* p : {"", "ro", "ro/tool", "data", "link"}) EXPECT_TRUE(since_before(root / p)) << p;
}

TEST_F(Unpack, ASourceThatFailsEndsTheUnpackWithItsOwnError) {
  // Bytes that do not compress, so that the archive is large.
  std::string noise(200'000, '\0');
  // The fixed start value makes the noise, and with it the archive, the same in each run.
  std::uint32_t state = 1;
  for (char& c : noise) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  const std::string archive = make_tar({{.path = "root/big", .content = noise}});
  // Fails before the first byte, after the first piece, and in the middle of the file's content.
  for (const std::size_t fail_at : {std::size_t{0}, std::size_t{10}, archive.size() / 2}) {
    fs::remove_all(dest());
    fs::create_directories(dest());
    Told told;
    auto status = unpack_tar_gz_from(pieces_of(archive, 4096, fail_at), dest(), &told);
    ASSERT_FALSE(status) << fail_at;
    // The source's error comes back as it is, not wrapped in "failed to unpack" with the entry's
    // name.
    EXPECT_EQ(status.error().message(), "the source broke off") << fail_at;
    // The file cut off was begun but never told as whole.
    EXPECT_TRUE(told.files.empty()) << fail_at;
  }
}

TEST_F(Unpack, TheWriteGateIsAskedBeforeEveryEntryAndBlockAndItsRefusalStandsAsItIs) {
  const std::string big(300'000, 'b');
  const std::string archive = make_tar({
      {.path = "root/", .type = AE_IFDIR},
      {.path = "root/a", .content = "first"},
      {.path = "root/big", .content = big},
      {.path = "root/link", .type = AE_IFLNK, .link = "a"},
      {.path = "root/hard", .hardlink = "root/a"},
      {.path = "root/../skipped", .content = "never written"},
  });
  // Let through: every entry but the last two, and the first 100,000
  // bytes of content.
  const std::uint64_t limit = 3 * ENTRY_COST + 5 + 100'000;
  std::vector<std::uint64_t> asked;
  // The gate is given the running total, not the step just asked for, and the total includes what
  // is about to be written.
  const WriteGate gate = [&](std::uint64_t total) -> base::Status {
    asked.push_back(total);
    if (total > limit) return base::fail(base::Error("no more"));
    return {};
  };
  auto status = unpack_tar_gz_from(pieces_of(archive, 4096), dest(), nullptr, gate);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "no more");
  EXPECT_EQ(status.error().cause(), nullptr);
  // Nothing was written that the gate did not let through.
  EXPECT_LE(fs::file_size(dest() / "root/big"), 100'000u);
  // Content let through before the refusal stays on disk: a stopped unpack does not clear away its
  // partial file.
  EXPECT_GT(fs::file_size(dest() / "root/big"), 0u);
  EXPECT_TRUE(std::ranges::is_sorted(asked));

  // Let through, the whole archive counts every entry it placed once and
  // every byte of content.
  fs::remove_all(dest());
  fs::create_directories(dest());
  // Both gates record into this one vector, so the totals of the refused run have to go first.
  asked.clear();
  const WriteGate open = [&](std::uint64_t total) -> base::Status {
    asked.push_back(total);
    return {};
  };
  ASSERT_TRUE(unpack_tar_gz_from(pieces_of(archive, 4096), dest(), nullptr, open));
  // Five entries are placed: the folder, two files, the link and the hard link. The hard link adds
  // no content, and the skipped entry costs nothing, so the bytes are 5 + 300,000.
  EXPECT_EQ(asked.back(), 5 * ENTRY_COST + 5 + big.size());
  // root/../skipped would come out here if its dots were resolved instead of the entry being
  // passed over.
  EXPECT_FALSE(fs::exists(dest() / "skipped"));
}

}  // namespace
}  // namespace tolvane::archive
