// Access events: every decision about a proxied connection (and every layer-7 request decision)
// goes to Stavik on the security-event queue. Two limits come first: a key that suppresses a
// repeat of the same access for a while, and a credit budget per interval; when the budget is
// spent, one unauthorized event is kept aside and sent with the next credit. Nothing here ever
// waits on the queue.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/intrusive/set.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "model/messages.h"
#include "model/send_queues.h"
#include "model/trust_store.h"
#include "proxy/identity.h"
#include "proxy/ozkconn.h"

namespace tollgate::proxy {

class OZKConn;

// Access event keys and their expiries, in the keys' text order (as the sweep goes through
// them). A key lives for minutes beside each connection: its node and its text are one block,
// the text right behind the node, where a map kept a node and a text of its own (80 and 64
// bytes for a usual key, against 112).
class ExpiringKeys {
 public:
  using Time = std::chrono::system_clock::time_point;
  ExpiringKeys() = default;
  ExpiringKeys(const ExpiringKeys&) = delete;
  ExpiringKeys& operator=(const ExpiringKeys&) = delete;
  ~ExpiringKeys();
  // The expiry of `key`; null when it is not recorded.
  const Time* Find(std::string_view key) const;
  void Set(std::string_view key, Time expiry);
  // Drops every key whose expiry `now` passed, each first handed to `gone`; how many.
  template <class Fn>
  size_t EraseExpired(Time now, Fn&& gone) {
    size_t removed = 0;
    for (auto it = set_.begin(); it != set_.end();) {
      if (now > it->expiry) {
        gone(it->Key());
        it = set_.erase_and_dispose(it, &ExpiringKeys::free);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }

 private:
  struct Node : boost::intrusive::set_base_hook<boost::intrusive::optimize_size<true>> {
    Time expiry;
    uint32_t size = 0;
    std::string_view Key() const { return {reinterpret_cast<const char*>(this + 1), size}; }
  };
  struct Less {
    bool operator()(const Node& a, const Node& b) const { return a.Key() < b.Key(); }
    bool operator()(std::string_view a, const Node& b) const { return a < b.Key(); }
    bool operator()(const Node& a, std::string_view b) const { return a.Key() < b; }
  };
  static void free(Node* n);

  boost::intrusive::set<Node, boost::intrusive::compare<Less>,
                        boost::intrusive::constant_time_size<false>>
      set_;
};

struct AccessEventSettings {
  bool creditsLimiting = true;
  int64_t creditsPerInterval = 5;
  std::chrono::nanoseconds creditsInterval = std::chrono::seconds(60);
  int64_t creditsMax = 5000;
  bool keyLimiting = true;
  std::chrono::nanoseconds keyExpiration = std::chrono::seconds(540);
};

// What the events say about the reporter.
struct ReporterSettings {
  std::string hostName;  // the agent's own host name
  std::string accessTierName;
  std::string accessTierPublicAddress;
};

using EventClock = std::function<std::chrono::system_clock::time_point()>;

// A connection's memory of its last request event that the key table suppressed: every input of
// the event's key as it was, the key, and the expiry the table held for it. A repeat with the
// same inputs, not past that expiry and while the table has neither dropped a key nor moved one
// earlier since, is suppressed as the table would suppress it, without the key being built and
// looked up again. One task at a time uses it (see Use).
class AccessEventMemo {
 public:
  // The memo for the caller while the lock is held; a memo busy with another task's event is
  // skipped rather than waited for.
  std::unique_lock<std::mutex> Use() { return std::unique_lock(mu_, std::try_to_lock); }

 private:
  friend class AccessEvents;
  bool same(std::string_view action, const OZKConn& conn, const ClientIdentity& id,
            const model::RequestInfo* request) const;
  void keep(std::string_view action, const OZKConn& conn, const ClientIdentity& id,
            const model::RequestInfo* request);

  std::mutex mu_;
  bool valid_ = false;
  // The inputs.
  std::string action_, client_, cn_, back_, server_, policy_;
  std::vector<model::NameVersionIDInfo> roles_;
  int64_t version_ = 0;
  bool request_ = false, device_ = false, account_ = false;
  std::vector<std::string> emails_;
  std::string deviceID_, accountName_;
  // What they gave.
  std::string key_, host_, port_;
  std::chrono::system_clock::time_point expiry_;
  uint64_t changes_ = 0;  // the table's count of drops and earlier expiries when it was read
};

// The access record of a connection, without request data.
model::ServiceAccessInfo AccessRecord(const OZKConn& conn, const ClientIdentity& id,
                                      const ReporterSettings& reporter);

// "action,source,client,roles,container,dest,version,policy" and the request's device facts or
// service account.
std::string getAccessEventKey(const std::string& action, const std::string& client_name,
                              const model::ServiceAccessInfo& rec);
// The same key read from the connection, the identity and the request, as the event's record
// would hold them, without building the record.
std::string AccessEventKeyOf(std::string_view action, const OZKConn& conn, const ClientIdentity& id,
                             const model::RequestInfo* request);

// The trust record an access event carries.
std::shared_ptr<model::AccessTrustScoreInfo> GetTrustScores(const OZKConn& conn,
                                                            const ClientIdentity& id,
                                                            const model::TrustScoreMap& scores,
                                                            EventClock now);

// Makes a request event's reason and request record; called only for an event that goes on. A
// fill that also takes the trust record may make it there when the caller gave none.
class RequestFill {
 public:
  using Trust = std::shared_ptr<model::AccessTrustScoreInfo>;
  template <class F>
  explicit RequestFill(F& fill)
      : fill_(&fill),
        call_([](void* f, std::string& reason, model::RequestInfo& request, Trust& trust) {
          if constexpr (std::is_invocable_v<F&, std::string&, model::RequestInfo&, Trust&>) {
            (*static_cast<F*>(f))(reason, request, trust);
          } else {
            (*static_cast<F*>(f))(reason, request);
          }
        }) {}
  void operator()(std::string& reason, model::RequestInfo& request, Trust& trust) const {
    call_(fill_, reason, request, trust);
  }

 private:
  void* fill_;
  void (*call_)(void*, std::string&, model::RequestInfo&, Trust&);
};

class AccessEvents {
 public:
  AccessEvents(AccessEventSettings settings, ReporterSettings reporter,
               EventClock now = std::chrono::system_clock::now);

  void EventAuth(model::SecurityEventQueue* queue, const OZKConn* conn, const ClientIdentity& id,
                 const std::string& reason, const model::RequestInfo* request,
                 std::shared_ptr<model::AccessTrustScoreInfo> trust);
  void EventUnauth(model::SecurityEventQueue* queue, const OZKConn* conn, const ClientIdentity& id,
                   const std::string& reason, const model::RequestInfo* request,
                   std::shared_ptr<model::AccessTrustScoreInfo> trust);
  // The same, a repeat suppressed through the connection's memo where it holds. With `fill`,
  // the reason and the request record (and the trust record, when `trust` is null) are made by
  // it for an event that goes on; `request` then holds only what the key reads (the device and
  // the service account), which `fill` keeps.
  void EventUnauth(model::SecurityEventQueue* queue, const OZKConn* conn, const ClientIdentity& id,
                   const std::string& reason, const model::RequestInfo* request,
                   std::shared_ptr<model::AccessTrustScoreInfo> trust, AccessEventMemo* memo,
                   const RequestFill* fill);
  void EventAuth(model::SecurityEventQueue* queue, const OZKConn* conn, const ClientIdentity& id,
                 const std::string& reason, const model::RequestInfo* request,
                 std::shared_ptr<model::AccessTrustScoreInfo> trust, AccessEventMemo* memo);
  void EventUnauth(model::SecurityEventQueue* queue, const OZKConn* conn, const ClientIdentity& id,
                   const std::string& reason, const model::RequestInfo* request,
                   std::shared_ptr<model::AccessTrustScoreInfo> trust, AccessEventMemo* memo);

  // The key table, in shards so that a sweep holds up at most one shard's writers at a time.
  bool accessEventExpired(const std::string& key) const;
  void accessEventRecord(const std::string& key, std::chrono::system_clock::time_point expiry);
  // Removes the expired keys; the number removed.
  size_t SweepKeys();

  bool consumeAccessEventsCredit();
  void RefillCredits();
  // Gives back a credit taken for nothing (never above the ceiling).
  void refundCredit();
  int64_t Credits() const;
  bool HasSavedEvent() const;

  // Puts the event on the queue without waiting; a full queue drops and counts it. Whether
  // it was queued.
  bool sendSecEvent(model::SecurityEventQueue* queue, model::SecurityEventPtr event);
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // The key sweeper (every 60 seconds) and the credit refiller, until the executor stops.
  void InitAccessEvents(boost::asio::any_io_executor ex);

 private:
  void event(model::SecurityEventQueue* queue, const OZKConn& conn, const ClientIdentity& id,
             bool authorized, const std::string& reason, const model::RequestInfo* request,
             std::shared_ptr<model::AccessTrustScoreInfo> trust, AccessEventMemo* memo,
             const RequestFill* fill = nullptr);
  // Whether the key table suppresses this event now; with a memo, through it, which keeps a
  // suppression's inputs.
  bool suppressed(std::string_view action, const OZKConn& conn, const ClientIdentity& id,
                  const model::RequestInfo* request, AccessEventMemo* memo, std::string& key);

  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    ExpiringKeys keys;
  };
  Shard& shard(const std::string& key);
  const Shard& shard(const std::string& key) const;

  const AccessEventSettings settings_;
  const ReporterSettings reporter_;
  const EventClock now_;
  std::array<Shard, kShards> shards_;
  // Counts every key dropped and every expiry moved earlier, each counted before the table
  // changes: a memo that read the table when the count was the same still holds.
  std::atomic<uint64_t> keyChanges_{0};
  std::atomic<int64_t> credits_;
  // The slot is looked at by every event that got a credit and is almost always empty: the flag
  // answers that without the slot's lock, which only saving and taking out hold.
  std::mutex savedMu_;
  model::SecurityEventPtr saved_;
  std::atomic<bool> hasSaved_{false};
  // Whether the last send found the queue full: its line is written once per full spell.
  std::atomic<bool> full_{false};
  std::atomic<uint64_t> dropped_{0};
};

class ConnDecision;

// How a relay or the layer-7 front reports its decisions about one connection. The health-check
// path relay reports refusals only.
class AuthHandler {
 public:
  AuthHandler(AccessEvents& events, model::SecurityEventQueue* queue, OZKConnPtr conn,
              const ConnDecision* decision, bool auth_enabled, bool unauth_enabled);

