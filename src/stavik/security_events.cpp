/*
 * Turns policy and role attach and detach calls into security events and offers them to the event
 * queue. Each public call checks its arguments, fills a small record, joins its JSON with the
 * container's into one object and hands that on to be stamped and queued. When the queue is full
 * the event is dropped; callers get no result either way.
 */
#include "stavik/security_events.h"

#include <chrono>

#include "base/json.h"
#include "base/log.h"
#include "base/record_text.h"

namespace tollgate::stavik {

namespace log = base::log;
using base::SharpV;

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string goSyntaxEvent(const model::SecurityEventsInfo& e) {
  return SharpV("&common.SecurityEventsInfo", e);
}

}  // namespace

// Drops head's closing brace and tail's opening one and puts a comma between: {"a":1} and {"b":2}
// give {"a":1,"b":2}. An empty object is two characters long, so the size checks keep a stray
// comma out. A key present in both would appear twice.
std::string JoinJSONObjects(const std::string& head, const std::string& tail) {
  // Both are compact objects from the marshaller: "{...}".
  if (head.size() <= 2) return tail;
  if (tail.size() <= 2) return head;
  return head.substr(0, head.size() - 1) + "," + tail.substr(1);
}

void SecurityEvents::sendSecEvent(model::SecurityEventPtr event) {
  if (!queue_ || !event) {
    log::Error("nil argument: event channel or security event");
    return;
  }
  // Rendered before the send, because the event is moved towards the queue and can't be relied on
  // afterwards.
  std::string text = goSyntaxEvent(*event);
  if (queue_->TrySend(std::move(event))) {
    dropping_.store(false, std::memory_order_relaxed);
    log::Info("generated security event {}", text);
    return;
  }
  // exchange returns the old value, so one line is logged per run of drops: fail, fail, success,
  // fail logs the first and the last failure. The flag guards no other data, so relaxed order is
  // enough.
  if (!dropping_.exchange(true, std::memory_order_relaxed)) {
    log::Info("failed to generate security event: event channel is full");
  }
}

void SecurityEvents::send(const std::string& type, const std::string& action, std::string json) {
  auto e = std::make_shared<model::SecurityEventsInfo>();
  e->Timestamp = nowNanos();
  e->EventType = type;
  e->EventAction = action;
  e->EventJSON = std::move(json);
  sendSecEvent(std::move(e));
}

void SecurityEvents::EventPolicyAttach(const std::string& policy_id, int64_t policy_version,
                                       const std::string& service_id, bool enforcing,
                                       const model::ContainerEventsInfo* container) {
  if (!queue_ || policy_id.empty() || service_id.empty() || !container) {
    log::Error("invalid argument");
    return;
  }
  model::SecurityAttachPolicyInfo a;
  a.PolicyID = policy_id;
  a.PolicyVersion = policy_version;
  a.ServiceID = service_id;
  a.AttachedAt = nowNanos();
  a.Enabled = enforcing ? "TRUE" : "FALSE";
  send("policy", "affix", JoinJSONObjects(base::json::Marshal(a), base::json::Marshal(*container)));
}

// AttachedAt holds the time of the detach and Enabled is fixed at TRUE; the unfix action is what
// marks this as a detach. The policy version is not filled in.
void SecurityEvents::EventPolicyDetach(const std::string& policy_id, const std::string& service_id,
                                       const model::ContainerEventsInfo* container) {
  if (!queue_ || policy_id.empty() || service_id.empty() || !container) {
    log::Error("invalid argument");
    return;
  }
  model::SecurityAttachPolicyInfo a;
  a.PolicyID = policy_id;
  a.ServiceID = service_id;
  a.AttachedAt = nowNanos();
  a.Enabled = "TRUE";
  send("policy", "unfix", JoinJSONObjects(base::json::Marshal(a), base::json::Marshal(*container)));
}

void SecurityEvents::EventRoleBind(const std::string& role_id, const std::string& role_name,
                                   int64_t role_version, const std::string& container_id,
                                   const model::ContainerEventsInfo* container) {
  // role_name is not checked, so an empty name still gives an event.
  if (!queue_ || role_id.empty() || container_id.empty() || !container) {
    log::Error("invalid argument");
    return;
  }
  model::SecurityRoleBindingInfo b;
  b.RoleID = role_id;
  b.RoleName = role_name;
  b.RoleVersion = role_version;
  b.ClientID = container_id;
  b.BoundAt = nowNanos();
  b.Enabled = "TRUE";
  send("role", "affix", JoinJSONObjects(base::json::Marshal(b), base::json::Marshal(*container)));
}

void SecurityEvents::EventRoleUnbind(const std::string& role_id, const std::string& container_id,
                                     const model::ContainerEventsInfo* container) {
  if (!queue_ || role_id.empty() || container_id.empty() || !container) {
    log::Error("invalid argument");
    return;
  }
  model::SecurityRoleBindingInfo b;
  b.RoleID = role_id;
  // The container's ID goes in as the client ID, as in a bind; role name and version are left
  // unset.
  b.ClientID = container_id;
  b.BoundAt = nowNanos();
  b.Enabled = "TRUE";
  send("role", "unfix", JoinJSONObjects(base::json::Marshal(b), base::json::Marshal(*container)));
}

}  // namespace tollgate::stavik
