/*
 * Cuts a Kafka connection into length-prefixed frames, describes the requests among them by the
 * topics they name, and rewrites traffic when topics are refused. ReadRequests and ReadResponses
 * loop over FrameReader::Next and send one record per frame to a queue, held back by ReadAhead
 * when unreleased frames reach its limit. A request's record carries its decoded form in Blob.
 * SpliceUnauthQueries uses that to encode a request without the refused topics, and
 * InsertUnauthorizedResponse uses it again to add errors for those topics to the broker's answer.
 * Frames keep their 4-byte size in front throughout.
 */
#include "kafka/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <mutex>
#include <set>

#include "base/blocking.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/strutil.h"
#include "kafka/request_bodies.h"
#include "kafka/response_bodies.h"

namespace tollgate::kafka {

namespace log = base::log;
namespace asio = boost::asio;

namespace {

// Reads big-endian, the byte order of Kafka's integers: 00 00 01 02 gives 258. Widening before the
// shift keeps a high first byte from running into the sign bit of an int. The caller makes sure
// that four bytes are there.
uint32_t loadU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
// The cast back to a signed type matters, as FF FF has to come out as -1 and not 65535.
int16_t loadI16(const uint8_t* p) { return static_cast<int16_t>(uint16_t{p[0]} << 8 | p[1]); }

// What a frame, a request or a response shows in the log: never the body's bytes.
std::string frameText(const SharedBuffer& frame) {
  return fmt::format("{} bytes", frame ? frame->size() : 0);
}

std::string decodedText(const Request& r) {
  return fmt::format("{{correlationID:{} clientID:{}}}", r.correlationID, r.clientID);
}

// Works for the tables that map a topic to a container of partitions; the partitions are summed
// over the topics.
template <class Table>
std::string countsText(const Table& blocks) {
  size_t partitions = 0;
  for (const auto& [topic, parts] : blocks) partitions += parts.size();
  return fmt::format("{{topics:{} partitions:{}}}", blocks.size(), partitions);
}

std::unexpected<Error> otherError(std::string text) {
  return Fail(Error(Error::Kind::kOther, std::move(text)));
}

// The names are copied, in the table's order, so the list does not depend on the request staying
// alive.
template <class Table>
std::vector<std::string> topicsOf(const Table& table) {
  std::vector<std::string> out;
  out.reserve(table.size());
  for (const auto& [topic, entries] : table) out.push_back(topic);
  return out;
}

// The correlation ID and client ID come from the request being replaced, so that the broker's
// answer still matches what the client sent.
Result<Buffer> encodeRequest(std::unique_ptr<ProtocolBody> body, int32_t correlation_id,
                             const std::string& client_id) {
  Request r;
  r.correlationID = correlation_id;
  r.clientID = client_id;
  r.body = std::move(body);
  auto out = Encode(&r);
  if (!out) {
    log::Error("Error in encoding req: {} {}", out.error(), decodedText(r));
  }
  return out;
}

// Decoding starts at byte 8, behind the 4-byte size and the 4-byte correlation ID. A frame too
// short for these is logged and counts as read, with the body left as it was constructed; the
// caller then completes an answer that holds the refusals alone.
Status decodeResponse(const SharedBuffer& frame, ProtocolBody& body, int16_t version) {
  if (!frame || frame->size() < 8) {
    log::Error("Response should at least have its header that is 8 bytes long: {}",
               frame ? frame->size() : 0);
    return {};
  }
  if (auto st = VersionedDecode(frame, 8, body, version, DecodeMode::kRelay); !st) {
    log::Error("Error in decoding responses: {} {}", st.error(), frame->size() - 8);
    return st;
  }
  return {};
}

}  // namespace

std::string RecordText(const QueryRequestInfo& q) {
  return fmt::format("{{RequestID:{} QueryType:{} size:{}}}", q.RequestID, q.QueryType,
                     q.Request ? q.Request->size() : 0);
}

// Two refused topics come out as map[a:reason b:reason], with the space put before every entry but
// the first.
std::string RefusedText(const RefusedResources& refused) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [topic, reason] : refused) {
    out += fmt::format("{}{}:{}", first ? "" : " ", topic, reason);
    first = false;
  }
  return out + "]";
}

// Blob has no type of its own, so the cast goes unchecked: whoever fills it must store a
// ReqRespShareInfo, as ParseRequest does. The pointer is borrowed and lasts as long as something
// holds the Blob. A request that failed to decode has no Blob and gives null.
const Request* DecodedRequest(const QueryRequestInfo& q) {
  if (!q.Blob) return nullptr;
  return static_cast<const ReqRespShareInfo*>(q.Blob.get())->decodedReq.get();
}

