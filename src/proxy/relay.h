// The byte relay: both directions side by side, the end of one passed on as a half-close, a bound
// on the wait for the second, and both connections closed at the end. Between two plain sockets
// the bytes move in the kernel (splice through a pipe) once the connections' own buffers (the
// replayed peek) are out. The first kernel relay makes the process ignore SIGPIPE.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "proxy/conn.h"

namespace tollgate::proxy {

struct RelayOptions {
  // How long the second direction may go on after the first one ended.
  std::chrono::nanoseconds second_done_timeout = std::chrono::minutes(30);
  // The buffer of a copy that cannot move bytes in the kernel.
  size_t buffer_size = 64 * 1024;
  bool splice = true;
  // How often the client side's byte counts go to the metrics while bytes flow (kernel
  // directions check when they wait, copy tasks have a timer); what is left goes at the end.
  std::chrono::nanoseconds flush_interval = std::chrono::seconds(10);
  // How long the end of a relay waits for what the connections still hold (TLS alerts).
  std::chrono::nanoseconds drain_timeout = std::chrono::seconds(5);
};

struct CopyOutcome {
  int64_t written = 0;
  Status status;  // the error that ended the copy; success for the end of the source
  bool spliced = false;
};

// Copies src to dst until src ends or an error; logs "PROXY written=%d: %s->%s" or
// "PROXY err %s: written=%d: %s->%s". Runs on the connections' strand.
Task<CopyOutcome> copyData(ConnPtr dst, ConnPtr src, RelayOptions opts);

// Relays until both directions end (or the bound after the first end passes), closes both and
// logs "PROXY Closed frontend and backend: written=%d". Returns the total written. Runs on the
// connections' strand; the copies run there too.
Task<int64_t> fuse(ConnPtr frontend, ConnPtr backend, RelayOptions opts);

// The same relay for a caller that goes on in a handler instead of waiting in a task, so that
// nothing of the caller stays behind while the relay runs. Runs on `strand`, the connections'
// strand, where `done` gets the total once both connections are closed.
void fuse(asio::any_io_executor strand, ConnPtr frontend, ConnPtr backend, RelayOptions opts,
          std::move_only_function<void(int64_t)> done);

// Half-close texts for the log: "nil conn" for a missing connection, else what the connection did.
std::string tcpCloseWrite(Conn* c);
std::string tcpCloseRead(Conn* c);

}  // namespace tollgate::proxy
