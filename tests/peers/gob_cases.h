// The interop cases, value for value the same as those of gobpeer/cases.go.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "model/messages.h"

namespace tollgate::interop {

using Batch = model::TollgateMessages;

struct GobCase {
  std::string name;
  std::vector<Batch> batches;
  bool byte_identical = true;  // false when Go's random map order makes bytes differ

  friend void PrintTo(const GobCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<GobCase> GobCases();
GobCase BootstrapCase();
// What the agent reads from `gobpeer extra`: the fields it knows, the others skipped.
std::vector<Batch> ExtraExpected();
// 1000 "LinksInfo" messages, as `gobpeer bench` builds them.
Batch LinksBatch();

}  // namespace tollgate::interop
