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

// The store's generation; empty when there is none yet (or a torn one, which
// a crash leaves before its change wrote anything).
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

// Written in place: a token torn by a crash only makes every kept snapshot
// stale, as it must be.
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

int session_depth = 0;
// The session's snapshot, and the home it resolved.
std::shared_ptr<StoreSnapshot> kept;
std::optional<std::pair<fs::path, fs::path>> resolved_home;

// The session's snapshot of the store in `installed_dir`, when the store's
// generation still vouches for it.
std::shared_ptr<StoreSnapshot> kept_snapshot(const fs::path& installed_dir, const std::string& generation) {
  if (session_depth == 0 || !kept || kept->installed_dir() != installed_dir || !kept->under_lock() ||
      kept->generation() != generation) {
    return nullptr;
  }
  return kept;
}

std::shared_ptr<StoreSnapshot> read_snapshot(const fs::path& installed_dir, std::string generation,
                                             bool under_lock) {
  auto snapshot = std::make_shared<StoreSnapshot>(StoreSnapshot::read(installed_dir));
  snapshot->set_generation(std::move(generation), under_lock);
  return snapshot;
}

}  // namespace

StoreSession::StoreSession() { ++session_depth; }

StoreSession::~StoreSession() {
  if (--session_depth > 0) return;
  kept.reset();
  resolved_home.reset();
  end_changing_run();
}

std::shared_ptr<StoreSnapshot> current_snapshot(const fs::path& home) {
  const fs::path installed_dir = home::Layout(home).installed();
  // The generation is read only where a kept snapshot may be vouched for.
  if (session_depth > 0 && kept) {
    if (auto still = kept_snapshot(installed_dir, read_generation(installed_dir))) return still;
  }
  // The generation is read under the lock with the lists: a change under
  // way has written its new one already, and what is read then is never
  // vouched for by it.
  const auto lock = try_lock_store(installed_dir);
  auto snapshot = read_snapshot(installed_dir, read_generation(installed_dir), lock.has_value());
  if (session_depth > 0) kept = snapshot;
  return snapshot;
}

base::Result<fs::path> resolved_home_dir() {
  auto given = home::home_dir();
  if (!given) return base::fail(given.error());
  if (session_depth > 0 && resolved_home && resolved_home->first == *given) return resolved_home->second;
  auto home = base::real_path(*given);
  if (!home) return base::fail(home.error());
  if (session_depth > 0) resolved_home.emplace(std::move(*given), *home);
  return home;
}

StoreTransaction::StoreTransaction(FolderLock lock, std::shared_ptr<StoreSnapshot> snapshot)
    : lock_(std::move(lock)), snapshot_(std::move(snapshot)) {}

base::Result<StoreTransaction> StoreTransaction::open(const fs::path& home) {
  // A change made without a command that began its run (the store used as
  // a library) sweeps here.
  if (auto begun = begin_changing_run(home); !begun) return base::fail(begun.error());
  const fs::path installed_dir = home::Layout(home).installed();
  auto lock = lock_store(installed_dir);
  if (!lock) return base::fail(lock.error());
  std::string generation = read_generation(installed_dir);
  auto snapshot = kept_snapshot(installed_dir, generation);
  if (!snapshot) snapshot = read_snapshot(installed_dir, std::move(generation), true);
  // No change is judged by a store read in part.
  if (snapshot->listing_error()) return base::fail(*snapshot->listing_error());
  // The session has it back when the change ends well.
  kept.reset();
  return StoreTransaction(std::move(*lock), std::move(snapshot));
}

StoreTransaction::StoreTransaction(StoreTransaction&& other) noexcept
    : lock_(std::move(other.lock_)),
      snapshot_(std::move(other.snapshot_)),
      begun_(other.begun_),
      finished_(other.finished_) {}

StoreTransaction::~StoreTransaction() {
  if (!snapshot_ || session_depth == 0) return;
  if (begun_ && !finished_) return;
  kept = std::move(snapshot_);
}

base::Status StoreTransaction::begin() {
  auto written = write_generation(snapshot_->installed_dir());
  if (!written) return base::fail(written.error());
  snapshot_->set_generation(std::move(*written), true);
  begun_ = true;
  return {};
}

void StoreTransaction::finish(const std::string& folder) {
  snapshot_->reread(folder);
  finished_ = true;
}

void StoreTransaction::finish(FolderRecord folder) {
  snapshot_->update(std::move(folder));
  finished_ = true;
}

}  // namespace tolvane::package
