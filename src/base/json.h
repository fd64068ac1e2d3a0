// JSON with the rules of the controller's own encoder and decoder (Go's encoding/json), driven
// by the record descriptions of base/record.h:
//  - output: fields in declaration order, map keys sorted, omitempty, []byte as base64, a
//    list or map field with nothing in it as null (Go's nil slice or map), times as RFC 3339, "<",
//    ">" and "&" escaped, floats in Go's shortest form;
//  - input: a key matches its field exactly, else without regard to case; unknown keys are
//    ignored; missing keys leave the field as it was; null leaves a value alone (a pointer
//    becomes empty); a wrong type is reported after the rest has been decoded.
// Types may take over their own encoding with `std::string MarshalJSON() const` and
// `Status UnmarshalJSON(std::string_view)`.
#pragma once

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/gotime.h"
#include "base/record.h"

namespace tollgate::base::json {

using Value = nlohmann::json;

// --- traits ------------------------------------------------------------------------------

template <class T>
concept CustomMarshal = requires(const T& t) {
  { t.MarshalJSON() } -> std::convertible_to<std::string>;
};
template <class T>
concept CustomUnmarshal = requires(T& t, std::string_view s) {
  { t.UnmarshalJSON(s) } -> std::same_as<Status>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

// The record an embedded field lifts into its parent: the field's own type or, for a Go
// pointer, what it points to.
template <class M>
struct Lifted {
  static constexpr bool value = Described<M>;
  using type = M;
};
template <class T>
struct Lifted<std::optional<T>> {
  static constexpr bool value = Described<T>;
  using type = T;
};
template <class T>
struct Lifted<std::shared_ptr<T>> {
  static constexpr bool value = Described<T>;
  using type = T;
};

// Go's name for a C++ field type, as decode errors print it.
template <class T>
std::string GoTypeName();

// --- output ------------------------------------------------------------------------------

void AppendString(std::string& out, std::string_view s);
// Whether AppendString writes `s` as it stands between its quotes (nothing escaped or replaced).
bool IsPlain(std::string_view s);
// `,"name":` (without the comma for the first member) of an object.
void AppendKey(std::string& out, std::string_view name, bool& first);
void AppendFloat(std::string& out, double v);
void AppendBase64(std::string& out, const Bytes& b);

template <class T>
void Append(std::string& out, const T& v);
template <class T>
void AppendFields(std::string& out, const T& v, bool& first);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJSON> ||
                       IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsSharedPtr<T>::value) {
    return v == nullptr;
  } else {
    return false;  // structs and times are never empty
  }
}

template <class K>
std::string MapKeyText(const K& k) {
  if constexpr (std::is_convertible_v<K, std::string_view>) {
    return std::string(k);
  } else {
    static_assert(std::is_integral_v<K>, "map keys are texts or integers");
    return std::to_string(k);
  }
}

