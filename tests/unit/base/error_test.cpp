#include "base/error.h"

#include <gtest/gtest.h>

namespace tolvane::base {
namespace {

TEST(Error, ContextChainsCausesNearestFirst) {
  Error inner("disk full");
  Error mid = Error::context("Failed to write", inner);
  Error outer = Error::context("Failed to install widget", mid);
  EXPECT_EQ(outer.message(), "Failed to install widget");
  EXPECT_EQ(outer.cause_messages(), (std::vector<std::string>{"Failed to write", "disk full"}));
}

TEST(Error, TransparentWrapperShowsInnerMessageAndCauses) {
  Error inner = Error::context("Unable to read config", Error::io(2));
  Error wrapped = Error::transparent("Unexpected", inner);
  EXPECT_EQ(wrapped.message(), "Unable to read config");
  EXPECT_EQ(wrapped.cause_messages(), (std::vector<std::string>{"No such file or directory (os error 2)"}));
  EXPECT_EQ(wrapped.variant(), "Unexpected");
  EXPECT_EQ(wrapped.os_errno(), 0);
  EXPECT_EQ(wrapped.debug(), "Unexpected(Context(Io(code: 2)))");
  EXPECT_NE(wrapped.find("Io"), nullptr);
}

TEST(Error, DebugFormIsVariantThenPayload) {
  EXPECT_EQ(Error::make("Locked", "msg", "root: \"/h\"").debug(), "Locked(root: \"/h\")");
  EXPECT_EQ(Error::make("Empty", "").debug(), "Empty");
  EXPECT_EQ(Error("plain").debug(), "Custom(\"plain\")");
}

TEST(Error, IoCarriesErrno) {
  Error e = Error::io(13);
  EXPECT_TRUE(e.is_io());
  EXPECT_EQ(e.os_errno(), 13);
  EXPECT_EQ(e.message(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace tolvane::base
