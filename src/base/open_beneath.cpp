#include "base/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::base {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one lookup.
constexpr int MAX_LINKS = 40;

// Puts the components of `text` on `pending` so that the first is taken
// next (the next component is the last element). A trailing "/" asks for a
// folder, as a trailing "." does.
void push_components(std::vector<std::string>& pending, std::string_view text) {
  std::vector<std::string_view> parts;
  if (text.ends_with('/')) parts.emplace_back(".");
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t slash = text.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    if (start < end) parts.push_back(text.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  for (const auto part : parts) pending.emplace_back(part);
}

Result<std::string> read_link_at(int dir, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return fail(Error::io(errno));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

Result<UniqueFd> detail::open_beneath_by_walking(int root, const fs::path& relative, int flags, BeneathLinks links) {
  const std::string& text = relative.native();
  if (text.empty()) return fail(Error::io(ENOENT));
  if (text.starts_with('/')) return fail(Error::io(EXDEV));
  std::vector<std::string> pending;
  push_components(pending, text);
  // The folders entered below `root`, the deepest last: ".." goes back one.
  std::vector<UniqueFd> way;
  int followed = 0;
  auto here = [&] { return way.empty() ? root : way.back().get(); };
  for (;;) {
    if (pending.empty()) {
      // The path ended in "." or "..": the folder reached is the one asked for.
      UniqueFd self(::openat(here(), ".", flags | O_CLOEXEC));
      if (!self.valid()) return fail(Error::io(errno));
      return self;
    }
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (way.empty()) return fail(Error::io(EXDEV));
      way.pop_back();
      continue;
    }
    struct stat st{};
    if (::fstatat(here(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::io(errno));
    if (S_ISLNK(st.st_mode)) {
      if (links == BeneathLinks::Refused || ++followed > MAX_LINKS) return fail(Error::io(ELOOP));
      auto target = read_link_at(here(), name);
      if (!target) return fail(target.error());
      if (target->empty()) return fail(Error::io(ENOENT));
      if (target->starts_with('/')) return fail(Error::io(EXDEV));
      push_components(pending, *target);
      continue;
    }
    const bool last = pending.empty();
    // O_NOFOLLOW: a link put in the entry's place since the look is not
    // followed either.
    UniqueFd opened(::openat(here(), name.c_str(), (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid()) return fail(Error::io(errno));
    if (!last) {
      way.push_back(std::move(opened));
      continue;
    }
    // With O_PATH such a link opens as itself.
    if (struct stat now{}; (flags & O_PATH) != 0 && ::fstat(opened.get(), &now) == 0 && S_ISLNK(now.st_mode)) {
      return fail(Error::io(ELOOP));
    }
    return opened;
  }
}

Result<UniqueFd> open_beneath(int dir, const fs::path& relative, int flags, BeneathLinks links) {
  static std::atomic<bool> kernel_resolves{true};
  if (kernel_resolves.load(std::memory_order_relaxed)) {
    struct open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (links == BeneathLinks::Refused) how.resolve |= RESOLVE_NO_SYMLINKS;
    for (int attempt = 0;; ++attempt) {
      const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      // EAGAIN: a rename elsewhere raced the lookup; it may be tried again.
      if (errno == EAGAIN && attempt < 8) continue;
      if (errno != ENOSYS) return fail(Error::io(errno));
      kernel_resolves.store(false, std::memory_order_relaxed);
      break;
    }
  }
  return detail::open_beneath_by_walking(dir, relative, flags, links);
}

}  // namespace tolvane::base
