/*
 * Keeps a bounded uniform sample of a stream of values and reads percentiles from it, while the
 * count and mean cover every value, stored or not.
 */
#include "base/sampler.h"

#include <algorithm>
#include <random>

namespace tollgate::base {
namespace {

uint64_t DefaultRandom(uint64_t bound) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<uint64_t>(0, bound - 1)(engine);
}

}  // namespace

AlgoRSampler::AlgoRSampler(uint64_t max_samples, RandomSource random)
    : Samples(max_samples), MaxSamples(max_samples), random_(std::move(random)) {
  if (!random_) random_ = DefaultRandom;
}

bool AlgoRSampler::AcceptSample(int64_t value) {
  ++NumValuesSeen;
  Mean += (static_cast<double>(value) - Mean) / static_cast<double>(NumValuesSeen);
  if (NumValuesSeen <= MaxSamples) {
    Samples[NumValuesSeen - 1] = value;
    ++NumSamplesSaved;
    return true;
  }
  // The count already includes this value: with 2 slots the third draws from 0..2 and is kept two
  // times in three.
  const uint64_t pos = random_(NumValuesSeen);
  if (pos < MaxSamples) {
    Samples[pos] = value;
    return true;
  }
  return false;
}

double AlgoRSampler::ComputePercentile(int percent) {
  if (NumSamplesSaved == 0) return 0;
  const auto saved = static_cast<std::ptrdiff_t>(NumSamplesSaved);
  // Slots past the saved count still hold their initial zeros, which must not sort in among the
  // samples.
  std::sort(Samples.begin(), Samples.begin() + saved);
  const uint64_t p = percent < 0 ? 0 : static_cast<uint64_t>(percent);
  const uint64_t pos = p * (NumSamplesSaved - 1) / 100;
  if (pos >= NumSamplesSaved) return static_cast<double>(Samples[NumSamplesSaved - 1]);
  return static_cast<double>(Samples[pos]);
}

}  // namespace tollgate::base
