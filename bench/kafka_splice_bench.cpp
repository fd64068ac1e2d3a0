// A Produce request (version 2) as the relay splices it: 1 MiB of magic-1 messages of about
// 1 KiB for the topic it keeps, over four partitions, beside a small topic it removes, plain
// and gzip-packed (one packed message per partition). The relay decodes the client's frame,
// builds a request of the kept topic that holds the decoded partition table, and encodes that.
//
// Goals, each printed as RATIO budget / measured time:
// - splice: building the spliced request shares the kept sets instead of copying them, so it
//   costs next to nothing beside the decode: at most 1% of it.
// - encode, plain: decoding reads the kept bytes once (the CRC check); encoding must allocate
//   the frame, copy them in and take their CRCs afresh, three passes over them. Budget: three
//   decodes.
// - encode, gzip: each kept set's value is packed again. Budget: the decode plus zlib's
//   deflate, at the default level in one call per set, of the same plain bytes: packing once
//   and little else.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "kafka/request_bodies.h"

namespace {

namespace kafka = tollgate::kafka;
using kafka::CompressionCodec;

constexpr size_t kKeptSize = 1 << 20;
constexpr int kPartitions = 4;
constexpr size_t kValueSize = 1000;
constexpr size_t kKeySize = 16;

struct Fixture {
  std::deque<kafka::Buffer> storage;
  kafka::SharedBuffer frame[2];  // by codec (none, gzip): the request as the client sends it
  std::vector<kafka::Buffer> kept_plain;  // the kept sets' plain bytes, per partition

  Fixture() {
    for (int c = 0; c < 2; ++c) {
      kafka::Request request;
      request.correlationID = 7;
      request.clientID = "bench-producer";
      auto body = std::make_unique<kafka::ProduceRequest>();
      body->RequiredAcks = kafka::RequiredAcks::kWaitForLocal;
      body->Timeout = 1500;
      body->Version = 2;
      int64_t seq = 0;
      for (int p = 0; p < kPartitions; ++p) {
        body->AddSet("orders", p,
                     set(static_cast<CompressionCodec>(c), kKeptSize / kPartitions, seq));
      }
      body->AddSet("audit", 0, set(static_cast<CompressionCodec>(c), 4096, seq));
      request.body = std::move(body);
      auto bytes = kafka::Encode(&request);
      if (!bytes) std::abort();
      // Without the size prefix, as the relay hands frames to the decoder.
      frame[c] = kafka::Share(kafka::Buffer(bytes->begin() + 4, bytes->end()));
    }
  }

  // About size bytes of plain messages, alone or packed into one message by codec.
  kafka::MessageSet set(CompressionCodec codec, size_t size, int64_t& seq) {
    kafka::MessageSet plain;
    for (size_t used = 0; used + 34 + kKeySize + kValueSize <= size; ++seq) {
      std::string key = "user-" + std::to_string(100000000 + seq * 7919);
      key.resize(kKeySize, '.');
      std::string value;
      while (value.size() < kValueSize) {
        value += "{\"ts\":" + std::to_string(1700000000000 + seq) +
                 ",\"level\":\"info\",\"seq\":" + std::to_string(seq * 31 + value.size()) +
                 ",\"msg\":\"request served\"}";
      }
      value.resize(kValueSize);
      kafka::MessageBlock b;
      b.Offset = static_cast<int64_t>(plain.Messages.size());
      b.Msg.Version = 1;
      b.Msg.Timestamp = kafka::MillisTime(std::chrono::milliseconds(1700000000000 + seq));
      b.Msg.Key = keep(key);
      b.Msg.Value = keep(value);
      plain.Messages.push_back(b);
      used += 34 + kKeySize + kValueSize;
    }
    if (codec == CompressionCodec::kNone) return plain;
    if (size == kKeptSize / kPartitions) kept_plain.push_back(*kafka::Encode(&plain));
    kafka::MessageSet packed;
    kafka::MessageBlock w;
    w.Offset = static_cast<int64_t>(plain.Messages.size()) - 1;
    w.Msg.Version = 1;
    w.Msg.Codec = codec;
    w.Msg.Value = keep(*kafka::Encode(&plain));
    packed.Messages.push_back(w);
    return packed;
  }

