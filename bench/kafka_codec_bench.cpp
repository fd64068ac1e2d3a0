// Kafka message sets as a Produce request carries them: 1 MiB of magic-1 messages of about
// 1 KiB, plain and under each codec. Decoding includes every CRC check, the unpacking of
// compressed values and the decoding of their inner sets; throughput counts the 1 MiB of plain
// set bytes. zlib's crc32 over the same bytes in one call is the yardstick: a plain set's
// decoding reads every byte once for its message's CRC, so the codec's own CRC (crc.h), called
// once per message, must be fast enough that decoding the set comes near that one-call rate.
// The summary prints the codec's CRC per message beside it.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "kafka/crc.h"
#include "kafka/message_set.h"

namespace {

namespace kafka = tollgate::kafka;
using kafka::CompressionCodec;

constexpr size_t kSetSize = 1 << 20;
constexpr size_t kValueSize = 1000;
constexpr size_t kKeySize = 16;
// The share of zlib crc32's one-buffer rate that plain decoding is to reach.
constexpr double kDecodeGoal = 0.9;

struct Fixture {
  std::deque<kafka::Buffer> storage;
  kafka::MessageSet plain;
  kafka::Buffer plain_bytes;
  kafka::Buffer wire[4];  // by codec: the set as sent
  kafka::MessageSet packed[4];

  Fixture() {
    // Log-line-like values: repetitive enough to compress as real traffic does.
    for (int64_t i = 0; plain_bytes.size() + 34 + kKeySize + kValueSize <= kSetSize; ++i) {
      std::string key = "user-" + std::to_string(100000000 + i * 7919);
      key.resize(kKeySize, '.');
      std::string value;
      while (value.size() < kValueSize) {
        value += "{\"ts\":" + std::to_string(1700000000000 + i) +
                 ",\"level\":\"info\",\"seq\":" + std::to_string(i * 31 + value.size()) +
                 ",\"msg\":\"request served\"}";
      }
      value.resize(kValueSize);
      kafka::MessageBlock b;
      b.Offset = i;
      b.Msg.Version = 1;
      b.Msg.Timestamp = kafka::MillisTime(std::chrono::milliseconds(1700000000000 + i));
      b.Msg.Key = keep(key);
      b.Msg.Value = keep(value);
      plain.Messages.push_back(b);
      plain_bytes.resize(plain_bytes.size() + 34 + kKeySize + kValueSize);
    }
    plain_bytes = *kafka::Encode(&plain);
    wire[0] = plain_bytes;
    for (int c = 1; c < 4; ++c) {
      kafka::MessageBlock w;
      w.Offset = static_cast<int64_t>(plain.Messages.size()) - 1;
      w.Msg.Version = 1;
      w.Msg.Codec = static_cast<CompressionCodec>(c);
      w.Msg.Value = std::span<const uint8_t>(plain_bytes);
      packed[c].Messages.push_back(w);
      wire[c] = *kafka::Encode(&packed[c]);
    }
    packed[0] = plain;
  }

  std::span<const uint8_t> keep(const std::string& s) {
    return storage.emplace_back(s.begin(), s.end());
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

const char* kNames[] = {"none", "gzip", "snappy", "lz4"};

void decodeOnce(const kafka::SharedBuffer& wire) {
  kafka::MessageSet set;
  if (!kafka::Decode(wire, set)) std::abort();
  benchmark::DoNotOptimize(set.Messages.data());
}

void BM_Crc32(benchmark::State& state) {
  const kafka::Buffer& b = fixture().plain_bytes;
  for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, b.data(), b.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSetSize));
}
BENCHMARK(BM_Crc32);

void BM_Decode(benchmark::State& state) {
  auto wire = kafka::Share(fixture().wire[state.range(0)]);
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) decodeOnce(wire);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSetSize));
}
BENCHMARK(BM_Decode)->DenseRange(0, 3);

void BM_Encode(benchmark::State& state) {
  kafka::MessageSet set = fixture().packed[state.range(0)];
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    auto out = kafka::Encode(&set);
    if (!out) std::abort();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSetSize));
}
BENCHMARK(BM_Encode)->DenseRange(0, 3);

// MB/s of fn over the 1 MiB set: the best of several half-second rounds, so that a busy
// neighbour on the machine weighs less.
template <class Fn>
double rate(Fn fn) {
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    int n = 0;
    auto start = std::chrono::steady_clock::now();
    double secs = 0;
    while (secs < 0.5) {
      fn();
      ++n;
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    best = std::max(best, n * (kSetSize / 1e6) / secs);
  }
  return best;
}

void summary() {
  const Fixture& f = fixture();
  const kafka::Buffer& b = f.plain_bytes;
  double crc = rate([&] { benchmark::DoNotOptimize(crc32_z(0, b.data(), b.size())); });
  std::printf("\nProduce set of %zu bytes, %zu messages (%zu-byte keys, %zu-byte values), MB/s:\n",
              b.size(), f.plain.Messages.size(), kKeySize, kValueSize);
  // The CRC work decoding does: each message's bytes from its magic byte on.
  std::vector<std::span<const uint8_t>> pieces;
  for (size_t off = 0; off + 12 <= b.size();) {
    uint32_t size = uint32_t{b[off + 8]} << 24 | uint32_t{b[off + 9]} << 16 |
                    uint32_t{b[off + 10]} << 8 | b[off + 11];
    pieces.push_back(std::span<const uint8_t>(b).subspan(off + 16, size - 4));
    off += 12 + size;
  }
  double crc_pieces = rate([&] {
    for (auto p : pieces) benchmark::DoNotOptimize(kafka::Crc32(p));
  });
  std::printf("  crc32 (zlib)   %8.0f   codec's CRC per message %8.0f\n", crc, crc_pieces);
  double decode[4];
  for (int c = 0; c < 4; ++c) {
    auto wire = kafka::Share(f.wire[c]);
    decode[c] = rate([&] { decodeOnce(wire); });
    kafka::MessageSet set = f.packed[c];
    double encode = rate([&] {
      auto out = kafka::Encode(&set);
      benchmark::DoNotOptimize(out->data());
    });
    std::printf("  %-7s decode %8.0f   encode %8.0f   (%zu bytes on the wire)\n", kNames[c],
                decode[c], encode, f.wire[c].size());
  }
  std::printf(
      "  plain decode is %.2f of zlib crc32's one-buffer rate (goal %.2f), %.2f of the "
      "codec's CRC per message\n",
      decode[0] / crc, kDecodeGoal, decode[0] / crc_pieces);
  std::printf("RATIO kafka_decode_vs_crc32 %.2f\n", decode[0] / (crc * kDecodeGoal));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  return 0;
}
