// A DNS server on one address: the bind step (Listen) apart from the serve step (Serve), UDP
// with the destination address of every datagram (replies leave from the address the query
// came to), TCP with port reuse. Queries pass the default acceptance rule before the handler
// sees them; every request is served in a task of its own, and a fault while serving one ends
// only that request.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "tunnel/dns_message.h"

namespace tollgate::tunnel {

class DnsResponseWriter {
 public:
  virtual ~DnsResponseWriter() = default;
  // The client's "ip:port", when known.
  virtual std::optional<std::string> RemoteAddr() const = 0;
  virtual const std::string& Network() const = 0;  // "udp" or "tcp"
  // The query being answered, as it came; valid while the handler runs.
  virtual std::span<const uint8_t> QueryWire() const = 0;
  virtual base::Task<base::Status> WriteMsg(const ldns_pkt& reply) = 0;
  // A reply already in wire form, written as it is.
  virtual base::Task<base::Status> WriteWire(std::vector<uint8_t> reply) = 0;
  // The same on the caller's thread, where the transport never waits (UDP); none elsewhere.
  virtual std::optional<base::Status> WriteWireNow(const std::vector<uint8_t>& reply) {
    (void)reply;
    return std::nullopt;
  }
  // The same, sent together with the other replies of the datagrams read with this query (one
  // system call for them all); `failed` hears of a send that failed once they go. False where
  // the transport does not batch its replies: `reply` is left as it was and nothing is sent.
  virtual bool WriteWireBatched(std::vector<uint8_t>&& reply,
                                std::function<void(const base::Error&)> failed) {
    (void)reply;
    (void)failed;
    return false;
  }
};

using DnsHandler = std::function<base::Task<void>(DnsResponseWriter& w, DnsMsg query)>;

// What the default acceptance rule makes of a message's header.
enum class DnsAcceptance { kAccept, kIgnore, kNotImp, kFormErr };
DnsAcceptance DefaultAcceptance(std::span<const uint8_t> wire);

struct DnsServerOptions {
  std::string addr;  // empty: ":53"
  std::string net;   // "udp", "udp4", "udp6", "tcp", "tcp4", "tcp6"
  size_t udp_size = 512;
  bool reuse_port = false;
  DnsHandler handler;
  // UDP: answers an accepted query on the receiving thread, true when it did; false hands the
  // query to `handler` in a task of its own. A query answered at once costs no task, no thread
  // switch and no allocation of its own, which is most of a cheap answer's cost.
  std::function<bool(DnsResponseWriter& w, DnsMsg& query)> answer_now;
  // How long a TCP connection may stay silent between queries.
  std::chrono::milliseconds idle_timeout{8000};
  // UDP: the most queries served at once; a datagram beyond it is dropped (the client asks
  // again). TCP: the most connections open at once; one beyond it is closed at once. 0: no
  // bound. Refusals are counted and their number logged once the load eases.
  size_t max_requests = 0;
  size_t max_conns = 0;
  base::log::Logger* log = nullptr;  // null: the global logger
};

class DnsServer : public std::enable_shared_from_this<DnsServer> {
 public:
  DnsServer(boost::asio::any_io_executor ex, DnsServerOptions options);
  ~DnsServer();

  // Binds; fails with "server already started" the second time.
  base::Status Listen();
  // Serves until Shutdown; no error then.
  base::Task<base::Status> Serve();
  // Stops serving and closes what is open; requests already running finish on their own.
  base::Task<void> Shutdown();

  // The bound address, for tests that bind port 0.
  std::string LocalAddr() const;
  // UDP queries being served, TCP connections open.
  size_t Active() const;
  // Datagrams dropped and connections closed over the bound.
  uint64_t Refused() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tollgate::tunnel
