/*
 * Two coroutines carry one proxied Kafka connection, one per direction, and each starts a reader
 * task that hands it frames through a queue. The request direction numbers each request, checks
 * its topics and then forwards it, rewrites it or refuses it. When an answer will need changing it
 * leaves an entry in a shared pending list before the request is written, and the response
 * direction pairs the oldest entry with the broker's answers by correlation ID. The entry point
 * starts both directions, waits for them, closes both connections and then waits for the readers,
 * because the tasks use references owned by its own frame.
 */
#include "kafka/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/blocking.h"
#include "base/gofmt.h"
#include "base/rotating_file.h"
#include "kafka/parser.h"
#include "kafka/request_bodies.h"
#include "kafka/unsupported_version.h"
#include "model/messages.h"
#include "proxy/access_events.h"
#include "proxy/relay.h"
#include "proxy/rule_check.h"

namespace tollgate::kafka {

namespace log = base::log;
namespace asio = boost::asio;

namespace {

// The queues' items are lists that toKafka and fromKafka walk, so this counts lists and not single
// requests or answers.
constexpr size_t kRecordQueueRoom = 10;
// Used both for records formatted one by one and as the format reported for whole runs, so the two
// kinds of line look alike. A warning has "] [WARN] (" in its middle.
constexpr std::string_view kLogFormat = "[%D %T %z] [%L] (%S) %M";

// What a relay task puts on the connection's end queue as it ends.
enum Ended : int { kHalfEnded = 1, kReaderEnded = 2 };

// What the two directions and their readers share. Each task holds it by shared_ptr, so it lasts
// until the last of them ends. The references inside are not kept alive that way: whatever they
// name must outlive every task.
struct Relay {
  Relay(std::shared_ptr<proxy::OZKConn> c, proxy::ConnPtr b, proxy::ConnDecision& d,
        proxy::OZKProxiedState& s, log::Logger& l, std::string addr, const KafkaRelayDeps& deps)
      : client(std::move(c)),
        backend(std::move(b)),
        decision(d),
        state(s),
        klog(l),
        parser(std::static_pointer_cast<const KParserInfo>(NewL7Parser("kafka"))),
        clientAddr(std::move(addr)),
        requestFrames{deps.frameDeadline, std::make_shared<ReadAhead>(deps.readAhead)},
        responseFrames{deps.frameDeadline, std::make_shared<ReadAhead>(deps.readAhead)} {}

  std::shared_ptr<proxy::OZKConn> client;
  proxy::ConnPtr backend;
  proxy::ConnDecision& decision;
  proxy::OZKProxiedState& state;
  // May refer to the logger owned by the entry point's `deps`, which lives in that coroutine's
  // frame.
  log::Logger& klog;  // the Kafka log, or the main log
  std::shared_ptr<const KParserInfo> parser;
  std::string clientAddr;
  // Each direction has its own ReadAhead, so frames held for one do not use up the allowance of
  // the other.
  FrameReadOptions requestFrames;
  FrameReadOptions responseFrames;
  // Filled by the request direction and emptied by the response direction, in the order the
  // requests were sent.
  PCSync pending;
  // Room for the four signals a relay sends, one from each half and one from each reader, so no
  // TrySend finds it full.
  base::Queue<int> ended{4};
  RequestQueue requests{kRecordQueueRoom};
  ResponseQueue responses{kRecordQueueRoom};
  // One status from one reader: with this room it can be left before anybody waits for it, or when
  // nobody ever will.
  base::Queue<base::Status> requestResult{1};
  base::Queue<base::Status> responseResult{1};

