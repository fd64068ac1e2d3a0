// Building blocks of the object stream: the integer encodings, the Go type a C++ type stands
// for, the type descriptions a peer sends, and the byte cursors the codec templates run on.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tollgate::gob {

// Type ids every stream knows without a description.
enum WireId : int {
  kIdBool = 1,
  kIdInt = 2,
  kIdUint = 3,
  kIdFloat = 4,
  kIdBytes = 5,
  kIdString = 6,
  kIdComplex = 7,
  kIdInterface = 8,
  kFirstUserId = 64,  // the first description a stream sends gets the next one
};

enum class Kind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kBytes,
  kString,
  kInterface,
  kSlice,
  kMap,
  kStruct,
  kGobEncoder,  // a value that marshals itself to bytes (Go's time.Time)
};

struct TypeDesc;

struct FieldInfo {
  std::string name;
  const TypeDesc* type;  // pointers already stripped: Go flattens them
};

// The Go type a C++ type is sent as. One instance per C++ type, built on first use.
struct TypeDesc {
  Kind kind = Kind::kStruct;
  int builtin_id = 0;  // the predefined id of the basic kinds
  std::string name;    // Go's Type.Name(): empty for unnamed types
  std::string str;     // Go's Type.String(): "[]*common.X", "map[string]string"
  const TypeDesc* key = nullptr;
  const TypeDesc* elem = nullptr;
  bool elem_is_pointer = false;  // []*X rather than []X
  std::vector<FieldInfo> fields;
};

// A type description as received: Go's wireType, flattened.
struct WireType {
  enum class Form : uint8_t {
    kArray,
    kSlice,
    kStruct,
    kMap,
    kGobEncoder,
    kBinaryMarshaler,
    kTextMarshaler
  };
  struct Field {
    std::string name;
    int id = 0;
  };
  Form form = Form::kStruct;
  std::string name;
  int key = 0;
  int elem = 0;
  int64_t len = 0;
  std::vector<Field> fields;
};

// How one received type is read into one local type; built once per pair and stream.
struct Plan {
  struct FieldPlan {
    int local = -1;  // index of the local field, -1: skipped
    int wire_id = 0;
    const Plan* sub = nullptr;
  };
  const TypeDesc* local = nullptr;
  int wire_id = 0;
  std::vector<FieldPlan> fields;  // structs: by received field number
  const Plan* key = nullptr;      // maps
  const Plan* elem = nullptr;     // slices and maps
  std::string wire_name;          // for error texts
  bool any_field_matched = false;
};

// Output of one message under construction.
class EncBuf {
 public:
  std::string data;
  std::string error;  // first encoding error; the message is then dropped

  void Byte(uint8_t c) { data.push_back(static_cast<char>(c)); }
  void Raw(const void* p, size_t n) { data.append(static_cast<const char*>(p), n); }

  void Uint(uint64_t x) {
    if (x <= 0x7f) {
      data.push_back(static_cast<char>(x));
      return;
    }
    char buf[9];
    int n = 8;
    while (x != 0) {
      buf[n--] = static_cast<char>(x & 0xff);
      x >>= 8;
    }
    buf[n] = static_cast<char>(static_cast<uint8_t>(-(8 - n)));
    data.append(buf + n, 9 - n);
  }
  void Int(int64_t i) {
    uint64_t x = i < 0 ? (static_cast<uint64_t>(~i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
    Uint(x);
  }
  void Float(double f) {
    uint64_t u;
    std::memcpy(&u, &f, sizeof u);
    Uint(__builtin_bswap64(u));
  }
  void String(std::string_view s) {
    Uint(s.size());
    data.append(s);
  }
  bool Fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
};

// Encodes x as the stream's unsigned integer into out (at most 9 bytes); returns the length.
inline int PutUint(uint8_t* out, uint64_t x) {
  if (x <= 0x7f) {
    out[0] = static_cast<uint8_t>(x);
    return 1;
  }
  int bytes = 8 - (__builtin_clzll(x) >> 3);
  out[0] = static_cast<uint8_t>(-bytes);
  for (int i = bytes; i >= 1; --i) {
    out[i] = static_cast<uint8_t>(x & 0xff);
    x >>= 8;
  }
  return bytes + 1;
}

}  // namespace tollgate::gob
