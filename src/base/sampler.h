// Reservoir sampling (Algorithm R) with a percentile rule, one sampler per statistics key.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tollgate::base {

// Not locked: the owner serialises access.
class AlgoRSampler {
 public:
  // Returns a position drawn uniformly from [0, bound); bound is at least 1.
  using RandomSource = std::function<uint64_t(uint64_t bound)>;

  // Without a random source the sampler draws from its own seeded generator.
  explicit AlgoRSampler(uint64_t max_samples, RandomSource random = {});

  // Counts the value, folds it into the running mean and stores it while the reservoir fills,
  // afterwards in a random slot with probability MaxSamples / NumValuesSeen. Returns whether the
  // value was stored.
  bool AcceptSample(int64_t value);

  // The saved sample at position percent * (saved - 1) / 100 (integer arithmetic) of the
  // ascending order, or the last one when that is past the end; 0 when nothing is saved.
  // Sorts the reservoir in place. A negative percent gives the smallest sample.
  double ComputePercentile(int percent);

  std::vector<int64_t> Samples;
  uint64_t NumValuesSeen = 0;
  uint64_t NumSamplesSaved = 0;
  double Mean = 0;
  uint64_t MaxSamples = 0;

 private:
  RandomSource random_;
};

}  // namespace tollgate::base
