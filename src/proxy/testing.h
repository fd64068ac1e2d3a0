// Helpers of the proxy's unit tests: run a task to its end and connected loopback sockets.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "proxy/conn.h"

namespace tollgate::proxy::testing {

// Runs `fn()` (returning Task<T>) on a strand of `io` until it and everything it started end.
template <class Fn>
auto RunTask(asio::io_context& io, Fn fn) {
  using T = typename decltype(fn())::value_type;
  std::optional<T> out;
  asio::co_spawn(asio::make_strand(io), [&]() -> Task<void> { out.emplace(co_await fn()); },
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
  io.restart();
  io.run();
  return std::move(*out);
}

// A connected pair of loopback sockets on `ex`: (accepted server side, client side).
inline std::pair<tcp::socket, tcp::socket> SocketPair(asio::any_io_executor ex) {
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  client.connect(acc.local_endpoint());
  tcp::socket server(ex);
  acc.accept(server);
  return {std::move(server), std::move(client)};
}

}  // namespace tollgate::proxy::testing
