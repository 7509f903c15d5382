#pragma once

// The keychain library's table (module/parts.h): libdbus, with what it
// pulls in (libsystemd, libgcrypt…), is mapped only by a run that asks the
// keychain.

#include "secrets/keychain.h"

namespace tolvane::secrets::keychain {

struct KeychainPart {
  decltype(&tolvane::secrets::keychain::open_entry) open_entry;
  decltype(&tolvane::secrets::keychain::get_password) get_password;
};

}  // namespace tolvane::secrets::keychain
