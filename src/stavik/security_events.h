// The "policy" and "role" announcements to Stavik. Each goes on the security-event queue
// without waiting: the batcher is the only reader, and a full queue drops the event rather
// than hold up the handler that announced it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "model/messages.h"
#include "model/send_queues.h"

namespace tollgate::stavik {

class SecurityEvents {
 public:
  // A null queue makes every announcement an error line and nothing else.
  explicit SecurityEvents(model::SecurityEventQueue* queue) : queue_(queue) {}

  // Offers the event; the first drop of a run of drops is logged, the rest stay quiet.
  void sendSecEvent(model::SecurityEventPtr event);

  // "policy"/"affix": the attachment (enforcing or not) of a policy to a container's service.
  void EventPolicyAttach(const std::string& policy_id, int64_t policy_version,
                         const std::string& service_id, bool enforcing,
                         const model::ContainerEventsInfo* container);
  // "policy"/"unfix".
  void EventPolicyDetach(const std::string& policy_id, const std::string& service_id,
                         const model::ContainerEventsInfo* container);
  // "role"/"affix".
  void EventRoleBind(const std::string& role_id, const std::string& role_name, int64_t role_version,
                     const std::string& container_id, const model::ContainerEventsInfo* container);
  // "role"/"unfix".
  void EventRoleUnbind(const std::string& role_id, const std::string& container_id,
                       const model::ContainerEventsInfo* container);

  model::SecurityEventQueue* queue() const { return queue_; }

 private:
  void send(const std::string& type, const std::string& action, std::string json);

  model::SecurityEventQueue* queue_;
  std::atomic<bool> dropping_{false};
};

// The event body: the fields of `head` followed by those of the container record, as one
// JSON object.
std::string JoinJSONObjects(const std::string& head, const std::string& tail);

}  // namespace tollgate::stavik
