/*
 * Builds the descriptions of the Go types that C++ types are sent as, and converts times to and
 * from Go's binary form. Slice and map descriptions keep plain pointers to their key and element
 * descriptions, so those must live at least as long. EncodeTime and DecodeTime share one layout,
 * in which a zone of -1 minute stands for UTC; the encoder therefore refuses a real offset that
 * comes to that value.
 */
#include <map>
#include <mutex>

#include "gob/codec.h"

namespace tollgate::gob {

namespace {
// Descriptions live as long as the program: one per C++ type.
TypeDesc* NewDesc(Kind kind) {
  auto* t = new TypeDesc();
  t->kind = kind;
  return t;
}

int BuiltinId(Kind kind) {
  switch (kind) {
    case Kind::kBool:
      return kIdBool;
    case Kind::kInt:
      return kIdInt;
    case Kind::kUint:
      return kIdUint;
    case Kind::kFloat:
      return kIdFloat;
    case Kind::kBytes:
      return kIdBytes;
    case Kind::kString:
      return kIdString;
    case Kind::kInterface:
      return kIdInterface;
    // Slices, maps, structs and self-marshalling values have no predefined id; 0 is not used by
    // any WireId.
    default:
      return 0;
  }
}
}  // namespace

const TypeDesc* BasicDesc(Kind kind, std::string_view go_name) {
  // Never destroyed, like the descriptions it holds, so they stay reachable until exit.
  static auto* mu = new std::mutex;
  static auto* descs = new std::map<std::pair<Kind, std::string>, const TypeDesc*, std::less<>>;
  // Held across both lookup and insertion, so threads asking for the same kind and name get the
  // same pointer.
  std::lock_guard lock(*mu);
  auto key = std::make_pair(kind, std::string(go_name));
  auto it = descs->find(key);
  if (it != descs->end()) return it->second;
  auto* t = NewDesc(kind);
  t->builtin_id = BuiltinId(kind);
  t->name = go_name;
  t->str = go_name;
  descs->emplace(std::move(key), t);
  return t;
}

// Unlike BasicDesc, this builds a new description on each call, so a caller that wants one per
// type must keep the result. A pointer element shows only in the flag and the text, as in
// "[]*main.Inner".
const TypeDesc* SliceDesc(const TypeDesc* elem, bool elem_is_pointer) {
  auto* t = NewDesc(Kind::kSlice);
  t->elem = elem;
  t->elem_is_pointer = elem_is_pointer;
  t->str = std::string("[]") + (elem_is_pointer ? "*" : "") + elem->str;
  return t;
}

const TypeDesc* MapDesc(const TypeDesc* key, const TypeDesc* elem, bool elem_is_pointer) {
  auto* t = NewDesc(Kind::kMap);
  t->key = key;
  t->elem = elem;
  t->elem_is_pointer = elem_is_pointer;
  t->str = "map[" + key->str + "]" + (elem_is_pointer ? "*" : "") + elem->str;
  return t;
}

// Returned owned and still writable because the field list is empty at this point.
std::unique_ptr<TypeDesc> NewStructDesc(std::string_view name, std::string_view package) {
  auto t = std::unique_ptr<TypeDesc>(NewDesc(Kind::kStruct));
  t->name = name;
  t->str = std::string(package) + "." + std::string(name);
  return t;
}

const TypeDesc* Codec<base::Time>::Desc() {
  static const TypeDesc* desc = [] {
    auto* t = NewDesc(Kind::kGobEncoder);
    t->name = "Time";
    t->str = "time.Time";
    return t;
  }();
  return desc;
}

// Go's binary form of a time: version, seconds since year 1, nanoseconds, zone offset in
// minutes (-1 for UTC), and from version 2 on the offset's leftover seconds.
bool EncodeTime(EncBuf& b, const base::Time& t) {
  uint8_t version = 1;
  int16_t offset_min = -1;
  int8_t offset_sec = 0;
  if (!t.utc) {
    int32_t offset = t.offset_sec;
    if (offset % 60 != 0) {
      version = 2;
      offset_sec = static_cast<int8_t>(offset % 60);
    }
    // Division truncates toward zero: 3630 gives 60 minutes, with the 30 seconds already kept for
    // version 2.
    offset /= 60;
    if (offset < -32768 || offset == -1 || offset > 32767) {
      return b.Fail("Time.MarshalBinary: unexpected zone offset");
    }
    offset_min = static_cast<int16_t>(offset);
  }
  uint8_t out[16];
  out[0] = version;
  // Sent as it stands, already counted from year 1, highest byte first.
  uint64_t sec = static_cast<uint64_t>(t.sec);
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(sec >> (56 - 8 * i));
  uint32_t nsec = static_cast<uint32_t>(t.nsec);
  for (int i = 0; i < 4; ++i) out[9 + i] = static_cast<uint8_t>(nsec >> (24 - 8 * i));
  out[13] = static_cast<uint8_t>(static_cast<uint16_t>(offset_min) >> 8);
  out[14] = static_cast<uint8_t>(static_cast<uint16_t>(offset_min));
  size_t n = 15;
  if (version == 2) out[n++] = static_cast<uint8_t>(offset_sec);
  b.Uint(n);
  b.Raw(out, n);
  return true;
}

bool DecodeTime(Decoder& d, base::Time& t) {
  size_t n;
  if (!d.Length(n, "GobDecoder")) return false;
  const uint8_t* p = d.Take(n);
  // The first byte may be read only once the length is known not to be zero.
  if (n == 0) return d.Fail("Time.UnmarshalBinary: no data");
  if (p[0] != 1 && p[0] != 2) return d.Fail("Time.UnmarshalBinary: unsupported version");
  if (n != (p[0] == 2 ? 16u : 15u)) return d.Fail("Time.UnmarshalBinary: invalid length");
  uint64_t sec = 0;
  for (int i = 0; i < 8; ++i) sec = sec << 8 | p[1 + i];
  uint32_t nsec = 0;
  for (int i = 0; i < 4; ++i) nsec = nsec << 8 | p[9 + i];
  // The cast to int16_t restores the sign: ff ff becomes -1, so -60 seconds, the value tested for
  // UTC below.
  int32_t offset = static_cast<int16_t>(static_cast<uint16_t>(p[13] << 8 | p[14])) * 60;
  if (p[0] == 2) offset += p[15];
  t.sec = static_cast<int64_t>(sec);
  t.nsec = static_cast<int32_t>(nsec);
  if (offset == -60) {
    t.utc = true;
    t.offset_sec = 0;
  } else {
    t.utc = false;
    t.offset_sec = offset;
  }
  return true;
}

}  // namespace tollgate::gob
