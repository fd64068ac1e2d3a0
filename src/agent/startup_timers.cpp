/*
 * Applies a comma-separated list of name=duration items to a set of startup timers. Each name is
 * looked up in a table that pairs it with a pointer to the member it sets. Edits go to a local
 * copy, and the first bad item ends the call with an error that quotes it.
 */
#include "agent/startup_timers.h"

#include <string>
#include <utility>
#include <vector>

#include "agent/duration.h"

namespace tollgate::agent {

namespace {

using Field = StartupTimers::Duration StartupTimers::*;

// Names match exactly, case included. A new Duration member needs a row here before it can be
// overridden.
constexpr std::pair<std::string_view, Field> kFields[] = {
    {"topo_wait", &StartupTimers::topo_wait},
    {"proxy_enable", &StartupTimers::proxy_enable},
    {"heartbeat", &StartupTimers::heartbeat},
    {"keepalive", &StartupTimers::keepalive},
    {"setup_pause", &StartupTimers::setup_pause},
    {"reconnect_unit", &StartupTimers::reconnect_unit},
    {"rotation_age", &StartupTimers::rotation_age},
    {"rotation_period", &StartupTimers::rotation_period},
    {"rotation_spread", &StartupTimers::rotation_spread},
    {"rusage", &StartupTimers::rusage},
    {"ctrl_dump", &StartupTimers::ctrl_dump},
    {"service_handling", &StartupTimers::service_handling},
    {"iptables_first", &StartupTimers::iptables_first},
    {"iptables_every", &StartupTimers::iptables_every},
    {"heap_release", &StartupTimers::heap_release},
    {"tls_handshake", &StartupTimers::tls_handshake},
    {"link_gc", &StartupTimers::link_gc},
    {"listener_close", &StartupTimers::listener_close},
    {"websocket_end", &StartupTimers::websocket_end},
    {"kafka_frame", &StartupTimers::kafka_frame},
    {"request_body", &StartupTimers::request_body},
};

}  // namespace

base::Status ApplyTimerOverrides(std::string_view text, StartupTimers& timers) {
  StartupTimers out = timers;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // The last item has no comma. Without the npos case, npos + 1 would wrap to 0 and the loop
    // would never end.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Tolerates doubled and trailing commas.
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return base::Failf("timer override {}: no '='", item);
    std::string_view name = item.substr(0, eq);
    auto d = ParseDuration(item.substr(eq + 1));
    if (!d) return base::Failf("timer override {}: {}", item, d.error().message());
    // Zero is accepted.
    if (*d < StartupTimers::Duration::zero()) {
      return base::Failf("timer override {}: negative duration", item);
    }
    // Not in kFields, so the lookup below would reject it as unknown.
    if (name == "fail_open") {
      out.fail_open = *d;
      continue;
    }
    bool known = false;
    for (const auto& [field_name, field] : kFields) {
      if (field_name == name) {
        // A repeated name overwrites the earlier value, so the last one wins.
        out.*field = *d;
        known = true;
        break;
      }
    }
    if (!known) return base::Failf("timer override {}: unknown timer {}", item, name);
  }
  // Reached only when every item was valid; empty text also succeeds, changing nothing.
  timers = out;
  return {};
}

}  // namespace tollgate::agent
