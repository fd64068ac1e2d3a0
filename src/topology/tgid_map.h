// The super-process cache: for every process filed here, the process that stands for it (its
// super process), and for every super its name and where its labels are read. One instance,
// made by start-up and handed to the container directory.
//
// Its lock is the innermost of topology: while holding it the cache calls nothing but the
// /proc existence test, and labels are read only after it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "topology/proc.h"

namespace tollgate::topology {

class TgidMap {
 public:
  // Reads a super's current labels. For a process container it copies the record's labels
  // under the record's lock, so the cache never hands out a map another task is changing.
  using LabelSource = std::function<proc::Labels()>;

  struct Entry {
    int32_t super = 0;
    std::string name;
    proc::Labels labels;
  };

  explicit TgidMap(proc::ProcFS fs = {}) : fs_(std::move(fs)) {}

  // Files tgid -> super and super -> super with the super's name and label source.
  void Add(int32_t tgid, int32_t super, const std::string& name, LabelSource labels);
  // The tgid's super, its name and its current labels; nothing when the tgid is not filed or
  // its super has exited (the tgid's entries are dropped then).
  std::optional<Entry> Val(int32_t tgid);
  void Del(int32_t tgid);
  // Every filed process ID but 0 whose /proc entry is gone.
  std::vector<int32_t> ExitedProcesses() const;

 private:
  void delLocked(int32_t tgid);

  proc::ProcFS fs_;
  mutable std::shared_mutex mu_;
  std::unordered_map<int32_t, int32_t> tgid_to_super_;
  std::unordered_map<int32_t, std::string> super_comm_;
  std::unordered_map<int32_t, LabelSource> super_labels_;
};

}  // namespace tollgate::topology
