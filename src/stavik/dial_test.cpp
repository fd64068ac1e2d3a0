/*
 * Checks the bootstrap frame and the choice of a proxy from the environment, without opening a
 * connection. The frame tests encode BootstrapValue, take the length prefix apart and decode the
 * rest with gob. The proxy tests share a fixture that clears the four variables before and after
 * each test, since the environment belongs to the whole process and would carry over.
 */
#include "stavik/dial.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "gob/gob.h"

namespace tollgate::stavik {
namespace {

TEST(BootstrapFrame, LittleEndianLengthThenOneStreamOfOneEmptyBootstrap) {
  auto frame = EncodeBootstrapFrame(BootstrapValue());
  ASSERT_TRUE(frame);
  ASSERT_GT(frame->size(), 4u);
  uint32_t n = 0;
  // Starts at the highest byte because the length is little-endian: bytes 2C 01 00 00 give 0, 0, 1
  // and then 1 * 256 + 44 = 300.
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>((*frame)[i]);
  ASSERT_EQ(n, frame->size() - 4);

  gob::Decoder dec(std::string_view(*frame).substr(4));
  model::TollgateMessages got;
  ASSERT_TRUE(dec.Decode(got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->MsgType, "BootstrapTollgateInfo");
  ASSERT_TRUE(got[0]->BootstrapTollgateInfo);
  EXPECT_FALSE(got[0]->BootstrapTollgateInfo->CASignInfo);
  // Reaching EOF on a second decode shows that the frame holds one value and nothing after it.
  model::TollgateMessages more;
  EXPECT_EQ(dec.Decode(more).error().message(), "EOF");
}

TEST(BootstrapFrame, ObjectAtTheLimitIsAcceptedOneMoreIsRefused) {
  // The limit counts the object without its 4-byte length, so the measured body size itself passes
  // and a limit one byte lower refuses it.
  size_t body = EncodeBootstrapFrame(BootstrapValue())->size() - 4;
  EXPECT_TRUE(EncodeBootstrapFrame(BootstrapValue(), body));
  auto refused = EncodeBootstrapFrame(BootstrapValue(), body - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("Object length {} exceeeded maximum allowed", body));
}

class ProxyEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ProxyEnv, ProxyForTheControllerAddress) {
  EXPECT_FALSE(*ProxyFromEnvironment("10.0.0.5:8443"));

  // Both "corp" and ".corp" cover stavik.corp, an exception with a port applies to that port, and
  // a proxy without a port gets 443 for https and 80 for http.
  struct Case {
    const char* proxy;
    const char* no_proxy;
    const char* target;
    const char* want;  // empty: no proxy
  } cases[] = {
      {"http://p.example:3128", "", "10.0.0.5:8443", "http://p.example:3128"},
      {"p.example:3128", "", "10.0.0.5:8443", "http://p.example:3128"},
      {"https://u:pw@p.example", "", "stavik.corp:8443", "https://p.example:443"},
      {"http://p.example", "", "stavik.corp:8443", "http://p.example:80"},
      {"http://p.example:3128", "*", "10.0.0.5:8443", ""},
      {"http://p.example:3128", "corp", "stavik.corp:8443", ""},
      {"http://p.example:3128", ".corp", "stavik.corp:8443", ""},
      {"http://p.example:3128", "other.corp", "stavik.corp:8443", "http://p.example:3128"},
      {"http://p.example:3128", "10.0.0.0/8", "10.0.0.5:8443", ""},
      {"http://p.example:3128", "10.0.0.5:9999", "10.0.0.5:8443", "http://p.example:3128"},
  };
  for (const auto& c : cases) {
    setenv("HTTPS_PROXY", c.proxy, 1);
    setenv("NO_PROXY", c.no_proxy, 1);
    auto p = ProxyFromEnvironment(c.target);
    ASSERT_TRUE(p) << c.proxy;
    // The outer p is the result and *p the optional inside it, so "no proxy" is a success that
    // compares as an empty string.
    EXPECT_EQ(*p ? (*p)->text : std::string(), c.want) << c.proxy << " / " << c.no_proxy;
  }
}

// The link logs a proxy address it cannot use at every try; its password never shows.
TEST_F(ProxyEnv, UnusableProxyIsReportedWithoutItsPassword) {
  struct Case {
    const char* proxy;
    const char* want;
  } cases[] = {
      {"http://user:PASSWORD@", "invalid proxy address \"http://xxxxx@\": missing host"},
      {"http://user:PASSWORD@/path", "invalid proxy address \"http://xxxxx@/path\": missing host"},
      {"://user:PASSWORD@p.example:3128",
       "invalid proxy address \"://xxxxx@p.example:3128\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    setenv("HTTPS_PROXY", c.proxy, 1);
    auto p = ProxyFromEnvironment("10.0.0.5:8443");
    ASSERT_FALSE(p) << c.proxy;
    EXPECT_EQ(p.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tollgate::stavik