// Looks at fixed places without decoding: the size is in bytes 0 to 3, the API key in 4 and 5, the
// version in 6 and 7, the correlation ID in 8 to 11. Hence the minimum of 12 bytes, and the frame
// must still have its size in front.
std::optional<RequestHeader> PeekRequestHeader(std::span<const uint8_t> frame) {
  if (frame.size() < 12) return std::nullopt;
  RequestHeader h;
  h.key = loadI16(frame.data() + 4);
  h.version = loadI16(frame.data() + 6);
  h.correlationID = static_cast<int32_t>(loadU32(frame.data() + 8));
  return h;
}

// ---- read-ahead ----

struct ReadAhead::State {
  explicit State(size_t l) : limit(l) {}

  const size_t limit;
  mutable std::mutex mu;
  // The bytes of the frames handed out by Hold and not yet freed; changed and read under mu.
  size_t held = 0;
  bool closed = false;
  // A value each time frames are let go; closed with the gate.
  base::Queue<int> freed{1};
};

// The state is shared because frames may outlive this object, and their deleters still have to
// count themselves out.
ReadAhead::ReadAhead(size_t limit) : state_(std::make_shared<State>(limit)) {}

// Counts the frame and ties the count to its lifetime: the deleter runs when the last owner lets
// go, on whatever thread that is, and gives the bytes back. Hold itself doesn't wait and doesn't
// refuse; holding back is left to WaitForRoom.
SharedBuffer ReadAhead::Hold(Buffer frame) {
  // Taken before the move below empties the frame.
  const size_t size = frame.size();
  {
    std::lock_guard lock(state_->mu);
    state_->held += size;
  }
  return SharedBuffer(new Buffer(std::move(frame)), [state = state_, size](const Buffer* b) {
    delete b;
    {
      std::lock_guard lock(state->mu);
      state->held -= size;
    }
    // Sent after the lock is released, so a woken waiter need not block on it. The result can be
    // ignored: if a value is already waiting, it will wake the reader, which looks at held afresh.
    state->freed.TrySend(1);
  });
}

// Loops because a value in the queue just says that something was freed at some time; it may be
// left from an earlier release, and the room may be gone again. A false result means the gate was
// closed.
base::Task<bool> ReadAhead::WaitForRoom() {
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) co_return false;
      // Tested before a frame is read, when its size is unknown, so held can pass the limit by the
      // frame that follows. With a limit of 100 and 99 held, a frame of 50 still comes in and
      // makes 149.
      if (state_->held < state_->limit) co_return true;
    }
    // A frame let go after the look above has left its value in the queue.
    if (!co_await state_->freed.Receive()) co_return false;
  }
}

// Both steps are needed: the flag turns away later calls even when there is room, and closing the
// queue wakes a reader that is waiting now.
void ReadAhead::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->freed.Close();
}

size_t ReadAhead::held() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

// ---- frames ----

namespace {

// The room first taken for a frame's body. Then, whenever it is full, room for four times what
// arrived, up to the frame's size: a frame that stops arriving holds at most four times its
// bytes, and a large one that comes whole is copied and given back a few times only (steps of
// doubling left a frame's earlier steps in the allocator, together as large as the frame).
constexpr size_t kFirstRoom = 64 * 1024;
constexpr size_t kRoomPerArrivedByte = 4;

}  // namespace

FrameReader::FrameReader(proxy::Conn& conn, FrameReadOptions options, size_t buffer_size)
    : conn_(conn), options_(std::move(options)), buf_(buffer_size) {}

// Disarms the timer, so that a handler still to come does not touch the connection through its raw
// pointer.
FrameReader::~FrameReader() { disarm(); }

base::Task<void> FrameReader::arm() {
  // Made on first use, because the executor is taken from the running coroutine, which the
  // constructor doesn't have.
  if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
  // A handler that comes after the frame ended, or after the reader, finds itself disarmed.
  armed_ = std::make_shared<bool>(true);
  // Set once per frame and not per read, so a peer that trickles single bytes can't stretch the
  // time.
  timer_->expires_after(options_.deadline);
  // The handler holds the flag and the connection but not the reader, which may be gone by then.
  // Looking at ec alone would not do: a handler already queued when the timer is cancelled still
  // arrives without an error, and then the flag stops it.
  timer_->async_wait([armed = armed_, conn = &conn_](const boost::system::error_code& ec) {
    if (ec || !*armed) return;
    *armed = false;
    conn->Cancel();
  });
}

// May be called repeatedly: once the flag is let go, further calls return at once. Where armed_ is
// set, arm has already made the timer.
void FrameReader::disarm() {
  if (!armed_) return;
  *armed_ = false;
  armed_.reset();
  timer_->cancel();
}

