// The receiver of one connection: reads Stavik's batches and runs each message's handler, one
// at a time and each with its time limit. It is the only reader of the connection.
#include <boost/asio/this_coro.hpp>

#include "base/gofmt.h"
#include "base/log.h"
#include "gob/gob.h"
#include "stavik/link.h"

namespace tollgate::stavik {

namespace log = base::log;
namespace mt = model::msgtype;
using base::After;
using base::Fail;
using base::RecvCase;

namespace {

// Largest message accepted off the link, as the decoder's own limit.
const size_t kMaxMessage = gob::Limits{}.max_message;

// Reads a gob unsigned integer at p; 0 when more bytes are needed, -1 when malformed, else the
// number of bytes it took.
int readUint(const std::string& s, size_t p, uint64_t& x) {
  // Running out of bytes is not an error here: the caller reads more from the connection and
  // parses again from the same place.
  if (p >= s.size()) return 0;
  uint8_t b = static_cast<uint8_t>(s[p]);
  // Values up to 127 are stored as the byte itself.
  if (b <= 0x7f) {
    x = b;
    return 1;
  }
  // For larger values the first byte is the negated count of the bytes that follow, highest first.
  // FE 01 00 reads as follows: FE is -2 as a signed byte, so n is 2, the value is 1 * 256 + 0 =
  // 256, and the result is 3 bytes taken.
  int n = -static_cast<int>(static_cast<int8_t>(b));
  // More than 8 bytes would not fit into the 64-bit result.
  if (n > 8) return -1;
  if (p + 1 + static_cast<size_t>(n) > s.size()) return 0;
  x = 0;
  for (int i = 1; i <= n; ++i) x = x << 8 | static_cast<uint8_t>(s[p + static_cast<size_t>(i)]);
  return n + 1;
}

}  // namespace

// Collects raw bytes in rx_ and moves complete messages to ready_, returning once a value has
// arrived. The decoder reads through Read, which cannot suspend, so all the bytes of a value must
// be there before Decode runs. Type definitions sent ahead of the value move across with it.
base::Task<base::Status> MessageReader::FillValue(Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Move whole messages across until one that holds a value (a non-negative type id).
    for (;;) {
      uint64_t len = 0;
      int h = readUint(rx_, 0, len);
      if (h < 0) co_return Fail("gob: encoded unsigned integer out of range");
      if (h == 0) break;
      // Checked as soon as the length is known, so an oversized message is refused before its body
      // is collected.
      if (len > kMaxMessage || len == 0) co_return Fail("gob: invalid message length");
      // Nothing has been taken from rx_ yet, so after the next read the length is parsed again
      // from the start.
      if (rx_.size() < static_cast<size_t>(h) + len) break;
      uint64_t id = 0;
      int k = readUint(rx_, static_cast<size_t>(h), id);
      // The id must lie within the message: k of 0 or less means it is cut off or malformed, and k
      // above len means it runs past the end of the message.
      if (k <= 0 || static_cast<uint64_t>(k) > len) co_return Fail("gob: bad data: message type");
      bool value = (id & 1) == 0;  // zig-zag: even is a non-negative id
      size_t whole = static_cast<size_t>(h) + len;
      // The length prefix is copied too, because the decoder parses the message framing for
      // itself.
      ready_.append(rx_, 0, whole);
      rx_.erase(0, whole);
      // Bytes of later messages stay in rx_ and are looked at first by the next call, before it
      // reads from the connection.
      if (value) co_return base::Status{};
    }
    uint8_t buf[16384];
    Duration left = Duration::zero();
    if (timeout > Duration::zero()) {
      // The limit covers the whole value and not each read, so a peer that sends a byte at a time
      // cannot extend it.
      left = deadline - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) co_return Fail(std::string(kTimeoutText));
    }
    auto n = co_await conn_.ReadSome(buf, left);
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Fail("EOF");
    rx_.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Serves only what FillValue has made ready, and gives 0 when that is used up. Advancing
// ready_pos_ avoids shifting the string on each small read; the storage is reset once all of it
// has been handed out.
base::Result<size_t> MessageReader::Read(uint8_t* buf, size_t len) {
  size_t n = std::min(len, ready_.size() - ready_pos_);
  std::memcpy(buf, ready_.data() + ready_pos_, n);
  ready_pos_ += n;
  if (ready_pos_ == ready_.size()) {
    ready_.clear();
    ready_pos_ = 0;
  }
  return n;
}

// Runs until the sender reports a close, reading or decoding fails, or a handler returns an error.
// The connection, statusChan and closeNotifyCh are required; resyncReplyCh may be null.
base::Task<void> StavikClient::stavikConnectionReceiver(
    std::shared_ptr<Conn> conn, StatusQueue* statusChan,
    std::shared_ptr<base::Queue<bool>> closeNotifyCh,
    std::shared_ptr<base::Queue<std::string>> resyncReplyCh) {
  if (!conn) {
    log::Error("nil conn");
    co_return;
  }
  if (!statusChan) {
    log::Error("nil statusChan");
    co_return;
  }
  if (!closeNotifyCh) {
    log::Error("nil closeNotifyCh");
    co_return;
  }
  // Closes the connection and wakes both the run loop and anyone waiting for a resync answer.
  // TrySend is used so that a full queue cannot block the shutdown.
  auto close = [&] {
    conn->Close();
    closeNotifyCh->TrySend(true);
    if (resyncReplyCh && !resyncReplyCh->TrySend("Connection Closed")) {
      log::Error("Failed to enqueue 'Connection Closed' on full resyncReplyCh");
    }
  };
  log::Info("started Stavik connection receiver");
  MessageReader reader(*conn);
  // One decoder serves the whole connection: a gob stream describes each type once, and later
  // values refer back to that description.
  gob::Decoder dec(reader);
  for (;;) {
    // The sender closed the connection: it has already told the run loop.
    if (closeNotifyCh->TryReceive()) co_return;
    log::Info("waiting for next message from Stavik");
    Batch batch;
    auto st = co_await reader.FillValue();
    // Decode runs only after FillValue succeeded; either failure ends up in the same close below.
    if (st) st = dec.Decode(batch);
    if (!st) {
      log::Error("Stavik client receive error -- closing connection: {}", st.error());
      close();
      co_return;
    }
    log::Info("received {} messages from Stavik", batch.size());
    health_.recordRX();
    for (auto& msg : batch) {
      // Awaited before the next message is started, which keeps the order of the batch. An error
      // here drops the rest of the batch along with the connection.
      auto r = co_await processSingleMessageFromStavik(msg, statusChan, resyncReplyCh);
      if (!r) {
        log::Error(
            "error processing single message from stavik, closing Stavik connection: "
            "message={}, err={}",
            msg ? base::GoStruct({{"MsgType", msg->MsgType}}) : std::string("<nil>"), r.error());
        close();
        co_return;
      }
    }
  }
}

// Runs the handler as a task of its own and waits for whichever comes first, its result or the
// time limit. A null message counts as handled.
base::Task<base::Status> StavikClient::processSingleMessageFromStavik(
    model::MessagePtr msg, StatusQueue* statusChan,
    std::shared_ptr<base::Queue<std::string>> resyncReplyCh) {
  if (!msg) co_return base::Status{};
  // The handler may outlive its time limit; everything it touches is either owned by the task
  // or locked, so the next handler can run beside it.
  auto result = std::make_shared<base::Queue<base::Status>>(1);
  auto ex = handler_ex_ ? handler_ex_ : co_await asio::this_coro::executor;
  // The message and the queues are captured as shared pointers and stay alive with the task. The
  // client itself and statusChan are plain pointers, so both have to outlive a handler that
  // overruns its limit.
  base::Spawn(ex, "stavik message handler",
              [this, msg, statusChan, resyncReplyCh, result]() -> base::Task<void> {
                auto st = co_await handleMessage(msg, statusChan, resyncReplyCh);
                // After a timeout nobody waits for this any more, but the task shares ownership of
                // the queue and its one slot is free, so a late result is stored and discarded
                // with it.
                result->TrySend(std::move(st));
              });
  RecvCase<base::Status> r(*result);
  After limit(opt_.handler_limit);
  // Index 1 is the limit. The error makes the receiver close the connection; the handler is not
  // cancelled from here.
  if (co_await base::Select(r, limit) == 1) co_return Fail("timed out");
  co_return r.value.value_or(base::Status{});
}

// Only an error message from Stavik returns a failure, which closes the connection. An unknown
// type is logged and counts as handled, so a newer message type does not break the link.
base::Task<base::Status> StavikClient::handleMessage(
    model::MessagePtr msg, StatusQueue* statusChan,
    std::shared_ptr<base::Queue<std::string>> resyncReplyCh) {
  const std::string& t = msg->MsgType;
  if (t == mt::kError) {
    log::Error("received error from Stavik -- closing connection");
    co_return Fail("received error message from stavik");
  }
  if (t == mt::kResync) {
    log::Info("received Resync command from Stavik");
    // Waits while the status queue is full, and that wait counts against the handler's time limit.
    if (statusChan) co_await statusChan->Send(std::string(mt::kResync));
    co_return base::Status{};
  }
  if (t == mt::kCASignInfo) {
    log::Info("received CASignInfo from Stavik");
    co_await gm_.ReceiveCert(msg->CASignInfo);
    co_return base::Status{};
  }
  if (t == mt::kResyncAllow || t == mt::kResyncDeny) {
    log::Info("Stavik client received {} from Stavik", t);
    // Does not wait: if the queue is full or absent, the answer is logged and dropped.
    if (!resyncReplyCh || !resyncReplyCh->TrySend(t)) {
      log::Error("failed to enqueue {} on full resyncReplyCh", t);
    }
    co_return base::Status{};
  }
  if (t == mt::kContainerMDs) {
    log::Info("received ContainerMDs from Stavik");
    co_await gm_.HandleContainerMDs(msg->ContainerMDs);
    co_return base::Status{};
  }
  if (t == mt::kDiscardLinks) {
    log::Info("received {} Discard Links command from Stavik", msg->DiscardLinks.size());
    lm_.Silence(msg->DiscardLinks);
    co_return base::Status{};
  }
  if (t == mt::kUndiscardLinksCIDs) {
    log::Info("received {} UndiscardLinksCIDs from Stavik: {}", msg->UndiscardLinksCIDs.size(),
              base::GoList(msg->UndiscardLinksCIDs));
    for (auto& link : lm_.UnSilence(msg->UndiscardLinksCIDs)) {
      if (!link) continue;
      // Copied before the send, so the log line afterwards does not have to read the link again.
      std::string id = link->LinkID;
      co_await SendLinksInfo(link);
      log::Fine("re-sent LinksInfo for {} due to UndiscardLinksCIDs", id);
    }
    co_return base::Status{};
  }
  if (t == mt::kSecurityMessageInfo) {
    log::Info("received SecurityMessageInfo from Stavik");
    if (statusChan) co_await gm_.HandleSecurityMessageInfo(msg->SecurityMessageInfo, *statusChan);
    co_return base::Status{};
  }
  log::Error("received Unknown message type {} from Stavik", t);
  co_return base::Status{};
}

}  // namespace tollgate::stavik
