// The keychain client's functions: calls into the keychain part, whose
// library (libdbus) is opened when a token is first read from the keychain.

#include "module/part_front.h"
#include "secrets/part.h"

namespace tolvane::secrets::keychain {

base::Result<Entry> open_entry(std::string service, std::string user) {
  return module::call_part<&KeychainPart::open_entry>(std::move(service), std::move(user));
}

base::Result<std::string> get_password(const Entry& entry) {
  return module::call_part<&KeychainPart::get_password>(entry);
}

}  // namespace tolvane::secrets::keychain
