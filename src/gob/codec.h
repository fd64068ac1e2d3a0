// How each C++ type travels on the object stream, derived from the record descriptions of
// base/record.h: no record has code of its own here.
//
// C++ type                        Go type on the wire
// bool, integers, enums, double   bool, int / uint, float
// std::string                     string
// base::Bytes, base::RawJSON      []byte
// std::vector<T>                  []T (std::vector<std::shared_ptr<T>>: []*T)
// std::map / std::unordered_map   map[K]V
// std::optional, std::shared_ptr  *T (flattened: the pointee travels, absent means not sent)
// described records               struct (fields by name)
// base::Time                      time.Time (its binary marshalled form)
#pragma once

#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/gotime.h"
#include "base/record.h"
#include "gob/decoder.h"
#include "gob/encoder.h"
#include "gob/wire.h"

namespace tollgate::gob {

// The Go package the records are declared in; their names on the wire carry it.
template <class T>
struct GoPackage {
  static constexpr std::string_view value = "common";
};

const TypeDesc* BasicDesc(Kind kind, std::string_view go_name);
// The descriptor of a pointer type is that of its pointee, so `elem` alone cannot tell a vector of
// shared_ptr<X> from a vector of X; elem_is_pointer carries the difference.
const TypeDesc* SliceDesc(const TypeDesc* elem, bool elem_is_pointer);
const TypeDesc* MapDesc(const TypeDesc* key, const TypeDesc* elem, bool elem_is_pointer);
std::unique_ptr<TypeDesc> NewStructDesc(std::string_view name, std::string_view package);

bool EncodeTime(EncBuf& b, const base::Time& t);
bool DecodeTime(Decoder& d, base::Time& t);

// Left undefined, so that a type without a matching specialization fails to compile. The second
// parameter is where the enable_if conditions below select one; they must not overlap.
template <class T, class = void>
struct Codec;

namespace detail {
// Elem exists only where kIs is true, so code has to test kIs before naming it.
template <class T>
struct PointerTraits {
  static constexpr bool kIs = false;
};
template <class T>
struct PointerTraits<std::optional<T>> {
  static constexpr bool kIs = true;
  using Elem = T;
};
template <class T>
struct PointerTraits<std::shared_ptr<T>> {
  static constexpr bool kIs = true;
  using Elem = T;
};
template <class T>
struct PointerTraits<std::unique_ptr<T>> {
  static constexpr bool kIs = true;
  using Elem = T;
};
template <class T>
struct MapTraits {
  static constexpr bool kIs = false;
};
template <class K, class V, class C, class A>
struct MapTraits<std::map<K, V, C, A>> {
  static constexpr bool kIs = true;
};
template <class K, class V, class H, class E, class A>
struct MapTraits<std::unordered_map<K, V, H, E, A>> {
  static constexpr bool kIs = true;
};

template <class T>
std::string_view IntName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int32";
    return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    return "uint64";
  }
}

// Reads the full 64-bit value and narrows it only after the range check: 300 read into a uint8_t
// fails, where a plain cast would store 44. On failure `v` keeps its old value.
template <class T>
bool DecodeInteger(Decoder& d, T& v) {
  if constexpr (std::is_signed_v<T>) {
    int64_t x;
    if (!d.Int(x)) return false;
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
      return d.Fail(fmt::format("gob: value {} out of range for {}", x, IntName<T>()));
    }
    v = static_cast<T>(x);
  } else {
    uint64_t x;
    if (!d.Uint(x)) return false;
    if (x > std::numeric_limits<T>::max()) {
      return d.Fail(fmt::format("gob: value {} out of range for {}", x, IntName<T>()));
    }
    v = static_cast<T>(x);
  }
  return true;
}

inline bool DecodeText(Decoder& d, std::string& s) {
  size_t n;
  if (!d.Length(n, "string")) return false;
  s.assign(reinterpret_cast<const char*>(d.Take(n)), n);
  return true;
}
}  // namespace detail

