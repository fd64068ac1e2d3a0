/*
 * Opens TCP connections, directly or through a proxy, and carries a Conn from plain text to TLS.
 * ProxyFromEnvironment picks the route, DialTCP or DialProxy opens the socket, and ProxyConnect
 * asks the proxy for a tunnel. On a Conn the order is fixed: SendBootstrap and WritePlain work
 * only before Handshake, Write and ReadSome only after it has taken over the stream. Deadline
 * bounds the single operations, and network errors come back as status text instead of exceptions.
 */
#include "stavik/dial.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <tuple>

#include "base/gofmt.h"
#include "base/netutil.h"
#include "gob/gob.h"

namespace tollgate::stavik {

using base::Fail;
using base::Failf;
using boost::system::error_code;

namespace {

// Makes co_await return the error code as a tuple element, so a failed operation does not throw.
constexpr auto kTupleAwait = asio::as_tuple(asio::use_awaitable);

// A deadline over one operation: when it passes first, the socket's pending operations are
// cancelled and the operation reports a time-out.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, tcp::socket& sock, Duration timeout)
      : state_(std::make_shared<State>()) {
    // Zero or a negative timeout means no limit: no timer is started and finish passes the
    // operation's error through.
    if (timeout <= Duration::zero()) return;
    state_->sock = &sock;
    timer_.emplace(ex, timeout);
    // The handler holds its own reference to the state because a cancelled timer still runs its
    // handler later, when the Deadline may be gone.
    timer_->async_wait([st = state_](const error_code& ec) {
      // Cancelling comes too late once the handler is queued; ec is then clear, and done is what
      // keeps it away from a socket that may no longer exist.
      if (ec || st->done) return;
      st->fired = true;
      error_code ignored;
      st->sock->cancel(ignored);
    });
  }
  ~Deadline() { finish(); }
  // Returns the operation's error, or a time-out when the deadline caused it.
  error_code finish(error_code ec = {}) {
    state_->done = true;
    if (timer_) timer_->cancel();
    // A fired deadline wins even when the operation itself reports success. Calling finish again
    // is harmless, which lets the destructor do so.
    return state_->fired ? error_code(asio::error::timed_out) : ec;
  }

