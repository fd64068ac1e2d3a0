// Serves websocket upgrades on a loopback port as the layer-7 front's websocket branch does,
// each over a fresh connection to the backend; prints "listening PORT" once ready.
//
//   websocket_relay_driver BACKEND_PORT [duplex]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>

#include "../common/driver_main.h"
#include "proxy/conn.h"
#include "web/websocket_proxy.h"

namespace tollgate::drivers::websocket_relay_driver {

namespace {

namespace asio = boost::asio;
using tollgate::base::Result;
using tollgate::base::Task;
using tollgate::proxy::ConnPtr;
using tollgate::proxy::tcp;
namespace web = tollgate::web;

// Adapts one client and backend pair to the HTTP handler interface. The request's callbacks
// capture this and it points into the object's own buffered_, so a Branch must stay where it was
// built, neither copied nor moved.
class Branch : public web::Handler {
 public:
  Branch(ConnPtr client, ConnPtr backend, bool duplex) : backend_(std::move(backend)) {
    req_.client = std::move(client);
    req_.connectionID = "cid-1";
    req_.duplex = duplex;
    req_.backendBuffered = &buffered_;
    // The backend is already connected, so this hands back the same connection on each call
    // instead of dialling.
    req_.backend = [this]() -> Task<Result<ConnPtr>> { co_return backend_; };
    req_.closeBackend = [this] { (void)backend_->Close(); };
  }
  Task<void> ServeHTTP(web::ResponseWriter& w, web::Request& r) override {
    (void)co_await web::ServeWebSocket(w, r, req_);
  }

 private:
  ConnPtr backend_;
  std::string buffered_;
  web::WebSocketRequest req_;
};

// Takes the socket by value, so the coroutine frame owns it for the whole session. The backend is
// dialled before any HTTP is served; if that fails, the exception ends this coroutine alone and
// the client socket closes with it.
Task<void> serve(tcp::socket sock, uint16_t backend_port, bool duplex) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket back(ex);
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), backend_port);
  co_await back.async_connect(to, asio::use_awaitable);
  auto client = std::make_shared<tollgate::proxy::TcpConn>(std::move(sock));
  auto backend = std::make_shared<tollgate::proxy::TcpConn>(std::move(back));
  // Branch, options and state are locals of this frame, which outlives the awaited ServeHTTP1 call
  // that uses them.
  Branch branch(client, backend, duplex);
  const web::ServerOptions options;
  const std::function<void(web::ConnState)> state = [](web::ConnState) {};
  (void)co_await web::ServeHTTP1(client, branch, options, state);
}

// Holds the acceptor by reference, so it must outlive the loop; Main keeps it alive through
// io.run(). Sessions are spawned detached, so a long one doesn't delay the next accept.
Task<void> acceptLoop(tcp::acceptor& acc, uint16_t backend_port, bool duplex) {
  for (;;) {
    tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
    asio::co_spawn(acc.get_executor(), serve(std::move(s), backend_port, duplex), asio::detached);
  }
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: websocket_relay_driver BACKEND_PORT [duplex]\n");
    return 2;
  }
  const auto backend_port = static_cast<uint16_t>(std::stoi(argv[1]));
  const bool duplex = argc > 2 && std::string(argv[2]) == "duplex";
  asio::io_context io;
  // Port 0 lets the kernel pick a free port. The acceptor listens once constructed, so a client
  // may connect as soon as it reads the line printed below.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("listening %u\n", acc.local_endpoint().port());
  // Standard output is fully buffered on a pipe, so without the flush a waiting parent would not
  // see the port while io.run() blocks.
  std::fflush(stdout);
  asio::co_spawn(io, acceptLoop(acc, backend_port, duplex), asio::detached);
  io.run();
  return 0;
}

const bool registered = RegisterDriver("websocket_relay_driver", &Main);

}  // namespace tollgate::drivers::websocket_relay_driver
