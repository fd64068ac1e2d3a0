// Helpers of the proxy's unit tests: connected loopback sockets.
#pragma once

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/conn.h"

namespace tollgate::proxy::testing {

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
