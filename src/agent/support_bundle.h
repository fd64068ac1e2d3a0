// The support bundle: on the controller's order, the agent's logs, its install directory (less
// its secrets) and a report of diagnostic commands and profiles are packed into one tar archive
// and uploaded with an HTTP PUT to the URL the order names for this host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/http.h"
#include "model/messages.h"

namespace tollgate::agent {

// Never archived: the agent's private key and config.yaml (which holds the API key secret).
inline constexpr const char* kBundleSecretFiles[] = {"tollgate.key", "config.yaml"};
inline constexpr const char* kBundleReportName = "reportcommands.txt";

struct BundleEnv {
  std::string host_uuid;    // HostUUID: picks this host's upload URL
  std::string log_dir;      // LogDir()
  std::string install_dir;  // the `dir` option
  // Where the private work directory is made; empty: $TMPDIR, else "/tmp".
  std::string tmp_dir;
  std::shared_ptr<base::Runner> runner;  // null: the default runner
  std::function<base::Result<base::HttpResponse>(const base::HttpRequest&)> http = base::HttpDo;
  // Every diagnostic program is ended after this long; ipset's listing after 5 seconds.
  std::chrono::milliseconds command_timeout{30'000};
  uint16_t profiling_port = 6060;
  int profile_seconds = 60;
  // Both profiles together; their requests are cut off at this point.
  std::chrono::milliseconds profile_wait{120'000};
  std::chrono::milliseconds upload_timeout{600'000};
};

// $TMPDIR, or "/tmp" when it is unset or empty.
std::string BundleTmpDir();

// Writes the command report `report_name` and the profile files into `work_dir`, an existing
// directory private to this run.
void OneClickBundleCommands(const std::string& work_dir, const std::string& report_name,
                            const BundleEnv& env);

// Writes a tar archive (created anew, mode 0600, never through a link) of the regular,
// non-executable, non-empty files directly inside each directory, less the secret files. A file
// that cannot be read whole is left out and named, with the reason, in a last member
// "<last directory>/bundle-errors.txt". Fails only when the archive cannot be written.
base::Status createTarball(const std::string& archive_path, const std::vector<std::string>& dirs);

// The whole order; blocking (runs programs, waits for profiles, uploads): call it from the
// blocking pool. Requests are served one at a time. Nothing is reported back; the outcome is
// logged and every file made is removed.
void processOneClickBundle(const model::OneClickBundleInfo& order, const BundleEnv& env);

}  // namespace tollgate::agent
