/*
 * Passes a client connection's reads, writes and closes on to the connection inside it, adding up
 * bytes on the way, and stores the policy results kept about that client. The counts sit in two
 * atomics until FlushStats moves them to the statsd client; Close and the destructor both call it,
 * so a record dropped without a close still hands its counts over. Policy fields are copied in and
 * out under mu_, and the less common ones live in a side block made on demand. The inner
 * connection and the helpers are read without that lock.
 */
#include "proxy/ozkconn.h"

#include <mutex>
#include <unordered_set>

#include "base/log.h"
#include "proxy/peek.h"

namespace tollgate::proxy {

namespace log = base::log;

namespace {

const std::string* InternNetwork(std::string name) {
  // A handful of names ("tcp4", "tcp6", ...) for the life of the process; set elements never move.
  static std::mutex mu;
  static std::unordered_set<std::string> names;
  std::lock_guard l(mu);
  // Inserting a name that is already there yields the existing element, so two "tcp4" records
  // point at one string.
  return &*names.insert(std::move(name)).first;
}

}  // namespace

OZKConn::OZKConn(std::string connection_id, std::string client_addr, std::string server_network,
                 std::string server_address, std::shared_ptr<const OzkConnHelpers> helpers)
    : connectionID_(std::move(connection_id)),
      helpers_(std::move(helpers)),
      clientAddr_(std::move(client_addr)),
      serverNetwork_(InternNetwork(std::move(server_network))),
      serverAddress_(std::move(server_address)) {}

OZKConn::~OZKConn() { FlushStats(); }

void OZKConn::SetCloseHook(std::function<void()> hook) {
  std::lock_guard l(mu_);
  // Clearing the hook of a record that has no side block does not create one.
  if (rare_ || hook) rare().closeHook = std::move(hook);
}

base::statsd::Client* OZKConn::GetStatsdClient() const {
  return helpers_ ? helpers_->statsdClient.get() : nullptr;
}

const std::string& OZKConn::ClientAddress() const {
  if (clientAddr_.empty()) log::Warn("PROXY [{}] client address is empty", connectionID_);
  return clientAddr_;
}

// Getters return copies, so no caller keeps a reference to a field after the lock is released.
// Setters take their argument by value: the copy is made before the lock, and only the move
// happens under it.
#define TOLLGATE_GUARDED(Type, Getter, Setter, field) \
  Type OZKConn::Getter() const {                      \
    std::lock_guard l(mu_);                           \
    return field;                                     \
  }                                                   \
  void OZKConn::Setter(Type v) {                      \
    std::lock_guard l(mu_);                           \
    field = std::move(v);                             \
  }
TOLLGATE_GUARDED(std::string, PolicyID, SetPolicyID, policyID_)
TOLLGATE_GUARDED(bool, PolicyEnabled, SetPolicyEnabled, policyEnabled_)
TOLLGATE_GUARDED(bool, PolicyAuthorized, SetPolicyAuthorized, policyAuthorized_)
TOLLGATE_GUARDED(std::string, PolicyAuthMsg, SetPolicyAuthMsg, policyAuthMsg_)
TOLLGATE_GUARDED(std::shared_ptr<const model::policy::Object>, PolicyObj, SetPolicyObj, policyObj_)
TOLLGATE_GUARDED(int64_t, PolicyVersion, SetPolicyVersion, policyVersion_)
TOLLGATE_GUARDED(bool, ServerException, SetServerException, serverException_)
TOLLGATE_GUARDED(bool, ServerExceptionTLS, SetServerExceptionTLS, serverExceptionTLS_)
TOLLGATE_GUARDED(int32_t, GetAccessTrustScore, SetAccessTrustScore, accessTrustScore_)
#undef TOLLGATE_GUARDED

OZKConn::Rare& OZKConn::rare() {
  // The caller must hold mu_, or two setters could each make a block and one would lose its value.
  if (!rare_) rare_ = std::make_unique<Rare>();
  return *rare_;
}

namespace {

template <class T>
bool unset(const T& v) {
  return v == T();
}
template <class T>
bool unset(const std::vector<T>& v) {
  return v.empty();
}

}  // namespace

// A getter without a side block answers with the type's default. Storing a default therefore makes
// no block: SetFullServerName("") on a fresh record does nothing, but after "app.corp.example" the
// block exists and the empty text must overwrite it.
#define TOLLGATE_RARE(Type, Getter, Setter, field)       \
  Type OZKConn::Getter() const {                         \
    std::lock_guard l(mu_);                              \
    return rare_ ? rare_->field : Type();                \
  }                                                      \
  void OZKConn::Setter(Type v) {                         \
    std::lock_guard l(mu_);                              \
    if (rare_ || !unset(v)) rare().field = std::move(v); \
  }
TOLLGATE_RARE(std::string, FullServerName, SetFullServerName, full)
TOLLGATE_RARE(std::string, WildcardServerName, SetWildcardServerName, wildcard)
TOLLGATE_RARE(bool, IgnoredClientSNI, SetIgnoredClientSNI, ignoredClientSNI)
TOLLGATE_RARE(std::vector<std::string>, AuthorizedRoles, SetAuthorizedRoles, authorizedRoles)
#undef TOLLGATE_RARE

std::vector<model::policy::Rules> OZKConn::AuthorizedRules() const {
  // The pointer is fetched under the lock, the rules are copied after it is released.
  auto rules = SharedAuthorizedRules();
  return rules ? *rules : std::vector<model::policy::Rules>();
}

std::shared_ptr<const std::vector<model::policy::Rules>> OZKConn::SharedAuthorizedRules() const {
  std::lock_guard l(mu_);
  return rare_ ? rare_->authorizedRules : nullptr;
}

void OZKConn::SetAuthorizedRules(std::vector<model::policy::Rules> v) {
  // An empty list is stored as null, which lets HasAuthorizedRules test the pointer alone. The
  // shared vector is built before locking to keep the allocation outside.
  auto rules =
      v.empty() ? nullptr : std::make_shared<const std::vector<model::policy::Rules>>(std::move(v));
  std::lock_guard l(mu_);
  if (rare_ || rules) rare().authorizedRules = std::move(rules);
}

bool OZKConn::HasAuthorizedRules() const {
  std::lock_guard l(mu_);
  return rare_ && rare_->authorizedRules;
}

std::string OZKConn::PolicyName() const {
  // The local pointer keeps the policy alive while its name is copied, even if SetPolicyObj
  // replaces it meanwhile.
  auto p = PolicyObj();
  return p ? p->Metadata.Name : "";
}

Task<Result<size_t>> OZKConn::Read(std::span<char> buf) {
  if (!conn_) co_return base::Fail("nil conn");
  auto n = co_await conn_->Read(buf);
  if (n) CountRead(*n);
  co_return n;
}

Task<Result<size_t>> OZKConn::Write(std::span<const char> buf) {
  if (!conn_) co_return base::Fail("nil conn");
  auto n = co_await conn_->Write(buf);
  if (n) CountWritten(*n);
  co_return n;
}

Status OZKConn::Close() {
  // The close status is kept for the caller; a failed close still goes on to the flush and the
  // hook.
  Status st = conn_ ? conn_->Close() : Status{};
  FlushStats();
  // Run unlocked: a hook may read the record. The side block, once made, does not move.
  std::function<void()>* hook = nullptr;
  {
    std::lock_guard l(mu_);
    if (rare_ && rare_->closeHook) hook = &rare_->closeHook;
  }
  if (hook != nullptr) (*hook)();
  return st;
}

void OZKConn::FlushStats() {
  auto* sd = GetStatsdClient();
  if (!sd) return;
  // Exchange takes the count and zeroes it in one step, so two flushes cannot report the same
  // bytes. With 5 bytes flushed and 10 counted later, the next flush adds just 10.
  uint64_t rx = rx_.exchange(0, std::memory_order_relaxed);
  uint64_t tx = tx_.exchange(0, std::memory_order_relaxed);
  if (rx) {
    // A refused add means the service may have no counters yet: they are created and the add is
    // tried once more.
    if (!sd->RxAdd(ServiceID, rx)) {
      sd->CreateServiceStatsIfNotExists(ServiceID);
      (void)sd->RxAdd(ServiceID, rx);
    }
  }
  if (tx) {
    if (!sd->TxAdd(ServiceID, tx)) {
      sd->CreateServiceStatsIfNotExists(ServiceID);
      (void)sd->TxAdd(ServiceID, tx);
    }
  }
}

void OZKConn::Settle() {
  // The cast gives null for an absent or different inner connection, which leaves the record as it
  // is. The new ConnPtr takes its own reference before the assignment lets go of the replay
  // wrapper.
  if (auto* replay = dynamic_cast<peek::ReplayConn*>(conn_.get());
      replay != nullptr && replay->PassesThrough()) {
    conn_ = ConnPtr(replay->inner());
  }
}

std::string OZKConn::description() const {
  return (clientAddr_.empty() ? std::string("Unknown Client Address") : clientAddr_) + "->" +
         serverAddress_;
}

std::string OZKConn::CloseWrite() {
  // Both tests are false without an inner connection, so this also guards the dereference below.
  if (!Tls() && !Plain()) return "";
  conn_->HalfCloseWrite();
  return fmt::format("CloseWrite OZK {} connection: {}", Tls() ? "TLS" : "TCP", description());
}

std::string OZKConn::CloseRead() {
  if (!Plain()) return "Noop OZK (TLS?): " + description();
  conn_->HalfCloseRead();
  return "OZK TCP: " + description();
}

void OZKConn::HalfCloseWrite() {
  if (Tls() || Plain()) conn_->HalfCloseWrite();
}

void OZKConn::HalfCloseRead() {
  if (Plain()) conn_->HalfCloseRead();
}

}  // namespace tollgate::proxy