  // The request direction's input and output end: the client's reading and the broker's
  // writing side.
  void closeRequestSides() {
    (void)proxy::tcpCloseRead(client.get());
    log::Info("Closed client connection's read side: {}", clientAddr);
    state.ClientReadClosed(clientAddr);
    (void)proxy::tcpCloseWrite(backend.get());
    state.BackendWriteClosed(clientAddr);
    log::Info("Closed kafka connection's write side: {}", clientAddr);
  }
  // The response direction's counterpart, used when it fails: nothing more is read from the
  // broker, and the client sees the end of its answers. The results of the shutdowns are dropped,
  // as the direction ends either way.
  void closeResponseSides() {
    (void)proxy::tcpCloseRead(backend.get());
    state.BackendReadClosed(clientAddr);
    log::Info(klog, "Closed kafka connection's read side: {}", clientAddr);
    (void)proxy::tcpCloseWrite(client.get());
    state.ClientWriteClosed(clientAddr);
    log::Info(klog, "Closed client connection's write side: {}", clientAddr);
  }
};

// The resources come apart from `q` so that an event can name either the refused topics alone or
// all those of the request.
model::RequestInfo eventRequest(const QueryRequestInfo& q, std::vector<std::string> resources) {
  model::RequestInfo r;
  r.Protocol = "kafka";
  r.RequestType = q.QueryType;
  for (const auto& kind : q.QueryCRUDType) r.QueryCRUDTypes.push_back(kind);
  r.QueryResources = std::move(resources);
  return r;
}

// Only the topic names; the reason kept with each one is left out.
std::vector<std::string> refusedTopics(const RefusedResources& refused) {
  std::vector<std::string> out;
  for (const auto& [topic, reason] : refused) out.push_back(topic);
  return out;
}

// Names for log lines and events. A key without a case here is shown by number, so 1000 gives "api
// key 1000".
std::string kindName(int16_t key) {
  switch (key) {
    case api::kProduce:
      return "ProduceRequest";
    case api::kFetch:
      return "FetchRequest";
    case api::kOffsetCommit:
      return "OffsetCommitRequest";
    case api::kOffsetFetch:
      return "OffsetFetchRequest";
    default:
      return fmt::format("api key {}", key);
  }
}

// The status is left before the end is signalled, and neither send waits. After a failed write
// toKafka has already returned and takes no status, so a waiting send could keep this task from
// ending.
base::Task<void> readRequests(std::shared_ptr<Relay> r) {
  auto st = co_await r->parser->ReadRequests(*r->client, r->requests, r->requestFrames);
  r->requestResult.TrySend(std::move(st));
  r->ended.TrySend(kReaderEnded);
}

// As readRequests, for the broker's side: fromKafka takes the status once the queue of answers has
// closed.
base::Task<void> readResponses(std::shared_ptr<Relay> r) {
  auto st = co_await r->parser->ReadResponses(*r->backend, r->responses, r->responseFrames);
  r->responseResult.TrySend(std::move(st));
  r->ended.TrySend(kReaderEnded);
}

// The request without its refused topics; a large one is written on the blocking pool.
base::Task<Rewritten> splice(const Relay& r, const QueryRequestInfo& q,
                             const RefusedResources& refused) {
  // Small frames are rewritten in place, which spares them the trip to another thread; large ones
  // would hold up everything else on this executor.
  if (q.Request->size() < kOffloadFrameSize) co_return r.parser->SpliceUnauthQueries(&q, refused);
  // Capturing by reference works because this coroutine waits for the call to finish, and its
  // callers keep the request and the refusals until then.
  auto write = [&r, &q, &refused] { return r.parser->SpliceUnauthQueries(&q, refused); };
  co_return co_await base::Blocking(write);
}

// The broker's answer completed for a request with refused topics; a large one on the blocking
// pool.
base::Task<Rewritten> complete(const Relay& r, const ResponseInfo& resp, const PCShareInfo& entry) {
  // The same size limit as for splicing, measured here on the broker's answer and not on the
  // request.
  if (resp.Response->size() < kOffloadFrameSize) {
    co_return r.parser->InsertUnauthorizedResponse(&resp, &entry.Qreq, entry.UnauthQRs);
  }
  auto write = [&r, &resp, &entry] {
    return r.parser->InsertUnauthorizedResponse(&resp, &entry.Qreq, entry.UnauthQRs);
  };
  co_return co_await base::Blocking(write);
}

// The span points into the shared buffer without copying it, so `bytes` must be non-null and stay
// held until the write is done.
base::Task<base::Result<size_t>> writeFrame(proxy::Conn& to, const SharedBuffer& bytes) {
  return to.Write(
      std::span<const char>(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// The access events of one connection's requests.
struct RequestEvents {
  // The identity is taken once, when the request direction starts, and serves every event of the
  // connection.
  explicit RequestEvents(const Relay& r) : conn(r.client.get()), identity(r.decision.Identity()) {
    // Without helpers `access` stays null, and both event methods then do nothing.
    if (const auto& helpers = r.client->GetHelper()) {
      queue = helpers->eventChan;
      access = helpers->accessEvents;
      requestLevel = helpers->requestLevelEvents;
    }
  }
  // Sent whether or not request-level events are on; only the authorized events depend on that
  // flag.
  void Unauth(const std::string& reason, const model::RequestInfo& req) const {
    if (access != nullptr) access->EventUnauth(queue, conn, identity, reason, &req, nullptr);
  }
  void Auth(const QueryRequestInfo& q) const {
    if (!requestLevel || access == nullptr) return;
    auto req = eventRequest(q, q.QueryResources);
    access->EventAuth(queue, conn, identity, "Authorized", &req, nullptr);
  }

  // A plain pointer: the relay's own share of the client keeps it valid while toKafka runs.
  const proxy::OZKConn* conn;
  proxy::ClientIdentity identity;
  model::SecurityEventQueue* queue = nullptr;
  proxy::AccessEvents* access = nullptr;
  bool requestLevel = false;
};

// What the request direction does after a step.
enum class Then { kForward, kNextRequest, kEnd };

// The request direction ends on a failure: nothing more is read or forwarded.
void endRequests(Relay& r) {
  // Nothing receives from the queue after this. The reader may still be waiting on the client; its
  // end is awaited by ozkServerFuseKafka, not here.
  r.requests.Close();
  r.closeRequestSides();
}

// A request of a checked kind that the relay cannot read (a later version, or one that does not
// decode) would pass every topic unchecked. An enforcing connection answers a later Produce or
// Fetch with UNSUPPORTED_VERSION itself, sending the broker an ApiVersions request in its place
// so that the answer keeps its turn, and closes on the others; a permissive one forwards it,
// saying so once.
base::Task<Then> uncheckable(Relay& r, const QueryRequestInfo& q, const RequestHeader& header,
                             int16_t highest, int64_t counter, bool enforcing,
                             const RequestEvents& events, bool& warned) {
  auto& L = r.klog;
  // The caller comes here for one of two reasons, so a version that is not too high means the body
  // did not decode.
  const bool later = header.version > highest;
  const std::string why =
      later ? fmt::format("version {} of {} is above the highest checked version {}",
                          header.version, kindName(header.key), highest)
            : fmt::format("{} version {} does not decode", kindName(header.key), header.version);
  // The permissive path sends no access event, only the log line. `warned` belongs to toKafka, so
  // the line appears once per connection, whatever kinds of request follow.
  if (!enforcing) {
    if (!warned) {
      log::Warn(L,
                "Requests that cannot be checked pass unchecked on this permissive connection "
                "{}: {}",
                r.clientAddr, why);
      warned = true;
    }
    co_return Then::kForward;
  }
  // The topics could not be read, so the event carries the kind of request and no resources.
  model::RequestInfo req;
  req.Protocol = "kafka";
  req.RequestType = kindName(header.key);
  events.Unauth(r.parser->GetProtocolAuthMessage() + ": " + why, req);
  // A request that merely fails to decode is never answered here. A later version can also come
  // back without an answer, and then it ends the direction in the same way.
  auto refusal = later ? AnswerUnsupportedVersion(*q.Request) : std::nullopt;
  if (!refusal) {
    log::Error(L, "Refusing request {} that cannot be checked: {}", RecordText(q), why);
    endRequests(r);
    co_return Then::kEnd;
  }
  log::Info(L, "Answering request {} with UNSUPPORTED_VERSION: {}", RecordText(q), why);
  // The entry goes in before the write, because the write suspends and the broker's answer may
  // arrive before this coroutine runs again.
  PCShareInfo entry;
  entry.kind = PCShareInfo::Kind::kAnsweredHere;
  entry.Counter = counter;
  entry.Qreq.RequestID = header.correlationID;
  entry.answer = refusal->answer;
  r.pending.AppendUnauth(std::move(entry));
  auto w = co_await writeFrame(*r.backend, refusal->standIn);
  // The client's own request is dropped at this point: the caller must go on to the next one and
  // not write it.
  if (w) co_return Then::kNextRequest;
  log::Error(L, "ToKafka io.Copy(kafka, r) {} err {}: written={}: authReq={}", r.clientAddr,
             w.error().message(), 0, fmt::format("{} bytes", refusal->standIn->size()));
  endRequests(r);
  co_return Then::kEnd;
}

// The request without its refused topics, its answer awaited in the pending list before any of
// it reaches the broker; none when it cannot be written, and the direction has ended.
base::Task<SharedBuffer> spliceOut(Relay& r, const QueryRequestInfo& q,
                                   const RefusedResources& refused, int64_t counter,
                                   const RequestEvents& events) {
  auto& L = r.klog;
  Rewritten spliced = co_await splice(r, q, refused);
  // Either sign of failure ends the direction. Forwarding the original instead would pass the
  // refused topics to the broker.
  if (!spliced.status || !spliced.bytes) {
    log::Error(L, "Error in splicing unauth queries {}: {} {} {}", r.clientAddr, RecordText(q),
               RefusedText(refused),
               spliced.status ? std::string("no bytes") : spliced.status.error().message());
    endRequests(r);
    co_return nullptr;
  }
  // A Produce without acks has no answer to complete.
  const Request* decoded = DecodedRequest(q);
  // An entry for a Produce without acks would never meet its answer. The response direction holds
  // one entry at a time, so all later entries would wait behind it and their answers would go out
  // unchanged. A request without a decoded form counts as answered.
  const bool answered = !(decoded && decoded->body->key() == api::kProduce &&
                          static_cast<const ProduceRequest&>(*decoded->body).RequiredAcks ==
                              RequiredAcks::kNoResponse);
  if (answered) {
    PCShareInfo entry;
    entry.Counter = counter;
    // A whole copy, since the list holding `q` may be gone by the time the broker answers, and
    // completing the answer needs the request.
    entry.Qreq = q;
    entry.UnauthQRs = refused;
    r.pending.AppendUnauth(std::move(entry));
    log::Info(L, "Inserting into pcSync {} req: {} count: {}", r.clientAddr, q.RequestID, counter);
  }
  log::Info(L, "Splicing out unauthorized topics from request {} {} {}: {}", r.clientAddr,
            q.QueryType, q.RequestID, base::GoList(refusedTopics(refused)));
  // The event is sent for a Produce without acks too, although it has no entry in the pending
  // list.
  events.Unauth(r.parser->GetProtocolAuthMessage(), eventRequest(q, refusedTopics(refused)));
  co_return spliced.bytes;
}

// The broker's answer to an ApiVersions request of an enforcing connection is lowered to the
// checked versions when it comes.
void awaitApiVersions(Relay& r, const RequestHeader& header, int64_t counter) {
  PCShareInfo entry;
  entry.kind = PCShareInfo::Kind::kApiVersions;
  entry.Counter = counter;
  entry.Qreq.RequestID = header.correlationID;
  // An answer does not say which version it is in, so the version asked for is kept to read the
  // answer's layout.
  entry.version = header.version;
  r.pending.AppendUnauth(std::move(entry));
}

// The request direction. Returns once it has ended; its reader may still be reading.
base::Task<void> toKafka(std::shared_ptr<Relay> r) {
  auto& L = r->klog;
  const RequestEvents events(*r);
  auto ex = co_await asio::this_coro::executor;
  // The lambda hands the reader its own share of the relay, since toKafka may return while the
  // reader is still waiting on the client.
  base::Spawn(ex, "kafka request reader", [r]() { return readRequests(r); });

  // Raised before anything else is decided, so refused requests are counted too and the first
  // request is number 1.
  int64_t counter = 0;
  bool warned_unchecked = false;
  for (;;) {
    auto list = co_await r->requests.Receive();
    if (!list) break;
    for (QueryRequestInfo& q : *list) {
      ++counter;
      // Read once per request and then kept: the steps below suspend, and one request must not be
      // handled partly in each mode if the policy changes meanwhile.
      const bool enforcing = r->client->PolicyEnabled();
      const auto header = PeekRequestHeader(*q.Request);
      const auto highest = header ? HighestCheckedVersion(header->key) : std::nullopt;
      // `highest` is set only for the checked kinds. Of those, a version above it or a missing
      // decoded body leads to uncheckable, as the rule check would have no topics to judge.
      if (highest && (header->version > *highest || !q.Blob)) {
        const Then then = co_await uncheckable(*r, q, *header, *highest, counter, enforcing, events,
                                               warned_unchecked);
        if (then == Then::kEnd) co_return;
        if (then == Then::kNextRequest) continue;
      }

      const RefusedResources refused = proxy::ServerRuleCheck(
          *r->client, r->client->AuthorizedRules(), &q, r->decision.ReasonNotAllowed());
      // The original frame goes out unless the splice below replaces it; a permissive connection
      // reports the refused topics and keeps it.
      SharedBuffer out = q.Request;
      if (!refused.empty() && !enforcing) {
        events.Unauth(r->parser->GetProtocolAuthMessage(), eventRequest(q, refusedTopics(refused)));
      } else if (!refused.empty()) {
        out = co_await spliceOut(*r, q, refused, counter, events);
        // No buffer means that spliceOut has already logged the failure and closed this
        // direction's sides.
        if (!out) co_return;
      } else {
        events.Auth(q);
      }
      // Also placed ahead of the write, so the entry is in the list before the broker can answer.
      if (enforcing && header && header->key == api::kApiVersions) {
        awaitApiVersions(*r, *header, counter);
      }
      if (auto w = co_await writeFrame(*r->backend, out); !w) {
        log::Error(L, "ToKafka io.Copy(kafka, r) {} err {}: written={}: authReq={}", r->clientAddr,
                   w.error().message(), 0, fmt::format("{} bytes", out->size()));
        endRequests(*r);
        co_return;
      }
    }
  }
  log::Info(L, "Request channel is closed: {}", r->clientAddr);
  // The closed queue alone does not tell why reading stopped; the reader's status does, and it may
  // come slightly later.
  auto result = co_await r->requestResult.Receive();
  if (result && !*result) {
    log::Error(L, "GetQueryRequestData {} err: {}", r->clientAddr, result->error().message());
    r->closeRequestSides();
    co_return;
  }
  (void)proxy::tcpCloseWrite(r->backend.get());
  // After an ordinary end only the broker's writing side is closed, so the broker can still answer
  // the requests it has received.
  r->state.BackendWriteClosed(r->clientAddr);
  log::Info("Closed kafka connection's write side: {}", r->clientAddr);
}

// The response direction.
base::Task<void> fromKafka(std::shared_ptr<Relay> r) {
  auto& L = r->klog;
  auto ex = co_await asio::this_coro::executor;
  base::Spawn(ex, "kafka response reader", [r]() { return readResponses(r); });

  // The oldest entry, already out of the pending list but not yet matched. It is kept across
  // answers and lists until its own answer has been written.
  std::optional<PCShareInfo> held;
  bool warned_floor = false;
  for (;;) {
    auto list = co_await r->responses.Receive();
    if (!list) break;
    for (ResponseInfo& resp : *list) {
      // Say request 7 passes whole and request 8 is spliced. When answer 7 arrives the entry for 8
      // is taken and does not match, so 7 goes out as it came; answer 8 then matches and is
      // completed.
      if (!held) held = r->pending.RemoveFirstUnauth();
      SharedBuffer out = resp.Response;
      bool completes = false;
      // Answers come in request order but not every request is answered (a Produce without
      // acks), so an entry waits for the answer carrying its request's correlation ID.
      if (held && held->Qreq.RequestID == resp.ResponseID) {
        completes = true;
        if (held->kind == PCShareInfo::Kind::kApiVersions) {
          auto lowered = LowerApiVersions(resp.Response, held->version);
          if (lowered) {
            out = lowered->frame;
            // The flag is set only after this loop, so all the kinds found in the first such
            // answer are reported, and later ApiVersions answers add no lines.
            for (const VersionFloor& f : lowered->aboveChecked) {
              if (warned_floor) break;
              log::Warn(L,
                        "Broker {} of {} serves {} only from version {}, above the highest "
                        "checked version {}: {}",
                        r->backend->RemoteAddr(), r->clientAddr, kindName(f.key), f.lowest,
                        *HighestCheckedVersion(f.key),
                        f.key == api::kProduce || f.key == api::kFetch
                            ? "requests of it are answered with UNSUPPORTED_VERSION (35)"
                            : "requests of it close the connection");
            }
            warned_floor = warned_floor || !lowered->aboveChecked.empty();
          } else {
            // The broker's answer then goes to the client unchanged. Requests above the checked
            // versions are still caught in toKafka.
            log::Warn(L, "{} : Error lowering api versions! {}", lowered.error().message(),
                      r->clientAddr);
          }
        } else if (held->kind == PCShareInfo::Kind::kAnsweredHere) {
          out = held->answer;
        } else {
          Rewritten done = co_await complete(*r, resp, *held);
          // A failed status alone is just logged, and any bytes that came with it are still sent.
          // Only missing bytes end the direction.
          if (!done.status) {
            log::Warn(L, "{} : Error inserting unauth response! {}", done.status.error().message(),
                      r->clientAddr);
          }
          if (!done.bytes) {
            log::Warn(L, "Closing connection from kafka abruptly! {}", r->clientAddr);
            r->responses.Close();
            r->closeResponseSides();
            co_return;
          }
          out = done.bytes;
        }
      }
      if (auto w = co_await writeFrame(*r->client, out); !w) {
        if (completes) {
          log::Error(L, "2. FromKafka io.Copy(conn, r) {} err {}: written={}: finalRespb={}",
                     r->clientAddr, w.error().message(), 0, fmt::format("{} bytes", out->size()));
        } else {
          log::Error(L,
                     "1. FromKafka io.Copy(conn, r) {} err {}: written={}: resp={{ResponseID:{} "
                     "size:{}}}",
                     r->clientAddr, w.error().message(), 0, resp.ResponseID, out->size());
        }
        r->responses.Close();
        r->closeResponseSides();
        co_return;
      }
      // Let go only after the write, so the next answer takes the next entry from the list.
      if (completes) held.reset();
    }
  }
  log::Info(L, "Response channel is closed: {}", r->clientAddr);
  // As in toKafka, the status tells an ordinary end from a failure. A failure closes both sides of
  // this direction, an ordinary end just the client's writing side.
  auto result = co_await r->responseResult.Receive();
  if (result && !*result) {
    log::Error(L, "GetResponseData {} err: {}", r->clientAddr, result->error().message());
    r->closeResponseSides();
    co_return;
  }
  (void)proxy::tcpCloseWrite(r->client.get());
  r->state.ClientWriteClosed(r->clientAddr);
  log::Info(L, "Closed client connection's write side: {}", r->clientAddr);
}

// A log writer over the rotating file: lines in one format, written in runs.
class RotatingLineWriter : public log::Writer {
 public:
  RotatingLineWriter(std::shared_ptr<base::RotatingFile> file, std::string format)
      : file_(std::move(file)), format_(std::move(format)) {}
  // For a single record: it is formatted here, with the same format that LineFormat gives out. A
  // failed write is ignored.
  void LogWrite(const log::Record& record) override {
    (void)file_->Write(log::FormatRecord(format_, record));
  }
  std::optional<std::string> LineFormat() const override { return format_; }
  // Writes the text as it comes, so the lines must already be in the format that LineFormat
  // returns.
  void WriteLines(std::string_view lines) override { (void)file_->Write(lines); }
  void Close() override { file_->Close(); }

 private:
  std::shared_ptr<base::RotatingFile> file_;
  std::string format_;
};

}  // namespace

base::Task<void> ozkServerFuseKafka(std::shared_ptr<proxy::OZKConn> client, proxy::ConnPtr backend,
                                    proxy::ConnDecision& decision, KafkaRelayDeps deps) {
  // The event queue is required here, so RequestEvents finds helpers and a queue. Both early
  // returns come before any task is started and leave the connections open.
  if (!client || !backend || !client->GetHelper() || client->GetHelper()->eventChan == nullptr) {
    log::Error("PROXY invalid nil arg");
    co_return;
  }
  std::string addr = client->RemoteAddr();
  if (addr.empty()) {
    log::Error("PROXY remote address is nil");
    co_return;
  }
  proxy::OZKProxiedState& state = deps.state ? *deps.state : proxy::ProxiedState();
  log::Logger& klog = deps.kafkaLog ? *deps.kafkaLog : log::Global();
  auto r = std::make_shared<Relay>(client, backend, decision, state, klog, addr, deps);
  auto ex = co_await asio::this_coro::executor;
  // toKafka returns from several places; signalling in this wrapper covers them all with one send.
  // The response half does the same.
  base::Spawn(ex, "kafka request half", [r]() -> base::Task<void> {
    co_await toKafka(r);
    r->ended.TrySend(kHalfEnded);
  });
  base::Spawn(ex, "kafka response half", [r]() -> base::Task<void> {
    co_await fromKafka(r);
    r->ended.TrySend(kHalfEnded);
  });
  // A reader may end before the halves do. It is counted here already, so the second loop does not
  // wait for a signal that has been taken.
  int halves = 0, readers = 0;
  while (halves < 2) {
    // Nothing closes `ended`, so Receive brings a value each time and can be dereferenced.
    auto v = co_await r->ended.Receive();
    (*v == kHalfEnded ? halves : readers)++;
  }
  (void)client->Close();
  (void)backend->Close();
  state.ClientClosed(addr);
  state.BackendClosed(addr);
  log::Info("PROXY closed kafka connection {}", addr);
  // The readers end once the connections are closed under them, or, waiting for the frames
  // still held to be let go, once told the relay is over; nothing of the relay may outlive the
  // connection.
  r->requestFrames.readAhead->Close();
  // Both must be told before the wait below, which needs both readers to end.
  r->responseFrames.readAhead->Close();
  while (readers < 2) {
    auto v = co_await r->ended.Receive();
    (*v == kHalfEnded ? halves : readers)++;
  }
  // Each task's own end (its bookkeeping, what it holds of the relay) runs just after it
  // signalled; one turn of the strand lets those run before the connection is let go.
  co_await asio::post(ex, asio::use_awaitable);
}

base::Result<std::shared_ptr<log::Logger>> kafkaLogger(const std::string& log_dir,
                                                       std::string_view level) {
  const std::string path = log_dir + "/kafka.log";
  // Opened only to find out now whether the file can be written. Appending without truncation
  // keeps an earlier log, and the mode applies just when the file is created, less the process's
  // umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    // The text is taken before logging, as the calls made there may change errno.
    std::string why = std::strerror(errno);
    log::Error("failed to open log file {}: {}", path, why);
    return base::Fail(fmt::format("open {}: {}", path, why));
  }
  ::close(fd);
  // The level for any other name, unknown or empty ones included.
  log::Level lvl = log::Level::kInfo;
  if (level == "ERR") lvl = log::Level::kError;
  if (level == "WARN") lvl = log::Level::kWarning;
  if (level == "DEBUG") lvl = log::Level::kDebug;
  base::RotatingFileOptions o;
  o.path = path;
  o.max_megabytes = 2;
  o.max_backups = 50;
  o.max_age_days = 28;
  auto logger = std::make_shared<log::Logger>();
  logger->AddFilter(
      "kafkafile", lvl,
      std::make_unique<RotatingLineWriter>(std::make_shared<base::RotatingFile>(std::move(o)),
                                           std::string(kLogFormat)));
  return logger;
}

}  // namespace tollgate::kafka
