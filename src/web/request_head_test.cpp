#include "web/request_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tollgate::web {
namespace {

namespace http = boost::beast::http;

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fieldsOf(const http::request_header<>& h) {
  Fields out;
  for (const auto& f : h) out.emplace_back(f.name_string(), f.value());
  return out;
}

// Every head the plain reader takes must read exactly as the general parser reads it: same
// request line, same fields in the same order, same keep-alive, same length; what it leaves,
// the general parser reads (or refuses) as before.
TEST(PlainRequestHead, TakesOnlyWhatTheGeneralParserReadsTheSame) {
  const std::string cookie = "ozk_trust=" + std::string(3000, 'a') + "\t." + std::string(40, 'b');
  struct Case {
    std::string head;
    bool plain;
  };
  const Case cases[] = {
      {"GET /s HTTP/1.1\r\nHost: app.example.com\r\nUser-Agent: wrk\r\n\r\n", true},
      {"GET /s?q=1 HTTP/1.1\r\nHost: a\r\nCookie: " + cookie + "\r\nX-Empty:\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost:a\r\nX-Pad: \t v \t\r\nconnection: Close\r\n\r\nGET / HTTP/1.1",
       true},
      {"HEAD /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET /x HTTP/1.0\r\nHost: a\r\n\r\n", true},
      {"PURGE http://a.example/p HTTP/1.1\r\nHost: a\r\nProxy-Connection: close\r\n\r\n", true},
      {"CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n", true},
      {"GET / HTTP/1.1\r\n\r\n", true},
      // Left to the general parser.
      {"POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", false},
      {"POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      {"GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", false},
      {"PUT / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX-Fold: a\r\n b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX-Utf8: caf\xc3\xa9\r\n\r\n", false},
      {"GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n", false},       // not all here yet
      {"GET / HTTP/1.1\r\nBad Name: a\r\n\r\n", false},  // refused by the general parser
      {"GET / HTTP/1.1\r\nX-A: a\nX-B: b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX-Ctl: a\x01z\r\n\r\n", false},
      {"GET / HTTP/2.0\r\n\r\n", false},
      {"GET  / HTTP/1.1\r\n\r\n", false},
      {"G(T / HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 60));
    http::request_header<> fast;
    auto got = ReadPlainRequestHead(c.head, 1 << 20, fast);
    ASSERT_EQ(got.has_value(), c.plain);
    if (!got) {
      EXPECT_EQ(fast.begin(), fast.end());
      continue;
    }
    http::request_parser<http::buffer_body> parser;
    parser.eager(false);
    boost::system::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(c.head.data(), c.head.size()), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_done());
    const auto& general = parser.get();
    EXPECT_EQ(got->size, used);
    EXPECT_EQ(got->keepAlive, parser.keep_alive());
    EXPECT_EQ(fast.method(), general.method());
    EXPECT_EQ(fast.method_string(), general.method_string());
    EXPECT_EQ(fast.target(), general.target());
    EXPECT_EQ(fast.version(), general.version());
    EXPECT_EQ(fieldsOf(fast), fieldsOf(general));
    EXPECT_EQ(fast.count(http::field::host), general.count(http::field::host));
  }
}

// A head longer than the server takes is the general parser's to refuse.
TEST(PlainRequestHead, LeavesAHeadPastTheLimit) {
  const std::string head = "GET / HTTP/1.1\r\nX-Long: " + std::string(100, 'x') + "\r\n\r\n";
  http::request_header<> h;
  EXPECT_FALSE(ReadPlainRequestHead(head, 64, h));
  EXPECT_TRUE(ReadPlainRequestHead(head, head.size(), h));
}

}  // namespace
}  // namespace tollgate::web
