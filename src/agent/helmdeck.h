// Helmdeck's REST API as the agent uses it: requests retried with back-off on transport errors,
// the access-tier configuration fetch and its cached copy in the install directory.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "agent/settings.h"
#include "base/error.h"
#include "base/http.h"

namespace tollgate::agent {

inline constexpr std::string_view kLastKnownConfigFile = ".last_known_local_config";

struct BackoffPolicy {
  int tries = 5;
  // Attempt i (from 0) that fails waits (2^i - 1) * step plus a uniform value in [-jitter,
  // +jitter).
  std::chrono::milliseconds step{1000};
  std::chrono::milliseconds jitter{1000};
};

class HelmdeckClient {
 public:
  using DoFn = std::function<base::Result<base::HttpResponse>(const base::HttpRequest&)>;
  using SleepFn = std::function<void(std::chrono::duration<double, std::milli>)>;

  explicit HelmdeckClient(DoFn do_request = base::HttpDo, BackoffPolicy policy = {},
                          SleepFn sleep = nullptr);

  // Any HTTP answer ends the tries; after the last transport error the result is
  // MaxRetriesReached. The request is sent whole on every try.
  base::Result<base::HttpResponse> DoWithBackoff(const base::HttpRequest& req) const;

  // GET or POST on Helmdeck with the access tier's bearer key.
  static base::HttpRequest NewRequest(const BaseConfig& cfg, std::string method,
                                      std::string_view endpoint);

 private:
  DoFn do_;
  BackoffPolicy policy_;
  SleepFn sleep_;
};

// An answer from Helmdeck outside 200 to 299: "got failing status: %d, response: %s". The body
// is cut to its first kMaxErrorBodyBytes (an error page may be large, and the text is logged).
inline constexpr size_t kMaxErrorBodyBytes = 1024;
base::Error FailingStatus(long status, std::string_view body);

// The Helmdeck path for one access tier, e.g. "/api/v2/access_tier_facing/<name>/config"; the
// name is escaped so it stays one path segment.
std::string AccessTierPath(std::string_view access_tier_name, std::string_view endpoint);

// Fetches the configuration: keys and sections the reply leaves out keep their defaults. Fills
// cfg.AccessTierPublicAddress from the reply's base.site_address when config.yaml left it empty.
base::Result<AccessTierLocalConfig> RetrieveAccessTierLocalConfig(BaseConfig& cfg,
                                                                  const HelmdeckClient& client);

// Writes the record as compact JSON to .last_known_local_config in `dir`, mode 0600.
base::Status PersistAccessTierLocalConfig(const std::string& dir,
                                          const AccessTierLocalConfig& config);

}  // namespace tollgate::agent
