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
// Support tooling finds the report and the profiles in the archive under this directory of the
// temporary directory, and the archive itself is known by this name.
inline constexpr const char* kBundleWorkDirName = "reportcommand";
inline constexpr const char* kBundleArchiveName = "tollgatelog.tar";
// The files are made in a private directory "<temporary directory>/tollgate-bundle-XXXXXX" that
// only its order uses; its name never reaches the archive.
inline constexpr const char* kBundlePrivatePrefix = "tollgate-bundle-";

struct BundleEnv {
  std::string host_uuid;    // HostUUID: picks this host's upload URL
  std::string log_dir;      // LogDir()
  std::string install_dir;  // the `dir` option
  // The temporary directory: where the private directory is made, and the directory the report's
  // archive members are named under. Empty: $TMPDIR, else "/tmp".
  std::string tmp_dir;
  std::shared_ptr<base::Runner> runner;  // null: the default runner
  std::function<base::Result<base::HttpResponse>(const base::HttpRequest&)> http = base::HttpDo;
  // Every diagnostic program is ended after this long; ipset's listing after 5 seconds.
  std::chrono::milliseconds command_timeout{30'000};
  uint16_t profiling_port = 6060;
  int profile_seconds = 60;
  // Both profiles together; their requests are cut off at this point.
  std::chrono::milliseconds profile_wait{120'000};
  // The upload has no bound on its whole (a large bundle on a slow link takes long); it fails
  // once nothing has moved for this long.
  std::chrono::milliseconds upload_stall_timeout{120'000};
};

// A directory whose files go into the archive, and the directory name its members carry.
struct BundleSource {
  BundleSource(std::string dir_in) : dir(std::move(dir_in)), member_dir(dir) {}  // NOLINT
  BundleSource(std::string dir_in, std::string member_dir_in)
      : dir(std::move(dir_in)), member_dir(std::move(member_dir_in)) {}
  std::string dir;
  std::string member_dir;
};

// $TMPDIR, or "/tmp" when it is unset or empty.
std::string BundleTmpDir();

// Writes the command report `report_name` and the profile files into `work_dir`, an existing
// directory private to this run.
void OneClickBundleCommands(const std::string& work_dir, const std::string& report_name,
                            const BundleEnv& env);

// Writes a tar archive (created anew, mode 0600, never through a link) of the regular,
// non-executable, non-empty files directly inside each directory, less the secret files, each
// named "<member_dir>/<file name>". Files are copied in pieces, never held whole. A file that
// cannot be opened is left out; one that ends before its listed size is padded with zeros (a
// member cannot be taken back once its header is written). Both are named, with the reason, in a
// last member "<last member_dir>/bundle-errors.txt". Fails when the archive cannot be written.
base::Status createTarball(const std::string& archive_path, const std::vector<BundleSource>& dirs);

// The whole order; blocking (runs programs, waits for profiles, uploads): call it from the
// blocking pool. Requests are served one at a time. Nothing is reported back; the outcome is
// logged and every file made is removed.
void processOneClickBundle(const model::OneClickBundleInfo& order, const BundleEnv& env);

// Removes the private directories in `tmp_dir` that earlier runs of the agent left (a run that
// ended abruptly cannot clean up). A directory whose order is still running, in this or another
// process, is kept.
void RemoveBundleLeftovers(const std::string& tmp_dir);

// Removes the private directory of the order running now, if any: for the way out on a stop
// signal, which does not wait for the order.
void RemoveBundleWorkFiles();

}  // namespace tollgate::agent
