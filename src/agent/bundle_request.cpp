#include "agent/bundle_request.h"

#include <boost/stacktrace.hpp>
#include <mutex>
#include <sstream>

#include "agent/logging.h"
#include "agent/signals.h"
#include "base/blocking.h"
#include "base/log.h"

namespace tollgate::agent {

namespace log = base::log;

BundleEnv AgentBundleEnv(std::string host_uuid, std::string install_dir) {
  BundleEnv env;
  env.host_uuid = std::move(host_uuid);
  env.log_dir = LogDir();
  env.install_dir = std::move(install_dir);
  return env;
}

BundleRequests::BundleRequests(BundleEnv env) : env_(std::move(env)) {
  static std::once_flag hook;
  std::call_once(hook, [] { AtStopSignal(RemoveBundleWorkFiles); });
  RemoveBundleLeftovers(env_.tmp_dir.empty() ? BundleTmpDir() : env_.tmp_dir);
}

base::Task<void> BundleRequests::OneClickBundle(
    std::shared_ptr<const model::OneClickBundleInfo> order) {
  if (!order) co_return;
  try {
    co_await base::Blocking([&] { processOneClickBundle(*order, env_); });
  } catch (...) {
    std::ostringstream stack;
    stack << boost::stacktrace::stacktrace();
    log::Error("recovered from panic with recover output {}: {}",
               base::PanicText(std::current_exception()), stack.str());
  }
}

}  // namespace tollgate::agent
