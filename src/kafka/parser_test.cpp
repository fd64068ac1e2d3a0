#include "kafka/parser.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <string>
#include <vector>

#include "kafka/kerror.h"
#include "kafka/request_bodies.h"
#include "kafka/response_bodies.h"
#include "kafka/test_util.h"
#include "kafka/version.h"

namespace tollgate::kafka {
namespace {

using testing::Wire;

// A connection that hands out scripted bytes, then ends (or fails).
class ScriptConn : public proxy::Conn {
 public:
  ScriptConn(std::deque<std::string> chunks, bool fail_at_end)
      : chunks_(std::move(chunks)), fail_(fail_at_end) {}
  base::Task<base::Result<size_t>> Read(std::span<char> buf) override {
    if (chunks_.empty()) {
      co_return base::Fail(fail_ ? "connection reset by peer" : "EOF",
                           fail_ ? base::ErrorKind::kNone : base::ErrorKind::kEOF);
    }
    std::string& c = chunks_.front();
    size_t n = std::min(buf.size(), c.size());
    std::memcpy(buf.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }
  base::Task<base::Result<size_t>> Write(std::span<const char> buf) override {
    co_return buf.size();
  }
  base::Status Close() override { return {}; }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }

 private:
  std::deque<std::string> chunks_;
  bool fail_;
};

std::string Str(const Buffer& b) { return std::string(b.begin(), b.end()); }

Buffer Encoded(std::unique_ptr<ProtocolBody> body, int32_t correlation = 7) {
  Request r;
  r.correlationID = correlation;
  r.clientID = "cli";
  r.body = std::move(body);
  return *Encode(&r);
}

struct RequestsRead {
  std::vector<QueryRequestInfo> records;
  base::Status status;
};

RequestsRead ReadRequests(std::deque<std::string> chunks, bool fail_at_end = false) {
  boost::asio::io_context io;
  ScriptConn conn(std::move(chunks), fail_at_end);
  RequestQueue queue(100);
  RequestsRead out;
  KParserInfo parser;
  boost::asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        out.status = co_await parser.GetQueryRequestData(conn, queue);
        while (auto list = queue.TryReceive()) {
          for (auto& q : *list) out.records.push_back(std::move(q));
        }
      },
      boost::asio::detached);
  io.run();
  return out;
}

std::string BE32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

TEST(FrameReader, EndsOfTheStream) {
  const std::string frame = Str(Encoded(std::make_unique<HeartbeatRequest>()));
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    bool fail_at_end;
    size_t records;
    bool ok;
  } cases[] = {
      {"nothing at all", {}, false, 0, true},
      {"after a whole frame, in pieces", {frame.substr(0, 3), frame.substr(3)}, false, 1, true},
      {"after a size, before its body", {frame, BE32(10)}, false, 1, true},
      {"inside the size", {frame, BE32(10).substr(0, 2)}, false, 1, false},
      {"inside the body", {BE32(10) + "abc"}, false, 0, false},
      {"a failure between frames", {frame}, true, 1, false},
      {"a size above the limit", {BE32(kMaxFrameSize + 1), std::string(64, 'x')}, false, 0, false},
  };
  for (const Case& c : cases) {
    RequestsRead r = ReadRequests(c.chunks, c.fail_at_end);
    EXPECT_EQ(r.records.size(), c.records) << c.name;
    EXPECT_EQ(r.status.has_value(), c.ok) << c.name;
  }
  // Size 0: the record holds the four zero bytes and nothing else; reading goes on.
  RequestsRead zero = ReadRequests({BE32(0), frame});
  ASSERT_EQ(zero.records.size(), 2u);
  EXPECT_EQ(Str(*zero.records[0].Request), BE32(0));
  EXPECT_EQ(zero.records[0].RequestID, -1);
  EXPECT_FALSE(zero.records[0].Blob);
  EXPECT_EQ(zero.records[1].RequestID, 7);
}

