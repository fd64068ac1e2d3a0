/*
 * Checks the two pure decisions behind the web tunnel, without opening a connection: which texts
 * count as a port, and which request headers count as a websocket handshake. Each test walks a
 * table and tags failures with the row's text or name. The port rows also pin the kind of error;
 * the handshake rows pin the status.
 */
#include "web/webtunnel.h"

#include <gtest/gtest.h>

namespace tollgate::web {
namespace {

TEST(WebTunnel, PortTable) {
  struct Case {
    std::string text;
    int port;  // -1: refused
    // Compared only when port is -1; the {} of an accepted row equals kEmpty and is ignored.
    TunnelPortError::Kind kind;
  };
  // 70000 is a readable number beyond 65535, so kRange; the 23-digit text overflows even 64 bits,
  // so it is kParse.
  const Case cases[] = {
      {"51820", 51820, {}},
      {"1", 1, {}},
      {"65535", 65535, {}},
      {"", -1, TunnelPortError::kEmpty},
      {"0", -1, TunnelPortError::kRange},
      {"65536", -1, TunnelPortError::kRange},
      {"70000", -1, TunnelPortError::kRange},
      {"-1", -1, TunnelPortError::kParse},
      {"+5", -1, TunnelPortError::kParse},
      {"51820 ", -1, TunnelPortError::kParse},
      {"wg", -1, TunnelPortError::kParse},
      {"99999999999999999999999", -1, TunnelPortError::kParse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseTunnelPort(c.text);
    if (c.port >= 0) {
      // Fatal, because std::get on the wrong alternative would throw; a failure here also skips
      // the remaining rows.
      ASSERT_TRUE(std::holds_alternative<uint16_t>(r));
      EXPECT_EQ(std::get<uint16_t>(r), c.port);
    } else {
      ASSERT_TRUE(std::holds_alternative<TunnelPortError>(r));
      EXPECT_EQ(std::get<TunnelPortError>(r).kind, c.kind);
    }
  }
}

TEST(WebTunnel, UpgradeTable) {
  auto upgrade = [] {
    http::request_header<> h;
    h.method(http::verb::get);
    h.version(11);
    h.target("/");
    h.set(http::field::host, "tunnel");
    // A list, so the check has to find the Upgrade token behind another one.
    h.set(http::field::connection, "keep-alive, Upgrade");
    h.set(http::field::upgrade, "websocket");
    h.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    h.set(http::field::sec_websocket_version, "13");
    return h;
  };
  struct Case {
    std::string name;
    std::function<void(http::request_header<>&)> change;
    unsigned status;  // 0: taken
  };
  const Case cases[] = {
      {"a handshake", [](auto&) {}, 0},
      {"HTTP/1.0", [](auto& h) { h.version(10); }, 400},
      {"POST", [](auto& h) { h.method(http::verb::post); }, 400},
      {"no upgrade headers",
       [](auto& h) {
         h.erase(http::field::connection);
         h.erase(http::field::upgrade);
       },
       400},
      {"upgrade to another protocol", [](auto& h) { h.set(http::field::upgrade, "h2c"); }, 400},
      {"no key", [](auto& h) { h.erase(http::field::sec_websocket_key); }, 400},
      {"other version", [](auto& h) { h.set(http::field::sec_websocket_version, "8"); }, 426},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew per row, so one row's erased or altered fields don't reach the next.
    auto h = upgrade();
    c.change(h);
    auto refusal = CheckWebsocketUpgrade(h);
    EXPECT_EQ(refusal ? refusal->status : 0u, c.status);
    if (refusal) {
      EXPECT_FALSE(refusal->reason.empty());
    }
  }
}

}  // namespace
}  // namespace tollgate::web
