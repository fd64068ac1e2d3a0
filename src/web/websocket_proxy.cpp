#include "web/websocket_proxy.h"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <vector>

#include "base/log.h"
#include "proxy/drained_read.h"
#include "proxy/l7_conn.h"
#include "web/wire.h"

namespace tollgate::web {

namespace log = base::log;
namespace beast = boost::beast;
using ws::Opcode;
using ws::WebSocket;
using ws::WebSocketPtr;

namespace {

constexpr size_t kCopyChunk = 32 * 1024;

// Request headers the websocket handshakes write themselves.
bool handshakeHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {"sec-websocket-key",
                                                "sec-websocket-extensions",
                                                "sec-websocket-version",
                                                "sec-websocket-protocol",
                                                "upgrade",
                                                "connection",
                                                "host"};
  for (auto n : kNames) {
    if (beast::iequals(n, name)) return true;
  }
  return false;
}

std::string targetOf(const Request& r) {
  std::string t(r.Header().target());
  return t.empty() ? "/" : t;
}

// The client's Sec-WebSocket-Protocol value split at every comma as it stands; none without the
// header, so that the backend then sees none either.
std::optional<std::vector<std::string>> clientProtocols(const Request& r) {
  auto it = r.Header().find(http::field::sec_websocket_protocol);
  if (it == r.Header().end()) return std::nullopt;
  std::vector<std::string> out;
  std::string_view v = it->value();
  for (;;) {
    const size_t comma = v.find(',');
    out.emplace_back(v.substr(0, comma));
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

using RawCopied = std::pair<uint64_t, CopyResult>;

// A copy direction between two connections that can step, run from readiness callbacks: it reads
// what is there, writes it, and waits for the socket that holds it up, so that a run of reads
// and writes costs no task per step. Everything runs on the connections' strand.
class RawPump : public std::enable_shared_from_this<RawPump> {
 public:
  RawPump(asio::any_io_executor ex, proxy::ConnPtr to, proxy::ConnPtr from)
      : ex_(std::move(ex)),
        to_(std::move(to)),
        from_(std::move(from)),
        fromTls_(from_->Tls()),
        buf_(kCopyChunk) {
    if (!fromTls_) {
      if (proxy::tcp::socket* sock = from_->RawSocket()) proxy::EnableDrainedReads(*sock);
    }
  }

  // Runs the copy; its outcome is put on the queue returned.
  std::shared_ptr<base::Queue<RawCopied>> Start() {
    Step();
    return done_;
  }

 private:
  // A direction that keeps finding bytes lets the thread's other handlers in after this many
  // reads.
  static constexpr int kReadsPerTurn = 16;

  void Step() {
    for (int reads = 0;; ++reads) {
      while (off_ < len_) {
        proxy::IoStep w = to_->TryWrite({buf_.data() + off_, len_ - off_});
        if (w.kind != proxy::IoStep::Kind::kMoved || w.n == 0) {
          if (w.kind == proxy::IoStep::Kind::kMoved) w = proxy::IoStep::WaitWrite(to_->RawSocket());
          return Wait(std::move(w));
        }
        off_ += w.n;
        copied_ += w.n;
      }
      // A read's bytes are all out before the next read, so that a slow reader holds the
      // source up.
      if (proxy::IoStep f = to_->TryFlush(); f.kind != proxy::IoStep::Kind::kMoved) {
        return Wait(std::move(f));
      }
      // The read that gathered those bytes already met what holds the source up.
      if (next_) {
        proxy::IoStep s = std::move(*next_);
        next_.reset();
        return Wait(std::move(s), /*source=*/true);
      }
      if (reads == kReadsPerTurn) {
        asio::post(ex_, [self = shared_from_this()] { self->Step(); });
        return;
      }
      proxy::IoStep r = from_->TryRead({buf_.data(), buf_.size()});
      if (r.kind != proxy::IoStep::Kind::kMoved) return Wait(std::move(r), /*source=*/true);
      off_ = 0;
      len_ = r.n;
      // A plain socket that gave less than was asked has nothing more until it signals again:
      // asking it once more would cost a system call per run of small messages to find it empty.
      if (len_ < buf_.size() && !fromTls_) {
        next_ = proxy::IoStep::WaitRead(from_->RawSocket());
        continue;
      }
      // What else is there goes in the same write: a TLS peer's records, one by one, would each
      // cost a write of their own.
      while (len_ < buf_.size()) {
        proxy::IoStep more = from_->TryRead({buf_.data() + len_, buf_.size() - len_});
        if (more.kind == proxy::IoStep::Kind::kMoved && more.n > 0) {
          len_ += more.n;
          continue;
        }
        if (more.kind != proxy::IoStep::Kind::kMoved) next_ = std::move(more);
        break;
      }
    }
  }

  // `source`: the step is the source's read, which read its socket empty before it said wait.
  void Wait(proxy::IoStep s, bool source = false) {
    switch (s.kind) {
      case proxy::IoStep::Kind::kEnd:
        return Finish({});
      case proxy::IoStep::Kind::kFailed:
        return Finish(std::move(s.error));
      default:
        break;
    }
    if (s.sock == nullptr) return Finish(base::Error("use of closed network connection"));
    if (s.kind == proxy::IoStep::Kind::kWaitRead && !fromTls_ && off_ == len_)
      return ReadPlain(s.sock);
    auto next = [self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return self->Finish(proxy::SocketError(ec));
      self->Step();
    };
    if (s.kind == proxy::IoStep::Kind::kWaitRead && source) {
      return proxy::AsyncWaitReadable(*s.sock, std::move(next));
    }
    s.sock->async_wait(s.kind == proxy::IoStep::Kind::kWaitRead ? proxy::tcp::socket::wait_read
                                                                : proxy::tcp::socket::wait_write,
                       std::move(next));
  }

  // Reads a plain source through the reactor, which asks the socket once it signals: a wait
  // for readiness would cost a system call per wait to arm it again, and a read after one that
  // drained the socket waits for the signal without asking the socket first.
  void ReadPlain(proxy::tcp::socket* sock) {
    auto got = [self = shared_from_this(), sock](const boost::system::error_code& ec, size_t n) {
      if (ec == asio::error::eof) return self->Finish({});
      if (ec) return self->Finish(proxy::SocketError(ec));
      self->from_->CountRead(n);
      self->off_ = 0;
      self->len_ = n;
      if (n < self->buf_.size()) self->next_ = proxy::IoStep::WaitRead(sock);
      self->Step();
    };
    proxy::AsyncReadDrained(*sock, asio::buffer(buf_.data(), buf_.size()), std::move(got));
  }

  void Finish(CopyResult res) { (void)done_->TrySend(RawCopied(copied_, std::move(res))); }

  asio::any_io_executor ex_;
  proxy::ConnPtr to_, from_;
  // A TLS session's read gives one record, which says nothing of its socket.
  bool fromTls_;
  std::vector<char> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
  uint64_t copied_ = 0;
  // What the source said after the bytes in the buffer: met once they are out.
  std::optional<proxy::IoStep> next_;
  std::shared_ptr<base::Queue<RawCopied>> done_ = std::make_shared<base::Queue<RawCopied>>(1);
};

// Copies `from` into `to` until one ends; the bytes copied and the ending error (none at the end
// of `from`).
Task<std::pair<uint64_t, CopyResult>> copyRaw(proxy::ConnPtr to, proxy::ConnPtr from) {
  if (to->Steppable() && from->Steppable()) {
    auto pump = std::make_shared<RawPump>(co_await asio::this_coro::executor, to, from);
    auto done = pump->Start();
    pump.reset();
    auto got = co_await done->Receive();
    co_return got ? std::move(*got) : RawCopied(0, base::Error("websocket copy abandoned"));
  }
  std::vector<char> buf(kCopyChunk);
  uint64_t copied = 0;
  for (;;) {
    auto n = co_await from->Read(buf);
    if (!n) {
      if (n.error().Is(base::ErrorKind::kEOF))
        co_return std::pair<uint64_t, CopyResult>(copied, {});
      co_return std::pair<uint64_t, CopyResult>(copied, n.error());
    }
    // What else is there already goes in the same write: a TLS peer's records, one by one,
    // would each cost a write of their own. An end met here is met again by the next Read; a
    // failure ends the copy once the bytes before it went out.
    size_t have = *n;
    CopyResult failed;
    while (have < buf.size() && from->Steppable()) {
      proxy::IoStep step = from->TryRead({buf.data() + have, buf.size() - have});
      if (step.kind == proxy::IoStep::Kind::kFailed) failed = step.error;
      if (step.kind != proxy::IoStep::Kind::kMoved || step.n == 0) break;
      have += step.n;
    }
    auto w = co_await to->Write({buf.data(), have});
    if (!w) co_return std::pair<uint64_t, CopyResult>(copied, w.error());
    copied += have;
    if (failed) co_return std::pair<uint64_t, CopyResult>(copied, failed);
  }
}

// Half-closes through the connection's own half-close, so that the other direction runs on.
void closeReadHalf(const std::string& cid, proxy::Conn& c) {
  const std::string what = c.CloseRead();
  log::Info("[{}] Closed read: {}", cid, what);
}

Task<void> closeWriteHalf(const std::string& cid, proxy::ConnPtr c) {
  const std::string what = c->CloseWrite();
  log::Info("[{}] Closed write: {}", cid, what);
  co_await c->Drain();
}

Task<void> copyFrontToBack(std::string cid, proxy::ConnPtr client, proxy::ConnPtr backend,
                           std::string target) {
  auto [copied, err] = co_await copyRaw(backend, client);
  if (err) {
    log::Warn("[{}] ws: {}", cid, err->message());
  } else {
    log::Info("[{}] ws: (front->back) copy end for {}, copied {} bytes", cid, target, copied);
  }
  closeReadHalf(cid, *client);
  co_await closeWriteHalf(cid, backend);
}

// The backend connection's bytes as an answer's parser takes them: what its reader held and
// what was read since, in `buf`, which keeps what nobody consumed.
struct BackendBytes {
  proxy::Conn& conn;
  std::string& buf;

  std::string_view Buffered() const { return buf; }
  void Consume(size_t n) { buf.erase(0, n); }
  Task<Status> Fill() {
    const size_t old = buf.size();
    buf.resize(old + kCopyChunk);
    auto n = co_await conn.Read({buf.data() + old, kCopyChunk});
    buf.resize(old + (n ? *n : 0));
    if (!n) co_return std::unexpected(n.error());
    co_return Status{};
  }
};

using DuplexAnswerParser = std::optional<http::response_parser<http::buffer_body>>;

// The backend's final answer's head, past interim answers; the error when it cannot be read.
Task<std::optional<base::Error>> readDuplexAnswerHead(BackendBytes& in, const Request& r,
                                                      DuplexAnswerParser& parser) {
  for (;;) {
    parser.emplace();
    parser->header_limit(1 << 20);
    parser->body_limit(boost::none);
    parser->eager(false);
    if (r.Header().method() == http::verb::head) parser->skip(true);
    while (!parser->is_header_done()) {
      boost::system::error_code ec;
      if (!in.Buffered().empty()) {
        in.Consume(parser->put(asio::buffer(in.buf.data(), in.buf.size()), ec));
        if (ec && ec != http::error::need_more) co_return base::Error("malformed HTTP response");
        if (parser->is_header_done()) break;
      }
      if (auto st = co_await in.Fill(); !st) co_return st.error();
    }
    const unsigned status = parser->get().result_int();
    if (status / 100 != 1 || status == 101) co_return std::nullopt;
  }
}

// Fields of the backend's answer that describe its own connection, not the answer.
bool duplexHopField(http::field name) {
  return name == http::field::content_length || name == http::field::transfer_encoding ||
         name == http::field::connection || name == http::field::keep_alive;
}

// An upgrade the backend did not switch for: its answer goes to the client as an ordinary one,
// body streamed, and ends the client's connection only where it ends the backend's. A 101
// without the websocket's accept for the client's key is no answer the client could take.
Task<Result<WebSocketOutcome>> relayRefusedUpgrade(ResponseWriter& w, const Request& r,
                                                   http::response_parser<http::buffer_body>& parser,
                                                   BackendBytes& in, const std::string& cid) {
  WebSocketOutcome out;
  out.refused = true;
  const auto& res = parser.get();
  if (res.result_int() == 101) {
    log::Error("[{}] ws: backend switched protocols without a websocket for the client's key", cid);
    w.Header().set(http::field::content_length, "0");
    w.WriteHeader(502);
    co_return out;
  }
  for (const auto& f : res.base()) {
    if (!duplexHopField(f.name())) w.Header().insert(f.name_string(), f.value());
  }
  if (r.Header().method() != http::verb::head && !parser.chunked() && parser.content_length()) {
    w.Header().set(http::field::content_length, std::to_string(*parser.content_length()));
  }
  if (!parser.keep_alive()) w.Header().set(http::field::connection, "close");
  w.WriteHeader(res.result_int());
  std::vector<char> chunk(kCopyChunk);
  for (;;) {
    auto n = co_await ReadParsedBody(parser, in, chunk, true);
    if (!n)
      co_return base::Fail(base::Error::Wrap(n.error(), "read resp body: {}", n.error().message()));
    if (*n == 0) break;
    if (auto st = co_await w.Write({chunk.data(), *n}); !st) co_return base::Fail(st.error());
    out.responseBytes += *n;
  }
  log::Info("[{}] ws: backend refused the upgrade with {}, {} bytes relayed", cid, res.result_int(),
            out.responseBytes);
  out.backendReusable = parser.is_done() && parser.keep_alive() && in.buf.empty();
  co_return out;
}

}  // namespace

Task<void> copyData(WebSocketPtr dst, WebSocketPtr src, std::shared_ptr<CopyResults> results,
                    std::string cid) {
  CopyResult result;
  src->FlushBeforeWaiting(dst);
  for (;;) {
    // The small messages that arrived together go across in one pass, without a task each;
    // whatever else comes takes the general path below.
    if (src->RelayWhole(*dst) > 0) {
      // A failed write shows at the next message's begin.
      if (dst->HeldBytes() >= ws::WebSocket::kFrameSize && !dst->FlushNow()) {
        (void)co_await dst->Flush();
      }
      continue;
    }
    if (!src->InMessage() && !src->HeaderBuffered()) {
      // A run of whole small messages, however spread out, goes across without this task.
      const WebSocket::Pumped pumped = co_await WebSocket::PumpWhole(src, dst);
      if (pumped == WebSocket::Pumped::kFlush) {
        (void)co_await dst->Flush();
        continue;
      }
    }
    if (!src->InMessage() && !src->HeaderBuffered()) {
      co_await src->ReadMore();
      if (src->HeaderBuffered()) continue;
    }
    auto type = co_await src->NextMessage();
    if (!type) {
      log::Error("PROXY [{}] websocket next reader: {}", cid, type.error().message());
      const auto& closed = src->ReceivedClose();
      if (closed && closed->code != ws::kCloseAbnormal) {
        const std::string payload = ws::ClosePayload(closed->code, closed->text);
        auto st = co_await dst->WriteControl(Opcode::kClose, payload);
        if (!st) {
          log::Warn(
              "PROXY [{}] websocket failed to write close error message to the other end, err: {}",
              cid, st.error().message());
        }
      } else {
        result = type.error();
      }
      break;
    }
    if (auto st = co_await dst->BeginMessage(*type); !st) {
      log::Error("PROXY [{}] websocket next writer: {}", cid, st.error().message());
      result = st.error();
      break;
    }
    uint64_t written = 0;
    while (src->InMessage()) {
      // Straight into the frame the bytes leave in.
      const std::span<char> room = dst->Room();
      auto n = co_await src->Read(room);
      Status st;
      if (!n) {
        st = std::unexpected(n.error());
      } else if (*n == 0) {
        break;
      } else {
        // Bytes that end the message go out with its final frame.
        st = co_await dst->WriteRoom(*n, /*last=*/!src->InMessage());
      }
      if (!st) {
        log::Error("PROXY [{}] websocket io copy error:{}, written={}, {}->{}", cid,
                   st.error().message(), written, src->Conn()->RemoteAddr(),
                   dst->Conn()->RemoteAddr());
        result = st.error();
        break;
      }
      written += *n;
    }
    if (result) break;
    if (auto st = co_await dst->EndMessage(/*hold=*/true); !st) {
      log::Error("PROXY [{}] websocket close: {}", cid, st.error().message());
      result = st.error();
      break;
    }
  }
  // What was relayed before the end still goes out.
  (void)co_await dst->Flush();
  (void)results->TrySend(std::move(result));
}

Task<void> webSocketFuse(WebSocketPtr front, WebSocketPtr back, std::string cid,
                         std::chrono::nanoseconds limit, base::ManualClock* clock) {
  if (!front || !back) {
    log::Error("PROXY [{}] websocket got nil arg", cid);
    co_return;
  }
  // Neither side answers a close frame itself: it goes on to the other side, whose own close
  // frame comes back the same way.
  std::weak_ptr<WebSocket> weakFront = front, weakBack = back;
  ws::WebSocket::CloseHandler onFront = [weakBack](int code, std::string text) -> Task<void> {
    log::Info("frontend side closing: status close codes is {}, and text is {}", code, text);
    auto other = weakBack.lock();
    if (!other) co_return;
    const std::string payload = ws::ClosePayload(code, text);
    auto st = co_await other->WriteControl(Opcode::kClose, payload);
    if (!st)
      log::Error("Writing WriteControl on backend comes with error: {}", st.error().message());
  };
  ws::WebSocket::CloseHandler onBack = [weakFront](int code, std::string text) -> Task<void> {
    log::Info("backend side closing: status close codes is {}, and text is {}", code, text);
    auto other = weakFront.lock();
    if (!other) co_return;
    const std::string payload = ws::ClosePayload(code, text);
    auto st = co_await other->WriteControl(Opcode::kClose, payload);
    if (!st) {
      log::Error("Writing WriteControl on frontend comes with error: {}", st.error().message());
    }
  };
  front->SetCloseHandler(onFront);
  back->SetCloseHandler(onBack);

  auto toBack = std::make_shared<CopyResults>(1);
  auto toFront = std::make_shared<CopyResults>(1);
  const auto ex = co_await asio::this_coro::executor;
  base::Spawn(ex, "websocket front to back", copyData(back, front, toBack, cid));
  base::Spawn(ex, "websocket back to front", copyData(front, back, toFront, cid));

  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (int got = 0; got < 2;) {
    base::RecvCase<CopyResult> a(*toBack), b(*toFront);
    size_t fired;
    if (deadline) {
      base::After late(*deadline - base::SteadyNow(clock), clock);
      fired = co_await base::Select(a, b, late);
      if (fired == 2) {
        log::Info("PROXY [{}] websocket timed out", cid);
        break;
      }
    } else {
      fired = co_await base::Select(a, b);
    }
    ++got;
    CopyResult res = fired == 0 ? std::move(*a.value) : std::move(*b.value);
    const std::string text = res ? res->message() : "<nil>";
    if (fired == 0) {
      log::Info("PROXY [{}] websocket doneFrontendToBackend, err:{}", cid, text);
    } else {
      log::Info("PROXY [{}] websocket doneBackendToFrontend, err:{}", cid, text);
    }
    if (res) break;
    if (!deadline) deadline = base::SteadyNow(clock) + limit;
  }
  if (auto st = front->Close(); !st) {
    log::Error("PROXY [{}] frontend close error: {}", cid, st.error().message());
  }
  if (auto st = back->Close(); !st) {
    log::Error("PROXY [{}] backend close error: {}", cid, st.error().message());
  }
  log::Info("PROXY [{}] closed frontend and backend websockets", cid);
}

Task<WebSocketOutcome> proxyWebSocketMessages(ResponseWriter& w, Request& r,
                                              WebSocketRequest& req) {
  WebSocketOutcome out;
  const std::string& cid = req.connectionID;
  ws::DialRequest dial;
  dial.host = std::string(r.Header()[http::field::host]);
  dial.target = targetOf(r);
  for (const auto& f : r.Header()) {
    if (!handshakeHeader(f.name_string())) dial.headers.insert(f.name_string(), f.value());
  }
  dial.subprotocols = clientProtocols(r);
  const std::string url = "ws://" + dial.host + dial.target;

  std::optional<ws::HandshakeAnswer> answer;
  Result<WebSocketPtr> back = base::Fail("no backend");
  auto conn = co_await req.backend();
  if (!conn) {
    back = std::unexpected(conn.error());
  } else {
    std::string none;
    std::string& buffered = req.backendBuffered ? *req.backendBuffered : none;
    back = co_await ws::Dial(*conn, buffered, std::move(dial), answer);
  }
  if (!back) {
    log::Error("PROXY [{}] failed to set up backend websocket to {}: {}", cid, url,
               back.error().message());
    // An interim answer, or a 101 that did not switch to a websocket, is nothing the client
    // could take as the end of its request.
    if (answer && answer->status / 100 != 1) {
      for (const auto& f : answer->headers) {
        if (beast::iequals(f.name_string(), "transfer-encoding") ||
            beast::iequals(f.name_string(), "content-length")) {
          continue;
        }
        w.Header().insert(f.name_string(), f.value());
      }
      w.Header().set(http::field::content_length, std::to_string(answer->body.size()));
      w.WriteHeader(answer->status);
      auto st = co_await w.Write({answer->body.data(), answer->body.size()});
      const uint64_t n = st ? answer->body.size() : 0;
      out.responseBytes = n;
      log::Info("PROXY [{}] websocket wrote {} bytes: conn={}", cid, n,
                static_cast<const void*>(req.client.get()));
    } else {
      w.Header().set(http::field::content_length, "0");
      w.WriteHeader(502);
    }
    co_return out;
  }
  std::vector<std::string> offer;
  if (!(*back)->Subprotocol().empty()) offer.push_back((*back)->Subprotocol());
  auto front = co_await ws::Accept(w, r, offer);
  if (!front) {
    log::Error("PROXY [{}] failed to set up frontend websocket: {}", cid, front.error().message());
    co_return out;
  }
  req.tookOver = true;
  out.established = true;
  log::Info("PROXY [{}] established frontend and backend websockets", cid);
  co_await webSocketFuse(*front, *back, cid, req.endLimit, req.clock);
  log::Info("PROXY [{}] websockets completed", cid);
  co_return out;
}

Task<Result<WebSocketOutcome>> interceptWebSocketDuplex(ResponseWriter& w, Request& r,
                                                        WebSocketRequest& req) {
  const std::string& cid = req.connectionID;
  const std::string host(r.Header()[http::field::host]);
  const std::string target = host + targetOf(r);
  log::Info("[{}] ws: proxying to {}", cid, target);

  auto backend = co_await req.backend();
  if (!backend)
    co_return base::Fail(
        base::Error::Wrap(backend.error(), "backend dial: {}", backend.error().message()));
  proxy::ConnPtr back = *backend;
  // The request as the front read it, framed as the client's, so that the backend reads where
  // it ends as the front does whatever it answers.
  std::string head;
  std::vector<char> chunk;
  const RequestWritten wrote = co_await WriteRequest(*back, r, head, chunk);
  if (!wrote.status) {
    co_return base::Fail(
        base::Error::Wrap(wrote.status.error(), "write req: {}", wrote.status.error().message()));
  }
  log::Info("[{}] ws: successfully wrote upgrade to backend", cid);

  std::string none;
  BackendBytes in{*back, req.backendBuffered ? *req.backendBuffered : none};
  DuplexAnswerParser parser;
  if (auto err = co_await readDuplexAnswerHead(in, r, parser)) {
    co_return base::Fail(base::Error::Wrap(*err, "read resp: {}", err->message()));
  }
  const auto& res = parser->get();
  log::Info("[{}] ws: resp {} {}", cid, res.result_int(), std::string(res.reason()));
  if (!ws::SwitchedToWebSocket(res.base(), r.Header()[http::field::sec_websocket_key])) {
    co_return co_await relayRefusedUpgrade(w, r, *parser, in, cid);
  }
  for (const auto& f : res.base()) w.Header().insert(f.name_string(), f.value());
  w.WriteHeader(res.result_int());

  auto taken = w.Hijack();
  if (!taken) {
    log::Error("[{}] ws: {}", cid, taken.error().message());
    const std::string text = "ws: " + taken.error().message() + "\n";
    (void)co_await w.Write({text.data(), text.size()});
    (void)co_await w.Flush();
    co_return base::Fail(taken.error());
  }
  req.tookOver = true;
  // The backend's answer, as it came, before anything else on the taken connection.
  std::string answer =
      fmt::format("HTTP/1.1 {} {}\r\n", res.result_int(), std::string(res.reason()));
  for (const auto& f : res.base()) {
    answer.append(f.name_string().data(), f.name_string().size());
    answer += ": ";
    answer.append(f.value().data(), f.value().size());
    answer += "\r\n";
  }
  answer += "\r\n";
  if (auto wr = co_await taken->conn->Write({answer.data(), answer.size()}); !wr) {
    co_return base::Fail(base::Error::Wrap(wr.error(), "write resp: {}", wr.error().message()));
  }
  if (!taken->readAhead.empty()) co_return base::Fail("ws: client buffer is not empty");
  proxy::ConnPtr client = taken->conn;
  if (auto l7 = std::dynamic_pointer_cast<proxy::L7Conn>(client)) l7->SetDeadline(std::nullopt);
  log::Info("[{}] ws: successfully took over client connection", cid);

  // What the backend sent right behind its answer is already in the buffer; it goes first.
  if (!in.buf.empty()) {
    std::string behind = std::move(in.buf);
    in.buf.clear();
    if (auto wr = co_await client->Write({behind.data(), behind.size()}); !wr) {
      co_return base::Fail(wr.error());
    }
  }

  const auto ex = co_await asio::this_coro::executor;
  base::Spawn(ex, "websocket duplex front to back", copyFrontToBack(cid, client, back, target));
  auto [copied, err] = co_await copyRaw(client, back);
  if (err) {
    log::Warn("[{}] {}", cid, err->message());
  } else {
    log::Info("[{}] ws: (back->front) copy end for {}, copied {} bytes", cid, target, copied);
  }
  closeReadHalf(cid, *back);
  co_await closeWriteHalf(cid, client);
  log::Info("[{}] ws: all done for {}", cid, target);
  WebSocketOutcome out;
  out.established = true;
  co_return out;
}

Task<WebSocketOutcome> ServeWebSocket(ResponseWriter& w, Request& r, WebSocketRequest& req) {
  WebSocketOutcome out;
  if (req.duplex) {
    auto got = co_await interceptWebSocketDuplex(w, r, req);
    if (!got) {
      log::Error("PROXY [{}] ws: {}", req.connectionID, got.error().message());
    } else {
      out = *got;
    }
    // A refused upgrade was served as any request is: the server goes on with the connection.
    if (out.refused) {
      if (!out.backendReusable && req.closeBackend) req.closeBackend();
      co_return out;
    }
  } else {
    out = co_await proxyWebSocketMessages(w, r, req);
  }
  // The answer already written goes out before the connection closes. A duplex request that
  // failed before the take-over has none: its client only sees the connection close.
  if (!req.duplex && !req.tookOver) (void)co_await w.Flush();
  if (req.closeBackend) req.closeBackend();
  if (req.client) (void)req.client->Close();
  if (out.established) {
    if (auto server = req.server.lock()) server->Shutdown();
  }
  co_return out;
}

}  // namespace tollgate::web
