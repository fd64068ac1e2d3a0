// Values rendered the way Go's fmt package prints them with %v, the forms the system's log lines
// and dumps use: "[a b c]", "map[k:v]", "{Field:val}", "1m0s".
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tollgate::base {

// %v of a float64: the shortest digits that round-trip, in exponent form when the decimal
// exponent is below -4 or at least 6 ("3.14", "100000", "1e+06", "1e-05", "-0", "+Inf", "NaN").
std::string GoFloat(double v);
// %v of a float32: the same rules with the shortest digits that round-trip as a float32.
std::string GoFloat(float v);

// time.Duration's String: "0s", "1.5s", "500ms", "1µs", "2h0m0s", "-1m0s".
std::string GoDuration(std::chrono::nanoseconds d);

// strconv.Quote: double-quoted with Go escapes; printable runes are kept as UTF-8, invalid bytes
// become \xNN and other non-printable runes \uNNNN or \UNNNNNNNN.
std::string GoQuote(std::string_view s);

// True for the runes Go's strconv.IsPrint accepts (letters, marks, numbers, punctuation, symbols
// and the ASCII space).
bool GoIsPrint(char32_t r);

namespace gofmt_detail {

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept MapLike = std::ranges::input_range<T> && requires {
  typename T::key_type;
} && requires {
  typename T::mapped_type;
};

template <class T>
concept ListLike = std::ranges::input_range<T> && !StringLike<T> && !MapLike<T>;

// Go orders map keys for printing: numbers numerically, strings byte-wise, false before true.
template <class K>
bool KeyLess(const K& a, const K& b) {
  if constexpr (StringLike<K>) {
    return std::string_view(a) < std::string_view(b);
  } else {
    return a < b;
  }
}

}  // namespace gofmt_detail

template <class T>
std::string GoValue(const T& v);

// "[a b c]": each element as %v, separated by one blank.
template <std::ranges::input_range R>
std::string GoList(const R& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += GoValue(item);
  }
  out += ']';
  return out;
}

// "map[k1:v1 k2:v2]" with the keys in Go's printing order, whatever the container's own order.
template <gofmt_detail::MapLike M>
std::string GoMap(const M& m) {
  using Entry = std::ranges::range_value_t<M>;
  std::vector<const Entry*> entries;
  for (const auto& e : m) entries.push_back(&e);
  std::stable_sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) {
    return gofmt_detail::KeyLess(a->first, b->first);
  });
  std::string out = "map[";
  bool first = true;
  for (const Entry* e : entries) {
    if (!first) out += ' ';
    first = false;
    out += GoValue(e->first);
    out += ':';
    out += GoValue(e->second);
  }
  out += ']';
  return out;
}

// One field of a struct printed with %+v: the name and the value already rendered as %v.
struct GoField {
  template <class T>
  GoField(std::string_view field_name, const T& v) : name(field_name), value(GoValue(v)) {}

  std::string name;
  std::string value;
};

// "{Name:web Port:443}" as %+v prints a struct.
std::string GoStruct(std::initializer_list<GoField> fields);

// %v of one value: strings as they are, bool as true/false, integers in decimal (bytes too),
// floats as GoFloat, durations as GoDuration, maps as GoMap, other ranges as GoList, and anything
// else through its fmt formatter.
template <class T>
std::string GoValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (gofmt_detail::StringLike<U>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::same_as<U, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<U>) {
    if constexpr (std::same_as<U, float>) {
      return GoFloat(v);
    } else {
      return GoFloat(static_cast<double>(v));
    }
  } else if constexpr (std::integral<U>) {
    if constexpr (std::is_signed_v<U>) {
      return fmt::format("{}", static_cast<long long>(v));
    } else {
      return fmt::format("{}", static_cast<unsigned long long>(v));
    }
  } else if constexpr (std::is_convertible_v<const U&, std::chrono::nanoseconds>) {
    return GoDuration(std::chrono::nanoseconds(v));
  } else if constexpr (gofmt_detail::MapLike<U>) {
    return GoMap(v);
  } else if constexpr (gofmt_detail::ListLike<U>) {
    return GoList(v);
  } else {
    return fmt::format("{}", v);
  }
}

}  // namespace tollgate::base
