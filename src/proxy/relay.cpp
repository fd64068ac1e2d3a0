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
#include <functional>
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

enum class Step { kWaitRead, kWaitWrite, kDone };

void IgnoreSigpipe() {
  // splice(2) cannot be told MSG_NOSIGNAL: a peer gone mid-write would raise SIGPIPE and end
  // the process, so the process ignores it from the first kernel relay on (children get the
  // default back from the program runner).
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// One direction moved in the kernel: runs the system calls until it must wait for readiness or
// is done (end of the source, or an error in res.status). Waits are asked for only after the
// kernel said "not now", so no readiness edge is missed. The pipe is taken at the first byte and
// given back whenever it is empty and the source has nothing, so idle relays hold none.
Step SpliceStep(int in, int out, PipeHolder& h, CopyOutcome& res, Conn& src, Conn& dst) {
  for (;;) {
    if (h.in_pipe == 0) {
      if (!h.pipe.open()) {
        char probe;
        ssize_t p = ::recv(in, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (p < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::kWaitRead;
        if (p == 0) return Step::kDone;
        if (p < 0) {
          if (errno == EINTR) continue;
          res.status = std::unexpected(Errno("read"));
          return Step::kDone;
        }
        if (!AcquirePipe(h.pipe)) {
          res.status = std::unexpected(Errno("pipe"));
          return Step::kDone;
        }
      }
      ssize_t n = ::splice(in, nullptr, h.pipe.fd[1], nullptr, kSpliceChunk,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) return Step::kDone;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          ReleasePipe(h.pipe);
          return Step::kWaitRead;
        }
        res.status = std::unexpected(Errno("splice"));
        return Step::kDone;
      }
      h.in_pipe = static_cast<size_t>(n);
      src.CountRead(h.in_pipe);
    }
    while (h.in_pipe > 0) {
      ssize_t m = ::splice(h.pipe.fd[0], nullptr, out, nullptr, h.in_pipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        h.in_pipe -= static_cast<size_t>(m);
        res.written += m;
        dst.CountWritten(static_cast<uint64_t>(m));
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::kWaitWrite;
      res.status = std::unexpected(Errno("splice"));
      return Step::kDone;
    }
  }
}

void PrepareSockets(tcp::socket& in, tcp::socket& out) {
  IgnoreSigpipe();
  boost::system::error_code ec;
  in.native_non_blocking(true, ec);
  out.native_non_blocking(true, ec);
}

Task<CopyOutcome> spliceCopy(Conn& dst, Conn& src, tcp::socket& in, tcp::socket& out,
                             CopyOutcome res) {
  res.spliced = true;
  PrepareSockets(in, out);
  PipeHolder holder;
  for (;;) {
    Step step = SpliceStep(in.native_handle(), out.native_handle(), holder, res, src, dst);
    if (step == Step::kDone) co_return res;
    auto& sock = step == Step::kWaitRead ? in : out;
    auto [wec] = co_await sock.async_wait(
        step == Step::kWaitRead ? tcp::socket::wait_read : tcp::socket::wait_write,
        asio::as_tuple(asio::use_awaitable));
    if (wec) {
      res.status = std::unexpected(SocketError(wec));
      co_return res;
    }
  }
}

void LogCopy(const CopyOutcome& res, Conn& src, Conn& dst) {
  if (!res.status) {
    log::Warn("PROXY err {}: written={}: {}->{}", res.status.error().message(), res.written,
              src.RemoteAddr(), dst.RemoteAddr());
  } else {
    log::Info("PROXY written={}: {}->{}", res.written, src.RemoteAddr(), dst.RemoteAddr());
  }
}

// A kernel direction driven by readiness callbacks rather than a task: while idle it holds only
// this object and one pending wait, which keeps idle relays small.
class SpliceDirection : public std::enable_shared_from_this<SpliceDirection> {
 public:
  using Done = std::function<void(const CopyOutcome&)>;
  SpliceDirection(ConnPtr dst, ConnPtr src, Done done)
      : dst_(std::move(dst)), src_(std::move(src)), done_(std::move(done)) {
    res_.spliced = true;
  }

  void Run() {
    tcp::socket& in = *src_->RawSocket();
    tcp::socket& out = *dst_->RawSocket();
    Step step = SpliceStep(in.native_handle(), out.native_handle(), holder_, res_, *src_, *dst_);
    if (step == Step::kDone) {
      LogCopy(res_, *src_, *dst_);
      done_(res_);
      return;
    }
    auto& sock = step == Step::kWaitRead ? in : out;
    sock.async_wait(step == Step::kWaitRead ? tcp::socket::wait_read : tcp::socket::wait_write,
                    [self = shared_from_this()](const boost::system::error_code& ec) {
                      if (ec) {
                        self->res_.status = std::unexpected(SocketError(ec));
                        LogCopy(self->res_, *self->src_, *self->dst_);
                        self->done_(self->res_);
                        return;
                      }
                      self->Run();
                    });
  }

 private:
  ConnPtr dst_, src_;
  Done done_;
  PipeHolder holder_;
  CopyOutcome res_;
};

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
  LogCopy(res, *src, *dst);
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

// Starts one direction. Between two plain sockets the bytes the source holds itself (a replayed
// peek, at most a few bytes, written at once to a fresh socket) go out here, and the rest moves
// in the kernel without a task; anything else is copied by a task.
Task<void> startDirection(asio::any_io_executor ex, std::shared_ptr<FuseState> st, ConnPtr dst,
                          ConnPtr src, RelayOptions opts, bool f2b) {
  auto finish = [st, f2b](int64_t written) {
    (f2b ? st->f2b : st->b2f) = written;
    (f2b ? st->f2b_done : st->b2f_done) = true;
    st->wake.cancel();
  };
  bool kernel = opts.splice && src->Plain() && dst->Plain() && dst->RawSocket() != nullptr;
  if (!kernel) {
    asio::co_spawn(
        ex,
        [finish, dst, src, opts]() -> Task<void> {
          auto r = co_await copyData(dst, src, opts);
          finish(r.written);
        },
        asio::detached);
    co_return;
  }
  int64_t held = 0;
  while (src->RawSocket() == nullptr) {
    char buf[512];
    auto n = co_await src->Read(buf);
    if (!n) break;
    auto w = co_await dst->Write({buf, *n});
    if (!w) break;
    held += static_cast<int64_t>(*w);
  }
  if (src->RawSocket() == nullptr) {  // the source's own bytes could not go out
    CopyOutcome r;
    r.written = held;
    LogCopy(r, *src, *dst);
    finish(held);
    co_return;
  }
  PrepareSockets(*src->RawSocket(), *dst->RawSocket());
  auto dir = std::make_shared<SpliceDirection>(
      dst, src, [finish, held](const CopyOutcome& r) { finish(held + r.written); });
  dir->Run();
}

}  // namespace

Task<int64_t> fuse(ConnPtr frontend, ConnPtr backend, RelayOptions opts) {
  if (!frontend || !backend) {
    log::Error("PROXY nil arg");
    co_return 0;
  }
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<FuseState>(ex);
  co_await startDirection(ex, st, backend, frontend, opts, true);
  co_await startDirection(ex, st, frontend, backend, opts, false);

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
