/*
 * Turns access decisions into security events and limits how many reach the queue. AuthHandler
 * passes a connection's decisions to AccessEvents, where event first drops repeats whose key is
 * still unexpired, then asks for a credit, and sends the record if it gets one. An unauthorized
 * event without a credit may wait in a single saved slot and leave beside a later event. Keys sit
 * in shards with a lock each, and credits are an atomic counter. InitAccessEvents starts the loops
 * that sweep old keys and refill credits.
 */
#include "proxy/access_events.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/json.h"
#include "base/log.h"
#include "base/netutil.h"
#include "proxy/authorize.h"
#include "proxy/backend_name.h"
#include "proxy/ozkconn.h"

namespace tollgate::proxy {

namespace log = base::log;
namespace asio = boost::asio;
using base::Task;

namespace {

// The sweep only frees room: lookups compare the expiry themselves, so an expired key silences
// nothing while it waits to be removed.
constexpr auto kKeySweepPeriod = std::chrono::seconds(60);

int64_t unixNano(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Whether `text` holds `lower_word` (lower-case ASCII) in any case, without a folded copy.
bool containsFolded(std::string_view text, std::string_view lower_word) {
  // Folds only A to Z, whatever the locale. The searched word is not folded, so an upper-case
  // letter in it would never match.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto it = std::search(text.begin(), text.end(), lower_word.begin(), lower_word.end(),
                        [&](char a, char b) { return fold(a) == b; });
  return it != text.end();
}

// "host" and "port" of the client for the log; the whole text as host when it has no port.
// Views into `addr`, which must outlive them.
std::pair<std::string_view, std::string_view> clientHostPort(std::string_view addr) {
  auto hp = SplitHostPortView(addr);
  if (!hp) return {addr, ""};
  return {hp->host, hp->port};
}

// Whether the backend address the proxy noted is an IP address and port, which the record then
// names as the destination instead of the front's own address.
bool backAddressIsIP(const std::string& back, bool log_error) {
  // Every event of a connection asks about the same address: the thread keeps the last answer
  // of one that parsed.
  thread_local std::string seen;
  thread_local bool seen_ip = false;
  // Only an address that split into host and port is remembered, be it an IP or a name. One that
  // does not split is tried again on each call, and logged again if asked.
  if (!seen.empty() && back == seen) return seen_ip;
  auto hp = SplitHostPortView(back);
  if (!hp) {
    if (log_error) {
      // The view form tells only that the split failed, so the text is split once more for the
      // message. AccessRecord asks for this line; AccessEventKeyOf does not, so that key lookups
      // stay quiet.
      log::Info("Server backend address parse error {}", SplitHostPort(back).error().message());
    }
    return false;
  }
  const bool ip = !base::ParseIP(hp->host).empty();
  seen = back;
  seen_ip = ip;
  return ip;
}

void appendNumber(std::string& out, int64_t n) {
  // The longest 64-bit value, -9223372036854775808, has 20 characters, so the conversion cannot
  // run out of room and its error code is not looked at.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, static_cast<size_t>(end - digits));
}

// The key of getAccessEventKey from its parts. Written piece by piece: every layer-7 request
// that makes an event makes its key, most of them only to find it recorded.
std::string accessEventKey(std::string_view action, std::string_view source,
                           std::string_view client_name,
                           const std::vector<model::NameVersionIDInfo>& roles,
                           std::string_view container, std::string_view dest, int64_t version,
                           std::string_view policy_id, const model::RequestInfo& request) {
  std::string key;
  key.reserve(256);
  auto field = [&](std::string_view text) {
    key += text;
    key += ',';
  };
  field(action);
  field(source);
  field(client_name);
  key += '[';
  for (size_t i = 0; i < roles.size(); ++i) {
    if (i > 0) key += ' ';
    key += '{';
    key += roles[i].Name;
    key += ' ';
    appendNumber(key, roles[i].Version);
    key += ' ';
    key += roles[i].ID;
    key += '}';
  }
  key += "],";
  field(container);
  field(dest);
  appendNumber(key, version);
  key += ',';
  key += policy_id;
  // The device's emails and ID and the account's name are added only when present. Nothing else of
  // the request enters the key, so requests that differ elsewhere count as repeats of each other.
  if (const auto& d = request.DeviceInfo) {
    if (!d->Email.empty()) {
      key += ",[";
      for (size_t i = 0; i < d->Email.size(); ++i) {
        if (i > 0) key += ' ';
        key += d->Email[i];
      }
      key += ']';
    }
    if (!d->DeviceID.empty()) {
      key += ',';
      key += d->DeviceID;
    }
  }
  if (const auto& sa = request.ServiceAccountEventInfo) {
    key += ',';
    key += sa->Name;
  }
  return key;
}

}  // namespace

model::ServiceAccessInfo AccessRecord(const OZKConn& conn, const ClientIdentity& id,
                                      const ReporterSettings& reporter) {
  model::ServiceAccessInfo rec;
  rec.ConnectionID = conn.GetConnectionID();
  rec.SourceData.IPAddr = conn.ClientAddress();
  rec.SourceData.Hostname = id.ClientHost;
  rec.DestData.ServiceID = conn.ServiceID;
  rec.DestData.ServiceName = conn.ServiceName;
  rec.DestData.IPAddr = conn.ServerAddress();
  rec.DestData.Hostname = reporter.hostName;
  if (!conn.ServerBackAddress.empty()) {
    if (backAddressIsIP(conn.ServerBackAddress, true)) {
      rec.DestData.IPAddr = conn.ServerBackAddress;
      rec.DestData.Hostname.clear();
    } else {
      rec.DestData.Hostname = conn.ServerBackAddress;
      rec.DestData.IPAddr.clear();
    }
  }
  rec.SNIData.NameRequested = conn.FullServerName();
  auto wildcard = conn.WildcardServerName();
  // Without a wildcard the requested name counts as the matched one.
  rec.SNIData.NameMatched = wildcard.empty() ? rec.SNIData.NameRequested : wildcard;
  rec.Roles = id.ClientRoles;
  rec.Policy = {conn.PolicyName(), conn.PolicyVersion(), conn.PolicyID()};
  rec.AccessLevel = "connection";
  // DeviceInfo takes precedence. If its conversion fails, UserDevice stays unset and
  // UserDeviceInfo is not tried instead.
  if (id.DeviceInfo) {
    auto ud = std::make_shared<model::UserDeviceInfo>();
    // The two records have the same fields under the same names.
    if (base::json::Unmarshal(base::json::Marshal(*id.DeviceInfo), *ud)) rec.UserDevice = ud;
  } else if (id.UserDeviceInfo) {
    rec.UserDevice = id.UserDeviceInfo;
  }
  rec.Enforced = conn.PolicyEnabled();
  auto r = std::make_shared<model::ReporterInfo>();
  r->Type = "tollgate";
  r->HostIP = conn.ServerAddress();
  r->AccessTierName = reporter.accessTierName;
  r->AccessTierPublicAddress = reporter.accessTierPublicAddress;
  rec.ReporterData = std::move(r);
  return rec;
}

// Makes the key from a finished record, where AccessEventKeyOf makes it from the connection. Both
// go through accessEventKey, so that the same event gives the same text.
std::string getAccessEventKey(const std::string& action, const std::string& client_name,
                              const model::ServiceAccessInfo& rec) {
  return accessEventKey(action, rec.SourceData.IPAddr, client_name, rec.Roles,
                        rec.DestData.ContainerID, rec.DestData.IPAddr, rec.Policy.Version,
                        rec.Policy.ID, rec.RequestData);
}

std::string AccessEventKeyOf(std::string_view action, const OZKConn& conn, const ClientIdentity& id,
                             const model::RequestInfo* request) {
  // Stands in for a missing request, just as the record of a plain connection event keeps a
  // default RequestData.
  static const model::RequestInfo kNoRequest;
  const std::string& back = conn.ServerBackAddress;
  // Follows AccessRecord: no backend address gives the server's own, an IP gives the backend
  // address, and a name gives an empty text because the record clears IPAddr then.
  const std::string dest = back.empty()                   ? conn.ServerAddress()
                           : backAddressIsIP(back, false) ? back
                                                          : std::string();
  return accessEventKey(action, conn.ClientAddress(), ClientNameFromCN(id.ClientCN), id.ClientRoles,
                        "", dest, conn.PolicyVersion(), conn.PolicyID(),
                        request ? *request : kNoRequest);
}

std::shared_ptr<model::AccessTrustScoreInfo> GetTrustScores(const OZKConn& conn,
                                                            const ClientIdentity& id,
                                                            const model::TrustScoreMap& scores,
                                                            EventClock now) {
  auto t = std::make_shared<model::AccessTrustScoreInfo>();
  t->App = conn.ServiceID;
  if (!t->App.empty()) {
    // The service's score is this constant, not looked up in `scores`.
    t->AppTS = 100;
    t->AppTimestamp = unixNano(now());
  }
  const auto& ud = id.UserDeviceInfo;
  // Without UserDeviceInfo the result holds the service part alone. It is still not null.
  if (!ud) return t;
  // The serial number is the preferred name for the lookup, with the device ID as the fallback.
  t->Device = ud->SerialNumber.empty() ? ud->DeviceID : ud->SerialNumber;
  if (!t->Device.empty()) {
    if (auto got = scores.Get(t->Device)) {
      // If several entries have the same type, the last one wins.
      for (const auto& s : *got) {
        if (s->TrustType == "Device") {
          t->DeviceTS = s->Score;
          t->DeviceTimestamp = s->LastUpdatedAt;
        } else if (s->TrustType == "External") {
          t->ExtTS = s->Score;
          t->ExtSource = s->ExtSource;
          t->ExtReason = s->Reason;
        }
      }
    }
  }
  if (!ud->Email.empty()) {
    // Only the first address is looked up; further ones play no part in the score.
    t->EndUser = ud->Email.front();
    if (auto got = scores.Get(t->EndUser)) {
      for (const auto& s : *got) {
        if (s->TrustType != "EndUser") continue;
        t->EndUserTS = s->Score;
        t->EndUserTimestamp = s->LastUpdatedAt;
      }
    }
  }
  return t;
}

namespace {

const model::DeviceInfo* deviceOf(const model::RequestInfo* request) {
  return request != nullptr ? request->DeviceInfo.get() : nullptr;
}
const model::ServiceAccountEventInfo* accountOf(const model::RequestInfo* request) {
  return request != nullptr ? request->ServiceAccountEventInfo.get() : nullptr;
}

bool sameRoles(const std::vector<model::NameVersionIDInfo>& a,
               const std::vector<model::NameVersionIDInfo>& b) {
  // Order counts, as it does in the key: the same roles in another order are a mismatch. Lists of
  // different length are unequal too.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.Name == y.Name && x.Version == y.Version && x.ID == y.ID;
  });
}

}  // namespace

