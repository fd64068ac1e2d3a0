// Backend forwarding of the policy handler: the request over the connection's one backend
// connection in HTTP/1.1 wire form, the answer back through the buffered reader kept with it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <charconv>
#include <cstring>

#include "base/log.h"
#include "web/cookie_strip.h"
#include "web/pages.h"
#include "web/policy.h"
#include "web/request_head.h"
#include "web/wire.h"

namespace tollgate::web {

namespace log = base::log;

namespace {

// Body bytes moved per step; an event stream moves what one read gives, at most this.
constexpr size_t kForwardChunk = 4096;

// The general parser's own bound on an answer's head.
constexpr size_t kAnswerHeaderLimit = 8 * 1024;

// Fields of the backend's answer that describe its own connection, not the answer.
constexpr http::field kAnswerHopFields[] = {http::field::content_length,
                                            http::field::transfer_encoding, http::field::connection,
                                            http::field::keep_alive};

// Acknowledges what the backend sent at once instead of after the delayed-ACK timer. A backend
// that writes an event stream in small pieces without TCP_NODELAY holds each piece back until
// the one before is acknowledged: without this every event after a quiet moment would wait for
// the timer (some 40 ms). Plain TCP backends only; nothing to do when the socket is not ours.
void ackNow(proxy::Conn& backend) {
  if (proxy::tcp::socket* sock = backend.RawSocket()) {
    const int one = 1;
    ::setsockopt(sock->native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
}

// The next bytes of a body of known length, `left` of them still to come; 0 at its end. An end
// of the connection before it is the parser's "partial message".
Task<Result<size_t>> readCounted(BufReader& rd, uint64_t& left, std::span<char> out) {
  for (;;) {
    if (left == 0 || out.empty()) co_return 0;
    if (const auto pending = rd.Buffered(); !pending.empty()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>({pending.size(), out.size(), left}));
      std::memcpy(out.data(), pending.data(), n);
      rd.Consume(n);
      left -= n;
      co_return n;
    }
    if (auto st = co_await rd.Fill(); !st) {
      if (!st.error().Is(base::ErrorKind::kEOF)) co_return std::unexpected(st.error());
      co_return base::Fail(make_error_code(http::error::partial_message).message());
    }
  }
}

Task<void> plainError(ResponseWriter& w, unsigned status, std::string_view text) {
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  const std::string body = std::string(text) + "\n";
  (void)co_await w.Write({body.data(), body.size()});
}

}  // namespace

std::string ByteValueMismatchError::Error() const {
  return fmt::format("sse: mismatched copied byte values (frontend: {}, backend: {})",
                     FrontendValue, BackendValue);
}

bool IsSSEResponse(const http::response_header<>& h) {
  auto ct = FindField(h, http::field::content_type);
  return ct != h.end() && ct->value().starts_with("text/event-stream");
}

proxy::ConnPtr PolicyHandler::GetBackend() const {
  std::shared_lock lock(mu_);
  return backend_;
}

std::shared_ptr<BufReader> PolicyHandler::GetBufRdr() const {
  std::shared_lock lock(mu_);
  return bufRdr_;
}

std::pair<bool, std::string> PolicyHandler::GetBackendRecorded() const {
  std::shared_lock lock(mu_);
  return {recorded_, tuple_};
}

Task<Result<proxy::ConnPtr>> PolicyHandler::DialBackend() {
  // Requests reach the dial one at a time (the backend turn), so the write lock is only held
  // around the fields, never across the dial.
  if (auto b = GetBackend()) co_return b;
  if (!conn_) co_return base::Fail("nil frontend connection");
  auto dialing = conn_->DialBackendAndRecord();
  proxy::BackendDial d = co_await std::move(dialing);
  if (!d.status) {
    // A connection that came back with the error (a failed backend TLS handshake) is not kept.
    if (d.conn) {
      (void)d.conn->Close();
      conn_->BackendRecordDel(d.tuple, d.recorded);
    }
    co_return std::unexpected(d.status.error());
  }
  std::unique_lock lock(mu_);
  backend_ = d.conn;
  bufRdr_ = std::make_shared<BufReader>(d.conn);
  recorded_ = d.recorded;
  tuple_ = d.tuple;
  co_return backend_;
}

void PolicyHandler::CloseBackend() {
  if (auto road = h2Road(false)) road->Close();
  proxy::ConnPtr backend;
  bool recorded = false;
  std::string tuple;
  {
    std::unique_lock lock(mu_);
    backend = std::move(backend_);
    backend_ = nullptr;
    bufRdr_ = nullptr;
    recorded = recorded_;
    tuple = std::move(tuple_);
  }
  if (!backend) return;
  (void)backend->Close();
  log::Info("PROXY [{}] closed backend connection", connectionID_);
  // Every dial counted the destination, filed or not: the release is owed either way.
  conn_->BackendRecordDel(tuple, recorded);
}

Task<Status> PolicyHandler::proxyHTTP2Request(ResponseWriter& w, Request& r) {
  auto road = h2Road(true);
  co_return co_await road->ProxyHTTP2Request(w, r);
}

std::shared_ptr<H2BackendRoad> PolicyHandler::h2Road(bool make) {
  std::unique_lock lock(mu_);
  if (!h2road_ && make) {
    h2road_ = std::make_shared<H2BackendRoad>(
        conn_, H2BackendOptions{road_.html, conn_->BackendTLS()});
  }
  return h2road_;
}

// A request without a body is its header block: written here when that needs no wait, which
// spares WriteRequest's task frame. Nothing otherwise: `started` false when nothing went (the
// request has a body, for WriteRequest), else `rest` is for WriteAll to finish.
std::optional<Status> PolicyHandler::writeRequestNow(proxy::Conn& backend, Request& r,
                                                     std::string_view& rest, bool& started) {
  const Framing framing = FramingOf(r.Header());
  started = !framing.chunked && framing.length.value_or(0) == 0;
  if (!started) return std::nullopt;
  RenderRequestHead(head_, r.Header(), framing);
  rest = head_;
  return WriteAllNow(backend, rest);
}

Task<PolicyHandler::Forwarded> PolicyHandler::proxyRequest(ResponseWriter& w, Request& r,
                                                           std::string_view escaped_path) {
  const auto start = std::chrono::steady_clock::now();
  Forwarded out;
  log::Debug("PROXY [{}] proxying request for {}: conn={}", connectionID_, escaped_path,
             static_cast<void*>(conn_.get()));
  // An HTTP/1.1 connection's requests come one after another and find the turn free: taken at
  // once, it costs no wait (a coroutine frame and a waiter) per request.
  if (!turn_.TryReceive()) co_await turn_.Receive();
  struct Turn {
    base::Queue<bool>& q;
    bool held = true;
    void Release() {
      if (held) q.TrySend(true);
      held = false;
    }
    ~Turn() { Release(); }
  } turn{turn_};

  // The backend connection the last request left is taken without DialBackend's task frame.
  proxy::ConnPtr backend;
  std::shared_ptr<BufReader> rd;
  {
    std::shared_lock lock(mu_);
    backend = backend_;
    rd = bufRdr_;
  }
  Result<proxy::ConnPtr> dialed = backend;
  if (!backend) dialed = co_await DialBackend();
  if (!dialed) {
    log::Warn("PROXY [{}] got dial error={}, path={}", connectionID_, dialed.error().message(),
              escaped_path);
    if (webHTMLFSAndHandler::IsAssetPath(escaped_path)) {
      co_await serveAsset(w, escaped_path);
    } else {
      co_await servePage(w, 503, kUnavailableTitle, kUnavailableMessage);
    }
    out.responseTime = std::chrono::steady_clock::now() - start;
    co_return out;
  }
  log::Debug("PROXY [{}] backend dial succeeded", connectionID_);
  if (!backend) {
    backend = *dialed;
    rd = GetBufRdr();
  }

  stripOzkCookies(r.Header(), road_.forwardTrustCookie, cookieStrip_);

  if (auto [id, svc, oidc] = conn_->ServiceInfo(); svc && svc->Spec.HTTPSettings.EnableHTTP2) {
    // The streams of one client connection run side by side through the one backend session.
    turn.Release();
    out.status = co_await proxyHTTP2Request(w, r);
    out.responseTime = std::chrono::steady_clock::now() - start;
    co_return out;
  }

  std::string_view rest;
  bool started = false;
  std::optional<Status> wrote = writeRequestNow(*backend, r, rest, started);
  if (!wrote) {
    if (started) {
      wrote = co_await WriteAll(*backend, rest);
    } else {
      const RequestWritten written = co_await WriteRequest(*backend, r, head_, chunk_);
      wrote = written.status;
    }
  }
  if (const Status& st = *wrote; !st) {
    log::Warn("PROXY [{}] {}", connectionID_, st.error().message());
    co_await plainError(w, 503, st.error().message());
    out.status = std::unexpected(st.error());
    out.responseTime = std::chrono::steady_clock::now() - start;
    co_return out;
  }
  log::Debug("PROXY [{}] write succeeded, conn={}, backend={}", connectionID_,
             static_cast<void*>(conn_.get()), static_cast<void*>(backend.get()));
  out = co_await relayAnswer(w, r, escaped_path, *backend, *rd, out, start);
  co_return out;
}

namespace {

// One backend answer on its way to the client: the steps of relayAnswer and what they share.
// Only the steps that may wait are tasks, and the common answer (a plain head with its body in
// the reader already) takes none of them.
struct AnswerRelay {
  AnswerRelay(ResponseWriter& w, const Request& r, BufReader& rd, proxy::Conn& backend,
              PlainAnswerHead& plain, std::vector<char>& chunk)
      : w(w), r(r), rd(rd), backend(backend), plain(plain), chunk(chunk) {}

