/*
 * Fills the host-tag map in an order that decides who wins: the operator's tags go in first, then
 * the site settings, the host name and the operating-system facts are written over them. Only the
 * site name and address are compared with what is already there, and a difference ends the run
 * with an error. The system facts come from files and one external command, and a source that
 * yields nothing adds no tag.
 */
#include "agent/host_tags.h"

#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "agent/host_identity.h"
#include "base/exec.h"
#include "base/gofmt.h"
#include "base/log.h"

namespace tollgate::agent {

namespace log = base::log;
using base::Fail;
using base::Failf;
using base::Result;
using base::Status;

namespace {

// A final line feed becomes a comma as well: "ID=debian\n" gives "ID=debian,".
std::string CommasForLineFeeds(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ',');
  return s;
}

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Tag(std::string_view name) { return std::string(kHostTagPrefix) + std::string(name); }

}  // namespace

Result<std::vector<std::string>> FilterDirsGlob(const std::string& dir,
                                                const std::string& pattern) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives an empty list, not an error.
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::fnmatch(pattern.c_str(), e->d_name, 0) == 0) {
      out.push_back(dir + (dir.ends_with('/') ? "" : "/") + e->d_name);
    }
  }
  ::closedir(d);
  // readdir returns entries in no fixed order; sorting makes the first match, which RetrieveOSInfo
  // uses, the same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

Result<OSInfo> RetrieveOSInfo(const OSInfoSources& sources) {
  OSInfo info;
  info.Platform = "linux";

  auto releases = FilterDirsGlob(sources.release_dir, "*-release");
  if (!releases) return Fail(releases.error());
  if (!releases->empty()) {
    if (auto content = ReadWhole(releases->front())) info.OS1 = CommasForLineFeeds(*content);
  }

  auto lsb = base::DefaultRunner()->Run({{"lsb_release", "-a"}});
  // Output of a command that failed is ignored, so an error text never ends up in a tag.
  if (lsb && lsb->exit_code == 0) info.OS2 = CommasForLineFeeds(lsb->output);

  if (auto version = ReadWhole(sources.proc_version)) info.Kernel = *version;
  return info;
}

Status populateHostTags(const HostTagsInput& in, HostTags& tags) {
  for (const auto& [k, v] : in.host_tags) tags[Tag(k)] = v;
  for (const auto& [k, v] : tags) log::Info("host tags: {}={}", k, v);

  // Without a configured name the check is skipped and an operator's own site_name tag stays.
  if (!in.access_tier_name.empty()) {
    auto it = tags.find(Tag("site_name"));
    // An operator tag "east" passes with the setting "east", while "west" is refused.
    if (it != tags.end() && it->second != in.access_tier_name) {
      return Fail("host tag site_name conflicts with config parameter site_name");
    }
    tags[Tag("site_name")] = in.access_tier_name;
  }
  if (!in.access_tier_public_address.empty()) {
    auto it = tags.find(Tag("site_address"));
    if (it != tags.end() && it->second != in.access_tier_public_address) {
      return Fail(
          "host tag site_address conflicts with config parameter access_tier_public_address");
    }
    tags[Tag("site_address")] = in.access_tier_public_address;
  }
  tags[Tag("site_domain_names")] = "*";
  tags[Tag("site_autoscale")] = "true";

  auto hostname = in.hostname ? in.hostname() : KernelHostname();
  if (!hostname) return Fail(hostname.error());
  tags[Tag("hname")] = *hostname;

  auto os = RetrieveOSInfo(in.os_sources);
  if (!os) return Fail(os.error());
  // The pointers refer to fields of `os`, which outlives the loop.
  for (const auto& [name, value] : {std::pair{"platform", &os->Platform},
                                    {"os1", &os->OS1},
                                    {"os2", &os->OS2},
                                    {"kernel", &os->Kernel}}) {
    // An empty fact leaves the map alone, so an operator's tag of the same name survives.
    if (!value->empty()) tags[Tag(name)] = *value;
  }
  log::Info("set global host tags: {}", base::GoMap(tags));
  return {};
}

}  // namespace tollgate::agent
