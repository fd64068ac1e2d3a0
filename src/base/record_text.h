// Renderings of Stavik records for the security-message log lines: "%+v" (field names and
// values) and "%#v" (a literal with the type name and quoted texts), as the controller's side
// prints them, so that lines read the same on both ends.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "base/gofmt.h"
#include "base/gotime.h"
#include "base/record.h"

namespace tollgate::base {

namespace text_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptional<std::shared_ptr<T>> : std::true_type {};

template <class T>
std::string Value(const T& v, bool syntax);

template <class T>
std::string Fields(const T& v, bool syntax) {
  std::string out = "{";
  bool first = true;
  base::VisitFields(v, [&](const auto& desc, const auto& member) {
    if (!first) out += syntax ? ", " : " ";
    first = false;
    out += desc.name;
    out += ':';
    out += Value(member, syntax);
  });
  return out + "}";
}

template <class T>
std::string Value(const T& v, bool syntax) {
  using U = std::remove_cvref_t<T>;
  if constexpr (base::Described<U>) {
    return Fields(v, syntax);
  } else if constexpr (std::is_same_v<U, std::string>) {
    return syntax ? base::GoQuote(v) : v;
  } else if constexpr (std::is_same_v<U, base::Time>) {
    return v.RFC3339Nano();
  } else if constexpr (std::is_enum_v<U>) {
    return std::to_string(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (IsOptional<U>::value) {
    if (!v) return syntax ? "nil" : "<nil>";
    return "&" + Value(*v, syntax);
  } else if constexpr (base::IsVector<U>::value && !std::is_same_v<U, base::Bytes>) {
    if (syntax && v.empty()) return "nil";
    std::string out = syntax ? "{" : "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += syntax ? ", " : " ";
      out += Value(v[i], syntax);
    }
    return out + (syntax ? "}" : "]");
  } else {
    return base::GoValue(v);
  }
}

}  // namespace text_detail

// "%+v" of a described record: {Field:value Other:value}.
template <class T>
std::string PlusV(const T& record) {
  return text_detail::Fields(record, false);
}

// "%#v" of a described record: type{Field:"text", Count:1}.
template <class T>
std::string SharpV(std::string_view type_name, const T& record) {
  return std::string(type_name) + text_detail::Fields(record, true);
}

}  // namespace tollgate::base
