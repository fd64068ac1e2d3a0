#include "agent/bundle_request.h"

#include <boost/stacktrace.hpp>
#include <sstream>

#include "agent/logging.h"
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