// Fills out completely or returns an error with the number of bytes that did arrive. The bytes of
// buf_ between start_ and end_ were read from the connection but not yet handed out, and they go
// first.
base::Task<FrameReader::Got> FrameReader::readFull(std::span<uint8_t> out) {
  size_t got = std::min(out.size(), end_ - start_);
  std::memcpy(out.data(), buf_.data() + start_, got);
  start_ += got;
  // Coming in here means that the buffer has been used up, so the read below may overwrite it from
  // its beginning.
  while (got < out.size()) {
    const size_t want = out.size() - got;
    // Small remainders go through the buffer, so that the next frames come with the same read;
    // large ones straight into the frame.
    if (want < buf_.size()) {
      auto n =
          co_await conn_.Read(std::span<char>(reinterpret_cast<char*>(buf_.data()), buf_.size()));
      if (!n) co_return Got{got, n.error()};
      start_ = 0;
      end_ = *n;
      size_t take = std::min(want, end_);
      std::memcpy(out.data() + got, buf_.data(), take);
      // What is left over serves the next call. If 3 bytes are wanted and the read brings 100,
      // take is 3 and the 97 bytes from start_ = 3 to end_ = 100 wait in the buffer.
      start_ = take;
      got += take;
    } else {
      auto n =
          co_await conn_.Read(std::span<char>(reinterpret_cast<char*>(out.data() + got), want));
      if (!n) co_return Got{got, n.error()};
      got += *n;
    }
  }
  co_return Got{got, std::nullopt};
}

// Expects the 4 size bytes already in frame and puts the body behind them. The room grows as data
// arrives: with little in the buffer, a body of 1000000 bytes gets 65536, then 262144, then
// 1000000 bytes, each step taken when the one before is full.
base::Task<FrameReader::Got> FrameReader::readBody(Buffer& frame, size_t size) {
  size_t got = 0;
  while (got < size) {
    // Room for what is in hand and what arrived, never for what the size only claims.
    const size_t room =
        std::min(size, std::max({kFirstRoom, kRoomPerArrivedByte * got, end_ - start_}));
    // A resize alone may set aside more than it is asked for; reserving first keeps the capacity
    // close to the room worked out above.
    frame.reserve(4 + room);
    frame.resize(4 + room);
    // The span is made anew in each round, since growing the frame may have moved its bytes. Room
    // is larger than got while the body is incomplete, so no round asks for zero bytes.
    auto [n, err] = co_await readFull(std::span<uint8_t>(frame).subspan(4 + got, room - got));
    got += n;
    if (err) co_return Got{got, err};
  }
  co_return Got{got, std::nullopt};
}

// Ends in one of three ways: a frame; neither frame nor error, when the peer closed at a point
// that counts as a normal end; or an error with the number of bytes that came of the unfinished
// frame.
base::Task<FrameReader::Outcome> FrameReader::Next() {
  uint8_t size_bytes[4];
  // Between frames a peer may be quiet as long as it likes; from a frame's first byte on the
  // deadline runs.
  auto [got, err] = co_await readFull(std::span<uint8_t>(size_bytes, 1));
  if (!err) {
    co_await arm();
    auto [more, more_err] = co_await readFull(std::span<uint8_t>(size_bytes + 1, 3));
    got += more;
    err = more_err;
  }
  if (err) {
    disarm();
    // The end of the stream before a frame's first byte is an ordinary close. After one to three
    // size bytes it is an error, with those bytes reported as partial.
    if (got == 0 && err->Is(base::ErrorKind::kEOF)) {
      log::Info("1. EOF reached...exiting: {}", got);
      co_return Outcome{};
    }
    log::Error("Error in reading size of message: {}; num bytes read: {}", err->message(), got);
    co_return Outcome{nullptr, err, got};
  }
  // Read as unsigned, so a size of FF FF FF FF is 4294967295 and not -1.
  const uint32_t size = loadU32(size_bytes);
  if (size == 0) {
    disarm();
    log::Warn("Found 0 length -- no content in request!");
    // An empty frame is still a frame, handed on as its four zero bytes, so the reading loop goes
    // on. Both parsers give it the ID -1.
    co_return Outcome{Share(Buffer(4, 0)), std::nullopt, 0};
  }
  // Checked before any room is taken for the body. The four bytes reported are the size itself.
  if (size > kMaxFrameSize) {
    disarm();
    base::Error e =
        base::Error::Format("frame of {} bytes is above the {}-byte limit", size, kMaxFrameSize);
    log::Error("Error in reading size of message: {}; num bytes read: {}", e.message(), 4);
    co_return Outcome{nullptr, e, 4};
  }
  // The size stays in front, so the frame can be sent on as it is, and offsets into it count from
  // there.
  Buffer frame(size_bytes, size_bytes + 4);
  auto [body_got, body_err] = co_await readBody(frame, size);
  // Comes before the error is looked at, so that all the ways out below leave the timer stopped.
  disarm();
  if (body_err) {
    // A stream that ends right behind the size is treated as a normal end, without an error. One
    // body byte is enough to change that: 10 bytes of a body of 100 are reported as 14 partial,
    // with the size counted in.
    if (body_got == 0 && body_err->Is(base::ErrorKind::kEOF)) {
      log::Warn("2. EOF reached abruptly...exiting: {}", body_got);
      co_return Outcome{};
    }
    log::Error("Error in reading msg data of size: {}, only read: {}; err: {}", size, body_got,
               body_err->message());
    co_return Outcome{nullptr, body_err, 4 + body_got};
  }
  // The frame counts against the read-ahead limit from here on, once it is complete, and not while
  // it arrives.
  SharedBuffer shared =
      options_.readAhead ? options_.readAhead->Hold(std::move(frame)) : Share(std::move(frame));
  co_return Outcome{std::move(shared), std::nullopt, 0};
}