template <class T>
void Append(std::string& out, const T& v) {
  if constexpr (CustomMarshal<T>) {
    out += v.MarshalJSON();
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    Append(out, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendFloat(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    AppendBase64(out, v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    out += v.text.empty() ? "null" : v.text;
  } else if constexpr (std::is_same_v<T, Time>) {
    out += '"';
    out += v.RFC3339Nano();
    out += '"';
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (v) {
      Append(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      Append(out, e);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    std::vector<std::pair<std::string, const typename T::mapped_type*>> entries;
    entries.reserve(v.size());
    for (const auto& [k, val] : v) entries.emplace_back(MapKeyText(k), &val);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (const auto& [k, val] : entries) {
      AppendKey(out, k, first);
      Append(out, *val);
    }
    out += '}';
  } else if constexpr (Described<T>) {
    out += '{';
    bool first = true;
    AppendFields(out, v, first);
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "no JSON encoding for this type");
  }
}

// The embedded record a field lifts into its parent, or nullptr when it lifts nothing.
template <class M>
const auto* LiftedRecord(const M& member) {
  if constexpr (IsOptional<M>::value || IsSharedPtr<M>::value) {
    return member ? &*member : nullptr;
  } else {
    return &member;
  }
}

// The keys of record T's fields as they are written after a member (`,"name":`), in
// declaration order: escaped once per process instead of once per record written.
template <class T>
const std::vector<std::string>& KeyTexts() {
  // Never destroyed: records may still be written while the process exits.
  static const auto* keys = [] {
    auto* out = new std::vector<std::string>;
    ForEachFieldDesc<T>([&](const auto& d) {
      std::string key;
      bool first = false;
      AppendKey(key, d.JsonName(), first);
      out->push_back(std::move(key));
    });
    return out;
  }();
  return *keys;
}

template <class T>
void AppendFields(std::string& out, const T& v, bool& first) {
  const std::vector<std::string>& keys = KeyTexts<T>();
  size_t index = 0;
  VisitFields(v, [&](const auto& d, const auto& member) {
    const std::string& key = keys[index++];
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (Lifted<M>::value) {
      if (d.opts.embedded && d.opts.json_name.empty()) {
        if (const auto* inner = LiftedRecord(member)) AppendFields(out, *inner, first);
        return;
      }
    }
    if (d.opts.json_skip || (d.opts.omitempty && IsEmptyValue(member))) return;
    // The stored key starts with its comma, left out for the first member.
    const size_t skip = first ? 1 : 0;
    out.append(key.data() + skip, key.size() - skip);
    first = false;
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (IsVector<M>::value || IsMap<M>::value) {
      // The controller's encoder writes a list or map that was never filled as null, and
      // records here cannot tell such a one from one filled with nothing.
      if (member.empty()) {
        out += "null";
        return;
      }
    }
    if constexpr (std::is_arithmetic_v<M>) {
      if (d.opts.json_string) {
        std::string inner;
        Append(inner, member);
        AppendString(out, inner);
        return;
      }
    }
    Append(out, member);
  });
}

template <class T>
std::string Marshal(const T& v) {
  std::string out;
  Append(out, v);
  return out;
}

// Re-indents compact JSON the way Go's MarshalIndent does.
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

template <class T>
std::string MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  return Indent(Marshal(v), prefix, indent);
}

// --- input -------------------------------------------------------------------------------

// Parses JSON text; errors read like the Go decoder's ("unexpected end of JSON input").
Result<Value> Parse(std::string_view text);
// The JSON kind as Go's type errors name it: "string", "number", "object", "array", "bool".
std::string_view KindName(const Value& v);
bool EqualFoldASCII(std::string_view a, std::string_view b);
Result<Bytes> DecodeBase64(std::string_view text);

class Decoder {
 public:
  template <class T>
  void Decode(const Value& j, T& out);

  const std::optional<Error>& error() const { return error_; }

 private:
  template <class T>
  void decodeStruct(const Value& j, T& out);
  template <class T>
  bool decodeKey(T& out, const std::string& key, const Value& val, bool exact);
  template <class T>
  void decodeInteger(const Value& j, T& out);
  void typeError(const Value& j, std::string_view go_type);
  void fail(Error e) {
    if (!error_) error_ = std::move(e);
  }

  std::optional<Error> error_;
  std::string struct_name_;
  std::vector<std::string_view> path_;
};

template <class T>
void Decoder::decodeInteger(const Value& j, T& out) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(u);
        return;
      }
    } else {
      auto s = j.get<int64_t>();
      if (std::in_range<T>(s)) {
        out = static_cast<T>(s);
        return;
      }
    }
  }
  typeError(j, GoTypeName<T>());
}

template <class T>
void Decoder::Decode(const Value& j, T& out) {
  if constexpr (CustomUnmarshal<T>) {
    if (auto st = out.UnmarshalJSON(j.dump()); !st) fail(st.error());
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    Decode(j, *out);
  } else if constexpr (IsSharedPtr<T>::value) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    if (!out) out = std::make_shared<typename T::element_type>();
    Decode(j, *out);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    out.text = j.dump();
  } else if (j.is_null()) {
    return;  // Go leaves non-pointer values alone on null
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_boolean()) {
      out = j.get<bool>();
    } else {
      typeError(j, "bool");
    }
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw{};
    decodeInteger(j, raw);
    out = static_cast<T>(raw);
  } else if constexpr (std::is_integral_v<T>) {
    decodeInteger(j, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_number()) {
      out = j.get<T>();
    } else {
      typeError(j, GoTypeName<T>());
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_string()) {
      out = j.get<std::string>();
    } else {
      typeError(j, "string");
    }
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!j.is_string()) return typeError(j, "[]uint8");
    auto b = DecodeBase64(j.get_ref<const std::string&>());
    if (!b) return fail(b.error());
    out = std::move(*b);
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!j.is_string()) return typeError(j, "time.Time");
    auto t = Time::ParseRFC3339(j.get_ref<const std::string&>());
    if (!t) return fail(t.error());
    out = *t;
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return typeError(j, GoTypeName<T>());
    out.clear();
    out.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) Decode(j[i], out[i]);
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return typeError(j, GoTypeName<T>());
    using K = typename T::key_type;
    for (const auto& [k, val] : j.items()) {
      K key{};
      if constexpr (std::is_same_v<K, std::string>) {
        key = k;
      } else {
        auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), key);
        if (ec != std::errc() || p != k.data() + k.size()) {
          typeError(Value(k), GoTypeName<K>());
          continue;
        }
      }
      Decode(val, out[key]);
    }
  } else if constexpr (Described<T>) {
    if (!j.is_object()) return typeError(j, std::string(RecordName<T>()));
    decodeStruct(j, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this type");
  }
}

