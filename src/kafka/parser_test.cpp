/*
 * Builds Kafka frames in memory and checks how they are cut from a stream, turned into records,
 * rewritten without refused topics and completed with error 29. Reading tests feed scripted chunks
 * to a connection, run the parser as a coroutine on a local io_context and then look at the record
 * queue, the status and the bytes left unread. Rewriting tests skip the connection: they parse a
 * frame into a record, pass that record with a table of refused topics to the parser, and decode
 * the bytes that come back. The original request's record has to stay alive through both the
 * splice and the completion, because the completion takes the removed partitions from it.
 */
#include "kafka/parser.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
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

using testing::BE32;
using testing::ScriptConn;
using testing::Wire;

std::string Str(const Buffer& b) { return std::string(b.begin(), b.end()); }

// Wraps a body in a request with client ID "cli" and returns the whole frame, size prefix
// included. The result of Encode is dereferenced directly, so the body must be one the codec can
// write at its version. The default correlation ID 7 is what later checks expect as RequestID.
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

// Runs the reader over the chunks until the stream ends or fails, then hands back the records with
// the final status. A chunk boundary may fall anywhere in a frame.
RequestsRead ReadRequests(std::deque<std::string> chunks, bool fail_at_end = false) {
  boost::asio::io_context io;
  ScriptConn conn(std::move(chunks),
                  fail_at_end ? ScriptConn::AtEnd::kFail : ScriptConn::AtEnd::kEOF);
  // The queue is emptied only after the reader has returned, so it needs room for the whole
  // script; a full queue would leave the reader waiting with nobody to receive.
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
  // The coroutine refers to locals of this function, so it has to finish here, before they are
  // copied out or destroyed.
  io.run();
  return out;
}

TEST(FrameReader, EndsOfTheStream) {
  // One valid frame, placed before the faulty bytes in several cases to show that a later failure
  // doesn't take back a record already queued.
  const std::string frame = Str(Encoded(std::make_unique<HeartbeatRequest>()));
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    bool fail_at_end;
    size_t records;
    // Whether the stream ended cleanly. A size with no body byte after it counts as clean, while 2
    // of the 4 size bytes, or 3 of 10 body bytes, count as a failure.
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
  // A frame of size 0 has no room for a correlation ID, so its record carries -1 and no decoded
  // request.
  EXPECT_EQ(zero.records[0].RequestID, -1);
  EXPECT_FALSE(zero.records[0].Blob);
  EXPECT_EQ(zero.records[1].RequestID, 7);
}

TEST(FrameReader, AFrameThatStopsArrivingMeetsItsDeadline) {
  // Quiet between frames is no fault; from a frame's first byte on, the rest must come within
  // the deadline, or the connection is cancelled and the read fails timed out. A guard cancels
  // the connection itself long after the deadline, so that the quiet case ends too.
  const std::string frame = Str(Encoded(std::make_unique<HeartbeatRequest>()));
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    size_t records;
    // Tells which side cancelled the connection: true for the reader's own deadline, false for the
    // guard.
    bool deadline_passed;
  } cases[] = {
      {"quiet after a whole frame", {frame}, 1, false},
      {"a size and part of its body", {frame, frame.substr(0, 9)}, 1, true},
      {"two bytes of a size", {frame.substr(0, 2)}, 0, true},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    // Once the chunks are used up, a read on this connection stays pending until it is cancelled,
    // which stands for a peer that goes quiet without closing.
    ScriptConn conn(c.chunks, ScriptConn::AtEnd::kStall);
    RequestQueue queue(100);
    KParserInfo parser;
    base::Status status;
    bool passed = false;
    // 500 ms against a frame deadline of 20 ms: the wide gap lets the deadline act first whenever
    // a frame has been started.
    boost::asio::steady_timer guard(io, std::chrono::milliseconds(500));
    // The handler ignores its error code because it runs both when the guard expires and when it
    // is cancelled. In either case it must sample cancelled() before calling Cancel() itself, or
    // `passed` would be true in the quiet case too.
    guard.async_wait([&](const boost::system::error_code&) {
      passed = conn.cancelled();
      conn.Cancel();
    });
    boost::asio::co_spawn(
        io,
        [&]() -> base::Task<void> {
          FrameReadOptions options;
          options.deadline = std::chrono::milliseconds(20);
          status = co_await parser.ReadRequests(conn, queue, options);
          // Ends the guard's wait as soon as the reader is done, so that io.run() needn't last the
          // full 500 ms and the handler still records `passed`.
          guard.cancel();
        },
        boost::asio::detached);
    io.run();
    // Counts the lists received, not the entries inside them; the two agree here because a case
    // holds at most one whole frame.
    size_t records = 0;
    while (queue.TryReceive()) ++records;
    EXPECT_EQ(records, c.records) << c.name;
    EXPECT_EQ(passed, c.deadline_passed) << c.name;
    ASSERT_FALSE(status) << c.name;
    // Both kinds of cancellation surface as a timeout, so the error alone can't tell the deadline
    // from the guard; `passed` does that.
    EXPECT_TRUE(status.error().Is(base::ErrorKind::kTimeout)) << c.name;
  }
}