// The record always carries the frame, decoded or not. A RequestID of -1 stands until the request
// is decoded, and Blob is set on full success alone, so later steps can tell by it whether they
// may work on the request. The frame must not be null.
QueryRequestInfo KParserInfo::ParseRequest(SharedBuffer frame) {
  QueryRequestInfo q;
  q.RequestID = -1;
  q.Request = frame;
  if (frame->size() <= 4) {
    log::Warn("# bytes found in req <= 4!");
    return q;
  }
  auto req = std::make_shared<Request>();
  // Decoding starts behind the size. In relay mode record sets are checked but kept as received,
  // not split into messages.
  if (auto st = Decode(frame, 4, *req, DecodeMode::kRelay); !st) {
    const Error& e = st.error();
    if (e == ErrInsufficientData) {
      log::Warn("4. EOF reached abruptly...exiting");
    } else if (e.kind() == Error::Kind::kPacketDecoding && req->body &&
               req->body->key() == api::kApiVersions) {
      log::Warn("Ignoring issue with api version request (18): {} {} {}", e, decodedText(*req),
                frameText(frame));
      // For this kind a failure in decoding is tolerated and the ID kept. There is still no Blob,
      // so the request can be passed on but not edited.
      q.RequestID = req->correlationID;
    } else {
      log::Error("Error in decoding request: {} {} {}", e, decodedText(*req), frameText(frame));
    }
    return q;
  }
  q.RequestID = req->correlationID;
  // The key selects the static casts below, so each case must name the body type that decodes
  // under that key.
  const int16_t key = req->body->key();
  switch (key) {
    case api::kProduce: {
      auto& body = static_cast<const ProduceRequest&>(*req->body);
      q.QueryType = "ProduceRequest";
      q.QueryCRUDType = {"UPDATE"};
      q.QueryResources = topicsOf(body.msgSets);
      break;
    }
    case api::kFetch: {
      auto& body = static_cast<const FetchRequest&>(*req->body);
      q.QueryType = "FetchRequest";
      q.QueryCRUDType = {"READ"};
      q.QueryResources = topicsOf(body.blocks);
      for (const auto& t : q.QueryResources) log::Info("fetchrequest topic: {}", t);
      break;
    }
    case api::kOffsetCommit: {
      auto& body = static_cast<const OffsetCommitRequest&>(*req->body);
      q.QueryType = "OffsetCommitRequest";
      q.QueryCRUDType = {"UPDATE"};
      q.QueryResources = topicsOf(body.blocks);
      for (const auto& t : q.QueryResources) log::Info("OffsetCommitRequest topic: {}", t);
      break;
    }
    case api::kOffsetFetch: {
      auto& body = static_cast<const OffsetFetchRequest&>(*req->body);
      q.QueryType = "OffsetFetchRequest";
      q.QueryCRUDType = {"READ"};
      q.QueryResources = topicsOf(body.partitions);
      for (const auto& t : q.QueryResources) log::Info("OffsetFetchRequest topic: {}", t);
      break;
    }
    // This kind and the ones after it list no resources. They get their Blob below all the same,
    // so that the rewriting steps can see the key and pass them through.
    case api::kMetadata:
      break;
    case api::kHeartbeat:
      log::Info("Heartbeat request found: {}", frameText(frame));
      break;
    default:
      log::Warn("Unsupported api key: {}", key);
      break;
  }
  // Hands the decoded request on to the splicing and to the answer's completion, which then need
  // not decode the frame again. The fields above had to be filled first, as the move empties req.
  auto share = std::make_shared<ReqRespShareInfo>();
  share->decodedReq = std::move(req);
  q.Blob = std::move(share);
  return q;
}

