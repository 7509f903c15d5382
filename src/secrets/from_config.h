#pragma once

#include <string>

#include "config/config.h"
#include "secrets/secret.h"

namespace tolvane::secrets {

// The run-time source of a stored `token_access`. `user_name` (normally
// `current_user_name()`) becomes the keychain entry's user and is unused by
// the other forms. Texts are copied as they are: nothing is trimmed,
// expanded, quoted or split.
SecretSource secret_source_from_config(const config::SecretAccessFileConfig& access, std::string user_name);

}  // namespace tolvane::secrets
