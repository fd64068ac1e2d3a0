/*
 * Builds authorised requests for one access tier, sends them with retries, and fetches and stores
 * that tier's configuration. A fetch builds its request from the base config, sends it through the
 * back-off loop, and then either turns a failing status into an error or decodes the body over the
 * defaults. Only a request that got no HTTP answer is retried; a 500 is returned at once for the
 * caller to judge. Saving the configuration is a separate step that the fetch does not take.
 */
#include "agent/helmdeck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "base/json.h"
#include "base/log.h"

namespace tollgate::agent {

namespace log = base::log;

HelmdeckClient::HelmdeckClient(DoFn do_request, BackoffPolicy policy, SleepFn sleep)
    : do_(std::move(do_request)), policy_(policy), sleep_(std::move(sleep)) {
  // Without a sleep function the waits block the calling thread; passing one lets a caller replace
  // them.
  if (!sleep_) {
    sleep_ = [](std::chrono::duration<double, std::milli> d) { std::this_thread::sleep_for(d); };
  }
}

base::Result<base::HttpResponse> HelmdeckClient::DoWithBackoff(const base::HttpRequest& req) const {
  // One generator per thread, seeded on first use, so concurrent calls on a shared client need no
  // lock for the jitter.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const double jitter = static_cast<double>(policy_.jitter.count());
  std::uniform_real_distribution<double> spread(-jitter, jitter);
  // This text is reported only when the policy allows no tries and the loop body never runs.
  base::Error last("no attempt made");
  for (int i = 0; i < policy_.tries; ++i) {
    auto resp = do_(req);
    if (resp) return resp;
    last = resp.error();
    // With a step of 1000 ms the fixed part is 0 for i = 0, then 1000, 3000 and 7000. After the
    // first failure the wait is thus jitter alone, and a negative draw means no sleep.
    double backoff_ms =
        static_cast<double>((int64_t{1} << i) - 1) * static_cast<double>(policy_.step.count()) +
        (jitter > 0 ? spread(rng) : 0.0);
    if (backoff_ms > 0) sleep_(std::chrono::duration<double, std::milli>(backoff_ms));
    log::Warn("http request failed w/ err: {}, attempt: {}, backoff: {:f} ms", last, i + 1,
              backoff_ms);
  }
  return base::Fail(MaxRetriesReached(policy_.tries, last));
}

// A body of exactly the limit is still quoted whole. For a longer one body[cut] is a valid index:
// if a two-byte character fills bytes 1023 and 1024, the cut moves back to 1023. The full size is
// added so that a reader can tell text is missing.
base::Error FailingStatus(long status, std::string_view body) {
  if (body.size() <= kMaxErrorBodyBytes) {
    return base::Error::Format("got failing status: {}, response: {}", status, body);
  }
  // Never half a UTF-8 character: back up to the start of the one the cut falls in.
  size_t cut = kMaxErrorBodyBytes;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return base::Error::Format("got failing status: {}, response: {}... ({} bytes)", status,
                             body.substr(0, cut), body.size());
}

std::string AccessTierPath(std::string_view access_tier_name, std::string_view endpoint) {
  std::string escaped;
  // The bytes are taken as unsigned because isalnum is undefined for negative values. A name such
  // as "a/b c" becomes "a%2Fb%20c"; the endpoint is inserted as given.
  for (unsigned char c : access_tier_name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped += fmt::format("%{:02X}", c);
    }
  }
  return fmt::format("/api/v2/access_tier_facing/{}/{}", escaped, endpoint);
}

base::HttpRequest HelmdeckClient::NewRequest(const BaseConfig& cfg, std::string method,
                                             std::string_view endpoint) {
  base::HttpRequest req;
  req.method = std::move(method);
  req.url = cfg.HelmdeckURL + AccessTierPath(cfg.AccessTierName, endpoint);
  req.headers.emplace_back("Authorization", fmt::format("{} {}", "Bearer", cfg.APIKey));
  return req;
}

base::Result<AccessTierLocalConfig> RetrieveAccessTierLocalConfig(BaseConfig& cfg,
                                                                  const HelmdeckClient& client) {
  auto resp = client.DoWithBackoff(HelmdeckClient::NewRequest(cfg, "GET", "config"));
  if (!resp) return base::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail(FailingStatus(resp->status, resp->body));
  }
  AccessTierLocalConfigV2Resp reply;
  // The defaults must be in place before decoding, which overwrites only what the reply contains.
  reply.data = NewDefaultAccessLocalConfig();
  if (auto st = base::json::Unmarshal(resp->body, reply); !st) return base::Fail(st.error());

  // Stays empty when the reply has no base section or no site address. An empty remote address
  // never counts as a mismatch.
  std::string remote;
  if (reply.data.base && reply.data.base->site_address) remote = *reply.data.base->site_address;
  if (cfg.AccessTierPublicAddress.empty()) {
    cfg.AccessTierPublicAddress = remote;
  } else if (!remote.empty() && remote != cfg.AccessTierPublicAddress) {
    log::Info("local ({}) and remote ({}) public address don't match, prefer local",
              cfg.AccessTierPublicAddress, remote);
  }
  // A member of a local is not moved implicitly on return, so without std::move the configuration
  // would be copied.
  return std::move(reply.data);
}

base::Status PersistAccessTierLocalConfig(const std::string& dir,
                                          const AccessTierLocalConfig& config) {
  std::string path = dir;
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += kLastKnownConfigFile;
  // Written aside and renamed over the old copy, so a crash never leaves half a file and the
  // mode is 0600 even when an older copy had another.
  std::string tmp = path + ".tmp";
  // The mode given to open applies only when the file is created and is narrowed by the umask, so
  // fchmod sets it again for a temporary file left from an earlier run.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Failf("open {}: {}", tmp, std::strerror(errno));
  ::fchmod(fd, 0600);
  std::string text = base::json::Marshal(config);
  std::string_view rest = text;
  // write may take fewer bytes than offered, so the loop goes on with the rest, and a call
  // interrupted by a signal is simply repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Failf("write {}: {}", tmp, std::strerror(err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a delayed write error, so the rename runs only after it succeeds. On either
  // failure the temporary file is removed and the older copy stays in place.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Failf("rename {}: {}", path, std::strerror(err));
  }
  log::Info("saved {} to {}", kLastKnownConfigFile, dir);
  return {};
}

}  // namespace tollgate::agent
