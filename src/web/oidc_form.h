// Form encoding and query reading as browsers and identity providers write them, and the plain
// error answer sign-on gives.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "web/server.h"

namespace tollgate::web::form {

// Letters, digits and "-_.~" stay, a blank becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view s);
// "name=value" pairs joined by "&", sorted by name.
std::string Encode(std::vector<std::pair<std::string, std::string>> values);

struct Query {
  std::map<std::string, std::vector<std::string>> values;
  // The first malformed pair's error; the other pairs are still read.
  Status status;

  // The first value of the name; empty when absent.
  std::string Get(std::string_view name) const;
};
// Pairs split at "&"; a ";" or a bad escape makes the pair an error.
Query ParseQuery(std::string_view raw);

// The request's target path (unescaped) and raw query.
struct Target {
  std::string path;
  std::string escapedPath;
  std::string rawQuery;
};
Target SplitTarget(std::string_view target);
// SplitTarget of the last target given, kept for a caller whose next target is often the same
// text; the result stands until the next call.
class TargetMemo {
 public:
  const Target& Split(std::string_view target);

 private:
  std::string target_;
  Target split_;
  bool valid_ = false;
};

// A plain-text error answer: the text and a line feed.
Task<void> Error(ResponseWriter& w, unsigned status, std::string_view text);

}  // namespace tollgate::web::form