TEST(FrameReader, ReadAheadStopsAtItsLimitUntilFramesAreLetGo) {
  const std::string frame = Str(Encoded(std::make_unique<HeartbeatRequest>()));
  boost::asio::io_context io;
  // Each frame is a chunk of its own. The reader fills a 64 KiB buffer, so joined frames could be
  // taken in one read and unread() would no longer show where it stopped.
  ScriptConn conn({frame, frame, frame}, ScriptConn::AtEnd::kEOF);
  RequestQueue queue(100);
  KParserInfo parser;
  // Two frames reach the limit.
  auto ahead = std::make_shared<ReadAhead>(2 * frame.size() - 1);
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        FrameReadOptions options;
        options.readAhead = ahead;
        (void)co_await parser.ReadRequests(conn, queue, options);
        done = true;
      },
      boost::asio::detached);
  // poll() runs what is ready and returns, which lets the test look at a reader that is still
  // waiting for room.
  io.poll();
  EXPECT_EQ(conn.unread(), frame.size());
  // With n bytes a frame the limit is 2n - 1: after one frame n is below it and reading goes on,
  // after two 2n is not. The held amount may thus pass the limit by part of a frame.
  EXPECT_EQ(ahead->held(), 2 * frame.size());
  auto first = queue.TryReceive();
  ASSERT_TRUE(first);
  // Held by a record, a frame still counts; let go, it makes room for the third.
  QueryRequestInfo kept = first->front();
  // Drops the received list, but `kept` still shares the frame's buffer, so the count doesn't fall
  // and the next poll reads nothing.
  first.reset();
  io.poll();
  EXPECT_EQ(conn.unread(), frame.size());
  // Overwriting the copy releases the last holder of the first frame. The count drops from 2n to n
  // and the third frame can be read.
  kept = {};
  io.poll();
  EXPECT_EQ(conn.unread(), 0u);
  // The second and third frames are still in the queue, so the reader waits at the gate again and
  // hasn't yet seen the end of the stream.
  EXPECT_FALSE(done);  // two frames held again
  // Closed, the gate lets the reader go, whatever is still held.
  ahead->Close();
  io.poll();
  EXPECT_TRUE(done);
}