  ResponseWriter& w;
  const Request& r;
  BufReader& rd;
  proxy::Conn& backend;
  // The plain reader's result, kept with the connection.
  PlainAnswerHead& plain;
  // Body bytes on their way, kept with the connection.
  std::vector<char>& chunk;

  // Nothing of the front's own on the answer yet: the backend's fields are taken over whole
  // instead of copied one by one.
  bool fresh = w.Header().begin() == w.Header().end();
  // The general parser, for a head the plain reader left to it.
  std::optional<http::response_parser<http::buffer_body>> parser;
  unsigned status = 0;
  bool sse = false;
  // The answer's Content-Length went with its fields.
  bool lengthSet = false;
  char lengthDigits[24] = {};
  // The plain answer's body bytes still to come.
  std::optional<uint64_t> left;
  uint64_t bytes = 0;

  static base::Error readError(const base::Error& e) {
    return e.Is(base::ErrorKind::kEOF) ? base::Error("unexpected EOF") : e;
  }

  // A plainly formed head with a length: its fields go straight onto the client's answer, and
  // the body is counted off without the parser. False when the parser must read the head.
  bool takePlainAnswerHead() {
    if (r.Header().method() == http::verb::head ||
        !ReadPlainAnswerHead(rd.Buffered(), kAnswerHeaderLimit, plain)) {
      return false;
    }
    http::fields& answer = w.Header();
    bool typed = false;
    size_t kept = 0;
    for (size_t i = 0; i < plain.count; ++i) {
      const auto f = plain.fields[i];
      // The first Content-Type decides, as in the parser's header.
      if (f.name == http::field::content_type && !typed) {
        typed = true;
        sse = f.value.starts_with("text/event-stream");
      }
      if (std::ranges::find(kAnswerHopFields, f.name) != std::end(kAnswerHopFields)) continue;
      if (fresh) {
        plain.fields[kept++] = f;
      } else {
        answer.insert(f.name, f.nameText, f.value);
      }
    }
    if (fresh) {
      // Handed over whole, with the length behind them where setting it would put it; the
      // answer has at most one field fewer than the reader takes, its Content-Length.
      auto [end, ec] =
          std::to_chars(lengthDigits, lengthDigits + sizeof lengthDigits, plain.length);
      plain.fields[kept++] = {
          http::field::content_length, "Content-Length",
          std::string_view(lengthDigits, static_cast<size_t>(end - lengthDigits))};
      w.AppendFields({plain.fields, kept});
      lengthSet = true;
    }
    rd.Consume(plain.size);
    status = plain.status;
    left = plain.length;
    return true;
  }