  bool Permissive() const;
  // Store the verdict on the connection, then report it.
  void AuthEvent(const std::string& reason, std::shared_ptr<model::AccessTrustScoreInfo> trust);
  void UnauthEvent(const std::string& reason, std::shared_ptr<model::AccessTrustScoreInfo> trust);
  // A single request's decision; the connection's verdict stays.
  void AuthEventReq(const std::string& reason, const model::RequestInfo& request,
                    std::shared_ptr<model::AccessTrustScoreInfo> trust);
  void UnauthEventReq(const std::string& reason, const model::RequestInfo& request,
                      std::shared_ptr<model::AccessTrustScoreInfo> trust);
  // The same, with the reason and the request record made by `fill` only for an event that goes
  // on: a repeat the key table suppresses reads no more than `keyed`, the request's device and
  // service account.
  void UnauthEventReq(const model::RequestInfo& keyed, const RequestFill& fill,
                      std::shared_ptr<model::AccessTrustScoreInfo> trust);

 private:
  // The decision's identity, held for one event: the events read it without copying it.
  std::shared_ptr<const ClientIdentity> identity() const;
  // Request events repeat with the same key on a busy connection.
  AccessEventMemo memo_;

  AccessEvents& events_;
  model::SecurityEventQueue* eventChan_;
  OZKConnPtr OZKc_;
  const ConnDecision* decision_;
  bool authEnabled_;
  bool unauthEnabled_;
};

}  // namespace tollgate::proxy
