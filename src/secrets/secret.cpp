/*
 * Fetches a secret from a keychain entry, the output of a command or an environment variable, and
 * looks up the effective user's login name. get_secret picks a helper by the alternative that the
 * source holds, and the helper turns a failure into an error whose variant name tells the caller
 * which kind it was. Keychain and command failures wrap the lower-level error as their cause, so
 * the outer message names the kind of failure and the chain below it gives the reason.
 */
#include "secrets/secret.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "base/env.h"
#include "base/utf8.h"
#include "process/process.h"
#include "secrets/keychain.h"

namespace tolvane::secrets {

namespace {

using base::Error;
using base::Result;

struct OperationText {
  const char* variant;
  const char* message;
};

// Indexed by the numeric value of KeychainOperation, so the rows must stay in the order of its
// enumerators, and a new enumerator needs a row here.
constexpr std::array<OperationText, 4> OPERATION_TEXTS = {{
    {"GetEntry", "Failure when getting entry via keychain API"},
    {"SetSecret", "Failure when setting secret via keychain API"},
    {"GetSecret", "Failure when getting secret via keychain API"},
    {"DeleteSecret", "Failure when deleting secret via keychain API"},
}};

// Builds three levels: KEYCHAIN_ERROR outside, the operation's error in the middle and the
// client's error at the bottom.
Error keychain_error(KeychainOperation operation, Error client_error) {
  Error inner = keychain_operation_error(operation, std::move(client_error));
  // The outer text repeats the inner message, which has to be read before inner is moved into the
  // result.
  std::string message = fmt::format("Keychain error: {}", inner.message());
  return Error::context(KEYCHAIN_ERROR, std::move(message), std::move(inner));
}

Result<std::string> from_keychain(SecretSource::Keychain source) {
  // Must be built before open_entry is called, because service and user are moved away there.
  const std::string searched =
      fmt::format("Keychain entry searched for: service \"{}\", user \"{}\"", base::utf8_lossy(source.service),
                  base::utf8_lossy(source.user));
  auto entry = keychain::open_entry(std::move(source.service), std::move(source.user));
  if (!entry) return base::fail(keychain_error(KeychainOperation::GetEntry, entry.error()));
  auto password = keychain::get_password(*entry);
  if (!password) {
    Error client = password.error();
    // The store's own text does not say which entry it missed.
    if (client.variant() == keychain::NO_ENTRY) {
      // Keeps the variant and the message but makes the searched service and user the cause; a
      // cause the client's error already had is not carried over.
      client = Error::context(keychain::NO_ENTRY, client.message(), Error(searched));
    }
    return base::fail(keychain_error(KeychainOperation::GetSecret, std::move(client)));
  }
  return password;
}

Result<std::string> from_command(SecretSource::Command source) {
  // Only the program is named in errors: its arguments may be as private
  // as what it prints.
  const std::string program = base::utf8_lossy(source.program);
  process::Command command(std::move(source.program));
  command.args = std::move(source.args);
  command.search_path = true;
  command.stdin_mode = process::Stdio::Null;
  auto output = process::run_capture(std::move(command));
  if (!output) {
    Error io = output.error();
    // Only an error with an errno is rebuilt to name the program, and it keeps that errno; others
    // go into the IO_ERROR wrapper unchanged.
    if (io.is_io()) io = Error::io(io.os_errno(), fmt::format("{} (secret command: {})", io.message(), program));
    std::string message = fmt::format("IO error: {}", io.message());
    return base::fail(Error::context(IO_ERROR, std::move(message), std::move(io)));
  }
  if (!output->status.success()) {
    // The command's standard error is what the user needs to see; its
    // standard output may hold a token and is dropped.
    std::string stderr_text = base::utf8_lossy(output->stderr_bytes);
    std::string message = fmt::format("Failed to run command to get secret. Stderr: {}", stderr_text);
    Error ended(fmt::format("The secret command {} ended with {}", program, output->status.describe()));
    return base::fail(Error::context(COMMAND_FAILED, std::move(message), std::move(ended)));
  }
  // Nothing is trimmed: a command that prints "abc" and a newline yields four bytes.
  return std::move(output->stdout_bytes);
}

Result<std::string> from_environment(const SecretSource::EnvironmentVariable& source) {
  // A name that cannot be a variable's (a NUL inside) names no variable.
  std::optional<std::string> value;
  // The lookup takes a C string, which ends at the first NUL, so without this test a name such as
  // "A\0B" would read the variable A.
  if (source.name.find('\0') == std::string::npos) value = base::env_raw(source.name.c_str());
  if (!value) {
    return base::fail(Error::make(ENVIRONMENT_VARIABLE_NOT_FOUND,
                                  fmt::format("Environment variable not found or is otherwise invalid: {}",
                                              base::utf8_lossy(source.name)),
                                  fmt::format("\"{}\"", base::utf8_lossy(source.name))));
  }
  // A variable's value must be UTF-8, unlike a command's output; the error names the variable and
  // leaves out the value.
  if (!base::is_valid_utf8(*value)) {
    return base::fail(Error::make(INVALID_ENVIRONMENT_VARIABLE_VALUE,
                                  fmt::format("Unable to read environment variable value as UTF-8 bytes: {}",
                                              base::utf8_lossy(source.name)),
                                  fmt::format("\"{}\"", base::utf8_lossy(source.name))));
  }
  return std::move(*value);
}

}  // namespace

Error keychain_operation_error(KeychainOperation operation, Error client_error) {
  const OperationText& text = OPERATION_TEXTS[static_cast<std::size_t>(operation)];
  return Error::context(text.variant, text.message, std::move(client_error));
}

Result<std::string> get_secret(SecretSource source) {
  // The source is moved into the visit, so the helpers may take its strings. The last branch
  // receives whatever is neither Keychain nor Command, so a new alternative needs a branch of its
  // own.
  return std::visit(
      [](auto&& s) -> Result<std::string> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, SecretSource::Keychain>) {
          return from_keychain(std::move(s));
        } else if constexpr (std::is_same_v<T, SecretSource::Command>) {
          return from_command(std::move(s));
        } else {
          return from_environment(s);
        }
      },
      std::move(source.value));
}

std::string current_user_name() {
  // Holds the strings that entry points to. A record that does not fit makes getpwuid_r fail with
  // ERANGE, which gives "Unknown" and no second try.
  std::vector<char> buffer(0x4000);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
  // For a user without a record getpwuid_r returns 0 and leaves found null, so the return code
  // alone is not enough.
  if (rc != 0 || found == nullptr || found->pw_name == nullptr) return "Unknown";
  // Copied because pw_name points into buffer, which is gone once the function returns.
  std::string name = found->pw_name;
  if (name.empty() || !base::is_valid_utf8(name)) return "Unknown";
  return name;
}

}  // namespace tolvane::secrets
