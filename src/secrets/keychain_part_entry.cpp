// The keychain library's entry point: the Secret Service client on libdbus.

#include "secrets/keychain_part.h"

namespace {

const tolvane::secrets::keychain::KeychainPart PART{
    .open_entry = &tolvane::secrets::keychain::open_entry,
    .get_password = &tolvane::secrets::keychain::get_password,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* tolvane_keychain_module_api() { return &PART; }
