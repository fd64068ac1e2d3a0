// Drives the proxy's intake helpers and relay against real sockets, until the proxy is wired
// into the agent. Each accepted connection runs on its own strand: original destination, an
// optional ClientHello peek, a dial of the backend, then the relay. Prints "listening <port>" once
// serving and "ORIGINAL_DST <cid> <address>:<port>" per connection; logs go to standard error.
//
//   proxy_driver --listen ADDR:PORT --backend ADDR:PORT [--peek 0|1] [--splice 0|1] [--threads N]
//                [--second-done-ms MS] [--log-level LEVEL]
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "../common/driver_main.h"
#include "../common/proxy_driver_util.h"
#include "base/log.h"
#include "base/runtime.h"
#include "proxy/conn_table.h"
#include "proxy/original_dst.h"
#include "proxy/ozkconn.h"
#include "proxy/peek.h"
#include "proxy/relay.h"

namespace tollgate::drivers::proxy_driver {

namespace asio = boost::asio;
namespace tlog = tollgate::base::log;
namespace base = tollgate::base;
namespace proxy = tollgate::proxy;
using tcp = asio::ip::tcp;
using base::Task;

namespace {

struct Options {
  tcp::endpoint listen;
  tcp::endpoint backend;
  bool peek = true;
  size_t threads = 2;
  proxy::RelayOptions relay;
};

using tollgate::drivers::ParseEndpoint;

struct Relay {
  proxy::ConnPtr front, back;
  std::string client;
};

// Everything before the relay, in a frame of its own that is gone while the relay runs.
Task<std::optional<Relay>> Intake(tcp::socket sock, std::string id, const Options& opts) {
  auto dst = proxy::OriginalDst(sock);
  if (!dst) {
    tlog::Error("PROXY [{}] validate connection: GetOriginalDst {}", id, dst.error().message());
    co_return std::nullopt;
  }
  std::string server = fmt::format("{}:{}", dst->address, dst->port);
  std::printf("ORIGINAL_DST %s %s\n", id.c_str(), server.c_str());
  std::fflush(stdout);
  auto tcp_conn = std::make_shared<proxy::TcpConn>(std::move(sock));
  std::string client = tcp_conn->RemoteAddr();
  proxy::ConnPtr inner = tcp_conn;
  if (opts.peek) {
    auto peeked = co_await proxy::peek::ClientHello(id, tcp_conn);
    if (!peeked) {
      tlog::Info("PROXY [{}] peek client hello returned {}", id, peeked.error().message());
      co_return std::nullopt;
    }
    inner = peeked->conn;
  }
  auto rec = std::make_shared<proxy::OZKConn>(id, client, "tcp4", server);
  rec->SetInner(inner);
  auto& state = proxy::ProxiedState();
  state.AddConnection(client, "", "");
  state.SetNoTLS(client);

  tcp::socket back(co_await asio::this_coro::executor);
  auto [ec] = co_await back.async_connect(opts.backend, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    tlog::Warn("PROXY [{}] dial {}: {}", id, proxy::EndpointText(opts.backend), ec.message());
    (void)rec->Close();
    state.ClientClosed(client);
    co_return std::nullopt;
  }
  back.set_option(tcp::no_delay(true));
  auto back_conn = std::make_shared<proxy::TcpConn>(std::move(back));
  state.AddConnection(client, back_conn->LocalAddr(), server);
  co_return Relay{rec, back_conn, client};
}

// The connection's task ends where the relay begins: the relay carries the connection on and
// tidies its table entries up when it ends, so an idle connection keeps no task frame.
Task<void> HandleConn(tcp::socket sock, std::string id, const Options& opts) {
  auto relay = co_await Intake(std::move(sock), std::move(id), opts);
  if (!relay) co_return;
  auto strand = co_await asio::this_coro::executor;
  proxy::fuse(strand, relay->front, relay->back, opts.relay,
              [client = relay->client](int64_t) {
                proxy::ProxiedState().ClientClosed(client);
                proxy::ProxiedState().BackendClosed(client);
              });
}

Task<void> Accept(asio::io_context& io, tcp::acceptor& acc, const Options& opts) {
  uint64_t n = 0;
  for (;;) {
    // Each connection's socket and coroutines live on a strand of their own. A strand of the
    // io_context's own executor is small enough to be held inline wherever an executor is kept;
    // one over the type-erased executor would cost a heap block per copy.
    auto strand = asio::make_strand(io);
    tcp::socket sock(strand);
    auto [ec] = co_await acc.async_accept(sock, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      tlog::Error("PROXY accept: {}", ec.message());
      continue;
    }
    std::string id = fmt::format("cid-{}", ++n);
    asio::co_spawn(strand, HandleConn(std::move(sock), id, opts), asio::detached);
  }
}

}  // namespace

int Main(int argc, char** argv) {
  Options opts;
  std::string level = "INFO";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i], val = argv[i + 1];
    if (arg == "--listen") {
      opts.listen = ParseEndpoint(val);
    } else if (arg == "--backend") {
      opts.backend = ParseEndpoint(val);
    } else if (arg == "--peek") {
      opts.peek = val == "1";
    } else if (arg == "--threads") {
      opts.threads = std::stoul(val);
    } else if (arg == "--splice") {
      opts.relay.splice = val == "1";
    } else if (arg == "--second-done-ms") {
      opts.relay.second_done_timeout = std::chrono::milliseconds(std::stol(val));
    } else if (arg == "--log-level") {
      level = val;
    } else {
      std::fprintf(stderr, "unexpected argument %s\n", arg.c_str());
      return 2;
    }
  }
  tlog::Global().AddFilter("stdout", tlog::ParseLevel(level),
                           std::make_unique<tlog::ConsoleWriter>("%T %L %M", false, 2));
  base::Runtime rt(opts.threads);
  tcp::acceptor acc(rt.io());
  acc.open(opts.listen.protocol());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(opts.listen);
  acc.listen(4096);
  std::printf("listening %u\n", static_cast<unsigned>(acc.local_endpoint().port()));
  std::fflush(stdout);
  asio::co_spawn(rt.io(), Accept(rt.io(), acc, opts), asio::detached);
  rt.Run();
  return 0;
}

const bool registered = RegisterDriver("proxy_driver", &Main);

}  // namespace tollgate::drivers::proxy_driver
