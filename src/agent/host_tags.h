// The global host-tag map: the operator's host tags plus the tags that describe this agent (its
// site, the host name and the operating system), all under one label prefix. Filled once at
// start-up and read without a lock afterwards.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tollgate::agent {

inline constexpr std::string_view kHostTagPrefix = "com.vorevivov.hosttag.";

using HostTags = std::map<std::string, std::string>;

// The tags the agent owns about its site; the container directory treats them specially.
inline const std::array<std::string, 4> kReservedHostTagKeys = {
    std::string(kHostTagPrefix) + "site_name",
    std::string(kHostTagPrefix) + "site_address",
    std::string(kHostTagPrefix) + "site_autoscale",
    std::string(kHostTagPrefix) + "site_domain_names",
};

struct OSInfo {
  std::string Platform;
  std::string OS1;
  std::string OS2;
  std::string Kernel;
};

// Where the operating-system facts come from; tests point these at their own files.
struct OSInfoSources {
  std::string release_dir = "/etc";
  std::string proc_version = "/proc/version";
};

// The names in `dir` matching the shell pattern, joined to the directory and sorted.
base::Result<std::vector<std::string>> FilterDirsGlob(const std::string& dir,
                                                      const std::string& pattern);

// Platform, the first "*-release" file, "lsb_release -a" (through the default runner; blocks)
// and the kernel version; each missing source leaves its field empty.
base::Result<OSInfo> RetrieveOSInfo(const OSInfoSources& sources = {});

struct HostTagsInput {
  std::map<std::string, std::string> host_tags;  // miscellaneous.host_tags
  std::string access_tier_name;                  // config.yaml access_tier_name
  std::string access_tier_public_address;        // config.yaml access_tier_public_address
  OSInfoSources os_sources;
  // The kernel host name; tests replace it.
  std::function<base::Result<std::string>()> hostname;
};

// Fills `tags` (GlobalHostTags). On a conflict with the site settings it stops there; the
// tags set before stay in the map.
base::Status populateHostTags(const HostTagsInput& in, HostTags& tags);

}  // namespace tollgate::agent
