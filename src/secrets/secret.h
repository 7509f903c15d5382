#pragma once

// Obtaining a package index's bearer token from where the configuration says
// it lives: a desktop keychain entry, a command's standard output, or an
// environment variable. Nothing here caches, stores or logs a secret, and no
// error message carries one.

#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tolvane::secrets {

// Where a token comes from at run time.
struct SecretSource {
  struct Keychain {
    std::string service;
    std::string user;
  };
  struct Command {
    std::string program;
    std::vector<std::string> args;
  };
  struct EnvironmentVariable {
    std::string name;
  };
  std::variant<Keychain, Command, EnvironmentVariable> value;
};

// Variant names of the errors of `get_secret` (`base::Error::variant`).
inline constexpr const char* KEYCHAIN_ERROR = "KeychainError";
inline constexpr const char* IO_ERROR = "IoError";
inline constexpr const char* COMMAND_FAILED = "CommandFailed";
inline constexpr const char* INVALID_ENVIRONMENT_VARIABLE_VALUE = "InvalidEnvironmentVariableValue";
inline constexpr const char* ENVIRONMENT_VARIABLE_NOT_FOUND = "EnvironmentVariableNotFound";

// The keychain operation that failed; its error wraps the client's error.
enum class KeychainOperation { GetEntry, SetSecret, GetSecret, DeleteSecret };

base::Error keychain_operation_error(KeychainOperation operation, base::Error client_error);

// The secret's bytes exactly as the source delivered them (possibly empty,
// not necessarily UTF-8: a command's output is kept byte for byte). Every
// call asks the source again. Errors: "Keychain error: {}" (with the failed
// operation and the client's error as causes), "IO error: {}" (a command that
// cannot be started or waited for), "Failed to run command to get secret.
// Stderr: {}", "Unable to read environment variable value as UTF-8 bytes: {}",
// "Environment variable not found or is otherwise invalid: {}".
base::Result<std::string> get_secret(SecretSource source);

// The login name of the effective user from the password database, or
// "Unknown" when it has none that is usable text. Never fails.
std::string current_user_name();

}  // namespace tolvane::secrets
