#pragma once

// The keychain part's table (module/part.h): libdbus, with what it pulls in
// (libsystemd, libgcrypt…), is mapped only by a run that asks the keychain.

#include "secrets/keychain.h"

namespace tolvane::secrets::keychain {

// The implementation in the part's library (keychain.cpp), reached through
// the table by the functions of keychain.h.
namespace impl {
// `open_entry` is declared with `Entry`, whose names it checks.
base::Result<std::string> get_password(const Entry& entry);
}  // namespace impl

struct KeychainPart {
  decltype(&impl::open_entry) open_entry;
  decltype(&impl::get_password) get_password;
};

}  // namespace tolvane::secrets::keychain
