#include "web/request_head.h"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <cstdint>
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
#if defined(__SSE2__)
// A bit for each of the 16 bytes at `p` that is below `low` or DEL; `low` at most 0x7f. Signed,
// the bytes from 0x80 up compare below `low` too.
unsigned outsideMask(const char* p, char low) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i bad =
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(low)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
  return static_cast<unsigned>(_mm_movemask_epi8(bad));
}
#endif

const char* plainLineEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    unsigned mask = outsideMask(p, 0x20);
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

// Where the request target from `p` ends: the first byte that is not printable ASCII other than
// the blank, or `end`.
const char* targetEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    if (const unsigned mask = outsideMask(p, 0x21); mask != 0) return p + __builtin_ctz(mask);
  }
#endif
  while (p<end&& static_cast<unsigned char>(*p)> 0x20 && static_cast<unsigned char>(*p) < 0x7f) {
    ++p;
  }
  return p;
}

// Whether the token `name` is `lower` with its letters in any case. The same length; a token
// byte whose case-folded form is a lower-case letter or a dash is that letter or the dash.
bool sameName(std::string_view name, std::string_view lower) {
  for (size_t i = 0; i < lower.size(); ++i) {
    if ((static_cast<unsigned char>(name[i]) | 0x20) != static_cast<unsigned char>(lower[i])) {
      return false;
    }
  }
  return true;
}

// The names nearly every request or answer carries, by length.
struct KnownName {
  std::string_view lower;
  http::field code;
};
constexpr KnownName kKnownNames[] = {
    {"host", http::field::host},
    {"date", http::field::date},
    {"etag", http::field::etag},
    {"accept", http::field::accept},
    {"server", http::field::server},
    {"cookie", http::field::cookie},
    {"expect", http::field::expect},
    {"upgrade", http::field::upgrade},
    {"connection", http::field::connection},
    {"user-agent", http::field::user_agent},
    {"keep-alive", http::field::keep_alive},
    {"content-type", http::field::content_type},
    {"last-modified", http::field::last_modified},
    {"accept-ranges", http::field::accept_ranges},
    {"cache-control", http::field::cache_control},
    {"authorization", http::field::authorization},
    {"content-length", http::field::content_length},
    {"accept-encoding", http::field::accept_encoding},
    {"accept-language", http::field::accept_language},
    {"proxy-connection", http::field::proxy_connection},
    {"transfer-encoding", http::field::transfer_encoding},
};
constexpr size_t kLongestKnown = 17;
// Where the names of each length start in the table; those of length n end where n + 1's start.
constexpr auto kKnownFrom = [] {
  std::array<size_t, kLongestKnown + 2> from{};
  for (size_t n = 0; n < from.size(); ++n) {
    size_t i = 0;
    while (i < std::size(kKnownNames) && kKnownNames[i].lower.size() < n) ++i;
    from[n] = i;
  }
  return from;
}();
static_assert([] {
  for (size_t i = 1; i < std::size(kKnownNames); ++i) {
    if (kKnownNames[i].lower.size() < kKnownNames[i - 1].lower.size()) return false;
  }
  return kKnownNames[std::size(kKnownNames) - 1].lower.size() == kLongestKnown;
}());

