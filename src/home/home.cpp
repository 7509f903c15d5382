#include "home/home.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/internal.h"
#include "base/utf8.h"

namespace tolvane::home {
namespace {

namespace fs = std::filesystem;

// The home folder of the real user from the password database. One lookup
// with the size the system suggests; a larger retry is not attempted.
std::optional<std::string> password_database_home() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  const std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 512;
  std::vector<char> buffer(size);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc;
  do {
    rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  } while (rc == EINTR);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

// A folder of the home's layout.
base::Result<fs::path> home_folder(fs::path (Layout::*folder)() const) {
  auto layout = Layout::find();
  if (!layout) return base::fail(layout.error());
  return ((*layout).*folder)();
}

// A path in debug notation: quoted, with escapes; bytes that are not UTF-8
// shown as \xNN.
std::string debug_path(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out = "\"";
  static constexpr char HEX[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\u{";
            if (c >= 0x10) out += HEX[c >> 4];
            out += HEX[c & 0xF];
            out += "}";
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // One character, or one byte of a sequence that is not UTF-8 (so the
    // ASCII that follows it is still escaped).
    if (const base::Utf8Char ch = base::utf8_char_at(raw, i); ch.code) {
      out.append(raw, i, ch.length);
      i += ch.length;
    } else {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
      ++i;
    }
  }
  out += "\"";
  return out;
}

}  // namespace

base::Result<fs::path> home_dir() {
  if (auto explicit_home = base::env_raw("TOLVANE_HOME")) return fs::path(*explicit_home);
  if (auto user_home = base::env_raw("HOME"); user_home && !user_home->empty()) {
    return fs::path(*user_home) / base::HOME_FOLDER;
  }
  if (auto db_home = password_database_home()) return fs::path(*db_home) / base::HOME_FOLDER;
  return base::fail(base::Error::io(ENOENT, "Home directory not found"));
}

base::Result<Layout> Layout::find() {
  auto home = home_dir();
  if (!home) return base::fail(home.error());
  return Layout(std::move(*home));
}

bool Layout::keeps_for_itself(std::string_view name) {
  return name == INSTALLED || name == CONFIG || name == TMP || name == CACHE || name == LOGS || name == LOCK_MARKER;
}

fs::path bin_dir() {
  auto layout = Layout::find();
  if (!layout) base::internal_error("Could not get the home directory of the current user");
  return layout->bin();
}

base::Result<fs::path> share_dir(std::string_view name) {
  auto layout = Layout::find();
  if (!layout) return base::fail(layout.error());
  return layout->share(name);
}

base::Result<fs::path> logs_dir() { return home_folder(&Layout::logs); }
base::Result<fs::path> tmp_dir() { return home_folder(&Layout::tmp); }
base::Result<fs::path> installed_dir() { return home_folder(&Layout::installed); }
base::Result<fs::path> proxy_utils_dir() { return home_folder(&Layout::proxy_utils); }

std::string Locked::message() const {
  return "The Tolvane home directory '" + base::display_path(root) +
         "' is locked. This prevents accidental changes to the installed commands. To unlock the directory, "
         "delete '" +
         base::display_path(lock_file) + "'";
}

std::string Locked::debug() const {
  return "Locked { root: " + debug_path(root) + ", lock_file: " + debug_path(lock_file) + " }";
}

base::Error Locked::to_error() const {
  // The debug form of a variant error is "Variant(payload)"; the payload here
  // is the record's fields.
  return base::Error::make("Locked", message(),
                           "root: " + debug_path(root) + ", lock_file: " + debug_path(lock_file));
}

std::optional<Locked> check_home_locked(const fs::path& home) {
  fs::path lock_file = Layout(home).lock_marker();
  struct stat st {};
  // Following links: a dangling link does not lock; any failure is dropped.
  if (::stat(lock_file.c_str(), &st) != 0) return std::nullopt;
  return Locked{home, std::move(lock_file)};
}

}  // namespace tolvane::home
