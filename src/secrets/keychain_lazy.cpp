// The keychain client in the package module: the keychain library (libdbus)
// is opened when a token is first read from the keychain.

#include "module/parts.h"
#include "secrets/keychain_part.h"

namespace tolvane::secrets::keychain {
namespace {

base::Result<const KeychainPart*> part() { return module::module_part_table<KeychainPart>(module::Part::Keychain); }

}  // namespace

base::Result<Entry> open_entry(std::string service, std::string user) {
  auto table = part();
  if (!table) return base::fail(table.error());
  return (*table)->open_entry(std::move(service), std::move(user));
}

base::Result<std::string> get_password(const Entry& entry) {
  auto table = part();
  if (!table) return base::fail(table.error());
  return (*table)->get_password(entry);
}

}  // namespace tolvane::secrets::keychain
