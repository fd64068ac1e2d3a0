/*
 * Checks the access log's JSON form, that lines of concurrent writers stay whole, and the cases of
 * a missing logger and a zero timestamp. Lines go through MarshalL7Log directly or through
 * WriteL7Log into an in-memory writer whose text is parsed back as JSON. With the asynchronous
 * writer in between, that text may be examined only after Close, since until then another thread
 * still appends to it.
 */
#include "web/access_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace tollgate::web {
namespace {

TEST(AccessLogTest, KeysInOrderAndHTMLSafeEscapes) {
  struct Case {
    l7Log line;
    std::string json;
  };
  l7Log first;
  first.ServiceID = "app.cluster.ozk";
  first.ServiceName = "app";
  first.QueryType = "GET";
  first.QueryResource = "/a%20b/<script>&x";
  first.OIDCClientID = "client-1";
  first.Timestamp = 1765842349;
  l7Log signon;
  signon.Email = "a@example.com,b@example.com";
  signon.DeviceID = "UNKNOWN";
  signon.ServiceID = "app.cluster.ozk";
  signon.ServiceName = "app\"\n\u2028";
  signon.QueryType = "POST";
  signon.QueryResource = std::string("/\xff", 2);
  signon.Timestamp = 7;
  l7Log plain = signon;
  plain.ServiceName = "app";
  plain.QueryResource = "/a/b";
  plain.OIDCClientID = "client-1";
  // MarshalL7Log prints the timestamp as given, even -1 or 0; filling in the current time is left
  // to the logger's Write.
  plain.Timestamp = -1;
  const std::vector<Case> cases = {
      {plain,
       R"({"protocol":"http","email":"a@example.com,b@example.com","device_id":"UNKNOWN",)"
       R"("service_id":"app.cluster.ozk","service_name":"app","query_type":"POST",)"
       R"("query_resource":"/a/b","oidc_client_id":"client-1","timestamp":-1})"},
      {first,
       R"({"protocol":"http","email":"","device_id":"","service_id":"app.cluster.ozk",)"
       R"("service_name":"app","query_type":"GET","query_resource":"/a%20b/\u003cscript\u003e\u0026x",)"
       R"("oidc_client_id":"client-1","timestamp":1765842349})"},
      {signon,
       R"({"protocol":"http","email":"a@example.com,b@example.com","device_id":"UNKNOWN",)"
       R"("service_id":"app.cluster.ozk","service_name":"app\"\n\u2028","query_type":"POST",)"
       R"("query_resource":"/\ufffd","oidc_client_id":"","timestamp":7})"},
      {l7Log{}, R"({"protocol":"http","email":"","device_id":"","service_id":"","service_name":"",)"
                R"("query_type":"","query_resource":"","oidc_client_id":"","timestamp":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(MarshalL7Log(c.line), c.json);
}

// The mutex covers the writing calls only. The tests read the fields without it, so they must wait
// until writing has ended.
struct Collect : base::ByteWriter {
  base::Result<size_t> Write(std::string_view d) override {
    std::lock_guard lock(mu);
    text += d;
    return d.size();
  }
  void Close() override {
    std::lock_guard lock(mu);
    closed = true;
  }
  std::mutex mu;
  std::string text;
  bool closed = false;
};

TEST(AccessLogTest, LinesOfConcurrentRequestsStayWholeAndAllArriveByClose) {
  auto out = std::make_shared<Collect>();
  // Room for 65536 lines against the 8 * 2000 = 16000 sent, so none is dropped even if the
  // writer's thread falls far behind.
  auto writer = std::make_shared<AsyncLineWriter>(out, 1 << 16);
  L7AccessLogger logger(std::make_shared<base::PlainLogger>(/*date_time_prefix=*/false, writer));
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        l7Log line;
        // Lengths run from 50 to 249 and each thread has its own letter, so lines that mixed would
        // differ in size and content.
        line.ServiceName = std::string(static_cast<size_t>(50 + i % 200), 'a' + t);
        line.QueryResource = "/" + std::to_string(t) + "/" + std::to_string(i);
        line.Timestamp = 1;
        WriteL7Log(&logger, line);
      }
    });
  }
  for (auto& th : threads) th.join();
  writer->Close();
  ASSERT_TRUE(out->closed);

  std::set<std::string> seen;
  size_t start = 0;
  while (start < out->text.size()) {
    const size_t end = out->text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto parsed = base::json::Parse(std::string_view(out->text).substr(start, end - start));
    ASSERT_TRUE(parsed) << out->text.substr(start, end - start);
    // Each path, such as "/3/17", belongs to one line, so a single lost line leaves 15999 entries
    // and fails the count below.
    seen.insert((*parsed)["query_resource"].get<std::string>());
    start = end + 1;
  }
  EXPECT_EQ(seen.size(), size_t{kThreads} * kLines);
}

TEST(AccessLogTest, NoLoggerWritesNothingAndNowIsFilledIn) {
  WriteL7Log(nullptr, l7Log{});  // start-up could not open the file: no logger, no crash
  auto out = std::make_shared<Collect>();
  {
    L7AccessLogger logger(std::make_shared<base::PlainLogger>(false, out));
    WriteL7Log(&logger, l7Log{});
  }
  auto parsed = base::json::Parse(out->text);
  ASSERT_TRUE(parsed);
  EXPECT_GT((*parsed)["timestamp"].get<int64_t>(), 1700000000);
}

}  // namespace
}  // namespace tollgate::web