 private:
  struct State {
    tcp::socket* sock = nullptr;
    bool done = false;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  std::optional<asio::steady_timer> timer_;
};

// Gives time-outs and end of stream fixed texts, independent of the platform's wording.
std::string errorText(const error_code& ec) {
  if (ec == asio::error::timed_out) return std::string(kTimeoutText);
  if (ec == asio::error::eof) return "EOF";
  return ec.message();
}

base::Status statusOf(const error_code& ec) {
  if (!ec) return {};
  return Fail(errorText(ec));
}

// A variable that is set but empty counts as unset, so the second name is still tried.
std::string getenvAny(const char* a, const char* b) {
  if (const char* v = std::getenv(a); v && *v) return v;
  if (const char* v = std::getenv(b); v && *v) return v;
  return {};
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Splits "host:port" or "[v6]:port"; the port may be missing.
void splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    host = std::string(hp.substr(1, close == std::string_view::npos ? hp.npos : close - 1));
    if (close != std::string_view::npos && close + 1 < hp.size() && hp[close + 1] == ':') {
      port = std::string(hp.substr(close + 2));
    }
    return;
  }
  auto colon = hp.rfind(':');
  // No colon means no port. More than one means a bare IPv6 address, which is taken whole as the
  // host; in both cases port keeps the value the caller gave it.
  if (colon == std::string_view::npos || hp.find(':') != colon) {
    host = std::string(hp);
    return;
  }
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
}

// NO_PROXY: "*" for every host; otherwise entries of host names (a leading dot or not: the
// name and its subdomains), IP addresses or CIDR blocks, each with an optional port.
bool noProxyMatches(const std::string& no_proxy, const std::string& host, const std::string& port) {
  size_t start = 0;
  std::string h = lower(host);
  base::IP ip = base::ParseIP(h);
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string entry = no_proxy.substr(start, comma == std::string::npos ? comma : comma - start);
    // After the last entry start lands one past the end, which stops the loop. An empty list
    // yields one blank entry, skipped below.
    start = comma == std::string::npos ? no_proxy.size() + 1 : comma + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    entry = lower(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      // Blocks are compared only with a host given as an IP address; host names are not resolved
      // here.
      if (!ip.empty() && base::IsMatchIPorCIDR(ip, entry)) return true;
      continue;
    }
    std::string eh, ep;
    splitHostPort(entry, eh, ep);
    if (!ep.empty() && ep != port) continue;
    if (!ip.empty()) {
      base::IP eip = base::ParseIP(eh);
      // Both sides are parsed and printed again, so two spellings of one address still match.
      if (!eip.empty() && base::IPString(eip) == base::IPString(ip)) return true;
      continue;
    }
    if (!eh.empty() && eh.front() == '.') eh.erase(0, 1);
    if (h == eh) return true;
    // The dot check keeps the match on a label boundary. For api.example.com and example.com the
    // index is 15 - 11 - 1 = 3, a dot, so it matches; badexample.com has a "d" there and does not.
    if (h.size() > eh.size() && h.ends_with(eh) && h[h.size() - eh.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

Conn::~Conn() { Close(); }

// Needs one of the two streams to exist; Close tests for that before calling it.
tcp::socket& Conn::socket() {
  if (tls_) return tls_->next_layer().lowest_layer();
  return plain_->lowest_layer();
}

base::Task<base::Status> Conn::WritePlain(std::string_view data, Duration timeout) {
  if (closed_ || !plain_) co_return Fail("use of closed network connection");
  Deadline d(co_await asio::this_coro::executor, socket(), timeout);
  auto [ec, n] = co_await asio::async_write(*plain_, asio::buffer(data), kTupleAwait);
  (void)n;
  co_return statusOf(d.finish(ec));
}

base::Task<base::Status> Conn::Handshake(std::shared_ptr<asio::ssl::context> ctx,
                                         const std::string& server_name, Duration timeout) {
  if (closed_ || !plain_) co_return Fail("use of closed network connection");
  ctx_ = std::move(ctx);
  // The lower stream moves into the TLS stream and plain_ is dropped, so from here WritePlain
  // fails. A second Handshake fails too, even if this one did not succeed.
  tls_ = std::make_unique<asio::ssl::stream<LowerStream>>(std::move(*plain_), *ctx_);
  plain_.reset();
  SSL_set_tlsext_host_name(tls_->native_handle(), server_name.c_str());
  tls_->set_verify_mode(asio::ssl::verify_peer);
  // The same name is sent to the server as SNI and matched against its certificate; a chain or
  // name that does not verify ends the handshake.
  tls_->set_verify_callback(asio::ssl::host_name_verification(server_name));
  Deadline d(co_await asio::this_coro::executor, socket(), timeout);
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kTupleAwait);
  ec = d.finish(ec);
  if (!ec) co_return base::Status{};
  // When the certificate was the cause, the verification reason is added to the general handshake
  // error.
  long verify = SSL_get_verify_result(tls_->native_handle());
  if (verify != X509_V_OK) {
    co_return Failf("{}: {}", errorText(ec), X509_verify_cert_error_string(verify));
  }
  co_return Fail(errorText(ec));
}

base::Task<base::Status> Conn::Write(std::string_view data, Duration timeout) {
  if (closed_ || !tls_) co_return Fail("use of closed network connection");
  Deadline d(co_await asio::this_coro::executor, socket(), timeout);
  auto [ec, n] = co_await asio::async_write(*tls_, asio::buffer(data), kTupleAwait);
  (void)n;
  co_return statusOf(d.finish(ec));
}

base::Task<base::Result<size_t>> Conn::ReadSome(std::span<uint8_t> buf, Duration timeout) {
  if (closed_ || !tls_) co_return Fail("use of closed network connection");
  Deadline d(co_await asio::this_coro::executor, socket(), timeout);
  auto [ec, n] = co_await tls_->async_read_some(asio::buffer(buf.data(), buf.size()), kTupleAwait);
  ec = d.finish(ec);
  // Bytes that arrived along with an error are returned first and that error is dropped.
  if (ec && n == 0) {
    // Close can run while the read is suspended; the caller then gets the closed-connection text
    // rather than the cancellation error.
    if (closed_) co_return Fail("use of closed network connection");
    co_return Fail(errorText(ec));
  }
  co_return n;
}

// May be called repeatedly, and the destructor calls it too. The stream objects stay in place, so
// a suspended operation still has its stream when it resumes with an error.
void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  if (!plain_ && !tls_) return;
  error_code ignored;
  auto& s = socket();
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

// One timer covers both the name lookup and the connection attempts, so the timeout is a total.
// Unlike Deadline, zero here expires at once instead of meaning no limit.
base::Task<base::Result<tcp::socket>> DialTCP(std::string host, std::string port,
                                              Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  tcp::socket sock(ex);
  auto fired = std::make_shared<bool>(false);
  auto done = std::make_shared<bool>(false);
  asio::steady_timer timer(ex, timeout);
  // resolver, sock and the rest are captured by reference and live in the coroutine, so the
  // handler touches them only while done is unset. The two flags are shared so that they can be
  // tested after the coroutine has ended.
  timer.async_wait([&, fired, done](const error_code& ec) {
    if (ec || *done) return;
    *fired = true;
    resolver.cancel();
    error_code ignored;
    // Closing also stops async_connect from going on to the next resolved address, which a plain
    // cancel would not.
    sock.close(ignored);
  });
  auto finish = [&] {
    *done = true;
    timer.cancel();
  };
  auto [rec, results] = co_await resolver.async_resolve(host, port, kTupleAwait);
  // The timer may fire just after a successful lookup, so fired is tested as well as the error.
  if (rec || *fired) {
    finish();
    if (*fired) co_return Failf("dial tcp {}:{}: {}", host, port, kTimeoutText);
    co_return Failf("dial tcp: lookup {}: {}", host, rec.message());
  }
  auto [cec, ep] = co_await asio::async_connect(sock, results, kTupleAwait);
  finish();
  // Tested before cec, because the timer has closed the socket and the connect error would only
  // say so indirectly.
  if (*fired) co_return Failf("dial tcp {}:{}: {}", host, port, kTimeoutText);
  if (cec) co_return Failf("dial tcp {}:{}: connect: {}", host, port, cec.message());
  (void)ep;
  co_return std::move(sock);
}

// An empty optional means connect directly: no proxy is set, or NO_PROXY covers the target. An
// error means the proxy setting cannot be used. A target without a port is matched as port 443.
base::Result<std::optional<ProxyURL>> ProxyFromEnvironment(std::string_view host_port) {
  std::string raw = getenvAny("HTTPS_PROXY", "https_proxy");
  if (raw.empty()) return std::optional<ProxyURL>{};
  std::string host, port;
  splitHostPort(host_port, host, port);
  if (noProxyMatches(getenvAny("NO_PROXY", "no_proxy"), host, port.empty() ? "443" : port)) {
    return std::optional<ProxyURL>{};
  }
  ProxyURL p;
  std::string rest = raw;
  auto sep = raw.find("://");
  if (sep == std::string::npos) {
    p.scheme = "http";
  } else {
    p.scheme = lower(raw.substr(0, sep));
    rest = raw.substr(sep + 3);
  }
  // The address is logged at every try: never with its password.
  if (p.scheme.empty()) {
    return Failf("invalid proxy address \"{}\": missing protocol scheme", base::RedactURL(raw));
  }
  // The path goes first, so an @ inside it is not taken for the end of the user information. The
  // last @ is used after that, so a password may contain one.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // User information is never sent to the proxy, nor logged.
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  splitHostPort(rest, p.host, p.port);
  if (p.host.empty()) {
    return Failf("invalid proxy address \"{}\": missing host", base::RedactURL(raw));
  }
  // A setting of proxy:3128 gives scheme http and port 3128; proxy alone gives port 80.
  if (p.port.empty()) p.port = p.scheme == "https" ? "443" : p.scheme == "socks5" ? "1080" : "80";
  bool v6 = p.host.find(':') != std::string::npos;
  // An IPv6 host lost its brackets in splitHostPort and gets them back, since its colons would
  // otherwise run into the port.
  p.text = p.scheme + "://" + (v6 ? "[" + p.host + "]" : p.host) + ":" + p.port;
  return std::optional<ProxyURL>(std::move(p));
}

base::Task<base::Result<LowerStream>> DialProxy(const ProxyURL& proxy, Duration tcp_timeout) {
  auto sock = co_await DialTCP(proxy.host, proxy.port, tcp_timeout);
  if (!sock) co_return Fail(sock.error());
  if (proxy.scheme != "https") co_return LowerStream(std::move(*sock));

  // The proxy's own certificate is checked against the system's roots, for its host name.
  static asio::ssl::context* system_roots = [] {
    auto* ctx = new asio::ssl::context(asio::ssl::context::tls_client);
    ctx->set_default_verify_paths();
    return ctx;
  }();
  auto tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(*sock), *system_roots);
  SSL_set_tlsext_host_name(tls->native_handle(), proxy.host.c_str());
  tls->set_verify_mode(asio::ssl::verify_peer);
  tls->set_verify_callback(asio::ssl::host_name_verification(proxy.host));
  auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, kTupleAwait);
  if (ec) co_return Failf("tls: {}", ec.message());
  co_return LowerStream(std::move(tls));
}

// Sends the CONNECT request and reads up to the blank line that ends the answer's header. The
// write and the read each get the full timeout. On success the stream stands at the first byte of
// the tunnel.
base::Task<base::Status> ProxyConnect(LowerStream& s, const std::string& target, Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  {
    Deadline d(ex, s.lowest_layer(), timeout);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(req), kTupleAwait);
    (void)n;
    if ((ec = d.finish(ec))) {
      co_return Failf("failed to send HTTP CONNECT request to CONNECT proxy: {}", errorText(ec));
    }
  }
  // The answer is read through a buffer of 4096 bytes; what follows its header belongs to the
  // tunnel.
  constexpr size_t kBuffer = 4096;
  std::string buf;
  size_t header_end = std::string::npos;
  Deadline d(ex, s.lowest_layer(), timeout);
  while (header_end == std::string::npos) {
    // Each read asks for at most the room left, so buf never passes 4096 bytes. A header that ends
    // exactly at the limit is still accepted, as the loop condition is tested first.
    if (buf.size() >= kBuffer) {
      co_return Fail("failed to read response to HTTP CONNECT request: bufio: buffer full");
    }
    char chunk[kBuffer];
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(chunk, kBuffer - buf.size()), kTupleAwait);
    buf.append(chunk, n);
    header_end = buf.find("\r\n\r\n");
    // An error is ignored when the bytes that came with it complete the header.
    if (header_end == std::string::npos && ec) {
      ec = d.finish(ec);
      co_return Failf("failed to read response to HTTP CONNECT request: {}",
                      ec == asio::error::eof ? std::string("unexpected EOF") : errorText(ec));
    }
  }
  d.finish();
  std::string status_line = buf.substr(0, buf.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  auto sp = status_line.find(' ');
  if (!status_line.starts_with("HTTP/") || sp == std::string::npos) {
    co_return Failf("failed to read response to HTTP CONNECT request: malformed HTTP response {}",
                    base::GoQuote(status_line));
  }
  // In the sample line the first space is at index 8, so the three characters from 9 are 200. Only
  // that exact code opens the tunnel.
  std::string code = status_line.substr(sp + 1, 3);
  if (code != "200") co_return Failf("HTTP CONNECT response status code={}", code);
  // Bytes read past the header are given back to the stream; without this the tunnel would lose
  // its first bytes.
  s.SetPrefix(buf.substr(header_end + 4));
  co_return base::Status{};
}