  // The head through the general parser, past interim answers (100 Continue to a forwarded
  // Expect); the error when it cannot be read.
  Task<std::optional<base::Error>> readParsedHead() {
    http::fields& answer = w.Header();
    for (;;) {
      parser.emplace();
      parser->body_limit(boost::none);
      parser->eager(false);
      if (r.Header().method() == http::verb::head) parser->skip(true);
      while (!parser->is_header_done()) {
        boost::system::error_code ec;
        const auto pending = rd.Buffered();
        size_t used = 0;
        if (!pending.empty()) used = parser->put(asio::buffer(pending.data(), pending.size()), ec);
        rd.Consume(used);
        if (parser->is_header_done()) break;
        if (ec && ec != http::error::need_more) co_return base::Error(ec.message());
        if (auto st = co_await rd.Fill(); !st) co_return readError(st.error());
      }
      const unsigned got = parser->get().result_int();
      if (got / 100 == 1 && got != 101) continue;
      auto& res = parser->get();
      status = got;
      sse = IsSSEResponse(res.base());
      if (fresh) {
        answer = std::move(static_cast<http::fields&>(res.base()));
        EraseFields(answer, kAnswerHopFields);
      } else {
        for (const auto& f : res.base()) {
          if (std::ranges::find(kAnswerHopFields, f.name()) != std::end(kAnswerHopFields)) continue;
          answer.insert(f.name_string(), f.value());
        }
      }
      co_return std::nullopt;
    }
  }

