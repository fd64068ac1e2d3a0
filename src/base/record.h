// One description per record: its wire name and, per field, the Go field name, the member and
// the JSON tag options. JSON (base/json.h) and the object stream codec (gob/) both walk this
// description, so no record has hand-written encode/decode code.
//
//   struct LinksInfo { std::string ID; int64_t Port; };
//   TOLLGATE_RECORD(tollgate::model::LinksInfo,
//                   TOLLGATE_FIELD(ID, "id,omitempty"),
//                   TOLLGATE_FIELD(Port));
//
// Types a record may hold: bool, integers, floating point, std::string, Bytes (Go []byte),
// std::vector, std::map / std::unordered_map, std::optional and std::shared_ptr (Go pointers),
// enums (their underlying integer), Time, RawJSON and other described records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/gotime.h"

namespace tollgate::base {

// Go []byte: base64 in JSON, a byte slice on the object stream.
using Bytes = std::vector<uint8_t>;

// Go json.RawMessage: JSON text kept as it came, re-emitted unchanged.
struct RawJSON {
  std::string text;

  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

struct FieldOptions {
  std::string_view json_name;  // empty: the Go field name
  bool omitempty = false;
  bool json_skip = false;    // json:"-"
  bool json_string = false;  // json:",string": numbers and bools travel as JSON strings
  // A Go embedded (anonymous) field: JSON lifts its fields into the enclosing object unless the
  // tag names it. The object stream sends it as a field named after its type, like any other.
  bool embedded = false;
};

constexpr FieldOptions Embedded(FieldOptions o) {
  o.embedded = true;
  return o;
}

// Parses the json part of a Go struct tag: "name", "name,omitempty", ",omitempty", "-".
constexpr FieldOptions JsonTag(std::string_view tag = {}) {
  FieldOptions o;
  if (tag == "-") {
    o.json_skip = true;
    return o;
  }
  size_t comma = tag.find(',');
  o.json_name = tag.substr(0, comma);
  while (comma != std::string_view::npos) {
    tag = tag.substr(comma + 1);
    comma = tag.find(',');
    std::string_view opt = tag.substr(0, comma);
    if (opt == "omitempty") o.omitempty = true;
    if (opt == "string") o.json_string = true;
  }
  return o;
}

template <class C, class M>
struct FieldDesc {
  using Class = C;
  using Type = M;

  std::string_view name;  // the Go field name: what the object stream matches on
  M C::*member;
  FieldOptions opts;

  constexpr std::string_view JsonName() const {
    return opts.json_name.empty() ? name : opts.json_name;
  }
};

// The field descriptions of one record. A plain aggregate rather than a std::tuple: the
// descriptions of every record are evaluated wherever their header is included, and std::tuple's
// constructors cost far more to compile.
namespace detail {
template <size_t I, class D>
struct FieldSlot {
  D desc;
};
template <class Seq, class... Ds>
struct FieldListImpl;
template <size_t... I, class... Ds>
struct FieldListImpl<std::index_sequence<I...>, Ds...> : FieldSlot<I, Ds>... {
  static constexpr size_t kSize = sizeof...(Ds);
  template <class Fn>
  constexpr decltype(auto) Apply(Fn&& fn) const {
    return fn(static_cast<const FieldSlot<I, Ds>&>(*this).desc...);
  }
};
}  // namespace detail

template <class... Ds>
using FieldList = detail::FieldListImpl<std::index_sequence_for<Ds...>, Ds...>;

template <class... Ds>
constexpr FieldList<Ds...> MakeFieldList(Ds... ds) {
  return {{ds}...};
}

// The description of field number I.
template <size_t I, class D>
constexpr const D& FieldAt(const detail::FieldSlot<I, D>& slot) {
  return slot.desc;
}

// Specialised once per record through TOLLGATE_RECORD.
template <class T>
struct Describe;

template <class T>
concept Described = requires { Describe<std::remove_cvref_t<T>>::kFields; };

namespace detail {
constexpr std::string_view ShortName(std::string_view qualified) {
  size_t cut = qualified.rfind("::");
  return cut == std::string_view::npos ? qualified : qualified.substr(cut + 2);
}
}  // namespace detail

template <Described T>
constexpr std::string_view RecordName() {
  return Describe<std::remove_cvref_t<T>>::kName;
}

template <Described T>
constexpr size_t FieldCount() {
  return decltype(Describe<std::remove_cvref_t<T>>::kFields)::kSize;
}

// Calls fn(desc) for every field description of T, in declaration order.
template <Described T, class Fn>
constexpr void ForEachFieldDesc(Fn&& fn) {
  Describe<std::remove_cvref_t<T>>::kFields.Apply([&](const auto&... d) { (fn(d), ...); });
}

// Calls fn(desc, member) for every field of obj, in declaration order.
template <Described T, class Fn>
void VisitFields(T& obj, Fn&& fn) {
  Describe<std::remove_cvref_t<T>>::kFields.Apply(
      [&](const auto&... d) { (fn(d, obj.*(d.member)), ...); });
}

// Calls fn(desc, member) for field number i; returns false when there is no such field.
template <Described T, class Fn>
bool VisitField(T& obj, size_t i, Fn&& fn) {
  bool found = false;
  size_t n = 0;
  Describe<std::remove_cvref_t<T>>::kFields.Apply([&](const auto&... d) {
    ((n++ == i ? (fn(d, obj.*(d.member)), found = true) : false), ...);
  });
  return found;
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

}  // namespace tollgate::base

#define TOLLGATE_RECORD(Type, ...)                                                        \
  template <>                                                                             \
  struct tollgate::base::Describe<Type> {                                                 \
    using Self = Type;                                                                    \
    static constexpr std::string_view kName = ::tollgate::base::detail::ShortName(#Type); \
    static constexpr auto kFields = ::tollgate::base::MakeFieldList(__VA_ARGS__);         \
  }

#define TOLLGATE_FIELD(member, ...)                                  \
  ::tollgate::base::FieldDesc<Self, decltype(Self::member)> {        \
    #member, &Self::member, ::tollgate::base::JsonTag(__VA_ARGS__)   \
  }

// A Go embedded field; the member is named after its type, as Go names it.
#define TOLLGATE_EMBED(member, ...)                                                        \
  ::tollgate::base::FieldDesc<Self, decltype(Self::member)> {                              \
    #member, &Self::member,                                                                \
        ::tollgate::base::Embedded(::tollgate::base::JsonTag(__VA_ARGS__))                 \
  }