// Every input of AccessEventKeyOf, compared as it reads them.
bool AccessEventMemo::same(std::string_view action, const OZKConn& conn, const ClientIdentity& id,
                           const model::RequestInfo* request) const {
  const model::DeviceInfo* d = deviceOf(request);
  const model::ServiceAccountEventInfo* a = accountOf(request);
  // The memo may answer only if the key would come out the same, so an input added to
  // AccessEventKeyOf must be added here and in keep. The presence flags tell a missing device or
  // account from one with empty fields; that is stricter than the key needs and costs at most
  // another lookup.
  return action == action_ && conn.ClientAddress() == client_ && id.ClientCN == cn_ &&
         conn.ServerBackAddress == back_ && conn.ServerAddress() == server_ &&
         sameRoles(id.ClientRoles, roles_) && conn.PolicyVersion() == version_ &&
         (request != nullptr) == request_ && (d != nullptr) == device_ &&
         (d == nullptr || (d->Email == emails_ && d->DeviceID == deviceID_)) &&
         (a != nullptr) == account_ && (a == nullptr || a->Name == accountName_) &&
         conn.PolicyID() == policy_;
}

void AccessEventMemo::keep(std::string_view action, const OZKConn& conn, const ClientIdentity& id,
                           const model::RequestInfo* request) {
  const model::DeviceInfo* d = deviceOf(request);
  const model::ServiceAccountEventInfo* a = accountOf(request);
  // Copies the inputs, because the connection, identity and request may have changed by the next
  // call. The caller still has to set the key, expiry and change count before it marks the memo
  // valid.
  action_ = action;
  client_ = conn.ClientAddress();
  cn_ = id.ClientCN;
  back_ = conn.ServerBackAddress;
  server_ = conn.ServerAddress();
  roles_ = id.ClientRoles;
  version_ = conn.PolicyVersion();
  policy_ = conn.PolicyID();
  request_ = request != nullptr;
  device_ = d != nullptr;
  emails_ = d != nullptr ? d->Email : std::vector<std::string>();
  deviceID_ = d != nullptr ? d->DeviceID : std::string();
  account_ = a != nullptr;
  accountName_ = a != nullptr ? a->Name : std::string();
}