// Whether record T (or a record it embeds) has a field for this key.
template <class T>
bool HasJsonField(std::string_view key, bool exact) {
  bool found = false;
  ForEachFieldDesc<T>([&](const auto& d) {
    using M = typename std::remove_cvref_t<decltype(d)>::Type;
    if (found || d.opts.json_skip) return;
    if constexpr (Lifted<M>::value) {
      if (d.opts.embedded && d.opts.json_name.empty()) {
        found = HasJsonField<typename Lifted<M>::type>(key, exact);
        return;
      }
    }
    found = exact ? d.JsonName() == key : EqualFoldASCII(d.JsonName(), key);
  });
  return found;
}

template <class T>
void Decoder::decodeStruct(const Value& j, T& out) {
  std::string saved_struct = struct_name_;
  if (path_.empty()) struct_name_ = std::string(RecordName<T>());
  for (const auto& [key, val] : j.items()) {
    // Exact match first, then the first field that matches without regard to case.
    if (!decodeKey(out, key, val, true)) decodeKey(out, key, val, false);
  }
  if (path_.empty()) struct_name_ = saved_struct;
}

template <class T>
bool Decoder::decodeKey(T& out, const std::string& key, const Value& val, bool exact) {
  bool done = false;
  VisitFields(out, [&](const auto& d, auto& member) {
    if (done || d.opts.json_skip) return;
    using Mem = std::remove_cvref_t<decltype(member)>;
    if constexpr (Lifted<Mem>::value) {
      if (d.opts.embedded && d.opts.json_name.empty()) {
        using E = typename Lifted<Mem>::type;
        if (!HasJsonField<E>(key, exact)) return;
        if constexpr (Described<Mem>) {
          done = decodeKey(member, key, val, exact);
        } else {
          if (!member) {
            if constexpr (IsSharedPtr<Mem>::value) {
              member = std::make_shared<E>();
            } else {
              member.emplace();
            }
          }
          done = decodeKey(*member, key, val, exact);
        }
        return;
      }
    }
    std::string_view name = d.JsonName();
    if (exact ? name != key : !EqualFoldASCII(name, key)) return;
    done = true;
    path_.push_back(name);
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_arithmetic_v<M>) {
      if (d.opts.json_string && val.is_string()) {
        auto inner = Parse(val.template get<std::string>());
        if (inner) {
          Decode(*inner, member);
        } else {
          typeError(val, GoTypeName<M>());
        }
        path_.pop_back();
        return;
      }
    }
    Decode(val, member);
    path_.pop_back();
  });
  return done;
}

template <class T>
Status FromValue(const Value& j, T& out) {
  Decoder d;
  d.Decode(j, out);
  if (d.error()) return Fail(*d.error());
  return {};
}

template <class T>
Status Unmarshal(std::string_view text, T& out) {
  auto j = Parse(text);
  if (!j) return Fail(j.error());
  return FromValue(*j, out);
}

template <class T>
std::string GoTypeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "int";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<T, int8_t>)
    return "int8";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "uint64";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<T, uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<T, double>)
    return "float64";
  else if constexpr (std::is_same_v<T, float>)
    return "float32";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, Bytes>)
    return "[]uint8";
  else if constexpr (std::is_same_v<T, Time>)
    return "time.Time";
  else if constexpr (IsVector<T>::value)
    return "[]" + GoTypeName<typename T::value_type>();
  else if constexpr (IsMap<T>::value)
    return "map[" + GoTypeName<typename T::key_type>() + "]" +
           GoTypeName<typename T::mapped_type>();
  else if constexpr (IsOptional<T>::value)
    return "*" + GoTypeName<typename T::value_type>();
  else if constexpr (IsSharedPtr<T>::value)
    return "*" + GoTypeName<typename T::element_type>();
  else if constexpr (Described<T>)
    return std::string(RecordName<T>());
  else if constexpr (std::is_enum_v<T>)
    return GoTypeName<std::underlying_type_t<T>>();
  else
    return "value";
}

}  // namespace tollgate::base::json
