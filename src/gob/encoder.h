// Writing side of one object stream: describes each type once, before its first value, with
// the ids and names Go's own encoder gives them, then writes length-prefixed values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "gob/wire.h"

namespace tollgate::gob {

// Sink of stream bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::span<const uint8_t> bytes) = 0;
};

// Collects everything written in memory.
class BufferWriter : public Writer {
 public:
  base::Status Write(std::span<const uint8_t> bytes) override {
    data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::string data;
};

class Encoder {
 public:
  // Without a writer only EncodeTo may be used.
  Encoder() = default;
  explicit Encoder(Writer& writer) : writer_(&writer) {}

  // Writes v (preceded by any type descriptions still owed) to the writer, in one write.
  template <class T>
  base::Status Encode(const T& v);
  // Appends the bytes of v (and of any type descriptions still owed) to out.
  template <class T>
  base::Status EncodeTo(std::string& out, const T& v);

 private:
  struct TypeState {
    int id = 0;
    bool sent = false;
    std::string name;  // fixed when the id is given, as Go does
  };

  int Assign(const TypeDesc* t, std::string_view name);
  int IdOf(const TypeDesc* t) const;
  base::Status Describe(const TypeDesc* t, std::string& out);
  void WriteWireType(const TypeDesc* t, EncBuf& b);
  void CloseMessage(EncBuf& b, std::string& out);
  base::Status Prepare(const TypeDesc* top, std::string& out, EncBuf& b);

  Writer* writer_ = nullptr;
  int next_id_ = kFirstUserId;
  std::unordered_map<const TypeDesc*, TypeState> types_;
  EncBuf value_;
  std::string scratch_;
};

}  // namespace tollgate::gob
