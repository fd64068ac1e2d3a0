// The proxy's view of a connection: a byte stream read and written from coroutines on the
// connection's own strand. Every connection kind the relay meets (plain TCP, the replaying
// connection after a peek, TLS sessions, the per-connection record) offers this interface, and
// the relay asks it for the plain socket beneath when bytes may move in the kernel.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/task.h"

namespace tollgate::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using base::Result;
using base::Status;
using base::Task;

// What a step of a relay direction did without waiting (see Conn::TryRead).
struct IoStep {
  enum class Kind { kMoved, kWaitRead, kWaitWrite, kEnd, kFailed };
  Kind kind = Kind::kMoved;
  size_t n = 0;                      // kMoved: the bytes moved
  tcp::socket* sock = nullptr;       // kWaitRead, kWaitWrite: the socket to wait on
  std::optional<base::Error> error;  // kFailed

  static IoStep Moved(size_t n) { return {Kind::kMoved, n, nullptr, std::nullopt}; }
  static IoStep WaitRead(tcp::socket* s) { return {Kind::kWaitRead, 0, s, std::nullopt}; }
  static IoStep WaitWrite(tcp::socket* s) { return {Kind::kWaitWrite, 0, s, std::nullopt}; }
  static IoStep End() { return {Kind::kEnd, 0, nullptr, std::nullopt}; }
  static IoStep Failed(base::Error e) { return {Kind::kFailed, 0, nullptr, std::move(e)}; }
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte. The end of the stream is an error of kind kEOF.
  virtual Task<Result<size_t>> Read(std::span<char> buf) = 0;
  // Writes all of buf; on error, the count is what got out before it.
  virtual Task<Result<size_t>> Write(std::span<const char> buf) = 0;
  // Idempotent; the first call's outcome is returned.
  virtual Status Close() = 0;
  // "ip:port" texts; empty when unknown.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // True for a TLS session (whatever it runs over).
  virtual bool Tls() const { return false; }
  // True when every byte of this connection travels as is over one TCP socket (no TLS).
  virtual bool Plain() const { return false; }
  // The TCP socket beneath, when Plain() and no bytes wait in this connection's own buffers;
  // bytes may then be moved on it directly.
  virtual tcp::socket* RawSocket() { return nullptr; }
  // Bytes the relay moved on RawSocket() bypassing Read and Write, for byte counting.
  virtual void CountRead(uint64_t) {}
  virtual void CountWritten(uint64_t) {}
  // Hands counted bytes on to the metrics; the relay calls it now and then.
  virtual void FlushCounters() {}

  // Sends what the connection still holds for its peer (a TLS alert queued by CloseWrite).
  virtual Task<void> Drain() { co_return; }
  // True when Drain has nothing to send and would return at once; kinds that cannot tell say no.
  virtual bool Drained() const { return false; }
  // Sends what it can of that without waiting; whether nothing is left (as Drained then says).
  virtual bool DrainNow() { return Drained(); }

  // Completes once a Read would find bytes, the end or an error without waiting, so that a
  // copy takes its buffer only then. Kinds that cannot tell say "now".
  virtual Task<Status> WaitReadable() { co_return Status{}; }
  // Completes once the socket beneath takes bytes again. Kinds that cannot tell say "now".
  virtual Task<Status> WaitWritable() { co_return Status{}; }

  // Gives reading up to a caller that reads RawSocket() itself from then on, and waits through
  // WaitReadable and WaitWritable: the bytes this connection still holds for its reader are
  // appended to `held`. False, with nothing moved, when this kind cannot give its socket up.
  virtual bool HandOverReading(std::string& /*held*/) { return false; }

  // Half-close. Each returns what it did for the log; empty when it could do nothing.
  virtual std::string CloseWrite() { return ""; }
  virtual std::string CloseRead() { return ""; }
  // The same for a caller that does not log what they did: no text is made.
  virtual void HalfCloseWrite() { (void)CloseWrite(); }
  virtual void HalfCloseRead() { (void)CloseRead(); }

  // A relay may drive a connection from readiness callbacks instead of tasks, when both of its
  // ends can say so: each step then does what it can at once and names the socket to wait on
  // otherwise, which spares every read and write a task frame per layer. The end of the stream
  // is kEnd, as the end of Read is kEOF; errors and their texts are those of Read and Write.
  virtual bool Steppable() const { return false; }
  virtual IoStep TryRead(std::span<char> /*buf*/) { return IoStep::Failed(notSteppable()); }
  // May take fewer bytes than offered.
  virtual IoStep TryWrite(std::span<const char> /*buf*/) { return IoStep::Failed(notSteppable()); }
  // Sends what the connection queued itself (TLS records the socket did not take yet): kMoved
  // once nothing is left, so that a slow reader holds up the writer.
  virtual IoStep TryFlush() { return IoStep::Moved(0); }

