// The one-connection HTTP server of the layer-7 front: a listener that yields one pre-loaded
// connection, and a server that serves that connection (HTTP/1.1, or HTTP/2 when enabled and the
// TLS session chose "h2") and then ends once the listener is closed. Everything runs on the
// connection's strand; handlers see one request and response-writer abstraction for both
// protocols.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"
#include "proxy/conn.h"
#include "web/request_head.h"

namespace tollgate::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using base::Result;
using base::Status;
using base::Task;
using proxy::ConnPtr;

// The error Accept gives once the listener is closed, which ends the server's accept loop.
inline constexpr std::string_view kServerClosed = "http: Server closed";

// The longest a request's head may take to arrive whole, from its first bytes, and the longest
// pause in its body: a client that sends less closes its connection.
inline constexpr std::chrono::seconds kRequestHeadTimeout{30};
inline constexpr std::chrono::seconds kRequestBodyTimeout{60};

// Yields its one connection, then waits until it is closed.
class Listener {
 public:
  Listener();
  // Puts the connection in; the entry point does so before serving starts.
  void Put(ConnPtr conn);
  Task<Result<ConnPtr>> Accept();
  // Safe more than once and from any task.
  void Close();
  std::string Addr() const { return "none"; }

 private:
  base::Queue<ConnPtr> conns_{1};
  base::Queue<bool> done_{1};
};

std::shared_ptr<Listener> NewListener();

// The queues of an entry point: the stop signal from the serving task, and the messages of
// authorised and unauthorised requests for the connection's event sink.
struct EntryQueues {
  base::Queue<bool> stop{1};
  base::Queue<std::string> authorized{1};
  base::Queue<std::string> unauthorized{1};
};

// One request as a handler sees it. The body is read through ReadBody.
class Request {
 public:
  virtual ~Request() = default;
  http::request_header<>& Header() { return header_; }
  const http::request_header<>& Header() const { return header_; }
  // "HTTP/1.1" or "HTTP/2.0".
  virtual std::string Proto() const = 0;
  // Fills `buf` with the next body bytes; 0 at the end of the body.
  virtual Task<Result<size_t>> ReadBody(std::span<char> buf) = 0;
  // Known before reading that the request has no body at all (an HTTP/1.x request without
  // length or chunked coding tells it by its header alone).
  virtual bool NoBody() const { return false; }
  std::string remoteAddr;
  bool tls = false;

 protected:
  http::request_header<> header_;
};

// What a taken-over connection hands its new owner: the stream and the bytes the server had read
// beyond the request.
struct Hijacked {
  ConnPtr conn;
  std::string readAhead;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the header went out have no effect.
  virtual http::fields& Header() = 0;
  // Sends the status line (once; later calls are ignored).
  virtual void WriteHeader(unsigned status) = 0;
  // Body bytes; writes the 200 header first when none was written.
  virtual Task<Status> Write(std::span<const char> data) = 0;
  // Takes `data` as Write would, when Write would only gather it (no wait, no task frame), and
  // says so; otherwise takes nothing, and the caller writes it.
  virtual bool Gather(std::span<const char> /*data*/) { return false; }
  // Sends what is buffered now.
  virtual Task<Status> Flush() = 0;
  // Adds `fields` behind those of Header(), as inserting them there one by one would. A writer
  // may keep them in their wire form instead, until Header() is asked for again: an answer
  // passed on from a backend brings its fields by the handful, and each would be a node of the
  // header's own.
  virtual void AppendFields(std::span<const FieldView> fields) {
    http::fields& h = Header();
    for (const FieldView& f : fields) h.insert(f.name, f.nameText, f.value);
  }
  // Takes the connection over (HTTP/1.1 only): the server lets go of it without closing it and
  // never reaches the closed state for it. Error when the protocol cannot.
  virtual Result<Hijacked> Hijack() = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// Connection states the server reports to its hook.
enum class ConnState { kNew, kActive, kIdle, kHijacked, kClosed };

struct ServerOptions {
  // Longest quiet time between requests on a kept-alive connection.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(3600);
  // Longest time from a request head's first bytes to its end (an HTTP/2 header block's, from
  // its first frame), and longest wait for the next bytes of a request body.
  std::chrono::nanoseconds headTimeout = kRequestHeadTimeout;
  std::chrono::nanoseconds bodyTimeout = kRequestBodyTimeout;
  // Offer HTTP/2 on a TLS session that chose "h2".
  bool http2 = false;
  // Called on every state change of the served connection, with the connection.
  std::function<void(const ConnPtr&, ConnState)> connState;
  // Largest request header block; with HTTP/2, the largest header list (names, values and 32
  // bytes a field), which the server announces.
  size_t headerLimit = 1 << 20;
  // HTTP/2 receive windows: the request body one stream, and all streams of the connection
  // together, may have waiting for their handlers. They are credited as the handlers read.
  uint32_t h2StreamWindow = 256 * 1024;
  uint32_t h2ConnectionWindow = 1024 * 1024;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<Handler> handler, ServerOptions options);

  // Accepts from `listener` until it reports the server closed; each accepted connection is
  // served by a task of its own. Returns the ending error: kServerClosed normally.
  Task<base::Error> Serve(std::shared_ptr<Listener> listener);
  // Closes the listener at once; the connection being served is left to end by itself.
  void Shutdown();

  const ServerOptions& Options() const { return options_; }
  Handler& handler() { return *handler_; }

 private:
  Task<void> serveConn(ConnPtr conn);

  std::shared_ptr<Handler> handler_;
  ServerOptions options_;
  std::shared_ptr<Listener> listener_;
};

// Serves one connection as HTTP/1.1 until it ends; hijacked true when a handler took it over.
Task<bool> ServeHTTP1(ConnPtr conn, Handler& handler, const ServerOptions& options,
                      const std::function<void(ConnState)>& state);
// The same as an HTTP/2 server session (after the TLS session chose "h2").
Task<void> ServeHTTP2(ConnPtr conn, Handler& handler, const ServerOptions& options,
                      const std::function<void(ConnState)>& state);

// The application protocol the TLS session beneath chose; empty for a plain connection.
std::string NegotiatedProtocol(const ConnPtr& conn);

}  // namespace tollgate::web
