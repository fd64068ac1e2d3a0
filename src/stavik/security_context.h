// Everything the security-message handlers work on: the live stores they fill and what they
// reach outside the link. One instance, made by start-up.
#pragma once

#include <string>

#include "base/queue.h"
#include "model/live_stores.h"
#include "stavik/access_tier.h"
#include "stavik/security_deps.h"
#include "stavik/security_events.h"

namespace tollgate::stavik {

struct SecurityContext {
  // `access_tier_name` of config.yaml.
  std::string access_tier_name;
  // `debugging.visibility_only`.
  bool visibility_only = false;
  model::LiveStores& stores;
  SecurityEvents& events;
  model::ProxyControl& proxy;
  model::ContainerDirectory& containers;
  model::RegisteredServices& services;
  RoleHandler& roles;
  TunnelPolicy& tunnel;
  OtherHandlers& others;
  RestartHooks& restart;
  // The interception update queue; signalled without waiting. May be null.
  base::Queue<bool>* interception_updates = nullptr;
};

}  // namespace tollgate::stavik