// Reads just the correlation ID. The body stays undecoded, since its layout depends on the request
// it answers, which is not known here.
ResponseInfo KParserInfo::ParseResponse(SharedBuffer frame) {
  ResponseInfo r;
  r.Response = frame;
  if (frame->size() < 8) {
    std::string shown;
    // Dumping the bytes is bearable here because there are seven at most.
    for (uint8_t b : *frame) shown += fmt::format("{}{}", shown.empty() ? "" : " ", b);
    log::Warn("Weird...response size is {} < 8 bytes, setting response id to -1! (bytes: [{}])",
              frame->size(), shown);
    r.ResponseID = -1;
  } else {
    r.ResponseID = static_cast<int32_t>(loadU32(frame->data() + 4));
  }
  return r;
}

base::Task<base::Status> KParserInfo::GetQueryRequestData(proxy::Conn& reader,
                                                          RequestQueue& queue) const {
  return ReadRequests(reader, queue, FrameReadOptions{});
}

base::Task<base::Status> KParserInfo::GetResponseData(proxy::Conn& reader,
                                                      ResponseQueue& queue) const {
  return ReadResponses(reader, queue, FrameReadOptions{});
}

namespace {

// The request record of a frame; a large frame is decoded on the blocking pool.
base::Task<QueryRequestInfo> parseRequest(SharedBuffer frame) {
  if (frame->size() < kOffloadFrameSize) co_return KParserInfo::ParseRequest(std::move(frame));
  // Capturing by reference works because the frame is this coroutine's own parameter and lives
  // until the awaited call has finished.
  auto parse = [&frame] { return KParserInfo::ParseRequest(frame); };
  co_return co_await base::Blocking(parse);
}

}  // namespace

// Reads until the stream ends, the gate closes or the queue stops taking records. A request is
// parsed and sent before the next is read, so records keep the order of arrival even when a large
// one is parsed on the pool.
base::Task<base::Status> KParserInfo::ReadRequests(proxy::Conn& reader, RequestQueue& queue,
                                                   FrameReadOptions options) const {
  // Copied out first, because the options are moved into the reader on the next line.
  std::shared_ptr<ReadAhead> ahead = options.readAhead;
  FrameReader frames(reader, std::move(options));
  FrameReader::Outcome last;
  for (;;) {
    // Leaving the loop here or at a failed Send leaves last without an error, so both count as a
    // normal end.
    if (ahead && !co_await ahead->WaitForRoom()) break;
    last = co_await frames.Next();
    if (!last.frame) break;
    RequestList list;
    list.push_back(co_await parseRequest(std::move(last.frame)));
    if (!co_await queue.Send(std::move(list))) break;  // the relay stopped listening
  }
  // Closed on every way out of the loop, so that the receiver learns that no more records will
  // come.
  queue.Close();
  if (last.partial > 0 && last.error) {
    log::Warn("Missing these bytes in request!!!!: {} with err: {}", last.partial,
              last.error->message());
  }
  if (!last.error) {
    log::Info("3. EOF reached...exiting");
    co_return base::Status{};
  }
  log::Error("{} : Error in getting buffered io bytes from io reader", last.error->message());
  co_return std::unexpected(*last.error);
}

// Runs like ReadRequests, but parses in place whatever the frame's size, since ParseResponse reads
// no more than the header.
base::Task<base::Status> KParserInfo::ReadResponses(proxy::Conn& reader, ResponseQueue& queue,
                                                    FrameReadOptions options) const {
  std::shared_ptr<ReadAhead> ahead = options.readAhead;
  FrameReader frames(reader, std::move(options));
  FrameReader::Outcome last;
  for (;;) {
    if (ahead && !co_await ahead->WaitForRoom()) break;
    last = co_await frames.Next();
    if (!last.frame) break;
    ResponseList list;
    list.push_back(ParseResponse(std::move(last.frame)));
    if (!co_await queue.Send(std::move(list))) break;
  }
  queue.Close();
  if (last.partial > 0 && last.error) {
    log::Warn("Missing these bytes in response: {} err: {}", last.partial, last.error->message());
  }
  if (!last.error) {
    log::Warn("5. EOF reached...exiting");
    co_return base::Status{};
  }
  log::Error("{} : Error in getting buffered io bytes from io reader", last.error->message());
  co_return std::unexpected(*last.error);
}

