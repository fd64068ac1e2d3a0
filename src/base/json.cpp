#include "base/json.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace tollgate::base::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// The bytes that go over as they are; everything else is escaped or checked as UTF-8.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

size_t plainPrefix(std::string_view s, size_t from = 0) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = from;
  while (i < s.size() && kPlain[p[i]]) ++i;
  return i;
}

// Short pieces are put together on the stack and appended at once: one capacity check and one
// length update instead of one per piece, and no fill of room that is overwritten anyway.
constexpr size_t kShortPiece = 96;

}  // namespace

bool IsPlain(std::string_view s) { return plainPrefix(s) == s.size(); }

void AppendString(std::string& out, std::string_view s) {
  // Records are mostly plain text, and the proxy marshals one per connection: a plain text
  // goes over with its quotes in one piece.
  size_t i = plainPrefix(s);
  if (i == s.size() && s.size() <= kShortPiece) {
    char buf[kShortPiece + 2];
    buf[0] = '"';
    if (!s.empty()) std::memcpy(buf + 1, s.data(), s.size());
    buf[s.size() + 1] = '"';
    out.append(buf, s.size() + 2);
    return;
  }
  // A text that needs escapes is mostly a JSON document carried inside another (an access
  // event's record in the event's log line), with a quote every few bytes: its pieces are put
  // together on the stack and appended a few hundred bytes at a time, not one append per
  // escape and per run between them.
  out.reserve(out.size() + s.size() + (s.size() - i) / 4 + 2);
  out += '"';
  out.append(s.data(), i);
  char buf[512];
  size_t used = 0;
  // The longest piece one step below puts in (an escape, a UTF-8 sequence).
  constexpr size_t kLongestPiece = 6;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      const size_t end = plainPrefix(s, i + 1);
      const size_t len = end - i;
      if (used + len > sizeof buf) {
        out.append(buf, used);
        used = 0;
      }
      if (len > sizeof buf) {
        out.append(s.data() + i, len);
      } else {
        std::memcpy(buf + used, s.data() + i, len);
        used += len;
      }
      i = end;
      continue;
    }
    if (used + kLongestPiece > sizeof buf) {
      out.append(buf, used);
      used = 0;
    }
    char* at = buf + used;
    at[0] = '\\';
    if (c < 0x80) {
      used += 2;
      switch (c) {
        case '"':
        case '\\':
          at[1] = static_cast<char>(c);
          break;
        case '\n':
          at[1] = 'n';
          break;
        case '\r':
          at[1] = 'r';
          break;
        case '\t':
          at[1] = 't';
          break;
        default:  // control characters, '<', '>' and '&'
          std::memcpy(at + 1, "u00", 3);
          at[4] = kHex[c >> 4];
          at[5] = kHex[c & 0xF];
          used += 4;
      }
      ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      std::memcpy(at, "\\ufffd", 6);
      used += 6;
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript parsers; Go escapes them.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      std::memcpy(at, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
      used += 6;
    } else {
      std::memcpy(at, s.data() + i, n);
      used += n;
    }
    i += n;
  }
  out.append(buf, used);
  out += '"';
}

void AppendKey(std::string& out, std::string_view name, bool& first) {
  // Record keys are rendered once per type (KeyTexts); this serves map keys and that rendering.
  if (!first) out += ',';
  first = false;
  AppendString(out, name);
  out += ':';
}

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    out += "null";  // Go refuses these; a record never holds them
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (sci) {
    // Go writes e-07 as e-7.
    size_t e = text.find('e');
    if (e != std::string_view::npos && e + 3 < text.size() + 1 && text.size() - e == 4 &&
        text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.append(text.substr(e + 3));
      return;
    }
  }
  out.append(text);
}

void AppendBase64(std::string& out, const Bytes& b) {
  out += '"';
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  if (i + 1 == b.size()) {
    uint32_t n = b[i] << 16;
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    uint32_t n = (b[i] << 16) | (b[i + 1] << 8);
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  out += '"';
}

Result<Bytes> DecodeBase64(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  if (text.size() % 4 != 0)
    return Failf("illegal base64 data at input byte {}", text.size() / 4 * 4);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = val(c)) < 0)
        return Failf("illegal base64 data at input byte {}", i + k);
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  bool need_indent = false;
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < src.size()) {
        out += src[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        need_indent = true;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty object or array stays on one line
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Printing and walking a value recurse once per level, so a document from outside nested deeper
// than this would run a thread's stack out (already near ten thousand levels on a sanitizer
// build). The controller's own decoder allows more, but nothing it sends comes near either.
constexpr size_t kMaxDepth = 1000;

bool tooDeep(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  if (tooDeep(text)) return Fail("exceeded max depth");
  Value v = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!v.is_discarded()) return v;
  // Find where the text stops being JSON, to word the error as the controller's decoder does.
  size_t pos = text.size();
  struct Sax : nlohmann::json_sax<Value> {
    size_t* pos;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t p, const std::string&,
                     const nlohmann::detail::exception&) override {
      *pos = p;
      return false;
    }
  } sax;
  sax.pos = &pos;
  Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false);
  size_t at = pos == 0 ? 0 : pos - 1;
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r')) {
    ++at;
  }
  if (at >= text.size()) return Fail("unexpected end of JSON input");
  char c = text[at];
  if (c == '"') return Fail("invalid character '\"' after top-level value");
  return Failf(
      "invalid character '{}' looking for beginning of value",
      static_cast<unsigned char>(c) < 0x20 ? fmt::format("\\x{:02x}", c) : std::string(1, c));
}

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "array";
    case Value::value_t::null:
      return "null";
    default:
      return "number";
  }
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void Decoder::typeError(const Value& j, std::string_view go_type) {
  std::string what(KindName(j));
  if (j.is_number()) what = "number " + j.dump();
  if (path_.empty()) {
    fail(Error::Format("json: cannot unmarshal {} into Go value of type {}", what, go_type));
    return;
  }
  std::string path;
  for (auto p : path_) {
    if (!path.empty()) path += '.';
    path += p;
  }
  fail(Error::Format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what,
                     struct_name_, path, go_type));
}

}  // namespace tollgate::base::json
