/*
 * Carries datagrams between a client's websocket and a UDP port on the loopback address. A request
 * is checked as an upgrade first, then its connection is taken over from the HTTP side and handed
 * to the Beast websocket stream through a small adapter that gives it the async read and write
 * calls it expects. Two coroutines then copy, one per direction, sharing one reference-counted
 * struct with both sockets and two queues. Whichever direction fails first wakes the request
 * handler, which closes both ends and waits for both coroutines to finish before it returns.
 */
#include "web/webtunnel.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>

#include "base/log.h"
#include "proxy/peek.h"

namespace tollgate::web {

namespace log = base::log;
namespace websocket = boost::beast::websocket;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

// Errors come back as values next to the result instead of being thrown, so the copy loops can
// report a failure and still reach their final `ended` message.
constexpr auto kTunnelTuple = asio::as_tuple(asio::use_awaitable);

// End of file keeps its own code; every other failure becomes a connection reset, so the original
// error's detail does not reach the websocket library.
error_code tunnelErrorCode(const base::Error& e) {
  if (e.Is(base::ErrorKind::kEOF)) return asio::error::eof;
  return asio::error::connection_reset;
}

// `conn` is held by value, which keeps the connection alive while the read is pending. The memory
// behind `b` belongs to the caller and must stay valid until completion. An empty buffer succeeds
// with 0 bytes without touching the connection.
Task<std::pair<error_code, size_t>> tunnelReadSome(proxy::ConnPtr conn, asio::mutable_buffer b) {
  if (b.size() == 0) co_return std::pair<error_code, size_t>{};
  auto n = co_await conn->Read({static_cast<char*>(b.data()), b.size()});
  if (!n) co_return std::pair<error_code, size_t>{tunnelErrorCode(n.error()), 0};
  co_return std::pair<error_code, size_t>{error_code{}, *n};
}

// Owns the bytes for as long as the write runs, so the caller's buffers may go earlier. Success
// reports the full size, relying on Write to take everything or fail.
Task<std::pair<error_code, size_t>> tunnelWrite(proxy::ConnPtr conn, std::string data) {
  auto n = co_await conn->Write({data.data(), data.size()});
  if (!n) co_return std::pair<error_code, size_t>{tunnelErrorCode(n.error()), 0};
  co_return std::pair<error_code, size_t>{error_code{}, data.size()};
}

// The client connection as the stream beneath the websocket library's stream.
class TunnelStream {
 public:
  using executor_type = asio::any_io_executor;
  TunnelStream(proxy::ConnPtr conn, executor_type ex)
      : conn_(std::move(conn)), ex_(std::move(ex)) {}

  executor_type get_executor() const noexcept { return ex_; }
  // Can run more than once on one connection: the library's teardown calls it, and so does the
  // handler's own cleanup.
  void Close() {
    conn_->Cancel();
    (void)conn_->Close();
  }

  // Fills only the first non-empty buffer of the sequence; a short read is allowed here, and the
  // caller asks again for the rest. If all are empty, `first` keeps size 0 and the read completes
  // at once with 0 bytes.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          asio::co_spawn(ex_, tunnelReadSome(conn_, b),
                         [h = std::move(handler)](std::exception_ptr e,
                                                  std::pair<error_code, size_t> r) mutable {
                           // An exception from the coroutine becomes an error code with 0 bytes,
                           // so the handler is still called and the waiting operation ends.
                           if (e) r = {asio::error::fault, 0};
                           std::move(h)(r.first, r.second);
                         });
        },
        token, first);
  }

  // Joins the buffers into one string before writing. A 2-byte header and a 100-byte payload, for
  // example, become a single 102-byte Write.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    // One write per frame: its header and payload leave as one record.
    std::string data;
    data.reserve(asio::buffer_size(buffers));
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b(*it);
      data.append(static_cast<const char*>(b.data()), b.size());
    }
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, std::string bytes) {
          asio::co_spawn(ex_, tunnelWrite(conn_, std::move(bytes)),
                         [h = std::move(handler)](std::exception_ptr e,
                                                  std::pair<error_code, size_t> r) mutable {
                           if (e) r = {asio::error::fault, 0};
                           std::move(h)(r.first, r.second);
                         });
        },
        token, std::move(data));
  }

 private:
  proxy::ConnPtr conn_;
  executor_type ex_;
};

