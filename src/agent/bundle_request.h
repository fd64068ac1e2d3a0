// The support-bundle order from Stavik: the bundle is built and uploaded off the io threads, one
// order at a time, and nothing is answered; the outcome is only logged.
#pragma once

#include <memory>
#include <string>

#include "agent/support_bundle.h"
#include "base/task.h"
#include "model/messages.h"

namespace tollgate::agent {

// The places of the running agent: its host identity (which picks the upload URL), LogDir(),
// the install directory, and $TMPDIR (else "/tmp") for the work files.
BundleEnv AgentBundleEnv(std::string host_uuid, std::string install_dir);

class BundleRequests {
 public:
  // Removes what earlier runs left in the temporary directory, and has a stop signal remove the
  // files of an order still running.
  explicit BundleRequests(BundleEnv env);

  // Runs the order to its end on the blocking pool; a panic ends only this order.
  base::Task<void> OneClickBundle(std::shared_ptr<const model::OneClickBundleInfo> order);

  const BundleEnv& env() const { return env_; }

 private:
  BundleEnv env_;
};

}  // namespace tollgate::agent
