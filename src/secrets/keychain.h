#pragma once

// A client of the desktop keychain: the freedesktop Secret Service on the
// session bus, spoken to directly through libdbus. It only reads: an entry is
// the one item whose `service` and `username` attributes match.

#include <string>

#include "base/error.h"

namespace tolvane::secrets::keychain {

// Variant names of the client's errors (`base::Error::variant`).
inline constexpr const char* NO_ENTRY = "NoEntry";
inline constexpr const char* AMBIGUOUS = "Ambiguous";
inline constexpr const char* NO_STORAGE_ACCESS = "NoStorageAccess";
inline constexpr const char* PLATFORM_FAILURE = "PlatformFailure";
inline constexpr const char* BAD_ENCODING = "BadEncoding";
inline constexpr const char* INVALID = "Invalid";

class Entry;
namespace impl {
// The client in the keychain part's library (secrets/part.h).
base::Result<Entry> open_entry(std::string service, std::string user);
}  // namespace impl

// The names of one keychain entry, checked to be acceptable to the bus.
class Entry {
 public:
  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

 private:
  friend base::Result<Entry> impl::open_entry(std::string service, std::string user);
  Entry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}
  std::string service_;
  std::string user_;
};

// Checks the names; touches no bus. Fails with `Invalid` ("Attribute {} is
// invalid: {}") for a name that the bus cannot carry.
base::Result<Entry> open_entry(std::string service, std::string user);

// The password of the one matching item as UTF-8 text, unlocking its
// collection first when needed (which may show the store's unlock prompt).
// Fails with `NoEntry`, `Ambiguous`, `NoStorageAccess` (bus unreachable,
// store locked, prompt dismissed), `PlatformFailure` or `BadEncoding`.
base::Result<std::string> get_password(const Entry& entry);

}  // namespace tolvane::secrets::keychain
