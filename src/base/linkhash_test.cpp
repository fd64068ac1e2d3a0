#include "base/linkhash.h"

#include <gtest/gtest.h>

namespace tollgate::base {
namespace {

TEST(LinkHashTest, KnownFnv1aValues) {
  // 64-bit FNV-1a of "ACCEPT" and "CONNECT" alone.
  EXPECT_EQ(HashServerProxyLink("", "", "", ""), 0xbe8c015484674489ULL);
  EXPECT_EQ(HashClientProxyLink("", "", "", "", ""), 0xc09b4a14fc824b19ULL);
}

TEST(LinkHashTest, OnlyTheConcatenationCounts) {
  EXPECT_EQ(HashServerProxyLink("cli", "srv", "10.0.0.1", "10.0.0.2:443"),
            HashServerProxyLink("clisrv", "", "10.0.0.1", "10.0.0.2:443"));
  EXPECT_EQ(HashClientProxyLink("a", "b", "c", "d", "e"),
            HashClientProxyLink("", "", "", "", "abcde"));
  EXPECT_NE(HashServerProxyLink("a", "b", "c", "d"), HashServerProxyLink("b", "a", "c", "d"));
  // The leading word keeps the two kinds of link apart.
  EXPECT_NE(HashServerProxyLink("a", "b", "c", "d"), HashClientProxyLink("a", "b", "c", "d", ""));
}

TEST(LinkHashTest, IdTextIsSixteenLowerHexDigits) {
  EXPECT_EQ(LinkIDText(0), "0000000000000000");
  EXPECT_EQ(LinkIDText(0xABCDEF), "0000000000abcdef");
  EXPECT_EQ(LinkIDText(0xcbf29ce484222325ULL), "cbf29ce484222325");
}

}  // namespace
}  // namespace tollgate::base