// Checks what a record says about a request at three levels: decoded with topics, decoded without
// a kind or topics, and not decoded at all.
TEST(Parser, ClassifiesRequestsByKind) {
  auto produce = std::make_unique<ProduceRequest>();
  produce->Version = 2;
  produce->RequiredAcks = RequiredAcks::kWaitForLocal;
  Message m;
  m.Version = 1;
  m.Value = testing::View("v");
  produce->AddMessage("b", 0, m);
  // Added after "b" but expected before it: the record lists topics in name order, not in the
  // order they were added.
  produce->AddMessage("a", 1, m);
  auto fetch = std::make_unique<FetchRequest>();
  fetch->AddBlock("f", 0, 0, 100);
  auto commit = std::make_unique<OffsetCommitRequest>();
  commit->Version = 2;
  commit->AddBlock("c", 0, 5, 0, "");
  auto offsets = std::make_unique<OffsetFetchRequest>();
  offsets->Version = 1;
  offsets->AddPartition("o", 3);
  // This request does name a topic, yet its record has an empty type, kind and topic list; only
  // the decoded request is kept.
  auto metadata = std::make_unique<MetadataRequest>();
  metadata->Topics = {"m"};
  struct Case {
    const char* name;
    Buffer frame;
    // The expected RequestID: the frame's correlation ID, or -1. ApiVersions version 3 keeps its
    // -5 although its body isn't decoded, whereas keys 4, 19 and -1 give -1 even though their
    // headers hold 9.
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
    // The record keeps the frame byte for byte whether or not it could be decoded.
    EXPECT_EQ(*q.Request, c.frame) << c.name;
  }
}

// The ID is the four bytes after the size. A frame with fewer, such as size 0 or 3, gives -1;
// negative IDs such as -7 pass through unchanged.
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
  // Codes without a text of their own, here 36 and -2, fall back to a sentence that quotes the
  // number.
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

// Maps a refused topic to the reason for the refusal.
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
  // 99 differs from the default 7, so the checks below show that the rewritten request keeps the
  // client's own correlation ID.
  QueryRequestInfo q = KParserInfo::ParseRequest(Share(Encoded(std::move(produce), 99)));
  KParserInfo parser;

  Rewritten spliced = parser.SpliceUnauthQueries(&q, kRefuseB);
  ASSERT_TRUE(spliced.status);
  QueryRequestInfo again = KParserInfo::ParseRequest(spliced.bytes);
  EXPECT_EQ(again.RequestID, 99);
  EXPECT_EQ(again.QueryResources, std::vector<std::string>{"a"});
  // The reference points into the decoded request held by `again`, so it is valid only while that
  // record lives. The cast relies on the frame being a produce request.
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
  // Takes the record of the original request, not the spliced one: partitions 0 and 4 of "b" are
  // no longer named in what the broker was sent.
  Rewritten done = parser.InsertUnauthorizedResponse(&resp, &q, kRefuseB);
  ASSERT_TRUE(done.status);
  ProduceResponse got;
  // The body starts at byte 8, after the 4-byte size and the 4-byte correlation ID.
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
  // Byte 3 is the low byte of the big-endian size. Raising it along with the extra byte keeps the
  // frame's length consistent, so the only thing wrong is a byte left over after the body.
  spare[3] += 1;
  Buffer short_topics = *resp.Response;
  // Bytes 8 to 11 hold the topic count, so this turns 1 into 2 while the data still holds one
  // topic.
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
  // A request stripped of its last topic is still a well-formed produce request, with the same
  // type and an empty topic list.
  EXPECT_EQ(none.QueryType, "ProduceRequest");
}

// The request asks for t1 and t2, and t1 is refused. The broker's t2 entry is kept, its t3 entry
// is dropped because the request never named it, and partitions 0 and 2 of t1 are added as
// refused.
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
    // A refused partition carries offset -1 beside the error, so it can't be taken for a committed
    // position.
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
  // Bytes 0 to 3 are the size, 4 and 5 the key, 6 and 7 the version, so this changes version 2
  // into 3.
  frame[7] = 3;  // the same layout, a version the codec does not write
  QueryRequestInfo q = KParserInfo::ParseRequest(Share(frame));
  // Decoding accepts version 3, so the topics can be checked against the rules even though the
  // request can't be written again.
  ASSERT_TRUE(q.Blob);
  Rewritten spliced = KParserInfo().SpliceUnauthQueries(&q, kRefuseB);
  EXPECT_FALSE(spliced.status);
  // A failed splice returns the original frame, which still names the refused topic, so a caller
  // must go by the status and not by the presence of bytes. A failed completion differs: its bytes
  // are null.
  EXPECT_EQ(*spliced.bytes, frame);
}

}  // namespace
}  // namespace tollgate::kafka
