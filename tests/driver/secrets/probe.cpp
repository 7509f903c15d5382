// Test driver: resolves one secret source given on the command line and
// prints the secret's bytes unchanged on standard output, or the error with
// its causes (and its debug form) on standard error with status 1.
//
//   tolvane-secret-probe keychain SERVICE USER
//   tolvane-secret-probe command PROGRAM [ARG...]
//   tolvane-secret-probe env NAME
//   tolvane-secret-probe user          (prints the current user name)
//
// Printing a secret is what this program exists for; nothing shipped does.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/stdout.h"
#include "secrets/secret.h"

namespace {

using tolvane::secrets::SecretSource;

int usage() {
  std::fputs("usage: tolvane-secret-probe keychain SERVICE USER | command PROGRAM [ARG...] | env NAME | user\n",
             stderr);
  return 2;
}

void print_error(const tolvane::base::Error& error) {
  std::string text = "Error: " + error.message() + "\n";
  auto causes = error.cause_messages();
  if (!causes.empty()) {
    text += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      text += causes.size() > 1 ? "    " + std::to_string(i) + ": " + causes[i] + "\n" : "    " + causes[i] + "\n";
    }
  }
  text += "Debug: " + error.debug() + "\n";
  std::fputs(text.c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& kind = args[0];
  SecretSource source;
  if (kind == "keychain" && args.size() == 3) {
    source.value = SecretSource::Keychain{args[1], args[2]};
  } else if (kind == "command" && args.size() >= 2) {
    source.value = SecretSource::Command{args[1], {args.begin() + 2, args.end()}};
  } else if (kind == "env" && args.size() == 2) {
    source.value = SecretSource::EnvironmentVariable{args[1]};
  } else if (kind == "user" && args.size() == 1) {
    tolvane::base::print_line_or_die(tolvane::secrets::current_user_name());
    return 0;
  } else {
    return usage();
  }
  auto secret = tolvane::secrets::get_secret(std::move(source));
  if (!secret) {
    print_error(secret.error());
    return 1;
  }
  if (!tolvane::base::StdoutWriter::instance().write(*secret)) return 1;
  return 0;
}
