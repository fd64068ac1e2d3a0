// Reading a whole file named by outside input (a document, a setting): only a regular file, and
// only up to a size cap, so that a device, a pipe or a huge file is refused instead of hanging
// or exhausting memory.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace tollgate::base {

// The file's text; "<path> is not a regular file", "<path> is larger than <cap> bytes", or the
// open or read error ("open <path>: <reason>").
Result<std::string> ReadBoundedRegularFile(const std::string& path, size_t cap);

}  // namespace tollgate::base
