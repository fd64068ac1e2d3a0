// Text helpers shared across the agent.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tollgate::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t size;
};

// Decodes the first UTF-8 sequence of s. An empty text gives {kRuneError, 0}; an invalid,
// overlong, surrogate or truncated sequence gives {kRuneError, 1}, so callers always advance.
DecodedRune DecodeRune(std::string_view s);

// True when some element of a equals some element of b under Unicode simple case folding
// ("Foo" matches "fOO", "K" matches the Kelvin sign); false when either list is empty.
bool SliceStrInSlice(std::span<const std::string> a, std::span<const std::string> b);

}  // namespace tollgate::base
