#include "proxy/relay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"

namespace tollgate::proxy {

namespace log = base::log;

std::string tcpCloseWrite(Conn* c) { return c ? c->CloseWrite() : "nil conn"; }

std::string tcpCloseRead(Conn* c) { return c ? c->CloseRead() : "Noop (TLS?): "; }

namespace {

constexpr size_t kSpliceChunk = 64 * 1024;

// An empty pipe goes back to a small per-thread pool while its relay waits, so idle relays hold
// no pipe and busy ones do not make a new one per burst.
struct Pipe {
  int fd[2] = {-1, -1};
  bool open() const { return fd[0] >= 0; }
};

constexpr size_t kPipePoolSize = 64;

struct PipePool {
  std::vector<Pipe> free;
  ~PipePool() {
    for (auto& p : free) {
      ::close(p.fd[0]);
      ::close(p.fd[1]);
    }
  }
};

thread_local PipePool pipe_pool;

bool AcquirePipe(Pipe& p) {
  if (!pipe_pool.free.empty()) {
    p = pipe_pool.free.back();
    pipe_pool.free.pop_back();
    return true;
  }
  return ::pipe2(p.fd, O_NONBLOCK | O_CLOEXEC) == 0;
}

// `p` must be empty unless `discard`.
void ReleasePipe(Pipe& p, bool discard = false) {
  if (!p.open()) return;
  if (!discard && pipe_pool.free.size() < kPipePoolSize) {
    pipe_pool.free.push_back(p);
  } else {
    ::close(p.fd[0]);
    ::close(p.fd[1]);
  }
  p = Pipe{};
}

struct PipeHolder {
  Pipe pipe;
  size_t in_pipe = 0;
  ~PipeHolder() { ReleasePipe(pipe, in_pipe > 0); }
};

base::Error Errno(const char* what) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Moves bytes src -> dst in the kernel. Waits only after the kernel said "not now", so no
// readiness edge is missed. The pipe is made at the first byte, so idle relays hold none.
Task<CopyOutcome> spliceCopy(Conn& dst, Conn& src, tcp::socket& in, tcp::socket& out,
                             CopyOutcome res) {
  res.spliced = true;
  // splice(2) cannot be told MSG_NOSIGNAL: a peer gone mid-write would raise SIGPIPE and end
  // the process, so the process ignores it from the first kernel relay on (children get the
  // default back from the program runner).
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  boost::system::error_code ec;
  in.native_non_blocking(true, ec);
  out.native_non_blocking(true, ec);
  PipeHolder holder;
  Pipe& pipe = holder.pipe;
  size_t& in_pipe = holder.in_pipe;
  for (;;) {
    if (in_pipe == 0) {
      if (!pipe.open()) {
        char probe;
        ssize_t p = ::recv(in.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (p < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          auto [wec] = co_await in.async_wait(tcp::socket::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
          if (wec) {
            res.status = std::unexpected(SocketError(wec));
            co_return res;
          }
          continue;
        }
        if (p == 0) co_return res;  // end of the source
        if (p < 0 && errno != EINTR) {
          res.status = std::unexpected(Errno("read"));
          co_return res;
        }
        if (!AcquirePipe(pipe)) {
          res.status = std::unexpected(Errno("pipe"));
          co_return res;
        }
      }
      ssize_t n = ::splice(in.native_handle(), nullptr, pipe.fd[1], nullptr, kSpliceChunk,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) co_return res;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          ReleasePipe(pipe);
          auto [wec] = co_await in.async_wait(tcp::socket::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
          if (wec) {
            res.status = std::unexpected(SocketError(wec));
            co_return res;
          }
          continue;
        }
        res.status = std::unexpected(Errno("splice"));
        co_return res;
      }
      in_pipe = static_cast<size_t>(n);
      src.CountRead(in_pipe);
    }
    while (in_pipe > 0) {
      ssize_t m = ::splice(pipe.fd[0], nullptr, out.native_handle(), nullptr, in_pipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        in_pipe -= static_cast<size_t>(m);
        res.written += m;
        dst.CountWritten(static_cast<uint64_t>(m));
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto [wec] = co_await out.async_wait(tcp::socket::wait_write,
                                             asio::as_tuple(asio::use_awaitable));
        if (wec) {
          res.status = std::unexpected(SocketError(wec));
          co_return res;
        }
        continue;
      }
      res.status = std::unexpected(Errno("splice"));
      co_return res;
    }
  }
}

}  // namespace

Task<CopyOutcome> copyData(ConnPtr dst, ConnPtr src, RelayOptions opts) {
  CopyOutcome res;
  if (!dst || !src) {
    log::Error("PROXY nil arg");
    co_return res;
  }
  bool kernel = opts.splice && src->Plain() && dst->Plain() && dst->RawSocket() != nullptr;
  std::unique_ptr<char[]> buf;
  // Bytes the source holds itself (a replayed peek) go out first, through a small buffer.
  while (res.status && (!kernel || src->RawSocket() == nullptr)) {
    size_t size = kernel ? 4096 : opts.buffer_size;
    if (!buf) buf.reset(new char[size]);
    auto n = co_await src->Read({buf.get(), size});
    if (!n) {
      if (!n.error().Is(base::ErrorKind::kEOF)) res.status = std::unexpected(n.error());
      break;
    }
    auto w = co_await dst->Write({buf.get(), *n});
    if (!w) {
      res.status = std::unexpected(w.error());
      break;
    }
    res.written += static_cast<int64_t>(*w);
    if (kernel && src->RawSocket() != nullptr) break;
  }
  if (res.status && kernel && src->RawSocket() != nullptr) {
    buf.reset();
    res = co_await spliceCopy(*dst, *src, *src->RawSocket(), *dst->RawSocket(), res);
  }
  if (!res.status) {
    log::Warn("PROXY err {}: written={}: {}->{}", res.status.error().message(), res.written,
              src->RemoteAddr(), dst->RemoteAddr());
  } else {
    log::Info("PROXY written={}: {}->{}", res.written, src->RemoteAddr(), dst->RemoteAddr());
  }
  co_return res;
}

namespace {

struct FuseState {
  explicit FuseState(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  bool f2b_done = false;
  bool b2f_done = false;
  int64_t f2b = 0;
  int64_t b2f = 0;
  bool drained = false;
};

}  // namespace

Task<int64_t> fuse(ConnPtr frontend, ConnPtr backend, RelayOptions opts) {
  if (!frontend || !backend) {
    log::Error("PROXY nil arg");
    co_return 0;
  }
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<FuseState>(ex);
  asio::co_spawn(
      ex,
      [st, frontend, backend, opts]() -> Task<void> {
        auto r = co_await copyData(backend, frontend, opts);
        st->f2b = r.written;
        st->f2b_done = true;
        st->wake.cancel();
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [st, frontend, backend, opts]() -> Task<void> {
        auto r = co_await copyData(frontend, backend, opts);
        st->b2f = r.written;
        st->b2f_done = true;
        st->wake.cancel();
      },
      asio::detached);

  int64_t total = 0;
  bool seen_f2b = false, seen_b2f = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (;;) {
    if (st->f2b_done && !seen_f2b) {
      seen_f2b = true;
      total += st->f2b;
      log::Info("PROXY Closed frontend read: {}", tcpCloseRead(frontend.get()));
      log::Info("PROXY Closed backend write: {}", tcpCloseWrite(backend.get()));
    }
    if (st->b2f_done && !seen_b2f) {
      seen_b2f = true;
      total += st->b2f;
      log::Info("PROXY Closed backend read: {}", tcpCloseRead(backend.get()));
      log::Info("PROXY Closed frontend write: {}", tcpCloseWrite(frontend.get()));
    }
    if (seen_f2b && seen_b2f) {
      log::Debug("PROXY received second done");
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if ((seen_f2b || seen_b2f) && !deadline) deadline = now + opts.second_done_timeout;
    if (deadline && now >= *deadline) {
      log::Debug("PROXY second done timed out");
      break;
    }
    auto until = now + opts.flush_interval;
    if (deadline && *deadline < until) until = *deadline;
    st->wake.expires_at(until);
    co_await st->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    frontend->FlushCounters();
  }
  // What the connections still hold goes out first, within a bound.
  asio::co_spawn(
      ex,
      [st, frontend, backend]() -> Task<void> {
        co_await frontend->Drain();
        co_await backend->Drain();
        st->drained = true;
        st->wake.cancel();
      },
      asio::detached);
  if (!st->drained) {
    st->wake.expires_after(opts.drain_timeout);
    co_await st->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  (void)frontend->Close();
  (void)backend->Close();
  frontend->FlushCounters();
  log::Info("PROXY Closed frontend and backend: written={}", total);
  co_return total;
}

}  // namespace tollgate::proxy