// The Go spelling of a C++ type as it appears inside composite type names ("*common.X").
template <class T>
std::string GoTypeString() {
  if constexpr (detail::PointerTraits<T>::kIs) {
    return "*" + GoTypeString<typename detail::PointerTraits<T>::Elem>();
  } else {
    return Codec<T>::Desc()->str;
  }
}

template <>
struct Codec<bool> {
  static const TypeDesc* Desc() { return BasicDesc(Kind::kBool, "bool"); }
  static bool IsZero(bool v) { return !v; }
  static bool Encode(EncBuf& b, bool v) {
    b.Byte(v ? 1 : 0);
    return true;
  }
  static bool Decode(Decoder& d, bool& v, const Plan*) {
    uint64_t x;
    if (!d.Uint(x)) return false;
    v = x != 0;
    return true;
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static const TypeDesc* Desc() {
    return BasicDesc(std::is_signed_v<T> ? Kind::kInt : Kind::kUint, detail::IntName<T>());
  }
  static bool IsZero(T v) { return v == 0; }
  static bool Encode(EncBuf& b, T v) {
    if constexpr (std::is_signed_v<T>) {
      b.Int(v);
    } else {
      b.Uint(v);
    }
    return true;
  }
  static bool Decode(Decoder& d, T& v, const Plan*) { return detail::DecodeInteger(d, v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_enum_v<T>>> {
  using U = std::underlying_type_t<T>;
  static const TypeDesc* Desc() { return Codec<U>::Desc(); }
  static bool IsZero(T v) { return static_cast<U>(v) == 0; }
  static bool Encode(EncBuf& b, T v) { return Codec<U>::Encode(b, static_cast<U>(v)); }
  // The range check is the one for U, the underlying type; a number that matches no enumerator is
  // stored as it came.
  static bool Decode(Decoder& d, T& v, const Plan* p) {
    U u{};
    if (!Codec<U>::Decode(d, u, p)) return false;
    v = static_cast<T>(u);
    return true;
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static const TypeDesc* Desc() {
    return BasicDesc(Kind::kFloat, sizeof(T) == 4 ? "float32" : "float64");
  }
  static bool IsZero(T v) { return v == 0; }
  static bool Encode(EncBuf& b, T v) {
    b.Float(static_cast<double>(v));
    return true;
  }
  static bool Decode(Decoder& d, T& v, const Plan*) {
    uint64_t x;
    if (!d.Uint(x)) return false;
    // The integer on the wire holds the double's bytes in reverse order. For 1.0, whose bits are
    // 0x3FF0000000000000, it is 0xF03F, and the swap restores the bits that memcpy then
    // reinterprets.
    x = __builtin_bswap64(x);
    double f;
    std::memcpy(&f, &x, sizeof f);
    // Finite doubles beyond the float range are refused, 1e39 for example. Infinity is above the
    // double maximum and NaN fails both comparisons, so these pass through to the cast.
    if constexpr (sizeof(T) < sizeof(double)) {
      double a = f < 0 ? -f : f;
      if (a > std::numeric_limits<T>::max() && a <= std::numeric_limits<double>::max()) {
        return d.Fail("gob: float value out of range");
      }
    }
    v = static_cast<T>(f);
    return true;
  }
};

template <>
struct Codec<std::string> {
  static const TypeDesc* Desc() { return BasicDesc(Kind::kString, "string"); }
  static bool IsZero(const std::string& v) { return v.empty(); }
  static bool Encode(EncBuf& b, const std::string& v) {
    b.String(v);
    return true;
  }
  static bool Decode(Decoder& d, std::string& v, const Plan*) { return detail::DecodeText(d, v); }
};

template <>
struct Codec<base::Bytes> {
  static const TypeDesc* Desc() { return BasicDesc(Kind::kBytes, "[]uint8"); }
  static bool IsZero(const base::Bytes& v) { return v.empty(); }
  static bool Encode(EncBuf& b, const base::Bytes& v) {
    b.Uint(v.size());
    b.Raw(v.data(), v.size());
    return true;
  }
  static bool Decode(Decoder& d, base::Bytes& v, const Plan*) {
    size_t n;
    if (!d.Length(n, "[]byte")) return false;
    const uint8_t* p = d.Take(n);
    v.assign(p, p + n);
    return true;
  }
};

template <>
struct Codec<base::RawJSON> {
  static const TypeDesc* Desc() { return BasicDesc(Kind::kBytes, "json.RawMessage"); }
  static bool IsZero(const base::RawJSON& v) { return v.text.empty(); }
  static bool Encode(EncBuf& b, const base::RawJSON& v) {
    b.String(v.text);
    return true;
  }
  static bool Decode(Decoder& d, base::RawJSON& v, const Plan*) {
    return detail::DecodeText(d, v.text);
  }
};

template <>
struct Codec<base::Time> {
  static const TypeDesc* Desc();
  // Go sends a time unless it is the zero time in UTC.
  static bool IsZero(const base::Time& v) { return v.sec == 0 && v.nsec == 0 && v.utc; }
  static bool Encode(EncBuf& b, const base::Time& v) { return EncodeTime(b, v); }
  static bool Decode(Decoder& d, base::Time& v, const Plan*) { return DecodeTime(d, v); }
};

// Pointers: the value travels without them; an absent one is not sent.
template <class T>
struct Codec<T, std::enable_if_t<detail::PointerTraits<T>::kIs>> {
  using E = typename detail::PointerTraits<T>::Elem;
  static const TypeDesc* Desc() { return Codec<E>::Desc(); }
  // A pointer to a zero value counts as zero as well: an optional<int> holding 0 is left out of a
  // struct, just like an empty one. A pointer to a record is sent whenever it is set, since a
  // record never counts as zero.
  static bool IsZero(const T& v) { return !v || Codec<E>::IsZero(*v); }
  // Struct fields do not get here empty, because IsZero drops them first. Elements of vectors and
  // maps are encoded without that test, so a null one fails the whole value.
  static bool Encode(EncBuf& b, const T& v) {
    if (!v) return b.Fail("gob: encodeArray: nil element");
    return Codec<E>::Encode(b, *v);
  }
  static bool Decode(Decoder& d, T& v, const Plan* p) {
    // An existing pointee is decoded in place, so other holders of a shared_ptr see the change,
    // and record fields that were not sent keep their old values.
    if (!v) {
      if (!d.Charge(sizeof(E))) return false;
      if constexpr (std::is_same_v<T, std::optional<E>>) {
        v.emplace();
      } else if constexpr (std::is_same_v<T, std::shared_ptr<E>>) {
        v = std::make_shared<E>();
      } else {
        v = std::make_unique<E>();
      }
    }
    return Codec<E>::Decode(d, *v, p);
  }
};

template <class E, class A>
struct Codec<std::vector<E, A>, std::enable_if_t<!std::is_same_v<E, uint8_t>>> {
  using T = std::vector<E, A>;
  static const TypeDesc* Desc() {
    static const TypeDesc* desc = SliceDesc(Codec<E>::Desc(), detail::PointerTraits<E>::kIs);
    return desc;
  }
  static bool IsZero(const T& v) { return v.empty(); }
  // Each element is written, zero or not, because elements carry no field numbers and the reader
  // goes by count and position.
  static bool Encode(EncBuf& b, const T& v) {
    b.Uint(v.size());
    for (const E& e : v) {
      if (!Codec<E>::Encode(b, e)) return false;
    }
    return true;
  }
  static bool Decode(Decoder& d, T& v, const Plan* p) {
    uint64_t n;
    if (!d.Uint(n)) return false;
    v.clear();
    // Every element takes at least one byte, so the count cannot promise more than that.
    v.reserve(n < d.Remaining() ? n : d.Remaining());
    // The count comes from the input, so memory is charged element by element and the loop fails
    // once the input runs out. With n = 1000 and 10 bytes left, only 10 elements are reserved.
    for (uint64_t i = 0; i < n; ++i) {
      if (d.Empty()) {
        return d.Fail(fmt::format(
            "gob: decoding array or slice: length exceeds input size ({} elements)", n));
      }
      if (!d.Charge(sizeof(E))) return false;
      v.emplace_back();
      if (!Codec<E>::Decode(d, v.back(), p->elem)) return false;
    }
    return true;
  }
};

template <class M>
struct Codec<M, std::enable_if_t<detail::MapTraits<M>::kIs>> {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  static const TypeDesc* Desc() {
    static const TypeDesc* desc =
        MapDesc(Codec<K>::Desc(), Codec<V>::Desc(), detail::PointerTraits<V>::kIs);
    return desc;
  }
  // An empty map and a missing one are the same thing here; neither is sent.
  static bool IsZero(const M& v) { return v.empty(); }
  // An unordered_map is written in its iteration order, so equal maps may give different bytes; do
  // not compare encodings to compare maps.
  static bool Encode(EncBuf& b, const M& v) {
    b.Uint(v.size());
    for (const auto& [k, e] : v) {
      if (!Codec<K>::Encode(b, k) || !Codec<V>::Encode(b, e)) return false;
    }
    return true;
  }
  static bool Decode(Decoder& d, M& v, const Plan* p) {
    uint64_t n;
    if (!d.Uint(n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
      if (d.Empty()) {
        return d.Fail(fmt::format("gob: decoding map: length exceeds input size ({} entries)", n));
      }
      if (!d.Charge(sizeof(K) + sizeof(V) + 32)) return false;
      K key{};
      V elem{};
      if (!Codec<K>::Decode(d, key, p->key) || !Codec<V>::Decode(d, elem, p->elem)) return false;
      // The map is not cleared first, unlike a vector: received entries are merged into those
      // already in `v`, and the last one wins where a key repeats.
      v.insert_or_assign(std::move(key), std::move(elem));
    }
    return true;
  }
};

template <class T>
struct Codec<T, std::enable_if_t<base::Described<T>>> {
  static constexpr size_t kCount = base::FieldCount<T>();
  using Fn = bool (*)(Decoder&, T&, const Plan*);

  // Built once per record type. release() gives up ownership for good, so the pointer stays valid
  // for the life of the process and other descriptors may refer to it.
  static const TypeDesc* Desc() {
    static const TypeDesc* desc = [] {
      std::unique_ptr<TypeDesc> t = NewStructDesc(base::RecordName<T>(), GoPackage<T>::value);
      base::ForEachFieldDesc<T>([&](const auto& fd) {
        using M = typename std::remove_cvref_t<decltype(fd)>::Type;
        t->fields.push_back(FieldInfo{std::string(fd.name), Codec<M>::Desc()});
      });
      return t.release();
    }();
    return desc;
  }
  // A struct held by value is always sent, even when all its fields are empty.
  static bool IsZero(const T&) { return false; }
  // Each sent field is preceded by its distance from the last one sent, counted from -1. With only
  // fields 0 and 3 set, the distances are 1 and 3. A distance is thus never 0, which frees 0 to
  // mark the end of the record.
  static bool Encode(EncBuf& b, const T& v) {
    int last = -1;
    int index = 0;
    bool ok = true;
    base::VisitFields(v, [&](const auto&, const auto& member) {
      using M = std::remove_cvref_t<decltype(member)>;
      if (ok && !Codec<M>::IsZero(member)) {
        b.Uint(static_cast<uint64_t>(index - last));
        last = index;
        ok = Codec<M>::Encode(b, member);
      }
      ++index;
    });
    b.Byte(0);
    return ok;
  }

  template <size_t I>
  static bool DecodeField(Decoder& d, T& obj, const Plan* p) {
    constexpr auto fd = base::FieldAt<I>(base::Describe<T>::kFields);
    auto& member = obj.*(fd.member);
    return Codec<std::remove_cvref_t<decltype(member)>>::Decode(d, member, p);
  }
  template <size_t... I>
  static constexpr std::array<Fn, kCount> MakeTable(std::index_sequence<I...>) {
    return {&DecodeField<I>...};
  }
  static constexpr std::array<Fn, kCount> kTable = MakeTable(std::make_index_sequence<kCount>{});

  static bool Decode(Decoder& d, T& v, const Plan* p) {
    const size_t n = p->fields.size();
    // Starts at the largest size_t so that the first addition wraps round: a delta of 1 gives
    // field 0, and a following 3 gives field 3.
    size_t fieldnum = static_cast<size_t>(-1);
    while (!d.Empty()) {
      uint64_t delta;
      if (!d.Uint(delta)) return false;
      if (delta == 0) break;
      // fieldnum + 1 is the number of fields already passed, 0 at the start, so the subtraction
      // cannot go below zero. With four fields and field 0 just read, 3 is the largest delta
      // accepted.
      if (delta > n - (fieldnum + 1)) return d.Fail("gob: bad data: field numbers out of bounds");
      fieldnum += delta;
      const Plan::FieldPlan& f = p->fields[fieldnum];
      // A negative `local` marks a field with no place in this record; its bytes must still be
      // consumed to reach the next delta. A member that was not sent is left untouched, so pass a
      // fresh object if absent fields must read as zero.
      if (f.local < 0) {
        if (!d.Skip(f.wire_id, 0)) return false;
      } else if (!kTable[static_cast<size_t>(f.local)](d, v, f.sub)) {
        return false;
      }
    }
    return true;
  }
};

// --- stream entry points -----------------------------------------------------------------

template <class T>
base::Status Encoder::EncodeTo(std::string& out, const T& v) {
  const TypeDesc* desc = Codec<T>::Desc();
  // Remembers where this value's output starts, so that a failure can cut off what was added and
  // leave the earlier contents of `out` intact.
  size_t start = out.size();
  // value_ is kept between calls, so its bytes and its error are both reset, or the last value
  // would show up in this one.
  value_.data.assign(9, '\0');
  value_.error.clear();
  if (auto st = Prepare(desc, out, value_); !st) {
    out.resize(start);
    return st;
  }
  bool ok;
  if (desc->kind == Kind::kStruct) {
    ok = Codec<T>::Encode(value_, v);
  } else {
    value_.Byte(0);  // a value that is not a struct travels as field 0 of an invisible struct
    ok = Codec<T>::Encode(value_, v);
  }
  if (!ok) {
    out.resize(start);
    return base::Fail(value_.error);
  }
  CloseMessage(value_, out);
  return {};
}

template <class T>
base::Status Encoder::Encode(const T& v) {
  if (writer_ == nullptr) return base::Fail("gob: encoder has no writer");
  // The whole message is built in scratch_ before the writer is called, so a value that fails to
  // encode writes nothing.
  scratch_.clear();
  if (auto st = EncodeTo(scratch_, v); !st) return st;
  return writer_->Write(
      std::span(reinterpret_cast<const uint8_t*>(scratch_.data()), scratch_.size()));
}

// On failure `v` may be partly filled, since members are decoded straight into it.
template <class T>
base::Status Decoder::Decode(T& v) {
  const TypeDesc* desc = Codec<T>::Desc();
  int id;
  // Comes before PlanFor, which needs the type id set here to match the sent type with the local
  // descriptor.
  if (!StartValue(id)) return TakeError();
  const Plan* plan = PlanFor(desc, id, true);
  if (plan == nullptr) return TakeError();
  // Each value starts with the full limit again; what earlier values used does not count against
  // it.
  budget_ = limits_.max_alloc;
  bool ok;
  if (desc->kind == Kind::kStruct) {
    ok = Codec<T>::Decode(*this, v, plan);
  } else {
    ok = Singleton() && Codec<T>::Decode(*this, v, plan);
  }
  if (!ok) return TakeError();
  return {};
}

}  // namespace tollgate::gob