// Returns the frame to send and a status. An unusable record gives an empty result; with nothing
// refused, or a kind that isn't edited, the original frame goes back unchanged.
Rewritten KParserInfo::SpliceUnauthQueries(const QueryRequestInfo* q,
                                           const RefusedResources& refused) const {
  if (q == nullptr || !q->Request || q->Request->empty()) {
    log::Warn("Query request sent for splicing is messed up: {}",
              q ? RecordText(*q) : std::string("<nil>"));
    return {};
  }
  if (refused.empty()) return {q->Request, {}};
  const Request* req = DecodedRequest(*q);
  if (req == nullptr || !req->body) {
    log::Error(
        "query request or blob cannot be nil in splice! -- reverting to original request: "
        "{}",
        RecordText(*q));
    // The frame beside this error is the original and still names the refused topics, so the
    // caller has to look at the error before using the frame.
    return {q->Request, otherError("nil query request in spliceunauth...")};
  }
  auto is_refused = [&](const std::string& topic) { return refused.contains(topic); };
  std::unique_ptr<ProtocolBody> spliced;
  switch (req->body->key()) {
    case api::kProduce: {
      auto& in = static_cast<const ProduceRequest&>(*req->body);
      // A new body is filled instead of editing the decoded one, because
      // InsertUnauthorizedResponse later needs the refused topics and their partitions from it.
      // With topics a, b and c and b refused, a and c are copied.
      auto out = std::make_unique<ProduceRequest>();
      out->RequiredAcks = in.RequiredAcks;
      out->Timeout = in.Timeout;
      out->Version = in.Version;
      for (const auto& [topic, parts] : in.msgSets) {
        if (is_refused(topic)) {
          log::Info("Splicing out unauth produce req for topic: {}", topic);
        } else {
          log::Info("auth produce topic: {}", topic);
          out->msgSets.emplace(topic, parts);
        }
      }
      spliced = std::move(out);
      break;
    }
    case api::kFetch: {
      auto& in = static_cast<const FetchRequest&>(*req->body);
      auto out = std::make_unique<FetchRequest>();
      out->MaxWaitTime = in.MaxWaitTime;
      // Fields outside the topic table have to be carried over one by one; one left out would go
      // to the broker with its default value.
      out->MinBytes = in.MinBytes;
      out->Version = in.Version;
      for (const auto& [topic, parts] : in.blocks) {
        if (is_refused(topic)) {
          log::Info("Splicing out unauth fetch req for topic: {}", topic);
        } else {
          log::Info("auth fetch topic: {}", topic);
          out->blocks.emplace(topic, parts);
        }
      }
      spliced = std::move(out);
      break;
    }
    case api::kOffsetCommit: {
      auto& in = static_cast<const OffsetCommitRequest&>(*req->body);
      auto out = std::make_unique<OffsetCommitRequest>();
      out->ConsumerGroup = in.ConsumerGroup;
      out->ConsumerGroupGeneration = in.ConsumerGroupGeneration;
      out->ConsumerID = in.ConsumerID;
      out->RetentionTime = in.RetentionTime;
      // The version also decides the wire layout, so the new body must have that of the original.
      out->Version = in.Version;
      for (const auto& [topic, parts] : in.blocks) {
        if (is_refused(topic)) {
          log::Info("Splicing out unauth offset commit req for topic: {}", topic);
        } else {
          log::Info("auth offset commit topic: {}", topic);
          out->blocks.emplace(topic, parts);
        }
      }
      spliced = std::move(out);
      break;
    }
    case api::kOffsetFetch: {
      auto& in = static_cast<const OffsetFetchRequest&>(*req->body);
      auto out = std::make_unique<OffsetFetchRequest>();
      out->ConsumerGroup = in.ConsumerGroup;
      out->Version = in.Version;
      // If all topics are refused, the table stays empty and the request is still sent, so that
      // the broker gives an answer to which the refusals can be added.
      for (const auto& [topic, parts] : in.partitions) {
        if (is_refused(topic)) {
          log::Info("Splicing out unauth offset fetch req for topic: {}", topic);
        } else {
          log::Info("auth offset fetch topic: {}", topic);
          out->partitions.emplace(topic, parts);
        }
      }
      spliced = std::move(out);
      break;
    }
    case api::kMetadata:
      return {q->Request, {}};
    default:
      log::Warn("Unsupported api key: {}", req->body->key());
      return {q->Request, {}};
  }
  // The size in front of the frame comes out anew from the encoding, as the shorter body needs.
  auto frame = encodeRequest(std::move(spliced), req->correlationID, req->clientID);
  if (!frame) {
    log::Error("Error in encoding authorized req: {} {}", frame.error(), RecordText(*q));
    // As above, the original frame comes back with the error beside it.
    return {q->Request, Fail(frame.error())};
  }
  log::Info("Before: \n\t{}", q->Request->size());
  log::Info("After: \n\t{}", frame->size());
  return {Share(std::move(*frame)), {}};
}

