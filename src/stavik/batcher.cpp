#include "stavik/batcher.h"

#include <array>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/log.h"

namespace tollgate::stavik {

namespace log = base::log;
using base::After;
using base::RecvCase;
using base::SendCase;

namespace {

class Batcher {
 public:
  Batcher(model::SendQueues& q, model::SecurityEventQueue& events, BatcherChannels& ch,
          BatcherOptions o)
      : q_(q), events_(events), ch_(ch), opt_(o) {}

  // Closing the order queue ends the batcher.
  base::Task<void> Run() {
    while (!ch_.pauseCh.closed()) co_await cycle();
  }

 private:
  // What the non-waiting look at the queues found.
  enum class Ready { kNothing, kMessage, kOrder };

  std::chrono::steady_clock::time_point now() const { return base::SteadyNow(opt_.clock); }

  base::Task<void> cycle() {
    batch_.clear();
    link_ids_.clear();
    // Security events taken before a "ResyncRequest" emptied the previous batch start this one.
    for (auto& m : carried_) add(std::move(m));
    carried_.clear();
    auto deadline = now() + opt_.period;
    bool done = batch_.size() >= opt_.max_messages;
    while (!done) {
      // Security events never wake the batcher: one wake for each would cost the proxy's threads
      // and this one a thread switch per connection, where the period batches them anyway. They
      // are taken whenever the batcher is awake, and at the end of the period.
      if (takeEvents(0)) break;
      model::MessagePtr msg;
      bool order = false;
      Ready r = tryTake(msg, order);
      if (r == Ready::kOrder) {
        co_await applyOrder(order);
        continue;
      }
      if (r == Ready::kNothing) {
        auto wait = deadline - now();
        if (wait <= std::chrono::steady_clock::duration::zero()) break;
        After timer(wait, opt_.clock);
        RecvCase tls(q_.StavikTLSInfoQueue), ca(q_.StavikCASignQueue), gen(q_.StavikMsgQueue);
        RecvCase pause(ch_.pauseCh);
        size_t fired = co_await base::Select(timer, tls, ca, gen, pause);
        if (fired == 1) msg = tls.value.value_or(nullptr);
        if (fired == 2) msg = ca.value.value_or(nullptr);
        if (fired == 3) msg = gen.value.value_or(nullptr);
        if (fired == 4) {
          if (!pause.value) co_return;
          co_await applyOrder(*pause.value);
          continue;
        }
        if (fired == 0) break;
        if (!msg) continue;
        // The events that came while the batcher waited go ahead of the message that woke it.
        takeEvents(1);
      }
      deadline = now() + opt_.period;
      if (msg->MsgType == model::msgtype::kResyncRequest) {
        carryEvents();
        batch_.clear();
        batch_.push_back(std::move(msg));
        break;
      }
      add(std::move(msg));
      done = batch_.size() >= opt_.max_messages;
    }
    if (batch_.empty() || batch_.front()->MsgType != model::msgtype::kResyncRequest) {
      takeEvents(0);
    }
    co_await deliver();
  }

  // Moves waiting security events into the batch until `room` places are left (none while
  // paused: they wait in their queue); true when the batch is then full.
  bool takeEvents(size_t room) {
    while (!paused_ && batch_.size() + room < opt_.max_messages) {
      auto event = events_.TryReceive();
      if (!event) break;
      if (!*event) continue;
      auto msg = model::NewMessage(model::msgtype::kSecurityEventsInfo);
      msg->SecurityEventsInfo = std::move(*event);
      batch_.push_back(std::move(msg));
    }
    return batch_.size() >= opt_.max_messages;
  }

  void add(model::MessagePtr msg) {
    if (msg->MsgType == model::msgtype::kLinksInfo && msg->LinksInfo) {
      if (!link_ids_.insert(msg->LinksInfo->LinkID).second) return;
    }
    batch_.push_back(std::move(msg));
  }

  void carryEvents() {
    for (auto& m : batch_) {
      if (m->MsgType == model::msgtype::kSecurityEventsInfo) carried_.push_back(std::move(m));
    }
  }

  // Step 1 of a cycle: whichever of the general queue, the signing queue and the pause queue
  // is ready, picked at random when several are.
  Ready tryTake(model::MessagePtr& msg, bool& order) {
    std::array<int, 3> sources{0, 1, 2};
    std::shuffle(sources.begin(), sources.end(), rng_);
    for (int s : sources) {
      if (s == 2) {
        if (auto o = ch_.pauseCh.TryReceive()) {
          order = *o;
          return Ready::kOrder;
        }
        continue;
      }
      auto& q = s == 0 ? q_.StavikMsgQueue : q_.StavikCASignQueue;
      if (auto m = q.TryReceive()) {
        msg = std::move(*m);
        if (msg) return Ready::kMessage;
      }
    }
    return Ready::kNothing;
  }

  base::Task<void> applyOrder(bool pause) {
    paused_ = pause;
    co_await ch_.pauseAckCh.Send(pause);
  }

  base::Task<void> deliver() {
    if (paused_ || batch_.empty() || ch_.pauseCh.closed()) co_return;
    size_t n = batch_.size();
    SendCase<Batch> offer(ch_.batchCh, std::move(batch_));
    RecvCase<bool> pause(ch_.pauseCh);
    size_t fired = co_await base::Select(offer, pause);
    if (fired == 0) {
      log::Info("forwarded {} messages to stavik client", n);
    } else if (pause.value) {
      co_await applyOrder(*pause.value);
    }
  }

  model::SendQueues& q_;
  model::SecurityEventQueue& events_;
  BatcherChannels& ch_;
  BatcherOptions opt_;
  bool paused_ = false;
  Batch batch_;
  Batch carried_;
  std::unordered_set<std::string> link_ids_;
  std::mt19937 rng_{std::random_device{}()};
};

}  // namespace

base::Task<void> collectMsgBatches(model::SendQueues& queues,
                                   model::SecurityEventQueue& proxyEventChan,
                                   BatcherChannels& channels, BatcherOptions options) {
  Batcher b(queues, proxyEventChan, channels, options);
  co_await b.Run();
}

}  // namespace tollgate::stavik