AccessEvents::AccessEvents(AccessEventSettings settings, ReporterSettings reporter, EventClock now)
    : settings_(settings),
      reporter_(std::move(reporter)),
      now_(std::move(now)),
      credits_(settings.creditsMax) {}

// Both overloads must choose the shard in the same way, or a key recorded through one would not be
// found through the other.
AccessEvents::Shard& AccessEvents::shard(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}
const AccessEvents::Shard& AccessEvents::shard(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

// The intrusive set links nodes without owning them, so they have to be freed here.
ExpiringKeys::~ExpiringKeys() { set_.clear_and_dispose(&ExpiringKeys::free); }

void ExpiringKeys::free(Node* n) {
  // Set allocates a node as raw memory with the key behind it, so the destructor is called by hand
  // and the memory given back the same way.
  n->~Node();
  ::operator delete(n);
}

// The pointer leads into the node. It may be used only while the shard's lock is held, since Set
// can overwrite the value and a sweep can free the node.
const ExpiringKeys::Time* ExpiringKeys::Find(std::string_view key) const {
  auto it = set_.find(key, Less());
  return it == set_.end() ? nullptr : &it->expiry;
}

void ExpiringKeys::Set(std::string_view key, Time expiry) {
  decltype(set_)::insert_commit_data at;
  // Finds the place before a node exists, so that renewing a known key allocates nothing. The set
  // must not change between this check and the commit below, which uses the place found.
  auto [it, fresh] = set_.insert_check(key, Less(), at);
  if (!fresh) {
    it->expiry = expiry;
    return;
  }
  // One allocation holds the node and the key's bytes right behind it: a 60-byte key takes
  // sizeof(Node) + 60. There is no terminating zero, so the length is kept in size.
  auto* n = new (::operator new(sizeof(Node) + key.size())) Node;
  n->expiry = expiry;
  n->size = static_cast<uint32_t>(key.size());
  std::copy(key.begin(), key.end(), reinterpret_cast<char*>(n + 1));
  set_.insert_commit(*n, at);
}

bool AccessEvents::accessEventExpired(const std::string& key) const {
  const auto& s = shard(key);
  std::shared_lock lock(s.mu);
  const auto* expiry = s.keys.Find(key);
  // An unknown key counts as expired. At the exact moment of expiry a key still holds.
  return expiry == nullptr || now_() > *expiry;
}

void AccessEvents::accessEventRecord(const std::string& key,
                                     std::chrono::system_clock::time_point expiry) {
  if (key.empty()) return;
  auto& s = shard(key);
  {
    std::unique_lock lock(s.mu);
    // Moving an expiry from 300 back to 200 must invalidate memos that still hold 300, or they
    // would suppress too long. A later expiry needs no such step: the memo runs out early and the
    // table is asked again.
    if (const auto* was = s.keys.Find(key); was != nullptr && expiry < *was) {
      keyChanges_.fetch_add(1, std::memory_order_acq_rel);
    }
    s.keys.Set(key, expiry);
  }
  log::Info("recorded access event key {} with expiry {}", key, unixNano(expiry));
}

size_t AccessEvents::SweepKeys() {
  size_t removed = 0;
  auto now = now_();
  for (auto& s : shards_) {
    // One shard is locked at a time, so events whose keys lie in the others go on. The callback
    // runs under this lock and must not take it again.
    std::unique_lock lock(s.mu);
    removed += s.keys.EraseExpired(now, [this](std::string_view key) {
      // A memo made from a removed key has to go back to the table.
      keyChanges_.fetch_add(1, std::memory_order_acq_rel);
      log::Info("removed expired access event key {}", key);
    });
  }
  return removed;
}

bool AccessEvents::consumeAccessEventsCredit() {
  // Nothing is counted when limiting is off, which is why event gives a credit back only when it
  // is on.
  if (!settings_.creditsLimiting) return true;
  // Every access event asks for a credit: a compare-and-swap on the counter instead of a lock
  // all connections queue on.
  int64_t n = credits_.load(std::memory_order_relaxed);
  // A failed swap loads the current value into n, so the test for zero is repeated. With one
  // credit and two threads, one swaps 1 for 0, and the other then reads 0 and gets none.
  do {
    if (n <= 0) return false;
  } while (!credits_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed));
  log::Info("consumed access events credit: {}", n - 1);
  return true;
}