namespace {

// The body to read the broker's answer into, by the kind of the request it answers; none for a
// kind whose answers are passed on as they came.
std::unique_ptr<ProtocolBody> answerBodyFor(int16_t key) {
  // The kinds listed here, in addRefusals and in SpliceUnauthQueries must agree: a kind spliced
  // but missing here would have its answer passed on without the refusals.
  switch (key) {
    case api::kProduce:
      return std::make_unique<ProduceResponse>();
    case api::kFetch:
      return std::make_unique<FetchResponse>();
    case api::kOffsetCommit:
      return std::make_unique<OffsetCommitResponse>();
    case api::kOffsetFetch:
      return std::make_unique<OffsetFetchResponse>();
    default:
      return nullptr;
  }
}

Rewritten passedOn(const ResponseInfo& resp, int16_t key) {
  // Metadata is expected on this path, so other kinds alone are worth a warning.
  if (key != api::kMetadata) log::Warn("Unsupported api key: {}", key);
  log::Info("pbody is nil...returning original resp!");
  return {resp.Response, {}};
}

// Each kind's refusals: error 29 for every partition the request named of every refused topic.

void refuseProduce(const ProduceRequest& in, ProduceResponse& out,
                   const RefusedResources& refused) {
  log::Info("outrespbody after decoderesp: {}", countsText(out.Blocks));
  // Goes through the client's request and not the answer, because the broker never saw the topics
  // that were spliced out. If the client named a with partitions 0 and 1 and b with partition 0,
  // and b is refused, the broker's entries for a stay and b gets one error for partition 0.
  for (const auto& [topic, parts] : in.msgSets) {
    if (!refused.contains(topic)) {
      log::Info("Auth produce topic: {}", topic);
      continue;
    }
    for (int32_t partition : in.Partitions(topic)) {
      log::Info("Adding error for produce topic: {} partition: {}", topic, partition);
      out.AddTopicPartition(topic, partition, KError::kTopicAuthorizationFailed);
    }
  }
  log::Info("outrespbody after inserting unauth: {}", countsText(out.Blocks));
}

// The broker's blocks for the allowed topics stay as decoded; the loop adds entries for refused
// topics alone.
void refuseFetch(const FetchRequest& in, FetchResponse& out, const RefusedResources& refused) {
  for (const auto& [topic, parts] : in.blocks) {
    if (!refused.contains(topic)) {
      log::Info("Auth fetch topic: {}", topic);
      continue;
    }
    for (int32_t partition : in.Partitions(topic)) {
      log::Info("Adding error for fetch topic: {}", topic);
      out.AddError(topic, partition, KError::kTopicAuthorizationFailed);
    }
  }
}

void refuseOffsetCommit(const OffsetCommitRequest& in, OffsetCommitResponse& out,
                        const RefusedResources& refused) {
  for (const auto& [topic, parts] : in.blocks) {
    if (!refused.contains(topic)) {
      log::Info("Auth offset commit topic: {}", topic);
      continue;
    }
    // The client expects an entry for each partition it tried to commit, so one error for the
    // whole topic would not be enough.
    for (int32_t partition : in.Partitions(topic)) {
      log::Info("Adding error for offset commit topic: {}", topic);
      out.AddError(topic, partition, KError::kTopicAuthorizationFailed);
    }
  }
}

// The answer also loses the topics the request did not name, which a broker may add.
void refuseOffsetFetch(const OffsetFetchRequest& in, OffsetFetchResponse& out,
                       const RefusedResources& refused) {
  // The comparison is with the client's own request, so refused topics survive this step if the
  // broker sent them, and get their error below. A request that names no topics gives nothing to
  // compare with, and the answer keeps all of its topics.
  if (!in.partitions.empty()) {
    std::erase_if(out.Blocks,
                  [&](const auto& entry) { return !in.partitions.contains(entry.first); });
  }
  for (const auto& [topic, parts] : in.partitions) {
    if (!refused.contains(topic)) {
      log::Info("Auth offset fetch topic: {}", topic);
      continue;
    }
    for (int32_t partition : in.Partitions(topic)) {
      log::Info("Adding error for offset fetch topic: {} p: {}", topic, partition);
      // The offset -1 with empty metadata is how Kafka says that there is no committed offset, so
      // the client gets no position to mistake for a real one.
      out.AddBlock(topic, partition, {-1, "", KError::kTopicAuthorizationFailed});
    }
  }
}

// `answer` is the body answerBodyFor made for the request's kind.
void addRefusals(const ProtocolBody& request, ProtocolBody& answer,
                 const RefusedResources& refused) {
  // The casts of answer rely on both switches using the same key: answerBodyFor chose the body by
  // the request that is looked at here.
  switch (request.key()) {
    case api::kProduce:
      return refuseProduce(static_cast<const ProduceRequest&>(request),
                           static_cast<ProduceResponse&>(answer), refused);
    case api::kFetch:
      return refuseFetch(static_cast<const FetchRequest&>(request),
                         static_cast<FetchResponse&>(answer), refused);
    case api::kOffsetCommit:
      return refuseOffsetCommit(static_cast<const OffsetCommitRequest&>(request),
                                static_cast<OffsetCommitResponse&>(answer), refused);
    case api::kOffsetFetch:
      return refuseOffsetFetch(static_cast<const OffsetFetchRequest&>(request),
                               static_cast<OffsetFetchResponse&>(answer), refused);
    default:
      return;
  }
}

// The frame is numbered with the ID from the broker's response. If encoding fails, the original
// response comes back with the error beside it, without the refusals.
Rewritten encodeCompleted(ProtocolBody& answer, const ResponseInfo& resp, const Request& req) {
  auto frame = encodeResponse(answer, static_cast<int32_t>(resp.ResponseID));
  if (!frame) {
    log::Info("Error in encoding response -- correlationID:: req: {} resp: {} err: {}",
              req.correlationID, resp.ResponseID, frame.error());
    return {resp.Response, Fail(frame.error())};
  }
  log::Info("Before: \n\t{}", resp.Response->size());
  log::Info("After: \n\t{}", frame->size());
  return {Share(std::move(*frame)), {}};
}

}  // namespace

