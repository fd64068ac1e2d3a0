// The process-wide send queues towards Stavik. Every subsystem reports through them; only the
// link's batcher reads them.
#pragma once

#include <cstddef>
#include <memory>

#include "base/queue.h"
#include "model/messages.h"

namespace tollgate::model {

using MessagePtr = std::shared_ptr<model::TollgateMessage>;
using SecurityEventPtr = std::shared_ptr<model::SecurityEventsInfo>;
// Start-up's security-event queue; the batcher is its only reader.
using SecurityEventQueue = base::Queue<SecurityEventPtr>;

inline constexpr size_t kSendQueueCapacity = 100000;

struct SendQueues {
  explicit SendQueues(size_t capacity = kSendQueueCapacity)
      : StavikMsgQueue(capacity), StavikCASignQueue(capacity), StavikTLSInfoQueue(capacity) {}

  // Links, containers, "ResyncRequest" and the other reports; writers wait when it is full.
  base::Queue<MessagePtr> StavikMsgQueue;
  // Signing requests; writers wait when it is full.
  base::Queue<MessagePtr> StavikCASignQueue;
  // TLS details; written without waiting, overflow dropped.
  base::Queue<MessagePtr> StavikTLSInfoQueue;
};

// A message of a kind that carries no payload ("KeepAlive", "ResyncRequest", "ResyncDone").
inline MessagePtr NewMessage(std::string_view type) {
  auto m = std::make_shared<model::TollgateMessage>();
  m->MsgType = std::string(type);
  return m;
}

}  // namespace tollgate::model