TEST(Parser, ClassifiesRequestsByKind) {
  auto produce = std::make_unique<ProduceRequest>();
  produce->Version = 2;
  produce->RequiredAcks = RequiredAcks::kWaitForLocal;
  Message m;
  m.Version = 1;
  m.Value = testing::View("v");
  produce->AddMessage("b", 0, m);
  produce->AddMessage("a", 1, m);
  auto fetch = std::make_unique<FetchRequest>();
  fetch->AddBlock("f", 0, 0, 100);
  auto commit = std::make_unique<OffsetCommitRequest>();
  commit->Version = 2;
  commit->AddBlock("c", 0, 5, 0, "");
  auto offsets = std::make_unique<OffsetFetchRequest>();
  offsets->Version = 1;
  offsets->AddPartition("o", 3);
  auto metadata = std::make_unique<MetadataRequest>();
  metadata->Topics = {"m"};
  struct Case {
    const char* name;
    Buffer frame;
    int64_t id;
    std::string type;
    std::vector<std::string> kinds, topics;
    bool blob;
  } cases[] = {
      {"produce", Encoded(std::move(produce)), 7, "ProduceRequest", {"UPDATE"}, {"a", "b"}, true},
      {"fetch", Encoded(std::move(fetch)), 7, "FetchRequest", {"READ"}, {"f"}, true},
      {"offset commit",
       Encoded(std::move(commit)),
       7,
       "OffsetCommitRequest",
       {"UPDATE"},
       {"c"},
       true},
      {"offset fetch", Encoded(std::move(offsets)), 7, "OffsetFetchRequest", {"READ"}, {"o"}, true},
      {"metadata names no topics", Encoded(std::move(metadata)), 7, "", {}, {}, true},
      {"heartbeat", Encoded(std::make_unique<HeartbeatRequest>()), 7, "", {}, {}, true},
      // ApiVersions v3 carries fields the codec does not read: its correlation ID is kept.
      {"api versions v3",
       Wire().I32(15).I16(18).I16(3).I32(-5).Str("c").Raw("\x00\x01\x00\x01\x00", 4).bytes(),
       -5,
       "",
       {},
       {},
       false},
      {"key 4", Wire().I32(10).I16(4).I16(0).I32(9).Str("").bytes(), -1, "", {}, {}, false},
      {"key 19", Wire().I32(10).I16(19).I16(0).I32(9).Str("").bytes(), -1, "", {}, {}, false},
      {"key -1", Wire().I32(10).I16(-1).I16(0).I32(9).Str("").bytes(), -1, "", {}, {}, false},
      {"cut inside the client ID",
       Wire().I32(10).I16(12).I16(0).I32(9).I16(5).bytes(),
       -1,
       "",
       {},
       {},
       false},
  };
  for (Case& c : cases) {
    QueryRequestInfo q = KParserInfo::ParseRequest(Share(c.frame));
    EXPECT_EQ(q.RequestID, c.id) << c.name;
    EXPECT_EQ(q.QueryType, c.type) << c.name;
    EXPECT_EQ(q.QueryCRUDType, c.kinds) << c.name;
    EXPECT_EQ(q.QueryResources, c.topics) << c.name;
    EXPECT_EQ(q.Blob != nullptr, c.blob) << c.name;
    EXPECT_EQ(*q.Request, c.frame) << c.name;
  }
}

TEST(Parser, ResponseIDs) {
  struct Case {
    Buffer frame;
    int64_t id;
  } cases[] = {
      {Wire().I32(0).bytes(), -1},
      {Wire().I32(3).Raw("\x01\x02\x03", 3).bytes(), -1},
      {Wire().I32(4).I32(-7).bytes(), -7},
      {Wire().I32(6).I32(42).I16(0).bytes(), 42},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KParserInfo::ParseResponse(Share(c.frame)).ResponseID, c.id);
  }
}

TEST(Parser, NewL7ParserAndTexts) {
  EXPECT_NE(NewL7Parser("kafka"), nullptr);
  EXPECT_NE(NewL7Parser("KaFKA"), nullptr);
  EXPECT_EQ(NewL7Parser("MYSQL"), nullptr);
  EXPECT_EQ(NewL7Parser("kafka")->GetProtocolAuthMessage(),
            "TOPIC_AUTHORIZATION_FAILED: Error code 29");
  struct Case {
    int16_t code;
    std::string text;
  } cases[] = {
      {0, "kafka server: Not an error, why are you printing me?"},
      {29, "kafka server: The client is not authorized to access this topic."},
      {35, "kafka server: The version of API is not supported."},
      {43,
       "kafka server: The requested operation is not supported by the message format "
       "version."},
      {-1, "kafka server: Unexpected (unknown?) server error."},
      {36, "Unknown error, how did this happen? Error code = 36"},
      {-2, "Unknown error, how did this happen? Error code = -2"},
  };
  for (const Case& c : cases) EXPECT_EQ(KErrorText(static_cast<KError>(c.code)), c.text);
  EXPECT_TRUE((KafkaVersion{{0, 10, 0, 0}}).IsAtLeast(KafkaVersion{{0, 9, 9, 9}}));
  EXPECT_TRUE((KafkaVersion{{0, 10, 0, 0}}).IsAtLeast(KafkaVersion{{0, 10, 0, 0}}));
  EXPECT_FALSE((KafkaVersion{{0, 8, 2, 0}}).IsAtLeast(KafkaVersion{{0, 8, 2, 1}}));
}

const RefusedResources kRefuseB = {{"b", "no matching rule for client roles"}};