// The library's code of a field name. A known name is told by its length and a comparison,
// without the library's hashed lookup (some hundred instructions a field).
http::field fieldCode(std::string_view name) {
  if (name.size() <= kLongestKnown) {
    for (size_t i = kKnownFrom[name.size()]; i < kKnownFrom[name.size() + 1]; ++i) {
      if (sameName(name, kKnownNames[i].lower)) return kKnownNames[i].code;
    }
  }
  return http::string_to_field(name);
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

// The fields of a plain head, from `p` to its empty line, as views; and what the general parser
// makes of the fields it reads itself. Null when a field is not plain or one of `refused`.
struct PlainFields {
  static constexpr size_t kMax = PlainAnswerHead::kMaxFields;
  // Left unset: some kilobytes a head mostly fills a few entries of, on every read.
  PlainFields() {}
  union {
    Field fields[kMax];
  };
  size_t count = 0;
  bool close = false;
  bool keepAlive = false;
  bool counted = false;  // a Content-Length came
  uint64_t length = 0;
};

template <size_t N>
const char* readPlainFields(const char* p, const char* end, PlainFields& out,
                            const http::field (&refused)[N]) {
  for (;;) {
    if (end - p < 2) return nullptr;
    if (p[0] == '\r') return p[1] == '\n' ? p + 2 : nullptr;
    if (out.count == PlainFields::kMax) return nullptr;
    const char* first = p;
    while (p < end && kToken[static_cast<unsigned char>(*p)]) ++p;
    if (p == first || p >= end || *p != ':') return nullptr;
    const std::string_view name(first, static_cast<size_t>(p - first));
    ++p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* eol = plainLineEnd(p, end);
    // A value folded onto the next line needs the general parser's joining.
    if (eol == nullptr || eol + 2 >= end || eol[2] == ' ' || eol[2] == '\t') return nullptr;
    const std::string_view value = trimBlanks({p, static_cast<size_t>(eol - p)});
    p = eol + 2;
    const http::field f = fieldCode(name);
    for (http::field r : refused) {
      if (f == r) return nullptr;
    }
    switch (f) {
      case http::field::transfer_encoding:
      case http::field::upgrade:
        return nullptr;
      case http::field::connection:
      case http::field::proxy_connection:
        // One word; a list is the general parser's to read.
        if (boost::beast::iequals(value, "close")) {
          out.close = true;
        } else if (boost::beast::iequals(value, "keep-alive")) {
          out.keepAlive = true;
        } else {
          return nullptr;
        }
        break;
      case http::field::content_length: {
        // One plain number, once.
        if (out.counted || value.empty() || value.size() > 18) return nullptr;
        uint64_t n = 0;
        for (char c : value) {
          if (c < '0' || c > '9') return nullptr;
          n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        out.counted = true;
        out.length = n;
        break;
      }
      default:
        break;
    }
    out.fields[out.count++] = {f, name, value};
  }
}

// "HTTP/1.0" or "HTTP/1.1" at `p`: 10 or 11, else 0.
unsigned versionAt(const char* p, const char* end) {
  if (end - p < 8 || std::memcmp(p, "HTTP/1.", 7) != 0) return 0;
  return p[7] == '1' ? 11 : p[7] == '0' ? 10 : 0;
}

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
  p = targetEnd(p, end);
  if (p == first || p >= end || *p != ' ') return std::nullopt;
  const std::string_view target(first, static_cast<size_t>(p - first));
  ++p;
  const unsigned version = versionAt(p, end);
  if (version == 0 || end - p < 10 || p[8] != '\r' || p[9] != '\n') return std::nullopt;
  p += 10;

  // Fields, kept as views until the whole head has been seen to be plain.
  static constexpr http::field kRefused[] = {http::field::content_length, http::field::expect};
  PlainFields fields;
  p = readPlainFields(p, end, fields, kRefused);
  if (p == nullptr) return std::nullopt;

  h.target(target);
  h.method_string(method);
  h.version(version);
  for (size_t i = 0; i < fields.count; ++i) {
    h.insert(fields.fields[i].name, fields.fields[i].nameText, fields.fields[i].value);
  }
  return PlainHead{static_cast<size_t>(p - in.data()),
                   version == 11 ? !fields.close : fields.keepAlive};
}

bool ReadPlainAnswerHead(std::string_view in, size_t limit, PlainAnswerHead& out) {
  const char* p = in.data();
  const char* const end = in.data() + std::min(in.size(), limit);
  // Status line: HTTP/1.x SP 3DIGIT SP reason CRLF, for an answer that has a body of a known
  // length by its status.
  const unsigned version = versionAt(p, end);
  if (version == 0 || end - p < 13 || p[8] != ' ' || p[12] != ' ') return false;
  unsigned status = 0;
  for (int i = 9; i < 12; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    status = status * 10 + static_cast<unsigned>(p[i] - '0');
  }
  if (status < 200 || status == 204 || status == 304) return false;
  const char* eol = plainLineEnd(p + 13, end);
  if (eol == nullptr) return false;
  p = eol + 2;

  static constexpr http::field kRefused[] = {http::field::expect};
  PlainFields fields;
  p = readPlainFields(p, end, fields, kRefused);
  // A body that runs to the end of the connection is the general parser's to frame.
  if (p == nullptr || !fields.counted) return false;
  out.size = static_cast<size_t>(p - in.data());
  out.status = status;
  out.length = fields.length;
  out.keepAlive = version == 11 ? !fields.close : fields.keepAlive;
  out.count = fields.count;
  for (size_t i = 0; i < fields.count; ++i) {
    out.fields[i] = {fields.fields[i].name, fields.fields[i].nameText, fields.fields[i].value};
  }
  return true;
}

}  // namespace tollgate::web
