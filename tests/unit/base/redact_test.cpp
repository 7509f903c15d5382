#include "base/redact.h"

#include <tuple>

#include <gtest/gtest.h>

namespace tolvane::base {
namespace {

TEST(HideUrlCredentials, ReplacesTheUserInformationOfEveryAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"no address here", "no address here"},
      {"https://host/a@b", "https://host/a@b"},  // an "@" in the path is no user information
      {"https://u:p@host/x", "https://***@host/x"},
      {"https://token@host", "https://***@host"},
      {"https://:p@host:8443?q=a@b", "https://***@host:8443?q=a@b"},
      {"https://u:p@ss@host/", "https://***@host/"},  // the last "@" ends the user information
      {"'http://a:b@h/' then \"https://c:d@i\"", "'http://***@h/' then \"https://***@i\""},
      {"proxy http://u:p@127.0.0.1:3128 failed", "proxy http://***@127.0.0.1:3128 failed"},
      {"ends with ://", "ends with ://"},
      // Every form the address parser reads as user information.
      {"https:/user:SECRET@127.0.0.1:1/init.json", "https:/***@127.0.0.1:1/init.json"},
      {"https:user:SECRET@h", "https:***@h"},
      {"https:\\\\user:SECRET@h", "https:\\\\***@h"},
      {"HTTPS:///\\user:SECRET@h/", "HTTPS:///\\***@h/"},
      {"'https://user:SE\tCRET@h' for '--x'", "'https://***@h' for '--x'"},
      {"https://user:SE CRET@h", "https://***@h"},
      {"ht\ttps:user:SECRET@h", "ht\ttps:***@h"},
      {"https:/\n/user:SE\nCRET@h", "https:/\n/***@h"},
      {"x-custom://us\\er:SECRET@h/p", "x-custom://***@h/p"},  // a backslash ends only a special authority
      {"x-custom:/user:SECRET@h", "x-custom:/user:SECRET@h"},      // no authority: a path
      {"see https://a@b and https://c:d@e/", "see https://***@b and https://***@e/"},
      {"time: 12:30 by a@b", "time: 12:30 by a@b"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(hide_url_credentials(input), expected) << input;
}

TEST(HideSecret, ReplacesEveryOccurrenceAndNothingElse) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", "tok", ""},
      {"no secret", "tok", "no secret"},
      {"Authorization: Bearer tok\nX: tok", "tok", "Authorization: Bearer ***\nX: ***"},
      {"toktok", "tok", "******"},
      {"anything", "", "anything"},                 // no token: nothing to hide
      {"a*** and ***b", "***", "a*** and ***b"},    // a token that reads as the mask itself
  };
  for (const auto& [text, secret, expected] : cases) EXPECT_EQ(hide_secret(text, secret), expected) << text;
}

}  // namespace
}  // namespace tolvane::base
