// The batcher: one task for the life of the process that turns the send queues and the
// security-event queue into batches for the sender of the current connection.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/queue.h"
#include "base/task.h"
#include "model/messages.h"
#include "model/send_queues.h"

namespace tollgate::stavik {

// What the batcher hands the sender in one go.
using Batch = model::TollgateMessages;

struct BatcherOptions {
  // A batch leaves this long after the last message taken from the send queues...
  std::chrono::milliseconds period{50};
  // ...or once it holds this many.
  size_t max_messages = 1000;
  // What the period is timed by; null: the steady clock.
  base::ManualClock* clock = nullptr;
};

// The queues between the run loop, the batcher and the sender.
struct BatcherChannels {
  base::Queue<Batch> batchCh{0};    // batcher -> sender of the current connection
  base::Queue<bool> pauseCh{1};     // true pauses, false resumes
  base::Queue<bool> pauseAckCh{1};  // one acknowledgement per order
};

// Runs for the life of the process (closing pauseCh ends it). While paused it keeps emptying the
// three send queues and throws their messages away; security events wait in their own queue.
base::Task<void> collectMsgBatches(model::SendQueues& queues,
                                   model::SecurityEventQueue& proxyEventChan,
                                   BatcherChannels& channels, BatcherOptions options = {});

}  // namespace tollgate::stavik