  std::span<const uint8_t> keep(const std::string& s) {
    return storage.emplace_back(s.begin(), s.end());
  }
  std::span<const uint8_t> keep(kafka::Buffer b) { return storage.emplace_back(std::move(b)); }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

const char* kNames[] = {"none", "gzip"};

kafka::Request decode(const kafka::SharedBuffer& frame) {
  kafka::Request request;
  if (!kafka::Decode(frame, request)) std::abort();
  return request;
}

// The request without the topic "audit": acks, time-out and version copied, the kept topic's
// partition table shared.
kafka::Request splice(const kafka::Request& decoded) {
  auto& produce = static_cast<const kafka::ProduceRequest&>(*decoded.body);
  kafka::Request out;
  out.correlationID = decoded.correlationID;
  out.clientID = decoded.clientID;
  auto body = std::make_unique<kafka::ProduceRequest>();
  body->RequiredAcks = produce.RequiredAcks;
  body->Timeout = produce.Timeout;
  body->Version = produce.Version;
  for (const auto& [topic, partitions] : produce.msgSets) {
    if (topic != "audit") body->msgSets.emplace(topic, partitions);
  }
  out.body = std::move(body);
  return out;
}

kafka::Buffer spliceAndEncode(const kafka::Request& decoded) {
  kafka::Request out = splice(decoded);
  auto bytes = kafka::Encode(&out);
  if (!bytes) std::abort();
  return std::move(*bytes);
}

void BM_Decode(benchmark::State& state) {
  const kafka::SharedBuffer& frame = fixture().frame[state.range(0)];
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    kafka::Request r = decode(frame);
    benchmark::DoNotOptimize(r.body.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kKeptSize));
}
BENCHMARK(BM_Decode)->DenseRange(0, 1);

void BM_SpliceEncode(benchmark::State& state) {
  kafka::Request decoded = decode(fixture().frame[state.range(0)]);
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    kafka::Buffer out = spliceAndEncode(decoded);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kKeptSize));
}
BENCHMARK(BM_SpliceEncode)->DenseRange(0, 1);

// Microseconds per call of fn: the best of several half-second rounds, so that a busy
// neighbour on the machine weighs less.
template <class Fn>
double micros(Fn fn) {
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    int n = 0;
    auto start = std::chrono::steady_clock::now();
    double secs = 0;
    while (secs < 0.5) {
      fn();
      ++n;
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    best = std::min(best, secs * 1e6 / n);
  }
  return best;
}

double deflateOnce(const kafka::Buffer& plain) {
  uLongf size = compressBound(plain.size());
  static kafka::Buffer out;
  out.resize(size);
  if (compress2(out.data(), &size, plain.data(), plain.size(), Z_DEFAULT_COMPRESSION) != Z_OK) {
    std::abort();
  }
  return static_cast<double>(size);
}

void summary() {
  const Fixture& f = fixture();
  std::printf("\nProduce v2 of %d partitions of %zu bytes kept and 1 removed, microseconds:\n",
              kPartitions, kKeptSize / kPartitions);
  for (int c = 0; c < 2; ++c) {
    double dec = micros([&] {
      kafka::Request r = decode(f.frame[c]);
      benchmark::DoNotOptimize(r.body.get());
    });
    kafka::Request decoded = decode(f.frame[c]);
    double spl = micros([&] {
      kafka::Request r = splice(decoded);
      benchmark::DoNotOptimize(r.body.get());
    });
    size_t spliced_size = 0;
    double enc = micros([&] {
      kafka::Buffer out = spliceAndEncode(decoded);
      spliced_size = out.size();
      benchmark::DoNotOptimize(out.data());
    });
    std::printf(
        "  %-5s decode %8.1f   splice %6.2f   splice and encode %8.1f   (%zu bytes in, "
        "%zu out)\n",
        kNames[c], dec, spl, enc, f.frame[c]->size(), spliced_size);
    if (c == 0) {
      std::printf("RATIO kafka_splice_vs_decode %.2f\n", 0.01 * dec / spl);
      std::printf("RATIO kafka_splice_encode_vs_decode_none %.2f\n", 3 * dec / enc);
    } else {
      double deflate = micros([&] {
        for (const kafka::Buffer& plain : f.kept_plain)
          benchmark::DoNotOptimize(deflateOnce(plain));
      });
      std::printf("        zlib deflate of the kept plain bytes %8.1f\n", deflate);
      std::printf("RATIO kafka_splice_encode_vs_decode_gzip %.2f\n", (dec + deflate) / enc);
    }
  }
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
