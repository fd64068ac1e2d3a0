// What asio believes about a TCP socket's descriptor, set where the proxy knows better: each
// belief costs a system call per connection, and asio offers no public way to correct it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace tollgate::proxy {

namespace socket_state_detail {

// asio keeps the beliefs in the socket's implementation record, a protected member; a member
// pointer named through a derived class reaches it on any socket.
struct Access : boost::asio::ip::tcp::socket {
  static auto& Impl(boost::asio::ip::tcp::socket& s) {
    return (s.*&Access::impl_).get_implementation();
  }
  static auto& State(boost::asio::ip::tcp::socket& s) { return Impl(s).state_; }
  // The context the socket's service belongs to.
  static boost::asio::execution_context& Context(boost::asio::ip::tcp::socket& s) {
    return (s.*&Access::impl_).get_service().context();
  }
};

}  // namespace socket_state_detail

// asio takes every descriptor it is handed (its own accept's too) for a possible duplicate and
// takes it out of epoll before closing it, since closing a duplicate would leave it registered.
// A descriptor fresh from socket() or accept() has none: its close ends the registration alone.
inline void MarkSoleDescriptor(boost::asio::ip::tcp::socket& s) {
  auto& state = socket_state_detail::Access::State(s);
  state = static_cast<boost::asio::detail::socket_ops::state_type>(
      state & ~boost::asio::detail::socket_ops::possible_dup);
}

// asio sets O_NONBLOCK itself before a socket's first operation unless it did so before. Only
// for a descriptor that is non-blocking already (made with SOCK_NONBLOCK).
inline void MarkNonBlocking(boost::asio::ip::tcp::socket& s) {
  auto& state = socket_state_detail::Access::State(s);
  state = static_cast<boost::asio::detail::socket_ops::state_type>(
      state | boost::asio::detail::socket_ops::internal_non_blocking);
}

}  // namespace tollgate::proxy