TEST(Parser, SplicesAndCompletesProduce) {
  auto produce = std::make_unique<ProduceRequest>();
  produce->Version = 2;
  produce->RequiredAcks = RequiredAcks::kWaitForAll;
  produce->Timeout = 1234;
  Message m;
  m.Version = 1;
  m.Value = testing::View("payload");
  produce->AddMessage("a", 0, m);
  produce->AddMessage("b", 0, m);
  produce->AddMessage("b", 4, m);
  QueryRequestInfo q = KParserInfo::ParseRequest(Share(Encoded(std::move(produce), 99)));
  KParserInfo parser;

  Rewritten spliced = parser.SpliceUnauthQueries(&q, kRefuseB);
  ASSERT_TRUE(spliced.status);
  QueryRequestInfo again = KParserInfo::ParseRequest(spliced.bytes);
  EXPECT_EQ(again.RequestID, 99);
  EXPECT_EQ(again.QueryResources, std::vector<std::string>{"a"});
  const auto& body = static_cast<const ProduceRequest&>(*DecodedRequest(again)->body);
  EXPECT_EQ(DecodedRequest(again)->clientID, "cli");
  EXPECT_EQ(body.Version, 2);
  EXPECT_EQ(body.Timeout, 1234);
  EXPECT_EQ(body.RequiredAcks, RequiredAcks::kWaitForAll);

  // The broker answers for a alone; the client gets b's partitions refused beside it.
  ProduceResponse broker;
  broker.Version = 2;
  broker.Blocks["a"][0] = {KError::kNoError, 17, std::nullopt};
  ResponseInfo resp{99, Share(*encodeResponse(broker, 99))};
  Rewritten done = parser.InsertUnauthorizedResponse(&resp, &q, kRefuseB);
  ASSERT_TRUE(done.status);
  ProduceResponse got;
  ASSERT_TRUE(VersionedDecode(done.bytes, 8, got, 2));
  EXPECT_EQ(got.GetBlock("a", 0)->Offset, 17);
  for (int32_t p : {0, 4}) {
    ASSERT_NE(got.GetBlock("b", p), nullptr);
    EXPECT_EQ(got.GetBlock("b", p)->Err, KError::kTopicAuthorizationFailed);
  }

  // An answer that does not decode in full is neither completed from its part nor passed on
  // without the refusals: nothing goes out.
  Buffer spare = *resp.Response;
  spare.push_back(0);
  spare[3] += 1;
  Buffer short_topics = *resp.Response;
  short_topics[11] += 1;  // one topic more than the answer holds
  for (const Buffer& broken : {spare, short_topics}) {
    ResponseInfo answer{99, Share(broken)};
    Rewritten withheld = parser.InsertUnauthorizedResponse(&answer, &q, kRefuseB);
    EXPECT_FALSE(withheld.status);
    EXPECT_EQ(withheld.bytes, nullptr);
  }

  // Every topic refused: the request keeps none.
  RefusedResources all = {{"a", "x"}, {"b", "x"}};
  QueryRequestInfo none = KParserInfo::ParseRequest(parser.SpliceUnauthQueries(&q, all).bytes);
  EXPECT_TRUE(none.QueryResources.empty());
  EXPECT_EQ(none.QueryType, "ProduceRequest");
}

TEST(Parser, OffsetFetchAnswerLosesTopicsNotAskedFor) {
  auto req = std::make_unique<OffsetFetchRequest>();
  req->Version = 1;
  req->ConsumerGroup = "g";
  req->AddPartition("t1", 0);
  req->AddPartition("t1", 2);
  req->AddPartition("t2", 0);
  QueryRequestInfo q = KParserInfo::ParseRequest(Share(Encoded(std::move(req), 5)));
  OffsetFetchResponse broker;
  broker.AddBlock("t2", 0, {10, "m", KError::kNoError});
  broker.AddBlock("t3", 0, {11, "", KError::kNoError});
  ResponseInfo resp{5, Share(*encodeResponse(broker, 5))};
  KParserInfo parser;
  Rewritten done = parser.InsertUnauthorizedResponse(&resp, &q, {{"t1", "x"}});
  ASSERT_TRUE(done.status);
  OffsetFetchResponse got;
  ASSERT_TRUE(VersionedDecode(done.bytes, 8, got, 1));
  EXPECT_EQ(got.GetBlock("t2", 0)->Offset, 10);
  EXPECT_EQ(got.GetBlock("t3", 0), nullptr);
  for (int32_t p : {0, 2}) {
    ASSERT_NE(got.GetBlock("t1", p), nullptr);
    EXPECT_EQ(got.GetBlock("t1", p)->Offset, -1);
    EXPECT_EQ(got.GetBlock("t1", p)->Err, KError::kTopicAuthorizationFailed);
  }
}

TEST(Parser, OffsetCommitV3CannotBeSpliced) {
  auto commit = std::make_unique<OffsetCommitRequest>();
  commit->Version = 2;
  commit->AddBlock("b", 0, 1, 0, "");
  commit->AddBlock("a", 0, 1, 0, "");
  Buffer frame = Encoded(std::move(commit));
  frame[7] = 3;  // the same layout, a version the codec does not write
  QueryRequestInfo q = KParserInfo::ParseRequest(Share(frame));
  ASSERT_TRUE(q.Blob);
  Rewritten spliced = KParserInfo().SpliceUnauthQueries(&q, kRefuseB);
  EXPECT_FALSE(spliced.status);
  EXPECT_EQ(*spliced.bytes, frame);
}

}  // namespace
}  // namespace tollgate::kafka
