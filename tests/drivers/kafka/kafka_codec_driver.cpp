// Runs the Kafka codec over standard input:
//   compress|decompress gzip|snappy|lz4   the value codecs, bytes in, bytes out
//   decode-set                            a message set in, one JSON line per record out
//   encode-set none|gzip|snappy|lz4 0|1   JSON lines in, a message set out: plain messages, or
//                                         one compressed message holding them
//   reencode-request                      a request frame without its size prefix in, the frame
//                                         the decoded request encodes to out (with the prefix)
//   complete-response KEY VERSION TOPIC PARTITION...
//                                         the body of an answer to a request of API KEY and
//                                         VERSION in, the body out with an error-29 entry for
//                                         each PARTITION of TOPIC, added as the relay adds them
//   answer-unsupported-version            a request frame (with its size prefix) in, the answer
//                                         frame the relay gives it itself out
// Records are {"offset", "timestamp", "key", "value", "magic", "codec"} with keys and values
// in hexadecimal (null for null); a compressed message's records are its inner ones.
#include <cstdio>
#include <deque>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../common/driver_main.h"
#include "kafka/message_set.h"
#include "kafka/request_bodies.h"
#include "kafka/response_bodies.h"
#include "kafka/unsupported_version.h"

namespace tollgate::drivers::kafka_codec_driver {

namespace kafka = tollgate::kafka;
using json = nlohmann::json;

namespace {

std::optional<kafka::CompressionCodec> codecNamed(const std::string& name) {
  if (name == "none") return kafka::CompressionCodec::kNone;
  if (name == "gzip") return kafka::CompressionCodec::kGZIP;
  if (name == "snappy") return kafka::CompressionCodec::kSnappy;
  if (name == "lz4") return kafka::CompressionCodec::kLZ4;
  return std::nullopt;
}

kafka::Buffer readAll() {
  std::string s((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return kafka::Buffer(s.begin(), s.end());
}

void writeAll(std::span<const uint8_t> b) { std::fwrite(b.data(), 1, b.size(), stdout); }

json hex(const kafka::Bytes& b) {
  if (!b) return nullptr;
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : *b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

kafka::Buffer unhex(const std::string& s) {
  kafka::Buffer b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return b;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

int decodeSet() {
  kafka::MessageSet set;
  if (auto st = kafka::Decode(kafka::Share(readAll()), set); !st) return fail(st.error().message());
  for (const kafka::MessageBlock& outer : set.Messages) {
    for (const kafka::MessageBlock& b : outer.Messages()) {
      json j = {{"offset", b.Offset},     {"timestamp", b.Msg.Timestamp.time_since_epoch().count()},
                {"key", hex(b.Msg.Key)},  {"value", hex(b.Msg.Value)},
                {"magic", b.Msg.Version}, {"codec", static_cast<int>(outer.Msg.Codec)}};
      std::cout << j.dump() << "\n";
    }
  }
  return 0;
}

int encodeSet(kafka::CompressionCodec codec, int8_t magic) {
  std::deque<kafka::Buffer> storage;  // what the messages view
  auto keep = [&](const json& v) -> kafka::Bytes {
    if (v.is_null()) return std::nullopt;
    return std::span<const uint8_t>(storage.emplace_back(unhex(v.get<std::string>())));
  };
  kafka::MessageSet inner;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    json j = json::parse(line);
    kafka::MessageBlock b;
    b.Offset = j.at("offset").get<int64_t>();
    b.Msg.Version = magic;
    b.Msg.Timestamp =
        kafka::MillisTime(std::chrono::milliseconds(j.at("timestamp").get<int64_t>()));
    b.Msg.Key = keep(j.at("key"));
    b.Msg.Value = keep(j.at("value"));
    inner.Messages.push_back(std::move(b));
  }
  kafka::MessageSet* out = &inner;
  kafka::MessageSet wrapped;
  kafka::Buffer inner_bytes;
  if (codec != kafka::CompressionCodec::kNone) {
    auto bytes = kafka::Encode(&inner);
    if (!bytes) return fail(bytes.error().message());
    inner_bytes = std::move(*bytes);
    kafka::MessageBlock w;
    // The wrapper carries the offset of its last record, as brokers and clients expect.
    w.Offset = inner.Messages.empty() ? 0 : inner.Messages.back().Offset;
    w.Msg.Version = magic;
    w.Msg.Codec = codec;
    w.Msg.Timestamp =
        inner.Messages.empty() ? kafka::MillisTime{} : inner.Messages.back().Msg.Timestamp;
    w.Msg.Value = std::span<const uint8_t>(inner_bytes);
    wrapped.Messages.push_back(std::move(w));
    out = &wrapped;
  }
  auto bytes = kafka::Encode(out);
  if (!bytes) return fail(bytes.error().message());
  writeAll(*bytes);
  return 0;
}

int reencodeRequest() {
  kafka::Request request;
  if (auto st = kafka::Decode(kafka::Share(readAll()), request); !st) {
    return fail(st.error().message());
  }
  auto bytes = kafka::Encode(&request);
  if (!bytes) return fail(bytes.error().message());
  writeAll(*bytes);
  return 0;
}

int completeResponse(int16_t key, int16_t version, const std::string& topic,
                     const std::vector<int32_t>& partitions) {
  constexpr auto kDenied = kafka::KError::kTopicAuthorizationFailed;
  std::unique_ptr<kafka::ProtocolBody> body;
  switch (key) {
    case kafka::api::kProduce:
      body = std::make_unique<kafka::ProduceResponse>();
      break;
    case kafka::api::kFetch:
      body = std::make_unique<kafka::FetchResponse>();
      break;
    case kafka::api::kOffsetCommit:
      body = std::make_unique<kafka::OffsetCommitResponse>();
      break;
    case kafka::api::kOffsetFetch:
      body = std::make_unique<kafka::OffsetFetchResponse>();
      break;
    default:
      return fail("no response body for key " + std::to_string(key));
  }
  if (auto st = kafka::VersionedDecode(kafka::Share(readAll()), *body, version); !st) {
    return fail(st.error().message());
  }
  for (int32_t p : partitions) {
    if (auto* r = dynamic_cast<kafka::ProduceResponse*>(body.get())) {
      r->AddTopicPartition(topic, p, kDenied);
    } else if (auto* r = dynamic_cast<kafka::FetchResponse*>(body.get())) {
      r->AddError(topic, p, kDenied);
    } else if (auto* r = dynamic_cast<kafka::OffsetCommitResponse*>(body.get())) {
      r->AddError(topic, p, kDenied);
    } else if (auto* r = dynamic_cast<kafka::OffsetFetchResponse*>(body.get())) {
      r->AddBlock(topic, p, {-1, "", kDenied});
    }
  }
  auto bytes = kafka::Encode(body.get());
  if (!bytes) return fail(bytes.error().message());
  writeAll(*bytes);
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && (args[0] == "compress" || args[0] == "decompress")) {
    auto codec = codecNamed(args[1]);
    if (!codec || *codec == kafka::CompressionCodec::kNone) return fail("unknown codec " + args[1]);
    kafka::Buffer in = readAll();
    auto out = args[0] == "compress"
                   ? kafka::Compress(*codec, in)
                   : kafka::Decompress(*codec, in, static_cast<size_t>(kafka::kMaxRequestSize));
    if (!out) return fail(out.error().message());
    writeAll(*out);
    return 0;
  }
  if (args.size() == 1 && args[0] == "decode-set") return decodeSet();
  if (args.size() == 3 && args[0] == "encode-set") {
    auto codec = codecNamed(args[1]);
    if (!codec || (args[2] != "0" && args[2] != "1")) return fail("usage: encode-set CODEC MAGIC");
    return encodeSet(*codec, static_cast<int8_t>(args[2][0] - '0'));
  }
  if (args.size() == 1 && args[0] == "reencode-request") return reencodeRequest();
  if (args.size() == 1 && args[0] == "answer-unsupported-version") {
    auto answer = kafka::AnswerUnsupportedVersion(readAll());
    if (!answer) return fail("no answer");
    writeAll(*answer->answer);
    return 0;
  }
  if (args.size() >= 4 && args[0] == "complete-response") {
    std::vector<int32_t> partitions;
    for (size_t i = 4; i < args.size(); ++i) partitions.push_back(std::stoi(args[i]));
    return completeResponse(static_cast<int16_t>(std::stoi(args[1])),
                            static_cast<int16_t>(std::stoi(args[2])), args[3], partitions);
  }
  return fail(
      "usage: kafka_codec_driver compress|decompress CODEC | decode-set | encode-set CODEC MAGIC"
      " | reencode-request | complete-response KEY VERSION TOPIC PARTITION..."
      " | answer-unsupported-version");
}

const bool registered = RegisterDriver("kafka_codec_driver", &Main);

}  // namespace tollgate::drivers::kafka_codec_driver
