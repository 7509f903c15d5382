/*
 * Tests how get_secret obtains a secret from a command, an environment variable or the keychain,
 * and what its errors reveal. Small helpers wrap a program, a shell script or a variable name in a
 * SecretSource and pass back the result. Successful values must come back unchanged, while
 * failures are compared by variant, message and cause chain. The keychain cases stay on failing
 * paths, with invalid names or an unreachable bus, so they need no stored entry. The last two
 * tests cover the keychain operation errors and the current user's name.
 */
#include "secrets/secret.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <string>
#include <vector>

#include "secrets/keychain.h"

namespace tolvane::secrets {
namespace {

base::Result<std::string> run_command(std::string program, std::vector<std::string> args) {
  return get_secret(SecretSource{SecretSource::Command{std::move(program), std::move(args)}});
}

// Runs the script as the single argument of sh -c, which gives the cases redirections, pipes and
// chosen exit codes.
base::Result<std::string> run_shell(const std::string& script) { return run_command("sh", {"-c", script}); }

TEST(CommandSource, OutputIsKeptByteForByte) {
  struct Case {
    const char* script;
    // A std::string with an explicit length where needed: the expected " a\r\n\0b " has seven
    // bytes, and a C string would end after four.
    std::string expected;
  } cases[] = {
      {"printf 'token\\n'", "token\n"},
      {"true", ""},
      {"printf ' a\\r\\n\\000b '", std::string(" a\r\n\0b ", 7)},
      {"printf '\\377\\376'", "\xff\xfe"},
      // Standard error of a successful command is dropped.
      {"printf tok; echo noise >&2", "tok"},
      // Standard input is the null device: a command reading it ends at once.
      {"cat", ""},
  };
  for (const auto& c : cases) {
    auto secret = run_shell(c.script);
    ASSERT_TRUE(secret) << c.script << ": " << secret.error().message();
    EXPECT_EQ(*secret, c.expected) << c.script;
  }
}

TEST(CommandSource, ArgumentsArePassedWithoutAShell) {
  // printf reuses its format for each remaining argument, so five arguments print five fields. The
  // last one is empty and leaves the second of the two closing bars.
  auto secret = run_command("printf", {"%s|", "a b", "$HOME", "'q'", "*", ""});
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(*secret, "a b|$HOME|'q'|*||");
}

// Standard error is shown, standard output never; the cause names the
// program and how it ended.
TEST(CommandSource, FailureCarriesStandardErrorOnly) {
  struct Case {
    const char* script;
    // Invalid UTF-8 in standard error is replaced in the message: the byte \377 becomes U+FFFD,
    // encoded as EF BF BD.
    std::string message;
    // The shell in the kill case ends itself by signal, so the cause reports the signal in place
    // of an exit status.
    std::string ended;
  } cases[] = {
      {"printf secret-out; printf 'denied\\n' >&2; exit 1", "Failed to run command to get secret. Stderr: denied\n",
       "exit status: 1"},
      {"printf 'bad \\377 byte' >&2; exit 3", "Failed to run command to get secret. Stderr: bad \xEF\xBF\xBD byte",
       "exit status: 3"},
      {"exit 1", "Failed to run command to get secret. Stderr: ", "exit status: 1"},
      {"kill -9 $$", "Failed to run command to get secret. Stderr: ", "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    auto secret = run_shell(c.script);
    ASSERT_FALSE(secret) << c.script;
    EXPECT_EQ(secret.error().variant(), COMMAND_FAILED);
    EXPECT_EQ(secret.error().message(), c.message);
    // The cause names the program, sh, but not its arguments.
    EXPECT_EQ(secret.error().cause_messages(), std::vector<std::string>{"The secret command sh ended with " + c.ended});
  }
}

// Both pipes have to be drained together. If one were read to its end first, the child would block
// writing to the other once that was full, and neither side would go on.
TEST(CommandSource, LargeOutputsOnBothStreamsDoNotStall) {
  // Far beyond a pipe's buffer on each stream at once.
  auto failed = run_shell("head -c 102400 /dev/zero | tr '\\0' e >&2; head -c 204800 /dev/zero; exit 1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to run command to get secret. Stderr: " + std::string(102400, 'e'));

  // The pipeline's status is that of its last tr, so this run succeeds: standard output is
  // returned and the 102400 bytes of standard error are dropped.
  auto ok = run_shell("head -c 102400 /dev/zero | tr '\\0' e >&2; head -c 204800 /dev/zero | tr '\\0' o");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, std::string(204800, 'o'));
}

TEST(CommandSource, MissingProgramIsAnIoError) {
  // The bare name is searched for in PATH and the other is used as a path; both end in the same
  // error, with the program spelled as given.
  for (const char* program : {"tolvane-no-such-program-here", "/nonexistent/dir/prog"}) {
    auto secret = run_command(program, {});
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().variant(), IO_ERROR);
    EXPECT_EQ(secret.error().message(),
              std::string("IO error: No such file or directory (os error 2) (secret command: ") + program + ")");
    // The message says the I/O error's text: the chain does not say it again.
    EXPECT_EQ(secret.error().cause(), nullptr);
    // Although cause() is null, the I/O error can still be found by name, so callers can get at
    // its errno.
    ASSERT_NE(secret.error().find("Io"), nullptr);
    EXPECT_EQ(secret.error().find("Io")->os_errno(), ENOENT);
  }
}

class EnvironmentSource : public ::testing::Test {
 protected:
  static constexpr const char* NAME = "TOLVANE_TEST_SECRET_VARIABLE";
  // Runs after a failed assertion too, so a value does not leak into the next test.
  void TearDown() override { unsetenv(NAME); }
  static base::Result<std::string> read(std::string name = NAME) {
    return get_secret(SecretSource{SecretSource::EnvironmentVariable{std::move(name)}});
  }
};

TEST_F(EnvironmentSource, ValueIsKeptUnchanged) {
  // A variable set to the empty string counts as found and gives an empty secret.
  for (std::string value : {"", "tok", " spaced token \n", "ünïcode"}) {
    setenv(NAME, value.c_str(), 1);
    auto secret = read();
    ASSERT_TRUE(secret) << secret.error().message();
    EXPECT_EQ(*secret, value);
  }
}

TEST_F(EnvironmentSource, UnsetVariable) {
  // The environment the tests are started from might define the variable.
  unsetenv(NAME);
  auto secret = read();
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().variant(), ENVIRONMENT_VARIABLE_NOT_FOUND);
  EXPECT_EQ(secret.error().message(),
            "Environment variable not found or is otherwise invalid: TOLVANE_TEST_SECRET_VARIABLE");
  EXPECT_EQ(secret.error().cause(), nullptr);
}