  // A relay moves this connection's bytes on RawSocket() alone from now on, and no operation of
  // it is pending: layers within that would only pass calls on to the one beneath may go.
  virtual void Settle() {}

  // A deadline passed: the pending reads and writes on the socket beneath end timed out (kTimeout),
  // and so does every later one. The connection stays open. Kinds without a socket do nothing.
  virtual void Cancel() {}

 private:
  static base::Error notSteppable() { return base::Error("connection cannot step"); }
};

using ConnPtr = std::shared_ptr<Conn>;

// A wait that is over at once. Layers that only pass a wait on return the inner one's task
// itself, with this for their own answer, so that a wait through them costs no frame of theirs.
inline Task<Status> ReadyNow() { co_return Status{}; }

// Runs `op`, an operation of `conn`, under a deadline: once `timeout` passes, `conn` is
// cancelled, which ends `op`. The result of `op`, and whether the deadline passed. Costs one
// timer, where racing `op` against a timer wait would cost two spawned tasks. Runs on the
// connection's strand.
template <class T>
Task<std::pair<T, bool>> WithDeadline(ConnPtr conn, std::chrono::steady_clock::duration timeout,
                                      Task<T> op) {
  struct State {
    bool done = false;
    bool expired = false;
  };
  auto state = std::make_shared<State>();
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  deadline.async_wait([state, conn](const boost::system::error_code& ec) {
    // A wait that was already due when `op` ended comes here without an error.
    if (ec || state->done) return;
    state->expired = true;
    conn->Cancel();
  });
  T result = co_await std::move(op);
  state->done = true;
  deadline.cancel();
  co_return std::pair<T, bool>(std::move(result), state->expired);
}

// "ip:port" of an endpoint (IPv6 in brackets).
std::string EndpointText(const tcp::endpoint& ep);

// A TCP connection.
class TcpConn : public Conn {
 public:
  // When the local address is asked of the system: at once, or on the first LocalAddr or
  // Description (empty should the socket be closed by then). Where nothing reads it, the
  // second saves the call.
  enum class LocalAddress { kNow, kWhenAsked };

  explicit TcpConn(tcp::socket socket);
  // `remote` is the peer's address as already known (from the accept or the connect).
  TcpConn(tcp::socket socket, const tcp::endpoint& remote, LocalAddress local = LocalAddress::kNow);
  ~TcpConn() override;

  Task<Result<size_t>> Read(std::span<char> buf) override;
  Task<Result<size_t>> Write(std::span<const char> buf) override;
  Status Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  bool Plain() const override { return true; }
  tcp::socket* RawSocket() override { return &socket_; }
  bool Drained() const override { return true; }
  Task<Status> WaitReadable() override;
  Task<Status> WaitWritable() override;
  bool HandOverReading(std::string&) override { return !closed_; }
  bool Steppable() const override { return !closed_; }
  IoStep TryRead(std::span<char> buf) override;
  IoStep TryWrite(std::span<const char> buf) override;
  // "CloseWrite TCP connection: Local: <l> Remote: <r>" / "TCP: Local: <l> Remote: <r>".
  std::string CloseWrite() override;
  std::string CloseRead() override;
  void HalfCloseWrite() override { ShutdownSend(); }
  void HalfCloseRead() override { ShutdownReceive(); }
  void Cancel() override;

  tcp::socket& socket() { return socket_; }
  // "Local: <l> Remote: <r>".
  std::string Description() const;
  // Shuts the sending or receiving side; errors are of no interest to the relay.
  void ShutdownSend();
  void ShutdownReceive();

 private:
  Task<Status> wait(tcp::socket::wait_type what);

  tcp::socket socket_;
  // Addresses are kept as endpoints and rendered when a text is asked for: the texts of an
  // address and port outgrow a string's inline room, and only log lines read most of them.
  mutable tcp::endpoint local_;
  tcp::endpoint remote_;
  mutable bool localKnown_ = false;
  mutable bool localValid_ = false;
  bool remoteValid_ = false;
  bool closed_ = false;
  bool cancelled_ = false;
  // A read met the end of the peer's stream.
  bool readEnded_ = false;
};

// Error of a failed socket operation, kEOF for the end of the stream and kTimeout for an
// operation cut short by its time limit.
base::Error SocketError(const boost::system::error_code& ec);

}  // namespace tollgate::proxy
