// The drivers are one executable: each registers its entry point under the name the suites call
// it by (a link to the executable), and main runs the one named by argv[0]. One link instead of
// one per driver, and their sources share the parsing of Asio and the libraries' headers.
#pragma once

#include <string_view>

namespace tollgate::drivers {

using DriverMain = int (*)(int argc, char** argv);

// Called from a namespace-scope initialiser of each driver; returns true so it can initialise one.
bool RegisterDriver(std::string_view name, DriverMain main);

}  // namespace tollgate::drivers