  // The status, with the length of a body that has one: a chunked or open-ended body is framed
  // by the server.
  void sendHead() {
    const std::optional<uint64_t> length = left ? left
                                           : !parser->chunked() && parser->content_length()
                                               ? std::optional<uint64_t>(*parser->content_length())
                                               : std::nullopt;
    if (length && !lengthSet) {
      char digits[24];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *length);
      w.Header().set(http::field::content_length,
                     std::string_view(digits, static_cast<size_t>(end - digits)));
    }
    w.WriteHeader(status);
  }

  // The next body bytes into `into`; 0 at the body's end.
  Task<Result<size_t>> readBody(std::span<char> into) {
    if (left) return readCounted(rd, *left, into);
    return ReadParsedBody(*parser, rd, into, true);
  }

  // An event stream: one 4096-byte buffer, each chunk written and flushed as it comes.
  Task<Status> relayEventStream() {
    std::span<char> buf(chunk.data(), kForwardChunk);
    for (;;) {
      ackNow(backend);
      auto n = co_await readBody(buf);
      if (!n) co_return base::Failf("sse (backend): {}", n.error().message());
      if (*n == 0) co_return Status{};
      if (auto st = co_await w.Write({buf.data(), *n}); !st) {
        co_return base::Failf("sse (frontend): {}", st.error().message());
      }
      bytes += *n;
      if (auto st = co_await w.Flush(); !st) {
        co_return base::Failf("sse (frontend): {}", st.error().message());
      }
    }
  }

  // A counted body the reader holds already goes on from its buffer, without the copy through
  // the chunk and without a task, as far as the writer only gathers it. False when the rest
  // needs relayBody.
  bool gatherBufferedBody() {
    while (left && *left > 0 && !rd.Buffered().empty()) {
      const auto pending = rd.Buffered();
      const size_t n = static_cast<size_t>(std::min<uint64_t>(pending.size(), *left));
      if (!w.Gather({pending.data(), n})) return false;
      rd.Consume(n);
      *left -= n;
      bytes += n;
    }
    return left && *left == 0;
  }

