#include "proxy/relay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.h"
#include "proxy/exact_allocator.h"
#include "proxy/socket_wait.h"

namespace tollgate::proxy {

namespace log = base::log;

std::string tcpCloseWrite(Conn* c) { return c ? c->CloseWrite() : "nil conn"; }

std::string tcpCloseRead(Conn* c) { return c ? c->CloseRead() : "Noop (TLS?): "; }

namespace {

// What a kernel direction holds in flight at most: the size its pipe is asked for.
constexpr size_t kPipeBytes = 256 * 1024;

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
  if (::pipe2(p.fd, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  // A larger pipe moves more per system call; where the system refuses, the default serves.
  (void)::fcntl(p.fd[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
  return true;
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
  uint32_t in_pipe = 0;  // at most kPipeBytes
  bool source_ended = false;
  // Bytes still in the pipe are dropped with it.
  void Release() {
    ReleasePipe(pipe, in_pipe > 0);
    in_pipe = 0;
  }
  ~PipeHolder() { Release(); }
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
    // Read ahead into the pipe while it has room, also while the destination is full, so the
    // sender's window stays open; a full pipe answers "not now" like an empty source.
    bool source_empty = false;
    if (!h.source_ended && h.in_pipe < kPipeBytes) {
      if (!h.pipe.open() && !AcquirePipe(h.pipe)) {
        res.status = std::unexpected(Errno("pipe"));
        return Step::kDone;
      }
      ssize_t n = ::splice(in, nullptr, h.pipe.fd[1], nullptr, kPipeBytes - h.in_pipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        h.in_pipe += static_cast<uint32_t>(n);
        src.CountRead(static_cast<uint64_t>(n));
      } else if (n == 0) {
        h.source_ended = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        source_empty = true;
      } else {
        res.status = std::unexpected(Errno("splice"));
        return Step::kDone;
      }
    }
    if (h.in_pipe == 0) {
      if (h.source_ended) return Step::kDone;
      if (source_empty) {
        ReleasePipe(h.pipe);
        return Step::kWaitRead;
      }
      continue;
    }
    ssize_t m =
        ::splice(h.pipe.fd[0], nullptr, out, nullptr, h.in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (m > 0) {
      h.in_pipe -= static_cast<uint32_t>(m);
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

// Copy buffers of a thread, kept for the next copy that has bytes to move. A buffer may be
// given back on another thread than the one it came from; each thread keeps what it is given.
constexpr size_t kKeptBuffers = 16;
using KeptBuffer = std::pair<size_t, std::unique_ptr<char[]>>;

std::vector<KeptBuffer>& BufferPool() {
  thread_local std::vector<KeptBuffer> pool;
  return pool;
}

std::unique_ptr<char[]> TakeBuffer(size_t size) {
  auto& pool = BufferPool();
  for (auto it = pool.begin(); it != pool.end(); ++it) {
    if (it->first == size) {
      auto buf = std::move(it->second);
      pool.erase(it);
      return buf;
    }
  }
  return std::unique_ptr<char[]>(new char[size]);
}

// `buf` is empty afterwards.
void GiveBackBuffer(size_t size, std::unique_ptr<char[]>& buf) {
  if (!buf) return;
  auto& pool = BufferPool();
  if (pool.size() < kKeptBuffers) pool.emplace_back(size, std::move(buf));
  buf.reset();
}

class PooledBuffer {
 public:
  explicit PooledBuffer(size_t size) : size_(size) {}
  ~PooledBuffer() { GiveBack(); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  bool held() const { return buf_ != nullptr; }
  char* data() { return buf_.get(); }
  void Take() { buf_ = TakeBuffer(size_); }
  void GiveBack() { GiveBackBuffer(size_, buf_); }

 private:
  size_t size_;
  std::unique_ptr<char[]> buf_;
};

void LogCopy(const CopyOutcome& res, Conn& src, Conn& dst) {
  // The addresses are copied through every layer of the connections: only for a written line.
  if (!log::Global().Enabled(res.status ? log::Level::kInfo : log::Level::kWarning)) return;
  if (!res.status) {
    log::Warn("PROXY err {}: written={}: {}->{}", res.status.error().message(), res.written,
              src.RemoteAddr(), dst.RemoteAddr());
  } else {
    log::Info("PROXY written={}: {}->{}", res.written, src.RemoteAddr(), dst.RemoteAddr());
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
  // Bytes the source holds itself (a replayed peek) go out first, through a small buffer. The
  // buffer is taken once the source has something and given back when a read leaves room in it
  // (the source has nothing more for now), so a copy that waits holds none.
  size_t size = kernel ? 4096 : opts.buffer_size;
  PooledBuffer buf(size);
  while (res.status && (!kernel || src->RawSocket() == nullptr)) {
    if (!buf.held()) {
      auto ready = co_await src->WaitReadable();
      if (!ready) {
        res.status = std::unexpected(ready.error());
        break;
      }
      buf.Take();
    }
    auto n = co_await src->Read({buf.data(), size});
    if (!n) {
      if (!n.error().Is(base::ErrorKind::kEOF)) res.status = std::unexpected(n.error());
      break;
    }
    auto w = co_await dst->Write({buf.data(), *n});
    if (!w) {
      res.status = std::unexpected(w.error());
      break;
    }
    res.written += static_cast<int64_t>(*w);
    if (kernel && src->RawSocket() != nullptr) break;
    if (*n < size) buf.GiveBack();
  }
  if (res.status && kernel && src->RawSocket() != nullptr) {
    buf.GiveBack();
    res = co_await spliceCopy(*dst, *src, *src->RawSocket(), *dst->RawSocket(), res);
  }
  LogCopy(res, *src, *dst);
  co_return res;
}

namespace {

// One relay in one object: both directions, the bound on the second, and the waiting caller's
// completion. Directions between two plain sockets, and directions whose two ends can step (TLS
// sessions on their sockets, plain sockets), run from readiness callbacks, so an idle relay holds
// this object and two pending socket waits: no task frame of its own, no buffer, no pipe and
// (once its counts are out) no timer. Other directions are copy tasks that report here.
// Everything runs on the connections' strand. The relay lives as long as a wait, handler or
// task holds a reference to it; the count sits in the object itself, where a shared owner's
// control block and its weak self-reference took a word each on top of every relay.
class Relay {
 public:
  using Ref = boost::intrusive_ptr<Relay>;

  Relay(asio::any_io_executor ex, ConnPtr frontend, ConnPtr backend, RelayOptions opts)
      : ex_(std::move(ex)),
        opts_(opts),
        frontend_(std::move(frontend)),
        backend_(std::move(backend)),
        dirs_{},
        // asio's own waits run their handler at once on a context's own executor, else through
        // the executor; the relay's waits do as they did.
        direct_(ex_.target<asio::io_context::executor_type>() != nullptr) {}

  friend void intrusive_ptr_add_ref(Relay* r) { r->refs_.fetch_add(1, std::memory_order_relaxed); }
  friend void intrusive_ptr_release(Relay* r) {
    if (r->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete r;
  }

  void Start(std::move_only_function<void(int64_t)> done) {
    done_ = std::move(done);
    last_flush_ = std::chrono::steady_clock::now();
    for (auto& d : dirs_) d.kernel = opts_.splice && Src(d).Plain() && Dst(d).Plain();
    // A destination that still holds bytes for its reader (a replayed peek) has no socket to
    // splice into yet: its direction starts once the other one has taken them.
    for (auto& d : dirs_) {
      if (!d.kernel || Dst(d).RawSocket() != nullptr) StartDirection(d);
    }
    // Both hold bytes for their readers: no socket to splice into for either, so both copy.
    if (!dirs_[0].started && !dirs_[1].started) {
      for (auto& d : dirs_) StartDirection(d);
    }
  }

 private:
  // A relay may idle for hours, so a direction keeps only what the next step needs: its ends are
  // the relay's, and the error that ends it goes straight to the log and the close.
  struct Direction {
    int64_t written = 0;
    PipeHolder pipe;
    // A stepping direction: what the last read brought, [off, len) not written yet. The buffer
    // is of the relay's buffer size, taken from the thread's pool.
    std::unique_ptr<char[]> buf;
    uint32_t off = 0;
    uint32_t len = 0;
    bool kernel = false;
    bool started = false;
    bool done = false;
    bool spliced = false;
    bool counted = false;  // its bytes are in the relay's total
  };

  // A pending socket wait of a direction: the relay and which direction waits, in one word,
  // which keeps its wait's block at the allocator's 80 bytes.
  class Waiter {
   public:
    Waiter(Relay* r, const Direction& d)
        : bits_(reinterpret_cast<uintptr_t>(r) | (r->FrontToBack(d) ? 0 : 1)) {
      intrusive_ptr_add_ref(r);
    }
    Waiter(Waiter&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
      if (bits_ != 0) intrusive_ptr_release(relay());
    }
    void operator()(const boost::system::error_code& ec) {
      Relay* r = relay();
      Direction& d = r->dirs_[bits_ & 1];
      if (r->direct_) {
        r->Woke(d, ec);
        return;
      }
      asio::dispatch(r->ex_, [self = Ref(r), &d, ec] { self->Woke(d, ec); });
    }

   private:
    Relay* relay() const { return reinterpret_cast<Relay*>(bits_ & ~uintptr_t{1}); }
    uintptr_t bits_;
  };

  void Wait(tcp::socket& sock, tcp::socket::wait_type what, Direction& d) {
    WaitReady(sock, what, Waiter(this, d));
  }

  // A wait of a direction is over: a kernel direction moves on, a stepping one steps on.
  void Woke(Direction& d, const boost::system::error_code& ec) {
    if (d.spliced) {
      if (ec) return Ended(d, std::unexpected(SocketError(ec)));
      return Move(d);
    }
    if (ec) return PumpDone(d, std::unexpected(SocketError(ec)));
    Pump(d);
  }

  bool FrontToBack(const Direction& d) const { return &d == &dirs_[0]; }
  Conn& Frontend() { return *frontend_; }
  Conn& Backend() { return *backend_; }
  const ConnPtr& SrcPtr(const Direction& d) const { return FrontToBack(d) ? frontend_ : backend_; }
  const ConnPtr& DstPtr(const Direction& d) const { return FrontToBack(d) ? backend_ : frontend_; }
  Conn& Src(const Direction& d) const { return *SrcPtr(d); }
  Conn& Dst(const Direction& d) const { return *DstPtr(d); }

  // The end of a direction that ran here: logged as a copy's end is, then passed on.
  void Ended(Direction& d, Status status) {
    LogCopy(CopyOutcome{d.written, std::move(status), d.spliced}, Src(d), Dst(d));
    DirectionDone(d, d.written);
  }

  void StartDirection(Direction& d) {
    auto self = Ref(this);
    d.started = true;
    if (d.kernel && Dst(d).RawSocket() == nullptr) d.kernel = false;
    if (!d.kernel && Src(d).Steppable() && Dst(d).Steppable()) {
      Pump(d);
      return;
    }
    if (!d.kernel) {
      // Copy tasks cannot report the bytes they move as they go, so a relay with one flushes
      // the counts on a timer; kernel directions flush as they move bytes.
      if (!flush_periodic_) ArmFlush();
      asio::co_spawn(
          ex_,
          [self, &d]() -> Task<void> {
            const RelayOptions opts = self->opts_.Unpacked();
            auto r = co_await copyData(self->DstPtr(d), self->SrcPtr(d), opts);
            self->DirectionDone(d, r.written);
          },
          asio::detached);
      return;
    }
    if (Src(d).RawSocket() != nullptr) {
      PrepareSockets(*Src(d).RawSocket(), *Dst(d).RawSocket());
      d.spliced = true;
      Move(d);
      return;
    }
    // Bytes the source holds itself (a replayed peek, a few bytes) go out first through a
    // small buffer; the rest then moves in the kernel.
    asio::co_spawn(
        ex_,
        [self, &d]() -> Task<void> {
          Conn& src = self->Src(d);
          Conn& dst = self->Dst(d);
          Status status;
          while (src.RawSocket() == nullptr) {
            char buf[512];
            auto n = co_await src.Read(buf);
            if (!n) {
              if (!n.error().Is(base::ErrorKind::kEOF)) status = std::unexpected(n.error());
              break;
            }
            auto w = co_await dst.Write({buf, *n});
            if (!w) {
              status = std::unexpected(w.error());
              break;
            }
            d.written += static_cast<int64_t>(*w);
          }
          // The source's own bytes are out, and the other direction waits for them or moves
          // in the kernel already: nothing of the source is pending but socket waits, so what
          // only passed its bytes on may go for the relay's life.
          auto quiet = [&d](const Direction& o) { return &o == &d || !o.started || o.spliced; };
          if (status && src.RawSocket() != nullptr &&
              std::all_of(std::begin(self->dirs_), std::end(self->dirs_), quiet)) {
            src.Settle();
          }
          for (auto& other : self->dirs_) {
            if (!other.started) self->StartDirection(other);
          }
          if (src.RawSocket() == nullptr || !status) {
            self->Ended(d, std::move(status));
            co_return;
          }
          PrepareSockets(*src.RawSocket(), *dst.RawSocket());
          d.spliced = true;
          self->Move(d);
        },
        asio::detached);
  }

  // Moves what the kernel has, then waits for the socket that holds the direction up.
  void Move(Direction& d) {
    tcp::socket& in = *Src(d).RawSocket();
    tcp::socket& out = *Dst(d).RawSocket();
    const int64_t before = d.written;
    CopyOutcome res{d.written, {}, true};
    Step step = SpliceStep(in.native_handle(), out.native_handle(), d.pipe, res, Src(d), Dst(d));
    d.written = res.written;
    if (step == Step::kDone) {
      Ended(d, std::move(res.status));
      return;
    }
    if (d.written != before) FlushSoon();
    if (step == Step::kWaitRead) {
      Wait(in, tcp::socket::wait_read, d);
    } else {
      Wait(out, tcp::socket::wait_write, d);
    }
  }

  // Reads what the source has and writes it on, until one of them must wait; a read's bytes are
  // all out (and the destination's own queue with them) before the next read, so a slow reader
  // holds the source up. A direction that keeps finding bytes lets other handlers of the thread
  // in now and then.
  void Pump(Direction& d) {
    Conn& src = Src(d);
    Conn& dst = Dst(d);
    const int64_t before = d.written;
    for (int reads = 0;; ++reads) {
      while (d.off < d.len) {
        IoStep w = dst.TryWrite({d.buf.get() + d.off, d.len - d.off});
        if (w.kind != IoStep::Kind::kMoved || w.n == 0) {
          if (w.kind == IoStep::Kind::kMoved) w = IoStep::WaitWrite(dst.RawSocket());
          return PumpWait(d, std::move(w), before);
        }
        d.off += static_cast<uint32_t>(w.n);
        d.written += static_cast<int64_t>(w.n);
      }
      if (IoStep f = dst.TryFlush(); f.kind != IoStep::Kind::kMoved) {
        return PumpWait(d, std::move(f), before);
      }
      if (reads == kReadsPerTurn) {
        if (d.written != before) FlushSoon();
        asio::post(ex_, WithExactBlocks([self = Ref(this), &d] { self->Pump(d); }));
        return;
      }
      if (!d.buf) d.buf = TakeBuffer(opts_.buffer_size);
      IoStep r = src.TryRead({d.buf.get(), opts_.buffer_size});
      if (r.kind != IoStep::Kind::kMoved) return PumpWait(d, std::move(r), before);
      d.off = 0;
      d.len = static_cast<uint32_t>(r.n);
    }
  }

  // A step that cannot go on now: the end of the source, a failure, or a wait for a socket.
  void PumpWait(Direction& d, IoStep s, int64_t before) {
    if (d.written != before) FlushSoon();
    switch (s.kind) {
      case IoStep::Kind::kEnd:
        return PumpDone(d, {});
      case IoStep::Kind::kFailed:
        return PumpDone(d, std::unexpected(std::move(*s.error)));
      default:
        break;
    }
    if (s.sock == nullptr) {
      return PumpDone(d, std::unexpected(base::Error("use of closed network connection")));
    }
    // An idle direction holds no buffer.
    if (d.off == d.len) GiveBackBuffer(opts_.buffer_size, d.buf);
    Wait(*s.sock,
         s.kind == IoStep::Kind::kWaitRead ? tcp::socket::wait_read : tcp::socket::wait_write, d);
  }

  void PumpDone(Direction& d, Status status) {
    GiveBackBuffer(opts_.buffer_size, d.buf);
    Ended(d, std::move(status));
  }

  // Counts of bytes moved in the kernel go to the metrics at once when the last flush is an
  // interval ago, else by a timer made for that one flush: no count waits longer than the
  // interval, and relays without traffic carry no timer.
  void FlushSoon() {
    auto due = last_flush_ + opts_.flush_interval;
    if (std::chrono::steady_clock::now() >= due) {
      FlushNow();
      return;
    }
    // A periodic flush already bounds the wait, and a pending one-time flush is due first.
    if (flush_) return;
    flush_ = std::make_unique<asio::steady_timer>(ex_, due);
    flush_->async_wait(WithExactBlocks([self = Ref(this)](const boost::system::error_code& ec) {
      // A periodic flush that took the timer over meanwhile keeps it.
      if (ec || self->ending_ || self->flush_periodic_) return;
      self->flush_.reset();
      self->FlushNow();
    }));
  }

  void FlushNow() {
    last_flush_ = std::chrono::steady_clock::now();
    Frontend().FlushCounters();
  }

  // Takes over a pending one-time flush's timer: re-arming it cancels that wait.
  void ArmFlush() {
    if (!flush_) flush_ = std::make_unique<asio::steady_timer>(ex_);
    flush_periodic_ = true;
    flush_->expires_after(opts_.flush_interval);
    flush_->async_wait([self = Ref(this)](const boost::system::error_code& ec) {
      if (ec || self->ending_) return;
      self->FlushNow();
      self->ArmFlush();
    });
  }

  // A direction ended (end of its source or an error, alike): pass its end on as a half-close.
  // After the first end the second is waited for within the bound.
  void DirectionDone(Direction& d, int64_t written) {
    if (d.done) return;
    d.done = true;
    // A half-closed relay may go on for long; the ended direction's pipe is of no more use.
    d.pipe.Release();
    // A direction that ends after the bound gave up on it finds nobody waiting.
    if (ending_) return;
    d.written = written;
    d.counted = true;
    Conn& src = FrontToBack(d) ? Frontend() : Backend();
    Conn& dst = FrontToBack(d) ? Backend() : Frontend();
    if (log::Global().Enabled(log::Level::kInfo)) {
      const char* src_name = FrontToBack(d) ? "frontend" : "backend";
      const char* dst_name = FrontToBack(d) ? "backend" : "frontend";
      log::Info("PROXY Closed {} read: {}", src_name, tcpCloseRead(&src));
      log::Info("PROXY Closed {} write: {}", dst_name, tcpCloseWrite(&dst));
    } else {
      // The texts name addresses through every layer: made only for a written line.
      src.HalfCloseRead();
      dst.HalfCloseWrite();
    }
    if (dirs_[0].done && dirs_[1].done) {
      log::Debug("PROXY received second done");
      End();
      return;
    }
    bound_ = std::make_unique<asio::steady_timer>(ex_, opts_.second_done_timeout);
    bound_->async_wait([self = Ref(this)](const boost::system::error_code& ec) {
      if (ec || self->ending_) return;
      log::Debug("PROXY second done timed out");
      self->End();
    });
  }

  // What the connections still hold (TLS alerts) goes out first, within a bound; then both are
  // closed and the caller gets the total.
  void End() {
    ending_ = true;
    if (bound_) bound_->cancel();
    if (flush_) flush_->cancel();
    // Mostly nothing waits to go out (the close alert went with its half-close), or it goes at
    // once: no task then.
    if (frontend_->DrainNow() && backend_->DrainNow()) {
      Finish();
      return;
    }
    asio::co_spawn(
        ex_,
        [self = Ref(this)]() -> Task<void> {
          struct Drain {
            explicit Drain(const asio::any_io_executor& ex) : wake(ex) {}
            asio::steady_timer wake;
            bool drained = false;
          };
          auto st = std::make_shared<Drain>(self->ex_);
          asio::co_spawn(
              self->ex_,
              [st, f = self->frontend_, b = self->backend_]() -> Task<void> {
                co_await f->Drain();
                co_await b->Drain();
                st->drained = true;
                st->wake.cancel();
              },
              asio::detached);
          if (!st->drained) {
            st->wake.expires_after(self->opts_.drain_timeout);
            co_await st->wake.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          self->Finish();
        },
        asio::detached);
  }

  void Finish() {
    (void)Frontend().Close();
    (void)Backend().Close();
    Frontend().FlushCounters();
    int64_t total = 0;
    for (const auto& d : dirs_) total += d.counted ? d.written : 0;
    log::Info("PROXY Closed frontend and backend: written={}", total);
    // Posted, so that the caller goes on after this relay's own task has let go of it.
    asio::post(ex_, [done = std::move(done_), total]() mutable { done(total); });
  }

  // Reads a stepping direction makes before it lets other handlers in.
  static constexpr int kReadsPerTurn = 16;

  asio::any_io_executor ex_;
  // The options without their padding: an idle relay keeps them for hours.
  struct Options {
    explicit Options(const RelayOptions& o)
        : second_done_timeout(o.second_done_timeout),
          flush_interval(o.flush_interval),
          drain_timeout(o.drain_timeout),
          buffer_size(static_cast<uint32_t>(o.buffer_size)),
          splice(o.splice) {}
    RelayOptions Unpacked() const {
      RelayOptions o;
      o.second_done_timeout = second_done_timeout;
      o.buffer_size = buffer_size;
      o.splice = splice;
      o.flush_interval = flush_interval;
      o.drain_timeout = drain_timeout;
      return o;
    }
    std::chrono::nanoseconds second_done_timeout;
    std::chrono::nanoseconds flush_interval;
    std::chrono::nanoseconds drain_timeout;
    uint32_t buffer_size;
    bool splice;
  };
  const Options opts_;
  ConnPtr frontend_;
  ConnPtr backend_;
  Direction dirs_[2];  // frontend to backend, backend to frontend
  bool ending_ = false;
  // The flush timer runs the copy tasks' periodic flush once one started, else the kernel and
  // stepping directions' next flush.
  bool flush_periodic_ = false;
  // Whether the waits' handlers may run the relay at once (see the constructor).
  const bool direct_;
  std::atomic<uint32_t> refs_{0};
  // Made when needed, so idle relays carry no timers.
  std::unique_ptr<asio::steady_timer> bound_;  // from the first end on
  std::unique_ptr<asio::steady_timer> flush_;
  std::chrono::steady_clock::time_point last_flush_;
  std::move_only_function<void(int64_t)> done_;
};

}  // namespace

void fuse(asio::any_io_executor strand, ConnPtr frontend, ConnPtr backend, RelayOptions opts,
          std::move_only_function<void(int64_t)> done) {
  if (!frontend || !backend) {
    log::Error("PROXY nil arg");
    asio::post(strand, [done = std::move(done)]() mutable { done(0); });
    return;
  }
  Relay::Ref relay(new Relay(strand, std::move(frontend), std::move(backend), opts));
  asio::dispatch(strand, [relay = std::move(relay), done = std::move(done)]() mutable {
    relay->Start(std::move(done));
  });
}

Task<int64_t> fuse(ConnPtr frontend, ConnPtr backend, RelayOptions opts) {
  // Not a coroutine: the caller waits on the relay object itself, so no frame of fuse's own
  // stays behind for the life of the relay.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(int64_t)>(
      [frontend = std::move(frontend), backend = std::move(backend), opts](auto done) mutable {
        auto ex = asio::get_associated_executor(done);
        fuse(ex, std::move(frontend), std::move(backend), opts, std::move(done));
      },
      asio::use_awaitable);
}

}  // namespace tollgate::proxy