TEST_F(EnvironmentSource, NamesThatCannotExist) {
  // The length 9 keeps the NUL inside the third name. Cut at the NUL, it would look up TOLVANE
  // instead.
  for (std::string name : {std::string(""), std::string("A=B"), std::string("TOLVANE\0X", 9)}) {
    auto secret = read(name);
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().variant(), ENVIRONMENT_VARIABLE_NOT_FOUND);
  }
}

TEST_F(EnvironmentSource, ValueThatIsNotUtf8NamesOnlyTheVariable) {
  // The literal is split because a \x escape takes in all hex digits that follow, and the c of
  // "cret" is one.
  setenv(NAME, "se\xff" "cret", 1);
  auto secret = read();
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().variant(), INVALID_ENVIRONMENT_VARIABLE_VALUE);
  EXPECT_EQ(secret.error().message(),
            "Unable to read environment variable value as UTF-8 bytes: TOLVANE_TEST_SECRET_VARIABLE");
  // Even the debug text must not hold a piece of the value, since it may end up in logs.
  EXPECT_EQ(secret.error().debug().find("cret"), std::string::npos);
}

TEST(KeychainSource, NamesTheBusCannotCarryAreRefusedBeforeAnyCall) {
  struct Case {
    // Strings with a length, because one service name contains a NUL. The other bad names hold a
    // byte that UTF-8 never uses, \xff, and a lead byte without its continuation, \xc3.
    std::string service;
    std::string user;
    const char* message;
  } cases[] = {
      {"svc\xff", "bob", "Attribute service is invalid: it is not valid UTF-8"},
      {std::string("s\0v", 3), "bob", "Attribute service is invalid: it contains a NUL character"},
      {"svc", "b\xc3", "Attribute username is invalid: it is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto secret = get_secret(SecretSource{SecretSource::Keychain{c.service, c.user}});
    ASSERT_FALSE(secret);
    const base::Error& e = secret.error();
    EXPECT_EQ(e.variant(), KEYCHAIN_ERROR);
    EXPECT_EQ(e.message(), "Keychain error: Failure when getting entry via keychain API");
    // The operation's text is the message's already: the client's follows.
    EXPECT_EQ(e.cause_messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(e.cause()->variant(), keychain::INVALID);
  }
}

TEST(KeychainSource, UnreachableBusIsAnAccessFailure) {
  const char* saved = getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied, because the pointer from getenv may no longer be valid after the setenv below.
  std::string previous = saved ? saved : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvane-test-bus", 1);
  auto secret = get_secret(SecretSource{SecretSource::Keychain{"svc", "bob"}});
  // Restored before the assertions, as a failing ASSERT leaves the test at once. A variable that
  // was unset is unset again, not left empty.
  if (saved) {
    setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message(), "Keychain error: Failure when getting secret via keychain API");
  auto causes = secret.error().cause_messages();
  ASSERT_EQ(causes.size(), 1u);
  // rfind with position 0 is a prefix test; the text after the prefix is left open.
  EXPECT_EQ(causes[0].rfind("Couldn't access platform secure storage: ", 0), 0u) << causes[0];
  EXPECT_EQ(secret.error().debug().rfind("KeychainError(GetSecret(NoStorageAccess(", 0), 0u);
}

TEST(KeychainOperationError, MessagesOfEveryOperation) {
  struct Case {
    KeychainOperation operation;
    const char* variant;
    const char* message;
  } cases[] = {
      {KeychainOperation::GetEntry, "GetEntry", "Failure when getting entry via keychain API"},
      {KeychainOperation::SetSecret, "SetSecret", "Failure when setting secret via keychain API"},
      {KeychainOperation::GetSecret, "GetSecret", "Failure when getting secret via keychain API"},
      {KeychainOperation::DeleteSecret, "DeleteSecret", "Failure when deleting secret via keychain API"},
  };
  for (const auto& c : cases) {
    // The wrapped error must appear as the sole cause, with the operation's own text as the
    // message.
    base::Error e = keychain_operation_error(c.operation, base::Error("client text"));
    EXPECT_EQ(e.variant(), c.variant);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.cause_messages(), std::vector<std::string>{"client text"});
  }
}

TEST(CurrentUserName, IsTheEffectiveUsersLoginName) {
  FILE* id = popen("id -un", "r");
  ASSERT_NE(id, nullptr);
  char buffer[256] = {};
  std::string expected = fgets(buffer, sizeof buffer, id) ? buffer : "";
  pclose(id);
  // fgets keeps the newline that id prints, and the user name has none.
  if (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(current_user_name(), expected);
}

}  // namespace
}  // namespace tolvane::secrets