void AccessEvents::RefillCredits() {
  int64_t n = credits_.load(std::memory_order_relaxed);
  int64_t next;
  do {
    // Capped at the maximum: 95 credits plus 10 with a maximum of 100 give 100, so quiet times do
    // not pile up a larger burst.
    next = std::min(n + settings_.creditsPerInterval, settings_.creditsMax);
  } while (!credits_.compare_exchange_weak(n, next, std::memory_order_relaxed));
  log::Info("produced access events credit: {}", next);
}

void AccessEvents::refundCredit() {
  int64_t n = credits_.load(std::memory_order_relaxed);
  // Capped as well, because a refill may have filled the counter since the credit was taken.
  while (!credits_.compare_exchange_weak(n, std::min(n + 1, settings_.creditsMax),
                                         std::memory_order_relaxed)) {
  }
}

int64_t AccessEvents::Credits() const { return credits_.load(std::memory_order_relaxed); }

// A hint read without the lock. The slot may be emptied right after, so whoever takes the event
// must look again under savedMu_.
bool AccessEvents::HasSavedEvent() const { return hasSaved_.load(std::memory_order_acquire); }

// True only if the queue took the event. The caller records the key on that answer.
bool AccessEvents::sendSecEvent(model::SecurityEventQueue* queue, model::SecurityEventPtr event) {
  if (!queue || !event) {
    log::Error("nil argument: event channel or security event");
    return false;
  }
  // The whole event as text is for the log line alone; it is made before the event leaves,
  // while nothing else reads it, and only when the line is written.
  std::string text;
  if (log::Global().Enabled(log::Level::kInfo)) {
    // Put together in place: the record, with the event's own JSON escaped inside, runs to a
    // few kilobytes, which a formatted copy would take in once more.
    constexpr std::string_view kPrefix = "&SecurityEventsInfo";
    // The inner JSON is counted twice because escaping its quotes makes it longer.
    text.reserve(kPrefix.size() + 2 * event->EventJSON.size() + 512);
    text = kPrefix;
    base::json::Append(text, *event);
  }
  if (queue->TrySend(event)) {
    log::Info("generated security event {}", text);
    // Read first: the flag's line stays shared between the threads while the queue has room.
    if (full_.load(std::memory_order_relaxed)) full_.store(false, std::memory_order_relaxed);
    return true;
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
  // Only the first drop of a full spell is logged, while dropped_ counts them all. The next event
  // that gets through lowers the flag and so arms the line again.
  if (!full_.exchange(true, std::memory_order_relaxed)) {
    log::Info("failed to generate security event: event channel is full");
  }
  return false;
}

void AccessEvents::EventAuth(model::SecurityEventQueue* queue, const OZKConn* conn,
                             const ClientIdentity& id, const std::string& reason,
                             const model::RequestInfo* request,
                             std::shared_ptr<model::AccessTrustScoreInfo> trust) {
  EventAuth(queue, conn, id, reason, request, std::move(trust), nullptr);
}

void AccessEvents::EventUnauth(model::SecurityEventQueue* queue, const OZKConn* conn,
                               const ClientIdentity& id, const std::string& reason,
                               const model::RequestInfo* request,
                               std::shared_ptr<model::AccessTrustScoreInfo> trust) {
  EventUnauth(queue, conn, id, reason, request, std::move(trust), nullptr);
}

void AccessEvents::EventAuth(model::SecurityEventQueue* queue, const OZKConn* conn,
                             const ClientIdentity& id, const std::string& reason,
                             const model::RequestInfo* request,
                             std::shared_ptr<model::AccessTrustScoreInfo> trust,
                             AccessEventMemo* memo) {
  // These two kinds of reason make no event at all. The first is matched in any case, the second
  // letter for letter, so rewording such a reason where it is made changes which events appear.
  if (containsFolded(reason, "no attached policy") ||
      reason.contains("Authorized Connection: Web service:")) {
    return;
  }
  if (!queue || !conn) {
    log::Error("invalid nil argument: event channel or OZK connection");
    return;
  }
  event(queue, *conn, id, true, reason, request, std::move(trust), memo);
}

void AccessEvents::EventUnauth(model::SecurityEventQueue* queue, const OZKConn* conn,
                               const ClientIdentity& id, const std::string& reason,
                               const model::RequestInfo* request,
                               std::shared_ptr<model::AccessTrustScoreInfo> trust,
                               AccessEventMemo* memo) {
  EventUnauth(queue, conn, id, reason, request, std::move(trust), memo, nullptr);
}

void AccessEvents::EventUnauth(model::SecurityEventQueue* queue, const OZKConn* conn,
                               const ClientIdentity& id, const std::string& reason,
                               const model::RequestInfo* request,
                               std::shared_ptr<model::AccessTrustScoreInfo> trust,
                               AccessEventMemo* memo, const RequestFill* fill) {
  if (!queue || !conn) {
    log::Error("invalid nil argument: event channel or OZK connection");
    return;
  }
  event(queue, *conn, id, false, reason, request, std::move(trust), memo, fill);
  // Counts refusals rather than events: a repeat that event filtered out or dropped is counted
  // too.
  if (auto* statsd = conn->GetStatsdClient()) {
    if (auto st = statsd->UnauthsAdd(conn->ServiceID, 1); !st) {
      log::Warn("{}", st.error().message());
    }
  }
}

// True means the event repeats an unexpired one and must be dropped. On false, `key` holds the
// full key, ready for event to record once the event is sent or kept.
bool AccessEvents::suppressed(std::string_view action, const OZKConn& conn,
                              const ClientIdentity& id, const model::RequestInfo* request,
                              AccessEventMemo* memo, std::string& key) {
  const auto& cid = conn.GetConnectionID();
  // Read before the table: a change after the read counts, and the memo then no longer holds.
  const uint64_t changes = keyChanges_.load(std::memory_order_acquire);
  // Answers without building the key or locking a shard. The memo holds only suppressed events, so
  // whenever it does not apply the table decides.
  if (memo != nullptr && memo->valid_ && memo->changes_ == changes &&
      memo->same(action, conn, id, request) && !(now_() > memo->expiry_)) {
    log::Info("PROXY [{}] filtered out unexpired access event: {} client {}:{}", cid, memo->key_,
              memo->host_, memo->port_);
    return true;
  }
  // Built before the lock is taken, since the key also picks the shard.
  key = AccessEventKeyOf(action, conn, id, request);
  std::chrono::system_clock::time_point expiry;
  {
    const auto& s = shard(key);
    std::shared_lock lock(s.mu);
    const auto* found = s.keys.Find(key);
    if (found == nullptr || now_() > *found) return false;
    // Copied out because the pointer is good only under the lock.
    expiry = *found;
  }
  const std::string& client = conn.ClientAddress();
  auto [host, port] = clientHostPort(client);
  log::Info("PROXY [{}] filtered out unexpired access event: {} client {}:{}", cid, key, host,
            port);
  if (memo != nullptr) {
    memo->keep(action, conn, id, request);
    memo->key_ = key;
    memo->host_ = host;
    memo->port_ = port;
    memo->expiry_ = expiry;
    memo->changes_ = changes;
    memo->valid_ = true;
  }
  return true;
}

void AccessEvents::event(model::SecurityEventQueue* queue, const OZKConn& conn,
                         const ClientIdentity& id, bool authorized, const std::string& reason,
                         const model::RequestInfo* request,
                         std::shared_ptr<model::AccessTrustScoreInfo> trust, AccessEventMemo* memo,
                         const RequestFill* fill) {
  const auto& cid = conn.GetConnectionID();
  const std::string_view action = authorized ? "authorized" : "unauthorized";
  // A repeat of a recent event is the usual case on a busy connection (every request of a
  // refused but permitted user makes one): its key is read from the connection as the record
  // would name it, so that the record itself is built only for an event that goes on.
  std::string key;
  // Repeats are dropped before a credit is asked for, so they cost none. With key limiting off the
  // key stays empty and nothing is recorded later.
  if (settings_.keyLimiting && suppressed(action, conn, id, request, memo, key)) return;
  // The event goes on: its reason and request record are made now.
  std::string made_reason;
  model::RequestInfo made_request;
  // The fill works on a copy, as the caller's request is const. The key was already made from the
  // request as passed in, so what the fill changes does not reach it.
  if (fill != nullptr && request != nullptr) {
    made_request = *request;
    (*fill)(made_reason, made_request, trust);
    request = &made_request;
  }
  const std::string& why = fill != nullptr ? made_reason : reason;
  auto ev = std::make_shared<model::SecurityEventsInfo>();
  ev->Timestamp = unixNano(now_());
  ev->EventType = "access";
  ev->EventAction = std::string(action);
  ev->ServiceID = conn.ServiceID;
  ev->ServiceName = conn.ServiceName;
  auto rec = AccessRecord(conn, id, reporter_);
  rec.AuthMessage = why;
  rec.AccessTrustScoreInfo = std::move(trust);
  if (request) {
    rec.RequestData = *request;
    // Replaces the "connection" level that AccessRecord set.
    rec.AccessLevel = "l7resource";
  }
  // A key is recorded only for an event that went out or was kept, so that a dropped event
  // never silences its repeats.
  auto remember = [&](const std::string& k) {
    if (!k.empty()) accessEventRecord(k, now_() + settings_.keyExpiration);
  };
  // Under a steady stream of connections most authorized events find no credit and go
  // nowhere: their text is written only for an event that is sent or kept.
  const bool credited = consumeAccessEventsCredit();
  if (credited || !authorized) {
    // Room for a usual record up front, so that its text is not copied over as it grows.
    ev->EventJSON.reserve(2048);
    base::json::Append(ev->EventJSON, rec);
  }
  if (credited) {
    log::Info("PROXY [{}] sending current access event: timestamp={}", cid, ev->Timestamp);
    // If the queue refuses the event, the credit stays spent but the key is not recorded, so the
    // next repeat tries again.
    if (sendSecEvent(queue, ev)) remember(key);
    // The kept unauthorized event goes out beside the current one, never in its place, and only
    // with a credit of its own.
    // Each of the saved slot and the credit counter has its own lock; neither is held while
    // taking the other.
    model::SecurityEventPtr saved;
    // The order matters: with an empty slot no second credit is asked for.
    if (HasSavedEvent() && consumeAccessEventsCredit()) {
      {
        std::lock_guard lock(savedMu_);
        // Taken out under the lock and sent after it is released, so that writing and queueing the
        // event holds up no other task at the slot.
        saved = std::move(saved_);
        saved_.reset();
        hasSaved_.store(false, std::memory_order_release);
      }
      // Another task took it out between the test and the take-out.
      if (!saved && settings_.creditsLimiting) refundCredit();
    }
    if (saved) {
      log::Info("PROXY [{}] sending saved unauthorized access event: timestamp={}", cid,
                saved->Timestamp);
      // Its key was recorded when it was kept, so there is nothing to remember here.
      sendSecEvent(queue, saved);
    }
    return;
  }
  log::Info("PROXY [{}] filtered out access event due to no credit", cid);
  // An authorized event without a credit is gone. Its key is not recorded, so a repeat may still
  // go out once credits return.
  if (authorized) return;
  {
    std::lock_guard lock(savedMu_);
    // The first event kept stays; later ones are skipped with their keys unrecorded.
    if (saved_) {
      log::Info("PROXY [{}] skipping: another unauthorized access event is already saved", cid);
      return;
    }
    saved_ = ev;
    // Set under the lock, so that the flag and the slot change together.
    hasSaved_.store(true, std::memory_order_release);
  }
  // Called after the slot's lock is released, because it takes a shard's lock.
  remember(key);
  log::Info("PROXY [{}] saved unauthorized access event", cid);
}

// Both loops run without end and hold a bare `this`, so the object must outlive them. Call it
// once: a second call would double the refill rate.
void AccessEvents::InitAccessEvents(asio::any_io_executor ex) {
  base::Spawn(ex, "access event keys", [this]() -> Task<void> {
    for (;;) {
      co_await base::Sleep(kKeySweepPeriod);
      SweepKeys();
    }
  });
  base::Spawn(ex, "access event credits", [this]() -> Task<void> {
    for (;;) {
      // Sleeps first, as the counter already starts full.
      co_await base::Sleep(settings_.creditsInterval);
      RefillCredits();
    }
  });
}

// The event sink, the queue and the decision are held by reference or plain pointer and must
// outlive the handler.
AuthHandler::AuthHandler(AccessEvents& events, model::SecurityEventQueue* queue, OZKConnPtr conn,
                         const ConnDecision* decision, bool auth_enabled, bool unauth_enabled)
    : events_(events),
      eventChan_(queue),
      OZKc_(std::move(conn)),
      decision_(decision),
      authEnabled_(auth_enabled),
      unauthEnabled_(unauth_enabled) {}

std::shared_ptr<const ClientIdentity> AuthHandler::identity() const {
  return decision_ ? decision_->SharedIdentity() : nullptr;
}

namespace {
// The result refers into `id` or to a shared empty identity, so the caller must keep `id` alive
// while using it.
const ClientIdentity& identityOrNone(const std::shared_ptr<const ClientIdentity>& id) {
  static const ClientIdentity kNone;
  return id ? *id : kNone;
}
}  // namespace

// False without a connection: only a connection whose policy is not enforced is permissive.
bool AuthHandler::Permissive() const { return OZKc_ && !OZKc_->PolicyEnabled(); }

void AuthHandler::AuthEvent(const std::string& reason,
                            std::shared_ptr<model::AccessTrustScoreInfo> trust) {
  // When these events are switched off, the connection's recorded decision is left alone as well.
  if (!authEnabled_) return;
  if (OZKc_) {
    OZKc_->SetPolicyAuthorized(true);
    OZKc_->SetPolicyAuthMsg(reason);
  }
  // Held in a local so that the identity lives until the call returns.
  const auto id = identity();
  events_.EventAuth(eventChan_, OZKc_.get(), identityOrNone(id), reason, nullptr, std::move(trust));
}

void AuthHandler::UnauthEvent(const std::string& reason,
                              std::shared_ptr<model::AccessTrustScoreInfo> trust) {
  if (!unauthEnabled_) return;
  if (OZKc_) {
    OZKc_->SetPolicyAuthorized(false);
    OZKc_->SetPolicyAuthMsg(reason);
  }
  const auto id = identity();
  events_.EventUnauth(eventChan_, OZKc_.get(), identityOrNone(id), reason, nullptr,
                      std::move(trust));
}

// Unlike AuthEvent, leaves the policy result stored on the connection as it is: this decision
// concerns one request.
void AuthHandler::AuthEventReq(const std::string& reason, const model::RequestInfo& request,
                               std::shared_ptr<model::AccessTrustScoreInfo> trust) {
  if (!authEnabled_) return;
  const auto id = identity();
  // Held until the call returns. When it tests false the event goes without the memo, and the key
  // table alone decides whether it is a repeat.
  const auto memo = memo_.Use();
  events_.EventAuth(eventChan_, OZKc_.get(), identityOrNone(id), reason, &request, std::move(trust),
                    memo ? &memo_ : nullptr);
}

// For refusals that repeat often: `keyed` needs only what the key reads, and `fill` makes the
// reason and the rest of the request if the event is not suppressed.
void AuthHandler::UnauthEventReq(const model::RequestInfo& keyed, const RequestFill& fill,
                                 std::shared_ptr<model::AccessTrustScoreInfo> trust) {
  if (!unauthEnabled_) return;
  const auto id = identity();
  const auto memo = memo_.Use();
  // Only fills the parameter: with a fill given, event uses the reason that the fill makes.
  static const std::string kNoReason;
  events_.EventUnauth(eventChan_, OZKc_.get(), identityOrNone(id), kNoReason, &keyed,
                      std::move(trust), memo ? &memo_ : nullptr, &fill);
}

void AuthHandler::UnauthEventReq(const std::string& reason, const model::RequestInfo& request,
                                 std::shared_ptr<model::AccessTrustScoreInfo> trust) {
  if (!unauthEnabled_) return;
  const auto id = identity();
  const auto memo = memo_.Use();
  events_.EventUnauth(eventChan_, OZKc_.get(), identityOrNone(id), reason, &request,
                      std::move(trust), memo ? &memo_ : nullptr);
}

}  // namespace tollgate::proxy
