// A read through the reactor that, unlike async_read_some, knows when it drained its socket.
// asio asks the socket once more before it queues every read after the socket last signalled
// (it clears that only on the end of the stream), which costs a read that finds nothing per wait
// of a copy that keeps up with its source. A socket with EnableDrainedReads reports with each
// read how much it still holds (a pending end counts): a read that left nothing lets the next
// one wait for the socket's signal at no cost. A short read alone would not tell: the end may
// wait behind the bytes, and it signals no more.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace tollgate::proxy {

namespace drained_read_detail {

namespace asio = boost::asio;

// The socket's implementation record (descriptor and reactor registration) is a protected
// member; a member pointer named through a derived class reaches it on any socket.
struct Access : asio::ip::tcp::socket {
  static auto& Object(asio::ip::tcp::socket& s) { return s.*&Access::impl_; }
  static auto& Impl(asio::ip::tcp::socket& s) { return Object(s).get_implementation(); }
};

// Starts a read operation on the socket's reactor through the socket's service, which holds the
// reactor: looking the reactor up among the context's services would lock and walk them (comparing
// type names) on every read. The same reach for the service's protected start.
struct ServiceAccess : asio::detail::reactive_socket_service_base {
  static void StartRead(asio::ip::tcp::socket& s, asio::detail::reactor_op* op) {
    auto& object = Access::Object(s);
    asio::detail::reactive_socket_service_base& service = object.get_service();
    (service.*&ServiceAccess::start_op)(object.get_implementation(), asio::detail::reactor::read_op,
                                        op,
                                        /*is_continuation=*/false, /*is_non_blocking=*/true,
                                        /*noop=*/false);
  }
};

template <class Handler>
class Op : public asio::detail::reactor_op {
 public:
  Op(int fd, asio::mutable_buffer buf, asio::any_io_executor ex, Handler handler)
      : reactor_op(boost::system::error_code(), &Op::Perform, &Op::Complete),
        fd_(fd),
        buf_(buf),
        ex_(std::move(ex)),
        handler_(std::move(handler)) {}

 private:
  static status Perform(reactor_op* base) {
    auto* o = static_cast<Op*>(base);
    iovec iov{o->buf_.data(), o->buf_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    for (;;) {
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      ssize_t r = ::recvmsg(o->fd_, &msg, MSG_DONTWAIT);
      if (r > 0) {
        o->bytes_transferred_ = static_cast<size_t>(r);
        return Left(msg) == 0 ? done_and_exhausted : done;
      }
      if (r == 0) {
        o->ec_ = asio::error::eof;
        return done_and_exhausted;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(errno, asio::error::get_system_category());
      return done;
    }
  }

  // What the socket still holds after the read; unknown (-1) without the report.
  static int Left(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
        int left = 0;
        std::memcpy(&left, CMSG_DATA(c), sizeof(left));
        return left;
      }
    }
    return -1;
  }

  // Runs the handler on the socket's executor (its strand), as asio's own reads do. Without an
  // owner the reactor is going away: the operation is only freed.
  static void Complete(void* owner, asio::detail::scheduler_operation* base,
                       const boost::system::error_code&, std::size_t) {
    std::unique_ptr<Op> o(static_cast<Op*>(base));
    if (owner == nullptr) return;
    const boost::system::error_code ec = o->ec_;
    const size_t n = o->bytes_transferred_;
    asio::any_io_executor ex = std::move(o->ex_);
    Handler handler = std::move(o->handler_);
    o.reset();
    asio::dispatch(ex, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
  }

  int fd_;
  asio::mutable_buffer buf_;
  asio::any_io_executor ex_;
  Handler handler_;
};

// A wait for readable bytes. Asked of the socket (a peek) only when the reactor tries it at once,
// which it does only while the socket signalled since the last wait ended; run on the socket's
// signal it ends without asking. Either way it ends marking the socket exhausted, so that the next
// wait is queued at no cost until the socket signals again.
template <class Handler>
class WaitOp : public asio::detail::reactor_op {
 public:
  WaitOp(int fd, asio::any_io_executor ex, Handler handler)
      : reactor_op(boost::system::error_code(), &WaitOp::Perform, &WaitOp::Complete),
        fd_(fd),
        ex_(std::move(ex)),
        handler_(std::move(handler)) {}

