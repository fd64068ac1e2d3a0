/*
 * Runs the plain HTTP listener, which redirects clients to the same host, path and query under
 * HTTPS and answers ACME challenge requests itself. StartRedirectToHTTPS opens the socket and
 * starts the accept loop, which gives each connection its own coroutine. That coroutine reads a
 * request, has ServeHTTP build the whole response without suspending, writes it, and repeats while
 * the connection is kept alive. The handler is passed down by reference, so it must outlive the
 * listener and all its connections.
 */
#include "stavik/redirect_to_https.h"

#define BOOST_STACKTRACE_LINK
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/stacktrace.hpp>
#include <exception>
#include <optional>
#include <sstream>

#include "base/html_escape.h"
#include "base/log.h"
#include "base/netutil.h"
#include "base/task.h"

namespace tollgate::stavik {

namespace log = base::log;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The request path with its %XX escapes decoded; none for a malformed escape.
std::optional<std::string> unescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both digits must lie inside the string: "%4" has size 2, and 0 + 2 reaches it, so the path
    // is refused instead of read past its end.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hexValue(raw[i + 1]);
    int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%41" this is 4 * 16 + 1 = 65, the letter A. Decoding happens once, so "%2541" becomes
    // "%41" and stays that way.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Plain ASCII ranges, so the answer does not depend on the locale and bytes above 127 get escaped.
bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string escape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned, because a negative char would give a negative index into
  // kHex. Byte C3 becomes "%C3": C3 >> 4 is 12 and C3 & 15 is 3.
  for (unsigned char c : s) {
    if (isUnreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Characters a path keeps as they are; "?" would start a query.
constexpr std::string_view kPathKeep = "$&+,/:;=@";
// Characters a host name keeps; "/", "?", "#" and "@" would move the host elsewhere.
constexpr std::string_view kHostKeep = "!$&'()*+,;=:[]<>\"";

HttpResponse answer(const HttpRequest& req, http::status status, std::string body,
                    std::string_view content_type = {}) {
  HttpResponse resp(status, req.version());
  if (!content_type.empty()) resp.set(http::field::content_type, content_type);
  resp.body() = std::move(body);
  resp.keep_alive(req.keep_alive());
  // Comes after the body is set, since the Content-Length is derived from it.
  resp.prepare_payload();
  return resp;
}

}  // namespace

// Turns an exception from serve into a 500 response, so the connection coroutine still has
// something to write and can carry on with the next request.
HttpResponse SendRedirectToHTTPS::ServeHTTP(const HttpRequest& req) const {
  try {
    return serve(req);
  } catch (const std::exception& e) {
    std::ostringstream stack;
    stack << boost::stacktrace::stacktrace();
    log::Error("Recovered from panic: {}", stack.str());
    return answer(req, http::status::internal_server_error, std::string(e.what()) + "\n",
                  "text/plain; charset=utf-8");
  }
}

HttpResponse SendRedirectToHTTPS::serve(const HttpRequest& req) const {
  std::string_view target = req.target();
  std::string_view url_host;
  // An absolute-form target carries its own authority ahead of the path.
  if (!target.starts_with('/')) {
    if (auto scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
      std::string_view rest = target.substr(scheme_end + 3);
      // With "h/x?q=1" left after the scheme, the authority ends at 1, so url_host is "h" and
      // target becomes "/x?q=1". With neither "/" nor "?" the whole rest is the host and the
      // target is empty.
      size_t authority_end = rest.find_first_of("/?");
      url_host = rest.substr(0, authority_end);
      target = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    }
  }
  size_t query_at = target.find('?');
  std::string_view raw_path = target.substr(0, query_at);
  // The query is carried over as it came, while the path is decoded for the challenge comparison
  // and escaped again for the redirect.
  std::string_view raw_query =
      query_at == std::string_view::npos ? std::string_view() : target.substr(query_at + 1);
  auto path = unescapePath(raw_path);
  // A malformed escape such as "/%zz" gets a 400, as there is no decoded path to compare or
  // redirect to.
  if (!path) return answer(req, http::status::bad_request, "");

  std::string host = base::StripHostPort(req[http::field::host]);
  if (host.empty()) host = base::StripHostPort(url_host);

  // Challenges are answered here over plain HTTP and only for GET; another method on the same path
  // is redirected like the rest.
  if (req.method_string() == "GET" && path->starts_with(kAcmeChallengePrefix)) {
    auto challenge = challenges_.Get(host);
    if (challenge.expired) {
      // Finding one expired entry is used as the occasion to clear out all of them.
      challenges_.DeleteAllExpired();
      return answer(req, http::status::not_found, "");
    }
    // An empty path means there is no challenge to answer for this host. Otherwise the whole path
    // must match, not just the prefix.
    if (challenge.path.empty() || *path != challenge.path) {
      return answer(req, http::status::not_found, "");
    }
    return answer(req, http::status::ok, challenge.key_auth, "text/plain; charset=utf-8");
  }

  // An IPv6 literal lost its brackets with the port; a URL needs them back.
  std::string url = "https://";
  // The test for a colon keeps IPv4 addresses out: they parse as IP addresses too but take no
  // brackets.
  url += host.find(':') != std::string::npos && !base::ParseIP(host).empty()
             ? "[" + host + "]"
             : escape(host, kHostKeep);
  // Without the slash the path would run into the host name. A target of "*" thus becomes "/%2A";
  // an empty path stays empty.
  if (!path->empty() && !path->starts_with('/')) url += '/';
  url += escape(*path, kPathKeep);
  if (!raw_query.empty()) {
    url += '?';
    url += raw_query;
  }
  HttpResponse resp(http::status::found, req.version());
  resp.set(http::field::location, url);
  if (req.method() == http::verb::get || req.method() == http::verb::head) {
    resp.set(http::field::content_type, "text/html; charset=utf-8");
  }
  // The query in the URL is the client's own text, so the URL is HTML-escaped before it goes into
  // the page. A HEAD response gets the content type but no body.
  if (req.method() == http::verb::get)
    resp.body() = "<a href=\"" + base::HTMLEscape(url) + "\">Found</a>.\n\n";
  resp.keep_alive(req.keep_alive());
  resp.prepare_payload();
  log::Info("Redirecting client to {}", url);
  return resp;
}

namespace {

base::Task<void> serveConnection(tcp::socket socket, const SendRedirectToHTTPS& handler,
                                 std::chrono::seconds idle_timeout) {
  constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read may take in the start of the next request; those bytes
  // must still be there for the following round.
  beast::flat_buffer buffer;
  for (;;) {
    HttpRequest req;
    // Set again before each read and write, so the limit applies to a single operation and not to
    // the connection as a whole.
    stream.expires_after(idle_timeout);
    auto [read_ec, read_n] = co_await http::async_read(stream, buffer, req, kNoThrow);
    if (read_ec) {
      // A client that closes, resets or goes quiet gets no answer. Other failures, such as a
      // malformed request, get a 400 marked as HTTP/1.1 (the 11), and then the connection ends.
      if (read_ec != http::error::end_of_stream && read_ec != beast::error::timeout &&
          read_ec != asio::error::eof && read_ec != asio::error::connection_reset) {
        HttpResponse bad(http::status::bad_request, 11);
        bad.set(http::field::content_type, "text/plain; charset=utf-8");
        bad.keep_alive(false);
        bad.body() = "400 Bad Request";
        bad.prepare_payload();
        stream.expires_after(idle_timeout);
        co_await http::async_write(stream, bad, kNoThrow);
      }
      break;
    }
    HttpResponse resp = handler.ServeHTTP(req);
    bool keep_alive = resp.keep_alive();
    stream.expires_after(idle_timeout);
    auto [write_ec, write_n] = co_await http::async_write(stream, resp, kNoThrow);
    if (write_ec || !keep_alive) break;
  }
  // The client may already be gone, so a failure to shut down the sending side changes nothing.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

base::Task<void> acceptLoop(tcp::acceptor acceptor, const SendRedirectToHTTPS& handler,
                            std::chrono::seconds idle_timeout) {
  constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) {
      // The accept was cancelled, as happens when the acceptor is closed. This is the one error
      // that ends the loop; others are retried.
      if (ec == asio::error::operation_aborted) co_return;
      // Running out of descriptors passes; wait a little instead of spinning.
      co_await base::Sleep(std::chrono::milliseconds(100));
      continue;
    }
    // Each connection runs by itself, so a slow client does not hold up the next accept.
    base::SpawnRecovering(ex, "port 80 connection",
                          serveConnection(std::move(socket), handler, idle_timeout));
  }
}

}  // namespace

// Returns once the socket is listening, with the port actually bound; for port 0 that is the one
// the system chose. Failures come back as an error that names the step.
base::Result<uint16_t> StartRedirectToHTTPS(const asio::any_io_executor& ex,
                                            const SendRedirectToHTTPS& handler,
                                            const RedirectListenOptions& options) {
  log::Info("Starting tollgate handler to redirect HTTP requests to HTTPS");
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (options.address.empty()) {
    // The IPv6 wildcard, together with v6_only switched off below, takes IPv4 clients on the same
    // socket.
    endpoint = tcp::endpoint(tcp::v6(), options.port);
  } else {
    auto address = asio::ip::make_address(options.address, ec);
    if (ec) return base::Failf("listen tcp {}:{}: {}", options.address, options.port, ec.message());
    endpoint = tcp::endpoint(address, options.port);
  }
  tcp::acceptor acceptor(ex);
  acceptor.open(endpoint.protocol(), ec);
  if (ec && options.address.empty()) {
    // No IPv6 on this host: every IPv4 address then.
    endpoint = tcp::endpoint(tcp::v4(), options.port);
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  // Names the step for the error text. Failures while opening the socket or setting its options
  // are reported as "socket".
  std::string_view op = "socket";
  if (!ec && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  // Both options have to be set before bind. This one lets a restarted server take the port while
  // connections of the previous run are still winding down.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) {
    op = "bind";
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    op = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return base::Failf("listen tcp {}:{}: {}: {}", options.address, options.port, op, ec.message());
  }
  // Read before the acceptor is moved into the accept loop on the next line.
  uint16_t port = acceptor.local_endpoint().port();
  base::Spawn(ex, "port 80 server", acceptLoop(std::move(acceptor), handler, options.idle_timeout));
  return port;
}

}  // namespace tollgate::stavik
