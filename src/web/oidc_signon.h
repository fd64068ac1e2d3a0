// The policy handler's sign-on road: OIDC sign-on of each request that needs it.
#pragma once

#include "web/oidc_handler.h"
#include "web/policy.h"

namespace tollgate::web {

class OIDCSignOn : public SignOn {
 public:
  explicit OIDCSignOn(OIDCSettings settings) : settings_(std::move(settings)) {}
  Task<SignOnOutcome> Run(ResponseWriter& w, Request& r, SignOnRequest& s) override;

 private:
  OIDCSettings settings_;
};

}  // namespace tollgate::web
