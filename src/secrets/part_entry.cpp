// The keychain part's entry point: the Secret Service client on libdbus.

#include "module/part_entry.h"
#include "secrets/part.h"

namespace {

const tolvane::secrets::keychain::KeychainPart PART{
    .open_entry = &tolvane::secrets::keychain::impl::open_entry,
    .get_password = &tolvane::secrets::keychain::impl::get_password,
};

}  // namespace

TOLVANE_MODULE_TABLE(PART)