  // Set on the thread that starts a wait while the reactor may try it at once: only then is a
  // call not the socket's signal, which the reactor runs it for otherwise.
  static inline thread_local bool starting = false;

 private:
  static status Perform(reactor_op* base) {
    auto* o = static_cast<WaitOp*>(base);
    if (!starting) return done_and_exhausted;
    for (;;) {
      char c;
      const ssize_t r = ::recv(o->fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      // Bytes or the end: the reader finds them.
      if (r >= 0) return done_and_exhausted;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      // A failure: the reader's read reports it, as after a readiness wait.
      return done;
    }
  }

  static void Complete(void* owner, asio::detail::scheduler_operation* base,
                       const boost::system::error_code&, std::size_t) {
    std::unique_ptr<WaitOp> o(static_cast<WaitOp*>(base));
    if (owner == nullptr) return;
    const boost::system::error_code ec = o->ec_;
    asio::any_io_executor ex = std::move(o->ex_);
    Handler handler = std::move(o->handler_);
    o.reset();
    asio::dispatch(ex, [handler = std::move(handler), ec]() mutable { handler(ec); });
  }

  int fd_;
  asio::any_io_executor ex_;
  Handler handler_;
};

}  // namespace drained_read_detail

// Has every read of `s` report what the socket still holds, which AsyncReadDrained needs to tell
// a drained socket; without it (a failure is harmless) its reads ask the socket as asio's do.
inline void EnableDrainedReads(boost::asio::ip::tcp::socket& s) {
  const int on = 1;
  (void)::setsockopt(s.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof(on));
}

// Reads into `buf` once `s` has bytes (or the end, or an error) and calls
// handler(error_code, size_t) on the socket's executor. The end of the stream is
// asio::error::eof, a cancel or close operation_aborted. `buf` must not be empty.
template <class Handler>
void AsyncReadDrained(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer buf,
                      Handler&& handler) {
  namespace asio = boost::asio;
  auto ex = asio::get_associated_executor(handler, s.get_executor());
  auto* op = new drained_read_detail::Op<std::decay_t<Handler>>(
      s.native_handle(), buf, std::move(ex), std::forward<Handler>(handler));
  drained_read_detail::ServiceAccess::StartRead(s, op);
}

// Calls handler(error_code) on the handler's executor (else the socket's) once `s` has bytes, the
// end or a failure to read, for a reader that reads the socket itself, outside the reactor, and
// reads it empty (until a read finds nothing or comes back short) after every wait before it waits
// again. A readiness wait (async_wait) registers the socket with the reactor anew each time, a
// system call per wait; this one joins the registration the socket has and asks the socket only
// when it signalled meanwhile: a reader that keeps up with its socket waits at no cost. A cancel
// or close ends it with operation_aborted. It leaves the socket marked exhausted: a read through
// the reactor (an asio read) after it must likewise come after the socket was read empty.
template <class Handler>
void AsyncWaitReadable(boost::asio::ip::tcp::socket& s, Handler&& handler) {
  namespace asio = boost::asio;
  using Op = drained_read_detail::WaitOp<std::decay_t<Handler>>;
  auto ex = asio::get_associated_executor(handler, s.get_executor());
  auto* op = new Op(s.native_handle(), std::move(ex), std::forward<Handler>(handler));
  // The operation may be done and gone once the start returns.
  Op::starting = true;
  drained_read_detail::ServiceAccess::StartRead(s, op);
  Op::starting = false;
}

// The drained read and the wait above for any completion token (a coroutine's awaitable among
// them).
template <class Token>
auto ReadDrained(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer buf, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
      [](auto&& handler, boost::asio::ip::tcp::socket* sock, boost::asio::mutable_buffer room) {
        AsyncReadDrained(*sock, room, std::forward<decltype(handler)>(handler));
      },
      token, &s, buf);
}

template <class Token>
auto WaitReadable(boost::asio::ip::tcp::socket& s, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto&& handler, boost::asio::ip::tcp::socket* sock) {
        AsyncWaitReadable(*sock, std::forward<decltype(handler)>(handler));
      },
      token, &s);
}

}  // namespace tollgate::proxy