// Decodes the broker's answer, adds an error for each refused partition and encodes it again. The
// request in q must be the client's own as ParseRequest read it, not the spliced one, since the
// refused topics are found there alone.
Rewritten KParserInfo::InsertUnauthorizedResponse(const ResponseInfo* resp,
                                                  const QueryRequestInfo* q,
                                                  const RefusedResources& refused) const {
  if (resp == nullptr) return {};
  log::Info("Entering InsertUnauthorizedResponse for correlation id: {} and unauthQR: {}",
            resp->ResponseID, RefusedText(refused));
  if (q == nullptr) {
    log::Warn(
        "Authresponse/req is nil...returning!: authresp: {{ResponseID:{} size:{}}}, qreq: "
        "<nil>",
        resp->ResponseID, resp->Response ? resp->Response->size() : 0);
    return {};
  }
  // With nothing refused the broker's bytes go out untouched, without being decoded.
  if (refused.empty()) return {resp->Response, {}};
  const Request* req = DecodedRequest(*q);
  if (req == nullptr || !req->body) {
    log::Error(
        "query request or blob cannot be nil in insertunauth! -- reverting to original "
        "response: {}",
        RecordText(*q));
    return {resp->Response, otherError("nil query response in insertunauth...")};
  }
  // A response frame names neither its kind nor its version, so both are taken from the request.
  std::unique_ptr<ProtocolBody> answer = answerBodyFor(req->body->key());
  if (!answer) return passedOn(*resp, req->body->key());
  // An answer read only in part can be neither completed, which would drop whatever came after
  // the failure (an OffsetFetch answer short of a partition resets the client's position), nor
  // passed on as it came, without the refusals: nothing goes out.
  if (auto read = decodeResponse(resp->Response, *answer, req->body->version()); !read) {
    return {nullptr, Fail(read.error())};
  }
  // Must come after decoding, so that the refusals join what the broker answered.
  addRefusals(*req->body, *answer, refused);
  return encodeCompleted(*answer, *resp, *req);
}

// Builds a whole response frame: the size, the correlation ID and the encoded body.
Result<Buffer> encodeResponse(ProtocolBody& body, int32_t correlation_id) {
  auto encoded = Encode(&body);
  if (!encoded) {
    log::Info("Error in getting response bytes for body of key {}", body.key());
    return encoded;
  }
  if (encoded->empty()) log::Warn("0 bytes found in encode response!");
  Buffer frame(8 + encoded->size());
  // The size counts the correlation ID and the body but not itself. A body of 10 bytes makes a
  // frame of 18 with the size 14.
  const uint32_t size = static_cast<uint32_t>(encoded->size() + 4);
  const uint32_t corr = static_cast<uint32_t>(correlation_id);
  // Writes both numbers big-endian, with shifts of 24, 16, 8 and 0, so 14 becomes 00 00 00 0E.
  // They were made unsigned above so that a negative ID shifts as plain bits.
  for (int i = 0; i < 4; ++i) {
    frame[static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (24 - 8 * i));
    frame[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(corr >> (24 - 8 * i));
  }
  std::memcpy(frame.data() + 8, encoded->data(), encoded->size());
  return frame;
}

// Matches the name without regard to case and returns null for anything but Kafka, so the caller
// has to check.
std::shared_ptr<const L7ParsersInterface> NewL7Parser(std::string_view protocol) {
  std::string lower(protocol);
  // The parameter is an unsigned char because tolower is undefined for negative values, which a
  // plain char may hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "kafka") {
    // One parser serves all callers. It is made on the first call, and the language makes that
    // initialization happen once even with several threads.
    static const auto parser = std::make_shared<const KParserInfo>();
    return parser;
  }
  log::Warn("We do not support {} protocol", protocol);
  return nullptr;
}

}  // namespace tollgate::kafka
