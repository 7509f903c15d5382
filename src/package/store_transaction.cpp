#include "package/store_transaction.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "base/fs.h"
#include "base/maker_name.h"
#include "home/home.h"
#include "package/store_paths.h"
#include "package/sweep.h"

namespace tolvane::package {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t GENERATION_SIZE = 16;

// The store's generation; empty when there is none yet (or a torn one),
// which no kept index is ever taken for.
std::string read_generation(const fs::path& installed_dir) {
  const base::UniqueFd fd(::open((installed_dir / STORE_GENERATION_FILE).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return {};
  char buf[GENERATION_SIZE + 1];
  ssize_t got = 0;
  while ((got = ::pread(fd.get(), buf, sizeof buf, 0)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(GENERATION_SIZE)) return {};
  return std::string(buf, GENERATION_SIZE);
}

// Written in place: its readers hold the store's lock, and a token torn by
// a crash only makes every kept index stale, as it must be.
base::Result<std::string> write_generation(const fs::path& installed_dir) {
  std::string token = base::random_name_chars(GENERATION_SIZE);
  const base::UniqueFd fd(
      ::open((installed_dir / STORE_GENERATION_FILE).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::fail(base::with_path(base::Error::io(errno), installed_dir / STORE_GENERATION_FILE));
  ssize_t put = 0;
  while ((put = ::pwrite(fd.get(), token.data(), token.size(), 0)) < 0 && errno == EINTR) {
  }
  if (put != static_cast<ssize_t>(token.size())) return base::fail(base::Error::io(put < 0 ? errno : EIO));
  return token;
}

struct KeptIndex {
  fs::path installed_dir;
  std::string generation;
  OwnershipIndex index;
};

int session_depth = 0;
std::optional<KeptIndex> kept;

}  // namespace

StoreSession::StoreSession() { ++session_depth; }

StoreSession::~StoreSession() {
  if (--session_depth > 0) return;
  kept.reset();
  end_changing_run();
}

StoreTransaction::StoreTransaction(FolderLock lock, fs::path installed_dir)
    : lock_(std::move(lock)), installed_dir_(std::move(installed_dir)) {}

base::Result<StoreTransaction> StoreTransaction::open(const fs::path& home) {
  // A change made without a command that began its run (the store used as
  // a library) sweeps here.
  if (auto begun = begin_changing_run(home); !begun) return base::fail(begun.error());
  const fs::path installed_dir = home::Layout(home).installed();
  auto lock = lock_store(installed_dir);
  if (!lock) return base::fail(lock.error());
  StoreTransaction change(std::move(*lock), installed_dir);
  change.generation_ = read_generation(installed_dir);
  if (session_depth > 0 && kept && kept->installed_dir == installed_dir && !change.generation_.empty() &&
      kept->generation == change.generation_) {
    change.index_ = std::move(kept->index);
  } else {
    change.index_ = OwnershipIndex::read(installed_dir);
  }
  kept.reset();
  return change;
}

StoreTransaction::StoreTransaction(StoreTransaction&& other) noexcept
    : lock_(std::move(other.lock_)),
      installed_dir_(std::exchange(other.installed_dir_, {})),
      index_(std::move(other.index_)),
      generation_(std::exchange(other.generation_, {})),
      begun_(other.begun_),
      finished_(other.finished_) {}

StoreTransaction::~StoreTransaction() {
  if (installed_dir_.empty() || session_depth == 0 || generation_.empty()) return;
  if (begun_ && !finished_) return;
  kept = KeptIndex{std::move(installed_dir_), std::move(generation_), std::move(index_)};
}

base::Status StoreTransaction::begin() {
  auto written = write_generation(installed_dir_);
  if (!written) return base::fail(written.error());
  generation_ = std::move(*written);
  begun_ = true;
  return {};
}

void StoreTransaction::finish(const std::string& folder) {
  index_.reread_folder(installed_dir_, folder);
  finished_ = true;
}

}  // namespace tolvane::package
