// The host identity: the kernel host name, a dash and a random UUID, kept in ".tollgate_host"
// in the install directory so that it survives restarts and changes only with the host name.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tollgate::agent {

inline constexpr std::string_view kHostIdentityFile = ".tollgate_host";

// The kernel's host name.
base::Result<std::string> KernelHostname();

// The parts joined by the separator, then the separator and a new random (version 4) UUID in
// canonical lower-case form.
base::Result<std::string> NewDecoratedUUID(std::string_view separator,
                                           const std::vector<std::string>& parts);

// Writes each (file name, bytes) into the directory (mode 0600, truncating), logging "saved";
// stops at the first failure.
base::Status PersistConfigFile(const std::string& dir,
                               const std::vector<std::pair<std::string, std::string>>& files);

// True as soon as one named file does not exist in the directory; any other error counts as
// present.
bool AnyFilesMissing(const std::string& dir, const std::vector<std::string>& names);

// Makes a new identity for the host name and saves it; returns it.
base::Result<std::string> generateAndPersistHostUUID(const std::string& dir,
                                                     const std::string& hostname);

// Keeps the saved identity when it belongs to the host name, otherwise makes and saves a new
// one; returns the identity (HostUUID).
base::Result<std::string> GenerateHostUUID(const std::string& dir, const std::string& hostname);

// The host name the agent reports (agentHostname): the identity for the kernel host name.
base::Result<std::string> setHostname(const std::string& dir);

}  // namespace tollgate::agent
