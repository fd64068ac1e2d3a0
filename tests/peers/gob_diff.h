// Field-by-field comparison of records, driven by their descriptions, for test failures that
// name the differing field.
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/gotime.h"
#include "base/record.h"

namespace tollgate::interop {

// Here a is the wanted value and b the one received. Differences are appended to out, which isn't
// cleared, so equal values leave it as it was.
template <class T>
void Diff(const std::string& path, const T& a, const T& b, std::vector<std::string>& out);

namespace detail {
// Shared pointers and optionals share one trait, since both are tested as bool and dereferenced
// alike.
template <class T>
struct IsPtr : std::false_type {};
template <class T>
struct IsPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsPtr<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
// Matches std::map with the default comparator and allocator; other map types fall through to the
// later branches of Diff.
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};

// Prints the stored parts beside the formatted text, so times that format alike but differ in the
// utc flag or offset can be told apart.
inline std::string Show(const base::Time& t) {
  return fmt::format("{} (sec {} nsec {} utc {} offset {})", t.RFC3339Nano(), t.sec, t.nsec, t.utc,
                     t.offset_sec);
}
}  // namespace detail

template <class T>
void Diff(const std::string& path, const T& a, const T& b, std::vector<std::string>& out) {
  // Recurses into each described field and extends the path: a field named X under m is reported
  // as m.X.
  if constexpr (base::Described<T>) {
    base::ForEachFieldDesc<T>([&](const auto& d) {
      Diff(path + "." + std::string(d.name), a.*(d.member), b.*(d.member), out);
    });
  } else if constexpr (detail::IsPtr<T>::value) {
    // Two empty pointers are equal; if just one is empty, that is reported. Neither case may reach
    // the dereference below.
    if (!a || !b) {
      if (static_cast<bool>(a) != static_cast<bool>(b)) {
        out.push_back(fmt::format("{}: want {}, got {}", path, a ? "present" : "absent",
                                  b ? "present" : "absent"));
      }
      return;
    }
    Diff(path, *a, *b, out);
  } else if constexpr (base::IsVector<T>::value && !std::is_same_v<T, base::Bytes>) {
    // Unequal sizes end the comparison here, which keeps b[i] in range below. Bytes are left out
    // so they are compared whole further down.
    if (a.size() != b.size()) {
      out.push_back(fmt::format("{}: want {} elements, got {}", path, a.size(), b.size()));
      return;
    }
    for (size_t i = 0; i < a.size(); ++i) Diff(fmt::format("{}[{}]", path, i), a[i], b[i], out);
  } else if constexpr (detail::IsMap<T>::value) {
    if (a.size() != b.size()) {
      out.push_back(fmt::format("{}: want {} entries, got {}", path, a.size(), b.size()));
      return;
    }
    // Walking only the keys of a is enough because the sizes match: with {x, y} against {x, z}, y
    // is reported missing.
    for (const auto& [k, v] : a) {
      auto it = b.find(k);
      if (it == b.end()) {
        out.push_back(fmt::format("{}[{}]: missing", path, k));
      } else {
        Diff(fmt::format("{}[{}]", path, k), v, it->second, out);
      }
    }
  } else if constexpr (std::is_same_v<T, base::Time>) {
    if (!(a == b)) {
      out.push_back(fmt::format("{}: want {}, got {}", path, detail::Show(a), detail::Show(b)));
    }
  } else if constexpr (std::is_same_v<T, base::RawJSON>) {
    if (a.text != b.text) out.push_back(fmt::format("{}: want {}, got {}", path, a.text, b.text));
  } else if constexpr (std::is_enum_v<T>) {
    if (a != b) {
      // Printed as the underlying number, so values without an enumerator can be shown too.
      out.push_back(fmt::format("{}: want {}, got {}", path,
                                static_cast<std::underlying_type_t<T>>(a),
                                static_cast<std::underlying_type_t<T>>(b)));
    }
  } else if constexpr (std::is_same_v<T, base::Bytes>) {
    if (a != b) out.push_back(fmt::format("{}: bytes differ", path));
  } else {
    // Other types need an equality operator and fmt support, or the instantiation won't compile.
    if (!(a == b)) out.push_back(fmt::format("{}: want {}, got {}", path, a, b));
  }
}

}  // namespace tollgate::interop
