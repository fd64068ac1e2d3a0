#include "web/request_head.h"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tollgate::web {

namespace http = boost::beast::http;

namespace {

// The token characters of method and field names.
constexpr auto kToken = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool plainByte(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; }

// Where the line from `p` ends (its '\r', followed by '\n'), when every byte before that is
// printable ASCII or a tab; null otherwise, or when no line end comes before `end`.
const char* plainLineEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7f);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, the bytes from 0x80 up compare below the blank too.
    const __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(bad));
    while (mask != 0) {
      const char* at = p + __builtin_ctz(mask);
      if (*at == '\r') return at + 1 < end && at[1] == '\n' ? at : nullptr;
      if (*at != '\t') return nullptr;
      mask &= mask - 1;
    }
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    if (*p == '\r') return p + 1 < end && p[1] == '\n' ? p : nullptr;
    if (!plainByte(static_cast<unsigned char>(*p))) return nullptr;
  }
  return nullptr;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Field {
  http::field name;
  std::string_view nameText;
  std::string_view value;
};

}  // namespace

std::optional<PlainHead> ReadPlainRequestHead(std::string_view in, size_t limit,
                                              http::request_header<>& h) {
  const char* p = in.data();
  const char* const end = in.data() + std::min(in.size(), limit);
  // Request line: method SP target SP HTTP/1.x CRLF.
  const char* first = p;
  while (p < end && kToken[static_cast<unsigned char>(*p)]) ++p;
  if (p == first || p >= end || *p != ' ') return std::nullopt;
  const std::string_view method(first, static_cast<size_t>(p - first));
  first = ++p;
  while (p < end && static_cast<unsigned char>(*p) > 0x20 && static_cast<unsigned char>(*p) < 0x7f) {
    ++p;
  }
  if (p == first || p >= end || *p != ' ') return std::nullopt;
  const std::string_view target(first, static_cast<size_t>(p - first));
  ++p;
  if (end - p < 10 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') ||
      p[8] != '\r' || p[9] != '\n') {
    return std::nullopt;
  }
  const unsigned version = p[7] == '1' ? 11 : 10;
  p += 10;

  // Fields, kept as views until the whole head has been seen to be plain.
  constexpr size_t kMaxFields = 64;
  Field fields[kMaxFields];
  size_t count = 0;
  bool close = false;
  bool keep_alive = false;
  for (;;) {
    if (end - p < 2) return std::nullopt;
    if (p[0] == '\r') {
      if (p[1] != '\n') return std::nullopt;
      p += 2;
      break;
    }
    if (count == kMaxFields) return std::nullopt;
    first = p;
    while (p < end && kToken[static_cast<unsigned char>(*p)]) ++p;
    if (p == first || p >= end || *p != ':') return std::nullopt;
    const std::string_view name(first, static_cast<size_t>(p - first));
    ++p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* eol = plainLineEnd(p, end);
    // A value folded onto the next line needs the general parser's joining.
    if (eol == nullptr || eol + 2 >= end || eol[2] == ' ' || eol[2] == '\t') return std::nullopt;
    const std::string_view value = trimBlanks({p, static_cast<size_t>(eol - p)});
    p = eol + 2;
    const http::field f = http::string_to_field(name);
    switch (f) {
      case http::field::content_length:
      case http::field::transfer_encoding:
      case http::field::upgrade:
      case http::field::expect:
        return std::nullopt;
      case http::field::connection:
      case http::field::proxy_connection:
        // One word; a list is the general parser's to read.
        if (boost::beast::iequals(value, "close")) {
          close = true;
        } else if (boost::beast::iequals(value, "keep-alive")) {
          keep_alive = true;
        } else {
          return std::nullopt;
        }
        break;
      default:
        break;
    }
    fields[count++] = {f, name, value};
  }

  h.target(target);
  h.method_string(method);
  h.version(version);
  for (size_t i = 0; i < count; ++i) h.insert(fields[i].name, fields[i].nameText, fields[i].value);
  return PlainHead{static_cast<size_t>(p - in.data()), version == 11 ? !close : keep_alive};
}

}  // namespace tollgate::web
