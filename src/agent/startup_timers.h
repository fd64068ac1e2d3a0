// The periods and time-outs of start-up, the main loop and the long-running tasks it starts.
// The defaults are the production values; end-to-end tests shorten some of them (see main.cpp).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace tollgate::agent {

struct StartupTimers {
  using Duration = std::chrono::nanoseconds;

  Duration topo_wait = std::chrono::seconds(5);           // pause after the topology set-up
  Duration proxy_enable = std::chrono::seconds(420);      // opens the proxy if nothing did
  Duration heartbeat = std::chrono::seconds(900);         // idle timer of the main loop
  Duration keepalive = std::chrono::seconds(120);         // link keep-alive
  Duration setup_pause = std::chrono::seconds(10);        // link: after a failed connection try
  Duration reconnect_unit = std::chrono::seconds(1);      // link: one unit of the reconnect delay
  Duration rotation_age = std::chrono::hours(16);         // certificates renewed from this age
  Duration rotation_period = std::chrono::seconds(6400);  // between rotation passes
  Duration rotation_spread = std::chrono::seconds(300);   // one pass's requests spread over this
  Duration rusage = std::chrono::seconds(300);            // resource-usage report period
  Duration ctrl_dump = std::chrono::seconds(2220);        // control-state dump period
  Duration service_handling = std::chrono::seconds(37);   // between service-handling reports
  Duration iptables_first = std::chrono::seconds(600);    // first packet-filter report
  Duration iptables_every = std::chrono::seconds(7200);   // later packet-filter reports
  Duration heap_release = std::chrono::seconds(30);       // free heap back to the system
  Duration tls_handshake = std::chrono::seconds(10);      // a proxied client's TLS handshake
  Duration link_gc = std::chrono::seconds(1380);          // between link collections
  Duration listener_close = std::chrono::seconds(5);      // web front: after the client closed
  Duration websocket_end = std::chrono::seconds(1800);    // websocket: after one side ended
  Duration kafka_frame = std::chrono::seconds(60);        // a Kafka frame, from its first byte
  Duration request_body = std::chrono::seconds(60);       // web front: a pause in a request body
  // Replaces debugging.stavik_timeout (the fail-open timer) when set.
  std::optional<Duration> fail_open;
};

// Applies "name=duration,name=duration" (names as the fields above, durations as "2s" or
// "500ms") to `timers`. An unknown name or a duration that does not parse is an error and
// leaves `timers` unchanged.
base::Status ApplyTimerOverrides(std::string_view text, StartupTimers& timers);

}  // namespace tollgate::agent
