/*
 * Relays requests from one client connection to a backend when their path and User-Agent pass the
 * allowlist, and answers 401 otherwise. HandlePaths starts a one-connection server and a closer
 * task, then consumes the events PathsHandler sends for each judged request. The handler dials the
 * backend at the first allowed request and keeps the connection and its unparsed bytes for the
 * next one. When serving ends, the server task signals stop and the closer closes the queues,
 * which lets the event relay return.
 */
#include "web/paths.h"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/log.h"
#include "proxy/rule_check.h"
#include "web/wire.h"

namespace tollgate::web {

namespace log = base::log;

namespace {

constexpr size_t kPathsChunk = 4096;

std::string pathsLowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Appends what the next read of `conn` gives to `buf`.
Task<Result<size_t>> pathsReadMore(proxy::Conn& conn, std::string& buf) {
  // The buffer grows by a full chunk for the read and is then cut to what arrived: 10 bytes held
  // become 4106, and a read of 100 leaves 110. A failed read restores the old length, so the bytes
  // still to be parsed survive.
  const size_t old = buf.size();
  buf.resize(old + kPathsChunk);
  auto n = co_await conn.Read({buf.data() + old, kPathsChunk});
  buf.resize(old + (n ? *n : 0));
  co_return n;
}

// Framing the writer does itself, and fields that only concern the backend connection.
bool pathsSkipField(std::string_view name) {
  return boost::beast::iequals(name, "transfer-encoding") ||
         boost::beast::iequals(name, "connection") || boost::beast::iequals(name, "keep-alive");
}

Task<void> pathsAnswer(ResponseWriter& w, unsigned status, std::string_view text) {
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  if (text.empty()) co_return;
  std::string body(text);
  body += "\n";
  (void)co_await w.Write({body.data(), body.size()});
}

}  // namespace

bool PathAllowed(const std::set<std::string>& paths, const std::string& want_agent,
                 std::string_view target, std::string_view user_agent) {
  if (!paths.contains(proxy::EscapedPath(target))) return false;
  return want_agent.empty() ||
         pathsLowered(user_agent).find(pathsLowered(want_agent)) != std::string::npos;
}

PathsHandler::PathsHandler(std::set<std::string> paths, std::string user_agent,
                           std::shared_ptr<proxy::Dialer> dialer,
                           std::shared_ptr<EntryQueues> queues, std::string description)
    : paths_(std::move(paths)),
      userAgent_(std::move(user_agent)),
      dialer_(std::move(dialer)),
      queues_(std::move(queues)),
      description_(std::move(description)) {}

void PathsHandler::CloseBackend() { dropBackend(); }

// The buffer goes with the connection: bytes left from a closed backend would otherwise be parsed
// as the start of the next one's answer. A second call finds a null pointer and changes nothing.
void PathsHandler::dropBackend() {
  if (backend_) (void)backend_->Close();
  backend_ = nullptr;
  backendBuf_.clear();
}

Task<void> PathsHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  const auto& h = r.Header();
  const std::string path = proxy::EscapedPath(h.target());
  std::string_view agent;
  if (auto ua = h.find(http::field::user_agent); ua != h.end()) agent = ua->value();
  if (!PathAllowed(paths_, userAgent_, h.target(), agent)) {
    w.WriteHeader(401);
    // A closed queue means nobody waits for events any more: the refusal is dropped.
    (void)co_await queues_->unauthorized.Send(path);
    co_return;
  }
  (void)co_await queues_->authorized.Send(path);
  // The authorized event has gone out already, so HandlePaths can count this request as forwarded
  // even when the dial fails and the client gets a 503.
  co_await forward(w, r);
}

