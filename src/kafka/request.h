// A request with its header (version 1: API key, API version, correlation ID, client ID) and
// its size prefix, and the interface every request and response body implements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kafka/decoder.h"
#include "kafka/encoder.h"
#include "kafka/error.h"
#include "kafka/wire.h"

namespace tollgate::kafka {

class ProtocolBody : public Encoder, public VersionedDecoder {
 public:
  // The API key, and the API version written into a request's header.
  virtual int16_t key() const = 0;
  virtual int16_t version() const = 0;
};

// A new empty body for an API key (request_bodies.h), or none for a key without one: 4 to 7,
// negative keys and keys above 18. The bodies whose layout the version decides are given it.
std::unique_ptr<ProtocolBody> AllocateBody(int16_t key, int16_t version);

struct Request final : Encoder, Decoder {
  int32_t correlationID = 0;
  std::string clientID;
  std::unique_ptr<ProtocolBody> body;
  // The frame the body's byte arrays view, when the request was decoded.
  SharedBuffer storage;

  // A whole frame: the int32 size of what follows, then the header and the body.
  Status Encode(PacketEncoder& pe) override;
  // A frame without its size prefix. After a failure the fields read before it stay, and so
  // does a body whose own decoding failed.
  Status Decode(PacketDecoder& pd) override;
};

}  // namespace tollgate::kafka