model::TollgateMessages BootstrapValue() {
  auto m = std::make_shared<model::TollgateMessage>();
  m->MsgType = std::string(model::msgtype::kBootstrapTollgateInfo);
  m->BootstrapTollgateInfo = std::make_shared<model::BootstrapTollgateInfo>();
  return {m};
}

base::Result<std::string> EncodeBootstrapFrame(const model::TollgateMessages& value,
                                               size_t max_object) {
  // A new encoder for each frame, so no encoder state carries over from one to the next.
  gob::Encoder enc;
  std::string body;
  if (auto st = enc.EncodeTo(body, value); !st) return Fail(st.error());
  // The limit applies to the body alone, without the four length bytes.
  if (body.size() > max_object) {
    return Failf("Object length {} exceeeded maximum allowed", body.size());
  }
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  // The length goes out lowest byte first: a body of 300 bytes, 0x12C, starts with 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  frame += body;
  return frame;
}

// Sends the length and the body as two plain writes under one overall time limit, so it must run
// before Handshake. The timeout has to be positive. The size is checked before any byte is
// written.
base::Task<base::Status> SendBootstrap(Conn& conn, const model::TollgateMessages& value,
                                       Duration timeout, size_t max_object) {
  auto frame = EncodeBootstrapFrame(value, max_object);
  if (!frame) co_return Fail(frame.error());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (auto st = co_await conn.WritePlain(std::string_view(*frame).substr(0, 4), timeout); !st) {
    co_return st;
  }
  auto left = deadline - std::chrono::steady_clock::now();
  // Tested here because WritePlain would take zero or less as no limit and could wait forever.
  if (left <= Duration::zero()) co_return Fail(std::string(kTimeoutText));
  co_return co_await conn.WritePlain(std::string_view(*frame).substr(4), left);
}

}  // namespace tollgate::stavik
