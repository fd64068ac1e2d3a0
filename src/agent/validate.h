// Start-up checks of the settings and the sanitised settings print.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/settings.h"
#include "agent/stavik_info.h"
#include "base/error.h"

namespace tollgate::agent {

// Resolves a host name to its addresses, as texts.
using Resolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;
base::Result<std::vector<std::string>> SystemResolve(const std::string& host);

// Checks the Stavik address (storing its addresses and port in `stavik`) and the two log levels,
// starts the profiling endpoint when debugging.mem_profile is on (through `start_profiling`),
// and turns debugging.address_transparency off.
base::Status validateConfig(AccessTierLocalConfig& config, StavikInfo& stavik,
                            const Resolver& resolve = SystemResolve,
                            const std::function<void()>& start_profiling = nullptr);

// The checks of validateConfig that need nothing beyond the record: the form and port of the
// Stavik address and the two log levels (not the name resolution, which depends on the host).
// A configuration from Helmdeck that fails them never replaces the cached copy.
base::Status CheckAccessTierLocalConfig(const AccessTierLocalConfig& config);

// Logs "Base settings: ..." (without the API key or proxy credentials) and "Common settings: ...".
base::Status printSanitizedSettings(const BaseConfig& base_config,
                                    const AccessTierLocalConfig& config);

}  // namespace tollgate::agent