// The websocket library's closing of the stream beneath, on a failure and at the close handshake.
void beast_close_socket(TunnelStream& s) { s.Close(); }

// Beast finds this overload by argument-dependent lookup. The close happens at once, but the
// handler is posted, since it must not run inside the call that started the operation.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, TunnelStream& s, TeardownHandler&& handler) {
  s.Close();
  asio::post(s.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable {
    std::move(h)(error_code{});
  });
}

// One tunnel's shared parts: the websocket, the local socket, the first failure of either
// direction and the end of each.
struct Tunnel {
  // The UDP socket is only given its executor here; ServeHTTP opens, binds and connects it later.
  Tunnel(proxy::ConnPtr conn, const asio::any_io_executor& ex)
      : ws(TunnelStream(std::move(conn), ex)), sock(ex) {}
  websocket::stream<TunnelStream> ws;
  udp::socket sock;
  // One slot per direction: each loop sends at most one message, so neither finds the queue full.
  // Only the first is ever received.
  base::Queue<std::string> results{2};
  // Also one slot per direction, filled as each loop's last step and received twice by ServeHTTP.
  base::Queue<bool> ended{2};
};

// Sends each complete websocket message as one datagram, until either side fails. The shared
// pointer keeps both sockets alive for the coroutine's whole run.
Task<void> deviceToBackend(std::shared_ptr<Tunnel> t) {
  boost::beast::flat_buffer buf;
  for (;;) {
    auto [rec, n] = co_await t->ws.async_read(buf, kTunnelTuple);
    if (rec) {
      t->results.TrySend(rec.message());
      break;
    }
    auto [sec, sent] = co_await t->sock.async_send(buf.data(), kTunnelTuple);
    // async_read appends to the buffer, so it must be emptied each round. Otherwise a 100-byte
    // message after a 60-byte one would leave as a 160-byte datagram.
    buf.consume(buf.size());
    if (sec) {
      t->results.TrySend(sec.message());
      break;
    }
  }
  t->ended.TrySend(true);
}

// Sends each datagram as one websocket message. The array's size bounds what can pass whole.
Task<void> backendToDevice(std::shared_ptr<Tunnel> t) {
  std::array<char, kWebTunnelDatagram> buf;
  for (;;) {
    // Any receive error ends the tunnel. On a connected UDP socket that can include a refusal,
    // when nothing listens on the port.
    auto [rec, n] = co_await t->sock.async_receive(asio::buffer(buf), kTunnelTuple);
    if (rec) {
      t->results.TrySend(rec.message());
      break;
    }
    // Waiting for the write before the next receive keeps `buf` from being overwritten and leaves
    // one write outstanding, the limit Beast sets; the other loop's concurrent read is allowed.
    auto [wec, written] = co_await t->ws.async_write(asio::buffer(buf.data(), n), kTunnelTuple);
    if (wec) {
      t->results.TrySend(wec.message());
      break;
    }
  }
  t->ended.TrySend(true);
}

}  // namespace

// Accepts decimal digits only, from 1 to 65535. "8080" gives 8080; "80x", "-1" and "+80" are
// syntax errors; "70000" parses but is refused by range. Parsing into 64 bits lets the range error
// carry the actual number for the log.
std::variant<uint16_t, TunnelPortError> ParseTunnelPort(std::string_view text) {
  if (text.empty()) return TunnelPortError{TunnelPortError::kEmpty, 0, "empty port"};
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Tested before the leftover-text check, so twenty nines followed by "x" report overflow rather
  // than bad syntax.
  if (ec == std::errc::result_out_of_range) {
    return TunnelPortError{TunnelPortError::kParse, 0,
                           fmt::format("parsing \"{}\": value out of range", text)};
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return TunnelPortError{TunnelPortError::kParse, 0,
                           fmt::format("parsing \"{}\": invalid syntax", text)};
  }
  if (v == 0 || v > 65535) return TunnelPortError{TunnelPortError::kRange, v, "out of range"};
  return static_cast<uint16_t>(v);
}

