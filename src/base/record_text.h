// Renderings of Stavik records for the security-message log lines: "%+v" (field names and
// values) and "%#v" (a literal with the type name and quoted texts), as the controller's side
// prints them, so that lines read the same on both ends.
#pragma once

#include <iterator>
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

// Each rendering appends to one buffer: a line that prints thousands of records (a peer list)
// would otherwise build and copy a string per field of each.
template <class T>
void AppendValue(std::string& out, const T& v, bool syntax);

template <class T>
void AppendFields(std::string& out, const T& v, bool syntax) {
  out += '{';
  bool first = true;
  base::VisitFields(v, [&](const auto& desc, const auto& member) {
    if (!first) out += syntax ? ", " : " ";
    first = false;
    out += desc.name;
    out += ':';
    AppendValue(out, member, syntax);
  });
  out += '}';
}

template <class T>
void AppendValue(std::string& out, const T& v, bool syntax) {
  using U = std::remove_cvref_t<T>;
  if constexpr (base::Described<U>) {
    AppendFields(out, v, syntax);
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (syntax) {
      out += base::GoQuote(v);
    } else {
      out += v;
    }
  } else if constexpr (std::is_same_v<U, base::Time>) {
    out += v.RFC3339Nano();
  } else if constexpr (std::is_enum_v<U>) {
    out += std::to_string(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (IsOptional<U>::value) {
    if (!v) {
      out += syntax ? "nil" : "<nil>";
      return;
    }
    out += '&';
    AppendValue(out, *v, syntax);
  } else if constexpr (base::IsVector<U>::value && !std::is_same_v<U, base::Bytes>) {
    if (syntax && v.empty()) {
      out += "nil";
      return;
    }
    out += syntax ? '{' : '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += syntax ? ", " : " ";
      AppendValue(out, v[i], syntax);
    }
    out += syntax ? '}' : ']';
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>) {
    if constexpr (std::is_signed_v<U>) {
      fmt::format_to(std::back_inserter(out), "{}", static_cast<long long>(v));
    } else {
      fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned long long>(v));
    }
  } else {
    out += base::GoValue(v);
  }
}

template <class T>
std::string Fields(const T& v, bool syntax) {
  std::string out;
  AppendFields(out, v, syntax);
  return out;
}

}  // namespace text_detail

// "%+v" of a described record: {Field:value Other:value}.
template <class T>
std::string PlusV(const T& record) {
  return text_detail::Fields(record, false);
}

// PlusV written onto the end of `out`: a line that lists many records grows one buffer.
template <class T>
void AppendPlusV(std::string& out, const T& record) {
  text_detail::AppendFields(out, record, false);
}

// "%#v" of a described record: type{Field:"text", Count:1}.
template <class T>
std::string SharpV(std::string_view type_name, const T& record) {
  return std::string(type_name) + text_detail::Fields(record, true);
}

}  // namespace tollgate::base
