/*
 * Tests that an error's kind and text stay findable through nested Error::Wrap calls, and that a
 * kind is present only when it was passed explicitly. Is(kind) and Is(text) walk the same cause
 * chain, so both are checked on doubly wrapped errors.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tollgate::base {
namespace {

TEST(ErrorTest, KindsAreFoundThroughWrapChainsAndLeaveTextsAlone) {
  struct Case {
    const char* name;
    Error cause;
  };
  // Four ways of making a kTimeout error; each must carry the kind alike.
  const Case cases[] = {
      {"Error", Error("i/o timeout", ErrorKind::kTimeout)},
      {"Format",
       Error::Format(ErrorKind::kTimeout, "command timed out after {}ms: {}", 5000, "iptables -S")},
      {"Fail", Fail("i/o timeout", ErrorKind::kTimeout).error()},
      {"Failf", Failf(ErrorKind::kTimeout, "lookup {}: i/o timeout", "h").error()},
  };
  for (const auto& c : cases) {
    // Wrap does not append the cause's text itself, so the cause is passed again as a format
    // argument: "i/o timeout" becomes "dial tcp: i/o timeout".
    Error once = Error::Wrap(c.cause, "dial tcp: {}", c.cause);
    Error twice = Error::Wrap(once, "connecting to Stavik: {}", once);
    EXPECT_EQ(twice.message(), "connecting to Stavik: dial tcp: " + c.cause.message()) << c.name;
    EXPECT_EQ(twice.kind(), ErrorKind::kNone) << c.name;
    EXPECT_TRUE(twice.Is(ErrorKind::kTimeout)) << c.name;
    EXPECT_TRUE(once.Is(ErrorKind::kTimeout)) << c.name;
    EXPECT_FALSE(twice.Is(ErrorKind::kEOF)) << c.name;
    // The text look-up still walks the same chain.
    EXPECT_TRUE(twice.Is(c.cause.message())) << c.name;
  }
}

// Texts never imply a kind: "EOF" made as plain text is not an end of stream.
TEST(ErrorTest, ErrorsWithoutAKindMatchNone) {
  // The last entry also proves that walking into a kindless cause finds nothing.
  for (const Error& e : {Error("EOF"), Error::Format("{}", "unexpected EOF"), Failf("x").error(),
                         Fail("timed out").error(), Error::Wrap(Error("EOF"), "read: {}", "EOF")}) {
    EXPECT_EQ(e.kind(), ErrorKind::kNone) << e.message();
    for (ErrorKind k : {ErrorKind::kEOF, ErrorKind::kUnexpectedEOF, ErrorKind::kTimeout}) {
      EXPECT_FALSE(e.Is(k)) << e.message();
    }
  }
}

}  // namespace
}  // namespace tollgate::base
