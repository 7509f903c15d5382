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

// Each line of a printed chain says something once: a cause whose text the
// message already ends with, or whose text is empty, gives way to its own
// causes, and is still found by its variant.
TEST(Error, ACauseTheMessageAlreadySaysIsNotShownAgain) {
  const struct {
    Error error;
    std::vector<std::string> causes;
  } cases[] = {
      // Embedded in the message, with and without causes of its own.
      {Error::context("Wrapper", "HTTP Error host: refused", Error::make("Transport", "host: refused")), {}},
      {Error::context("Wrapper", "HTTP Download Error I/O Error: ",
                      Error::context("Io", "I/O Error: ", Error::make("Transport", "closed early"))),
       {"closed early"}},
      // Through a transparent wrapper.
      {Error::context("outer said inner", Error::transparent("Other", Error::context("inner", Error::io(28)))),
       {"No space left on device (os error 28)"}},
      // Empty.
      {Error::context("Failed to read", Error::context("", Error::io(2))), {"No such file or directory (os error 2)"}},
      {Error::context("Failed to read", Error("")), {}},
      // Found only inside the message: a word of it, not the cause said.
      {Error::context("An unknown error of the proxy ended the run", Error("unknown error")), {"unknown error"}},
      // Said again, one level down.
      {Error::context("a: b", Error::context("b", Error::context("b", Error("c")))), {"c"}},
      // Not said: a part of the cause is not enough.
      {Error::context("Failed to write", Error("Failed to write /x")), {"Failed to write /x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.cause_messages(), c.causes) << c.error.message();
  }
  const Error& folded = cases[1].error;
  ASSERT_NE(folded.find("Io"), nullptr);
  EXPECT_EQ(folded.find("Io")->message(), "I/O Error: ");
  EXPECT_EQ(folded.debug(), "Wrapper(Io(Transport(\"closed early\")))");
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
