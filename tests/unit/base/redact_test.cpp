#include "base/redact.h"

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
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(hide_url_credentials(input), expected) << input;
}

}  // namespace
}  // namespace tolvane::base
