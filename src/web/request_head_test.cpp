/*
 * Runs the plain head readers and Beast's general parser over the same byte strings and compares
 * what they report, so the general parser serves as the reference and no expected fields are
 * written out. Each table row says whether the plain reader has to take the head; a row it has to
 * leave ends there, and a row it takes goes on to the parser and a comparison piece by piece. A
 * separate test pins the size limit. The cases share no state, since readers, parsers and headers
 * are made anew for each one.
 */
#include "web/request_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tollgate::web {
namespace {

namespace http = boost::beast::http;

using Fields = std::vector<std::tuple<std::string, http::field, std::string>>;

// Copies a header into comparable tuples in iteration order, so that a difference in order, in a
// name's spelling or in its code fails the comparison as a different value does.
Fields fieldsOf(const http::request_header<>& h) {
  Fields out;
  for (const auto& f : h) out.emplace_back(f.name_string(), f.name(), f.value());
  return out;
}

// Every head the plain reader takes must read exactly as the general parser reads it: same
// request line, same fields in the same order, same keep-alive, same length; what it leaves,
// the general parser reads (or refuses) as before.
TEST(PlainRequestHead, TakesOnlyWhatTheGeneralParserReadsTheSame) {
  // Long enough for the sixteen-byte steps of the value scan, with a tab inside: the scan has to
  // step over that tab and go on in the same block rather than give the head up.
  const std::string cookie = "ozk_trust=" + std::string(3000, 'a') + "\t." + std::string(40, 'b');
  struct Case {
    std::string head;
    bool plain;
  };
  // The flag is checked both ways, so a reader grown too strict fails as one grown too lax does.
  // The row with a second request behind its empty line shows that the reported size stops at the
  // first head.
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
      // Names the reader tells apart itself, in any case, beside near misses.
      {"GET /a/long/target/of/more/than/sixteen/bytes?q=1&r=%41 HTTP/1.1\r\nHOST: a\r\n"
       "user-AGENT: u\r\nAccept-Encoding: gzip\r\nAccept-Language: en\r\nETag: e\r\n"
       "Cache-Control: no\r\nAuthorization: b\r\nContent-Type: t\r\nKeep-Alive: 5\r\n"
       "Hosts: n\r\nHos: n\r\nUser_Agent: n\r\nAccept-Rangez: n\r\nX-Forwarded-For: n\r\n\r\n",
       true},
      // Left to the general parser.
      {"POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", false},
      {"POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      {"GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", false},
      {"PUT / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX-Fold: a\r\n b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX-Utf8: caf\xc3\xa9\r\n\r\n", false},
      {"GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", false},
      {"GET /a/target/past/sixteen/bytes\x7f HTTP/1.1\r\n\r\n", false},
      {"GET /a/target/past/sixteen/bytes\tz HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n", false},          // not all here yet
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
    // The limit of 1 MiB is far above every row, so a head left here is left for its form and not
    // for its size.
    auto got = ReadPlainRequestHead(c.head, 1 << 20, fast);
    ASSERT_EQ(got.has_value(), c.plain);
    if (!got) {
      // Fields are inserted only after the whole head was found plain; a head given up halfway
      // must leave none behind, as the caller goes on with the general parser.
      EXPECT_EQ(fast.begin(), fast.end());
      continue;
    }
    http::request_parser<http::buffer_body> parser;
    // Without eager parsing, put stops behind the header, so the count it returns is the head's
    // size alone.
    parser.eager(false);
    boost::system::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(c.head.data(), c.head.size()), ec);
    ASSERT_FALSE(ec) << ec.message();
    // Done straight after the head means the request has no body, which the plain reader implies
    // by taking it.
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
  // The head is 128 bytes: 16 of request line, 8 of name and blank, 100 of value and two line
  // ends. A limit of 64 cuts it 40 bytes into the value, where no line end is found; a limit of
  // exactly 128 still takes it.
  const std::string head = "GET / HTTP/1.1\r\nX-Long: " + std::string(100, 'x') + "\r\n\r\n";
  http::request_header<> h;
  EXPECT_FALSE(ReadPlainRequestHead(head, 64, h));
  EXPECT_TRUE(ReadPlainRequestHead(head, head.size(), h));
}

// The same for a backend's answer: the fields the plain reader hands on, in order, and the
// framing it reports must be the general parser's.
TEST(PlainAnswerHead, TakesOnlyWhatTheGeneralParserReadsTheSame) {
  struct Case {
    std::string head;
    bool plain;
  };
  // Repeated names stand side by side here, as the two Set-Cookie fields do: the plain reader
  // lists fields as they arrive, while Beast's container groups equal names. The length 007 reads
  // as 7, and 2000 fails because a digit stands where the blank after three digits belongs.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
       "Connection: keep-alive\r\n\r\nhello /s\n",
       true},
      {"HTTP/1.1 404 \r\nContent-Length: 0\r\nX-A:  a b \t\r\nSet-Cookie: a=1\r\nSet-Cookie: "
       "b=2\r\n\r\n",
       true},
      {"HTTP/1.0 503 Service Unavailable\r\nContent-Length: 007\r\n\r\nunavail", true},
      {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", true},
      {"HTTP/1.1 200 OK\r\ndate: d\r\nLAST-MODIFIED: l\r\netag: e\r\nAccept-Ranges: bytes\r\n"
       "server: s\r\nCONTENT-length: 1\r\nDates: n\r\nServes: n\r\n\r\nx",
       true},
      // Left to the general parser.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n", false},  // to the end
      {"HTTP/1.1 100 Continue\r\n\r\n", false},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", false},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nX-Fold: a\r\n b\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: close, keep-alive\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false},
      {"HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 60));
    PlainAnswerHead got;
    ASSERT_EQ(ReadPlainAnswerHead(c.head, 8192, got), c.plain);
    // After a false return the output may not be read, so nothing more is compared.
    if (!c.plain) continue;
    http::response_parser<http::buffer_body> parser;
    parser.eager(false);
    boost::system::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(c.head.data(), c.head.size()), ec);
    ASSERT_FALSE(ec) << ec.message();
    // Only the header has to be done, unlike for requests, because these answers may have a body
    // still to be read.
    ASSERT_TRUE(parser.is_header_done());
    const auto& general = parser.get();
    EXPECT_EQ(got.size, used);
    EXPECT_EQ(got.status, general.result_int());
    // A length the parser lacks becomes the largest 64-bit number, which the plain reader cannot
    // report from its at most 18 digits, so the two can't agree by accident.
    EXPECT_EQ(got.length, parser.content_length().value_or(~uint64_t{0}));
    EXPECT_EQ(got.keepAlive, parser.keep_alive());
    Fields handed, fields;
    for (size_t i = 0; i < got.count; ++i) {
      // Checks the reader's own table of known names against the library's lookup, near misses
      // such as Dates and Serves included.
      EXPECT_EQ(got.fields[i].name, http::string_to_field(got.fields[i].nameText));
      handed.emplace_back(got.fields[i].nameText, got.fields[i].name, got.fields[i].value);
    }
    for (const auto& f : general) fields.emplace_back(f.name_string(), f.name(), f.value());
    EXPECT_EQ(handed, fields);
  }
}

}  // namespace
}  // namespace tollgate::web
