// The Kafka-aware relay: carries one proxied Kafka client connection to its broker while the
// topics of every request are checked against the layer-7 rules the connection holds. Permissive
// connections get an unauthorized event for each request with refused topics and everything
// forwarded unchanged; enforcing ones have the refused topics spliced out of the request and the
// broker's answer completed with error 29 for them.
//
// Enforcing connections also never let a checked kind of request pass unread: the broker's
// ApiVersions answer is lowered to what a broker of the release the codec handles would answer;
// a Produce or Fetch of a later version is answered by the relay with UNSUPPORTED_VERSION, and
// any other checked request of a later version, or one whose body does not decode, ends the
// request direction unforwarded. An answer to a spliced request that does not read in full is
// not forwarded either: the response direction ends there, closing the client's write side.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "kafka/l7parser.h"
#include "kafka/parser.h"
#include "proxy/authorize.h"
#include "proxy/conn.h"
#include "proxy/conn_table.h"
#include "proxy/ozkconn.h"

namespace tollgate::kafka {

// An answer the response direction must change: the answer to a request with refused topics,
// (enforcing) the broker's ApiVersions answer, or the broker's answer to what went in place of a
// request the relay answers itself.
struct PCShareInfo {
  enum class Kind { kSpliced, kApiVersions, kAnsweredHere };
  Kind kind = Kind::kSpliced;
  // The number of the request on the connection, counting from 1.
  int64_t Counter = 0;
  QueryRequestInfo Qreq;
  RefusedResources UnauthQRs;
  int16_t version = 0;  // kApiVersions: the request's version
  SharedBuffer answer;  // kAnsweredHere: what the client gets
};

// The answers still to change, oldest first: the one state both directions share.
class PCSync {
 public:
  void AppendUnauth(PCShareInfo entry) {
    std::unique_lock lock(mu_);
    share_.push_back(std::move(entry));
  }
  std::optional<PCShareInfo> RemoveFirstUnauth() {
    std::unique_lock lock(mu_);
    if (share_.empty()) return std::nullopt;
    PCShareInfo first = std::move(share_.front());
    share_.pop_front();
    return first;
  }

 private:
  std::shared_mutex mu_;
  std::deque<PCShareInfo> share_;
};

struct KafkaRelayDeps {
  // Where the relay's own lines go; null: the main log.
  std::shared_ptr<base::log::Logger> kafkaLog;
  // null: the process's table.
  proxy::OZKProxiedState* state = nullptr;
  // How long a frame may take to arrive from its first byte, from the client or the broker.
  std::chrono::steady_clock::duration frameDeadline = kFrameReadDeadline;
  // What each direction may hold of frames read and not yet let go of before its reader reads
  // another: past it, one frame at a time.
  size_t readAhead = 1 << 20;
};

// Relays until both directions have ended and both connections are closed. The connection's
// helpers give the event queue, the access events and the request-level events flag; the rules
// and the mode are read from the connection for every request, so a policy change applies from
// the next one. Every task it starts has ended when it returns.
base::Task<void> ozkServerFuseKafka(std::shared_ptr<proxy::OZKConn> client, proxy::ConnPtr backend,
                                    proxy::ConnDecision& decision, KafkaRelayDeps deps);

// The Kafka log: "kafka.log" in `log_dir` at the level named by `level` ("ERR", "WARN",
// "DEBUG", else info), in the main log file's format, a new file at 2 megabytes, 50 kept, none
// older than 28 days. Logs "failed to open log file %s: %s" and fails when the file cannot be
// written.
base::Result<std::shared_ptr<base::log::Logger>> kafkaLogger(const std::string& log_dir,
                                                             std::string_view level);

}  // namespace tollgate::kafka