  // The rest of an ordinary body, as it comes.
  Task<Status> relayBody() {
    for (;;) {
      if (left && *left > 0 && !rd.Buffered().empty()) {
        const auto pending = rd.Buffered();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(pending.size(), *left));
        const std::span<const char> part(pending.data(), n);
        if (!w.Gather(part)) {
          if (auto st = co_await w.Write(part); !st) co_return std::unexpected(st.error());
        }
        rd.Consume(n);
        *left -= n;
        bytes += n;
        continue;
      }
      if (left && *left == 0) co_return Status{};
      const std::span<char> into(chunk);
      auto n = co_await readBody(into);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return Status{};
      if (auto st = co_await w.Write({chunk.data(), *n}); !st)
        co_return std::unexpected(st.error());
      bytes += *n;
    }
  }

  // Whether the backend connection can carry the next request: the answer was read to its end
  // and does not end its connection.
  bool reusable() const {
    const bool done = left ? *left == 0 : parser->is_done();
    return done && (left ? plain.keepAlive : parser->keep_alive());
  }
};

}  // namespace

Task<PolicyHandler::Forwarded> PolicyHandler::relayAnswer(
    ResponseWriter& w, Request& r, std::string_view escaped_path, proxy::Conn& backend,
    BufReader& rd, Forwarded out, std::chrono::steady_clock::time_point start) {
  AnswerRelay a(w, r, rd, backend, plainAnswer_, chunk_);
  const void* cp = conn_.get();
  const void* bp = &backend;
  auto unreadable = [&](const base::Error& e) -> Task<Forwarded> {
    log::Warn("PROXY [{}] {}", connectionID_, e.message());
    co_await plainError(w, 503, e.message());
    out.status = std::unexpected(e);
    out.responseTime = std::chrono::steady_clock::now() - start;
    co_return out;
  };

  // 1. The answer comes after the request went out: wait for its first bytes.
  if (rd.Buffered().empty()) {
    if (auto st = co_await rd.Fill(); !st) co_return co_await unreadable(a.readError(st.error()));
  }
  // 2. Its head.
  if (!a.takePlainAnswerHead()) {
    if (auto err = co_await a.readParsedHead()) co_return co_await unreadable(*err);
  }
  a.sendHead();

  // 3. Its body.
  chunk_.resize(kForwardChunk * 4);
  Status copied;
  if (a.sse) {
    log::Debug("PROXY [{}] req {} indicates sse: conn={}, backend={}", connectionID_, escaped_path,
               cp, bp);
    copied = co_await a.relayEventStream();
    if (copied) {
      log::Debug("PROXY [{}] sse: req {} yield to sse complete: conn={}, backend={}", connectionID_,
                 escaped_path, cp, bp);
    } else {
      log::Warn("PROXY [{}] sse: req {} had error: err={}, conn={}, backend={}", connectionID_,
                escaped_path, copied.error().message(), cp, bp);
    }
  } else {
    log::Debug("PROXY [{}] reply for req {} has status code {}: conn={}, backend={}", connectionID_,
               escaped_path, a.status, cp, bp);
    if (!a.gatherBufferedBody()) copied = co_await a.relayBody();
    if (!copied) log::Error("PROXY [{}] {}", connectionID_, copied.error().message());
  }
  out.responseBytes += a.bytes;
  log::Debug("PROXY [{}] transmitted {} bytes: conn={}, backend={}", connectionID_,
             out.responseBytes, cp, bp);

  // 4. A backend that ends its connection with this answer is let go; the next request dials
  // anew.
  if (copied && !a.reusable()) CloseBackend();
  if (!copied) out.status = std::unexpected(copied.error());
  out.responseTime = std::chrono::steady_clock::now() - start;
  co_return out;
}

}  // namespace tollgate::web
