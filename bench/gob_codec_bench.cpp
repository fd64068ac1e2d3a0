// The link's busiest traffic through the object stream: batches of 1000 "LinksInfo"
// messages on a long-lived encoder and decoder, as a connection carries them. At the end the
// same batches go through Go's own encoding/gob (gobpeer bench) for a side-by-side rate.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "gob/gob.h"
#include "gob_cases.h"

namespace {

using tollgate::interop::Batch;
using tollgate::interop::LinksBatch;
namespace gob = tollgate::gob;

constexpr int kBatchesPerStream = 20;

std::string Stream(const Batch& batch, int batches) {
  gob::Encoder enc;
  std::string out;
  for (int i = 0; i < batches; ++i) {
    if (!enc.EncodeTo(out, batch)) std::abort();
  }
  return out;
}

void BM_EncodeLinksBatch(benchmark::State& state) {
  Batch batch = LinksBatch();
  gob::Encoder enc;
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!enc.EncodeTo(out, batch)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_EncodeLinksBatch);

void BM_DecodeLinksBatch(benchmark::State& state) {
  Batch batch = LinksBatch();
  std::string stream = Stream(batch, kBatchesPerStream);
  for (auto _ : state) {
    gob::Decoder dec(stream);
    for (int i = 0; i < kBatchesPerStream; ++i) {
      Batch got;
      if (!dec.Decode(got)) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(got.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatchesPerStream *
                          static_cast<int64_t>(batch.size()));
}
BENCHMARK(BM_DecodeLinksBatch);

// The same measurement as gobpeer's: n batches on one stream, timed once.
void CompareWithGo() {
  Batch batch = LinksBatch();
  const int n = 200;
  double msgs = static_cast<double>(n) * static_cast<double>(batch.size());
  // Encoding goes to a buffer emptied after each batch, as a connection write would take it;
  // the stream to decode is made beforehand. gobpeer measures the same way.
  gob::Encoder enc;
  std::string sink;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    sink.clear();
    if (!enc.EncodeTo(sink, batch)) std::abort();
  }
  double enc_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string stream = Stream(batch, n);
  gob::Decoder dec(stream);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    Batch got;
    if (!dec.Decode(got)) std::abort();
  }
  double dec_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("\nLinksInfo batches of 1000, %d batches per stream, messages per second:\n", n);
  std::printf("  tollgate encode %12.0f   decode %12.0f\n", msgs / enc_secs, msgs / dec_secs);
#ifdef GOBPEER_PATH
  if (access(GOBPEER_PATH, X_OK) == 0) {
    std::string cmd = std::string(GOBPEER_PATH) + " bench " + std::to_string(n);
    if (FILE* p = popen(cmd.c_str(), "r")) {
      double go_enc = 0, go_dec = 0;
      char key[64];
      double value;
      while (std::fscanf(p, "%63s %lf", key, &value) == 2) {
        if (std::string(key) == "go_encode_msgs_per_sec") go_enc = value;
        if (std::string(key) == "go_decode_msgs_per_sec") go_dec = value;
      }
      pclose(p);
      std::printf("  go       encode %12.0f   decode %12.0f\n", go_enc, go_dec);
      if (go_enc > 0 && go_dec > 0) {
        std::printf("  ratio    encode %11.2fx   decode %11.2fx\n", msgs / enc_secs / go_enc,
                    msgs / dec_secs / go_dec);
      }
    }
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CompareWithGo();
  return 0;
}
