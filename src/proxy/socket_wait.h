// A readiness wait on a TCP socket that costs one small block for as long as it is pending.
// asio's own wait operation keeps a copy of the socket's polymorphic executor (56 bytes) beside
// its handler, and an idle relayed connection keeps one such wait per direction for hours. This
// one hands the reactor an operation that holds only its handler; the caller decides where the
// handler's work runs.
#pragma once

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <type_traits>
#include <utility>

#include "proxy/socket_state.h"

namespace tollgate::proxy {

namespace socket_wait_detail {

using boost::asio::detail::reactor;
using boost::asio::detail::reactor_op;

template <class F>
class WaitOp : public reactor_op {
 public:
  explicit WaitOp(F fn)
      : reactor_op(boost::system::error_code(), &WaitOp::perform, &WaitOp::complete),
        fn_(std::move(fn)) {}

 private:
  // Readiness is all a wait asks for.
  static status perform(reactor_op*) { return done; }

  // `owner` is null when the io context is destroyed with the wait pending: the handler goes
  // without a call then, as asio's own operations' handlers do.
  static void complete(void* owner, boost::asio::detail::operation* base,
                       const boost::system::error_code&, std::size_t) {
    auto* op = static_cast<WaitOp*>(base);
    F fn(std::move(op->fn_));
    const boost::system::error_code ec = op->ec_;
    delete op;
    if (owner != nullptr) fn(ec);
  }

  F fn_;
};

// The reactor of the context that runs `s`.
reactor& ReactorOf(boost::asio::ip::tcp::socket& s);

}  // namespace socket_wait_detail

// Waits until `s` is readable or writable (by `what`, wait_read or wait_write), then calls
// `fn(ec)` on a thread that runs the socket's io context, whatever the socket's executor:
// success once ready; operation_aborted once the socket is cancelled or closed meanwhile;
// bad_descriptor for a socket closed already. A socket still in blocking mode is put in asio's
// internal non-blocking mode first, as asio's own wait does.
template <class F>
void WaitReady(boost::asio::ip::tcp::socket& s, boost::asio::socket_base::wait_type what, F&& fn) {
  using namespace socket_wait_detail;
  namespace ops = boost::asio::detail::socket_ops;
  using Op = WaitOp<std::decay_t<F>>;
  auto& impl = socket_state_detail::Access::Impl(s);
  reactor& r = ReactorOf(s);
  auto* op = new Op(std::forward<F>(fn));
  const int type =
      what == boost::asio::socket_base::wait_write ? reactor::write_op : reactor::read_op;
  if ((impl.state_ & ops::non_blocking) ||
      ops::set_internal_non_blocking(impl.socket_, impl.state_, true, op->ec_)) {
    r.start_op(type, impl.socket_, impl.reactor_data_, op, false, false);
    return;
  }
  r.post_immediate_completion(op, false);
}

}  // namespace tollgate::proxy