Task<void> PathsHandler::forward(ResponseWriter& w, Request& r) {
  if (!backend_) {
    auto dialing = dialer_->Dial();
    auto dialed = co_await std::move(dialing);
    if (!dialed) {
      log::Error("{}: {}", description_, dialed.error().message());
      co_await pathsAnswer(w, 503, dialed.error().message());
      co_return;
    }
    backend_ = *dialed;
    backendBuf_.clear();
  }
  // This copy stays set while the coroutine waits, even if CloseBackend nulls the member in the
  // meantime.
  proxy::ConnPtr backend = backend_;

  // The request goes on as it arrives, its body framed as the client's: refused clients reach
  // this relay, and nothing they send is held here whole.
  const RequestWritten wrote = co_await WriteRequest(*backend, r, head_, chunk_);
  if (wrote.clientFailed) {
    // The backend has part of a request: the connection cannot carry another.
    log::Error("{}: {}", description_, wrote.status.error().message());
    dropBackend();
    co_await pathsAnswer(w, 503, wrote.status.error().message());
    co_return;
  }
  // A failed write shows as an answer that cannot be read.
  const auto& h = r.Header();
  std::vector<char>& chunk = chunk_;
  // WriteRequest was given the same vector and is done with it; the resize gives the response loop
  // its full 4096 bytes whatever length was left.
  chunk.resize(kPathsChunk);

  http::response_parser<http::buffer_body> parser;
  // Beast's default body limit would fail a large answer. The body is passed on in chunks, so its
  // length costs no memory here.
  parser.body_limit(boost::none);
  // A HEAD answer may carry a Content-Length with no body behind it, and the parser would wait for
  // those bytes.
  if (h.method() == http::verb::head) parser.skip(true);
  std::string failure;
  while (!parser.is_header_done()) {
    boost::system::error_code ec;
    size_t used = 0;
    if (!backendBuf_.empty()) {
      // An incomplete header gives need_more and leaves the unused bytes in the buffer, where the
      // next read appends to them. Body bytes that came along with the header stay there for the
      // loop below.
      used = parser.put(asio::buffer(backendBuf_.data(), backendBuf_.size()), ec);
      backendBuf_.erase(0, used);
    }
    if (parser.is_header_done()) break;
    if (ec && ec != http::error::need_more) {
      failure = ec.message();
      break;
    }
    auto n = co_await pathsReadMore(*backend, backendBuf_);
    if (!n) {
      failure = n.error().Is(base::ErrorKind::kEOF) ? "unexpected EOF" : n.error().message();
      break;
    }
  }
  // Nothing has been sent to the client up to here, so a 503 is still possible; once WriteHeader
  // has run, a failure can only cut the body short.
  if (!failure.empty()) {
    log::Error("{}: {}", description_, failure);
    dropBackend();
    co_await pathsAnswer(w, 503, failure);
    co_return;
  }
  const auto& res = parser.get();
  for (const auto& f : res.base()) {
    // insert keeps repeated fields such as Set-Cookie apart, where set would replace the earlier
    // ones.
    if (!pathsSkipField(f.name_string())) w.Header().insert(f.name_string(), f.value());
  }
  w.WriteHeader(res.result_int());
  for (;;) {
    if (parser.is_done()) break;
    auto& pb = parser.get().body();
    // The parser fills chunk and lowers pb.size by what it wrote: a three-byte body leaves 4093,
    // so got is 3. need_buffer only means that the chunk is full and has to be written out.
    pb.data = chunk.data();
    pb.size = chunk.size();
    boost::system::error_code ec;
    size_t used = 0;
    if (!backendBuf_.empty()) {
      used = parser.put(asio::buffer(backendBuf_.data(), backendBuf_.size()), ec);
      backendBuf_.erase(0, used);
    }
    const size_t got = chunk.size() - pb.size;
    pb.data = nullptr;
    if (got > 0) {
      if (auto st = co_await w.Write({chunk.data(), got}); !st) break;
      continue;
    }
    if (parser.is_done()) break;
    if (ec && ec != http::error::need_more && ec != http::error::need_buffer) break;
    // Framing such as a chunk-size line uses up input without giving body bytes, so what remains
    // is parsed again before the backend is read.
    if (!backendBuf_.empty() && used > 0) continue;
    auto n = co_await pathsReadMore(*backend, backendBuf_);
    if (!n) {
      if (!n.error().Is(base::ErrorKind::kEOF)) break;
      // End of stream completes an answer that has no declared length; for one cut short put_eof
      // sets ec instead.
      parser.put_eof(ec);
      if (ec) break;
    }
  }
  // An answer not read to its end, or one that ends its connection, leaves nothing to reuse.
  if (!parser.is_done() || !parser.keep_alive()) dropBackend();
}

Task<proxy::HandlePathsResult> HandlePaths(proxy::ConnPtr conn, std::vector<std::string> paths,
                                           std::string user_agent,
                                           std::shared_ptr<proxy::Dialer> dialer,
                                           std::shared_ptr<proxy::AuthHandler> auth,
                                           std::string description, FrontOptions options) {
  proxy::HandlePathsResult out;
  if (!conn || !dialer || !auth) {
    log::Error("invalid nil arg");
    co_return out;
  }
  auto ex = co_await asio::this_coro::executor;
  auto listener = NewListener();
  listener->Put(conn);
  // Shared ownership, because the two spawned tasks can outlive this coroutine when the first
  // refusal makes it return early.
  auto queues = std::make_shared<EntryQueues>();
  auto handler = std::make_shared<PathsHandler>(std::set<std::string>(paths.begin(), paths.end()),
                                                std::move(user_agent), std::move(dialer), queues,
                                                std::move(description));
  auto server = NewOneShotServer(handler, listener, options, ex, false);

  // A lambda coroutine reads its captures from the closure, so the closure itself is moved into
  // Spawn rather than a task made from it.
  auto serve = [server, listener, queues]() -> Task<void> {
    auto serving = server->Serve(listener);
    (void)co_await std::move(serving);
    log::Info("server closed");
    queues->stop.TrySend(true);
  };
  base::Spawn(ex, "path allowlist server", std::move(serve));
  auto closer = [queues, handler]() -> Task<void> {
    co_await queues->stop.Receive();
    queues->authorized.Close();
    queues->unauthorized.Close();
    handler->CloseBackend();
  };
  base::Spawn(ex, "path allowlist closer", std::move(closer));

  bool cut = false;
  const EntryEvents on{
      .authorized =
          [&](const std::string& e) {
            auth->AuthEvent(e, nullptr);
            ++out.forwarded;
            return true;
          },
      .unauthorized =
          [&](const std::string& e) {
            out.refused = e;
            log::Info("unauthorized request for {}", e);
            auth->UnauthEvent(e, nullptr);
            if (auth->Permissive()) return true;
            log::Info("one shot http server shutting down");
            // Nobody reads the queues from here on: the handler's later events are dropped.
            queues->authorized.Close();
            queues->unauthorized.Close();
            cut = true;
            return false;
          },
      .closed = [](bool authorized_queue) {
        log::Info("{}", authorized_queue ? "auth closed" : "unauth closed");
      }};
  co_await RelayEntryEvents(queues->authorized, queues->unauthorized, on);
  if (cut) co_return out;
  log::Info("events done");
  co_return out;
}

}  // namespace tollgate::web