// The first failed check decides the answer, and an empty result means the upgrade may go on. It
// works on the header alone, so a refusal can still be sent as an ordinary HTTP response.
std::optional<UpgradeRefusal> CheckWebsocketUpgrade(const http::request_header<>& h) {
  auto refuse = [](websocket::error e, unsigned status = 400) {
    return UpgradeRefusal{status, websocket::make_error_code(e).message()};
  };
  // Beast encodes the version as major times ten plus minor, so 11 is HTTP/1.1.
  if (h.version() != 11) return refuse(websocket::error::bad_http_version);
  if (h.method() != http::verb::get) return refuse(websocket::error::bad_method);
  if (h.count(http::field::host) == 0) return refuse(websocket::error::no_host);
  auto c = h.find(http::field::connection);
  if (c == h.end()) return refuse(websocket::error::no_connection);
  // The value is a comma-separated list compared without regard to case, so "keep-alive, Upgrade"
  // passes.
  if (!http::token_list{c->value()}.exists("upgrade")) {
    return refuse(websocket::error::no_connection_upgrade);
  }
  auto u = h.find(http::field::upgrade);
  if (u == h.end()) return refuse(websocket::error::no_upgrade);
  if (!http::token_list{u->value()}.exists("websocket")) {
    return refuse(websocket::error::no_upgrade_websocket);
  }
  auto k = h.find(http::field::sec_websocket_key);
  if (k == h.end()) return refuse(websocket::error::no_sec_key);
  // Sixteen bytes in base64 take 24 characters, the longest key accepted.
  if (k->value().empty() || k->value().size() > 24) return refuse(websocket::error::bad_sec_key);
  auto v = h.find(http::field::sec_websocket_version);
  if (v == h.end()) return refuse(websocket::error::no_sec_version);
  if (v->value() != "13") return refuse(websocket::error::bad_sec_version, 426);
  return std::nullopt;
}

// Handles one tunnel from upgrade to end. `w` is used only until the hijack; later failures are
// logged and close the connection instead of being answered through it.
Task<void> WebTunnelHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  const std::string& id = connectionID_;
  if (auto refusal = CheckWebsocketUpgrade(r.Header())) {
    log::Error("WEBTUNNEL [{}] websocket failed to upgrade, err:{}", id, refusal->reason);
    w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
    w.Header().set("X-Content-Type-Options", "nosniff");
    // Tells the client which version to offer. Like the other headers, it has to be set before
    // WriteHeader.
    if (refusal->status == 426) w.Header().set(http::field::sec_websocket_version, "13");
    w.WriteHeader(refusal->status);
    std::string body = refusal->reason + "\n";
    (void)co_await w.Write({body.data(), body.size()});
    co_return;
  }
  auto hijacked = w.Hijack();
  if (!hijacked) {
    log::Error("WEBTUNNEL [{}] websocket failed to upgrade, err:{}", id,
               hijacked.error().message());
    co_return;
  }
  proxy::ConnPtr client = hijacked->conn;
  // Bytes already read beyond the request may hold the first websocket frames, so they are
  // replayed ahead of the connection's own data.
  if (!hijacked->readAhead.empty()) {
    client = std::make_shared<proxy::peek::ReplayConn>(std::move(hijacked->readAhead), client);
  }
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<Tunnel>(client, ex);
  // The request head has already been consumed from the connection, so the library gets this copy
  // instead of reading one. It lives in the coroutine frame until the accept completes.
  http::request<http::empty_body> req;
  req.base() = r.Header();
  auto [aec] = co_await t->ws.async_accept(req, kTunnelTuple);
  if (aec) {
    log::Error("WEBTUNNEL [{}] websocket failed to upgrade, err:{}", id, aec.message());
    t->ws.next_layer().Close();
    shutdownServer();
    co_return;
  }
  log::Info("WEBTUNNEL [{}] Client:{} connected", id, r.remoteAddr);

  // Every way out from here closes the websocket and ends the connection's serving.
  auto end = [&] {
    // Closing the UDP socket aborts a pending receive, and closing the stream ends the websocket's
    // operations; this is how the surviving direction is stopped. Close errors are dropped.
    error_code ignored;
    t->sock.close(ignored);
    t->ws.next_layer().Close();
    shutdownServer();
  };
  error_code ec;
  t->sock.open(udp::v4(), ec);
  // Port 0 lets the system pick a free one. Bind is skipped after a failed open, so `ec` keeps the
  // first error.
  if (!ec) t->sock.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) {
    log::Error("WEBTUNNEL [{}] udp listen socket failed, err:{}", id, ec.message());
    end();
    co_return;
  }
  auto [service_id, svc, oidc] = conn_->ServiceInfo();
  if (!svc) {
    log::Error("WEBTUNNEL [{}] service information is missing", id);
    end();
    co_return;
  }
  const std::string& port_text = svc->Spec.Backend.BackendTarget.Port;
  auto port = ParseTunnelPort(port_text);
  if (auto* bad = std::get_if<TunnelPortError>(&port)) {
    switch (bad->kind) {
      case TunnelPortError::kEmpty:
        log::Error("WEBTUNNEL [{}] invalid backend configuration, port:{}", id, port_text);
        break;
      case TunnelPortError::kParse:
        log::Error("WEBTUNNEL [{}] failed to parse backend port:{}, err:{}", id, port_text,
                   bad->reason);
        break;
      case TunnelPortError::kRange:
        log::Error("WEBTUNNEL [{}] invalid port {} out of range", id, bad->value);
        break;
    }
    end();
    co_return;
  }
  log::Info("WEBTUNNEL wireguard port configuration is {}", port_text);
  // Connected, so that only the WireGuard port's answers come back through the tunnel.
  t->sock.connect(udp::endpoint(asio::ip::address_v4::loopback(), std::get<uint16_t>(port)), ec);
  if (ec) {
    log::Error("WEBTUNNEL [{}] udp listen socket failed, err:{}", id, ec.message());
    end();
    co_return;
  }
  // Datagrams are arbitrary bytes, while text messages must be valid UTF-8. Set before the loop
  // that writes is started.
  t->ws.binary(true);

  base::Spawn(ex, "web tunnel device->backend", deviceToBackend(t));
  base::Spawn(ex, "web tunnel backend->device", backendToDevice(t));
  // Sleeps until one direction fails. The other's message, usually just the result of the closing
  // below, stays in the queue unlogged.
  auto first = co_await t->results.Receive();
  log::Info("WEBTUNNEL [{}] connection error:{}", id, first.value_or(""));
  end();
  // Must follow end(), or the direction still waiting for data might never finish. After two
  // messages both loops are done with the sockets.
  for (int i = 0; i < 2; ++i) (void)co_await t->ended.Receive();
}

std::shared_ptr<WebTunnelHandler> NewWebTunnelHandler(
    proxy::L7ConnPtr conn, std::shared_ptr<EntryQueues> queues, bool verbose,
    std::shared_ptr<proxy::AuthHandler> auth, const model::role::Records* roles,
    L7HttpStatsMap* stats, const model::TrustScoreMap* trust_scores,
    const asio::any_io_executor& ex) {
  return NewEntryHandler<WebTunnelHandler>("WEBTUNNEL invalid nil arg", std::move(conn),
                                           std::move(queues), verbose, std::move(auth), roles,
                                           stats, trust_scores, ex);
}

// Builds the handler and serves it on this connection until it ends. An error comes back only for
// a null connection or a handler that could not be built; a tunnel's own failure is logged, and
// the status is still success.
Task<Status> HandleWebTunnel(proxy::L7ConnPtr conn, bool verbose,
                             std::shared_ptr<proxy::AuthHandler> auth,
                             const model::role::Records* roles, L7HttpStatsMap* stats,
                             const model::TrustScoreMap* trust_scores, FrontOptions options) {
  if (!conn) co_return base::Fail("nil handler");
  const std::string id = conn->GetConnectionID();
  auto ex = co_await asio::this_coro::executor;
  auto queues = std::make_shared<EntryQueues>();
  // `conn`, `queues` and `auth` are copied, not moved, because the serving call below needs the
  // same objects.
  auto handler = NewWebTunnelHandler(conn, queues, verbose, auth, roles, stats, trust_scores, ex);
  if (!handler) co_return base::Failf("WEBTUNNEL [{}] nil websocket handler", id);
  EntryFrame frame{fmt::format("WEBTUNNEL [{}] websocket ", id),
                   fmt::format("WEBTUNNEL [{}] exit from websocket handling", id)};
  auto serving = ServeEntryHandler(conn, handler, queues, auth, trust_scores, options, frame);
  co_await std::move(serving);
  co_return Status{};
}

}  // namespace tollgate::web
