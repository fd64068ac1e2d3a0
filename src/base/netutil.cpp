/*
 * Parses, prints and matches IP addresses, CIDR networks, ports and host:port texts, fills socket
 * addresses and hides the credentials in URLs. Addresses travel as byte vectors of 4 or 16 bytes,
 * and an empty vector means the text did not parse, so callers test for that before use. CIDR text
 * goes through ParseCIDR, which stores the network already masked; Contains and ParseAddressRange
 * rely on that. To4 folds IPv4-mapped IPv6 addresses into 4 bytes wherever addresses are compared,
 * printed or turned into socket addresses, so both spellings of an IPv4 address behave alike.
 */
#include "base/netutil.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/strutil.h"

namespace tollgate::base {
namespace {

// Cap for both digit readers. It is tested after each digit, so n stays below it between digits
// and even n * 16 + 15 fits in an int. ZoneIndex also returns it for numbers that are too long.
constexpr int kBig = 0xFFFFFF;

// A number and how many characters it took, so the caller can step past it or check that nothing
// follows.
struct Parsed {
  int value;
  size_t used;
};

// Leading decimal digits; nullopt when there are none or the value gets too big.
std::optional<Parsed> Dtoi(std::string_view s) {
  int n = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    n = n * 10 + (s[i] - '0');
    if (n >= kBig) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  return Parsed{n, i};
}

// Hexadecimal counterpart of Dtoi, in either case. It stops at the first other character, which
// lets ParseIPv6 look at the separator that follows.
std::optional<Parsed> Xtoi(std::string_view s) {
  int n = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    n = n * 16 + d;
    if (n >= kBig) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  return Parsed{n, i};
}

IP ParseIPv4(std::string_view s) {
  IP ip(4);
  for (size_t i = 0; i < 4; ++i) {
    if (s.empty()) return {};
    if (i > 0) {
      if (s[0] != '.') return {};
      s.remove_prefix(1);
    }
    const auto p = Dtoi(s);
    if (!p || p->value > 0xFF) return {};
    // A leading zero could be read as octal elsewhere; refuse the ambiguity.
    if (p->used > 1 && s[0] == '0') return {};
    ip[i] = static_cast<uint8_t>(p->value);
    s.remove_prefix(p->used);
  }
  if (!s.empty()) return {};
  return ip;
}

// Writes groups from the left and remembers in ellipsis the byte index where "::" stood, or -1.
// The gap is opened at the end, once the number of bytes given is known. A zone suffix such as
// "%eth0" is refused.
IP ParseIPv6(std::string_view s) {
  IP ip(16);
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  int i = 0;
  while (i < 16) {
    const auto p = Xtoi(s);
    if (!p || p->value > 0xFFFF) return {};
    if (p->used < s.size() && s[p->used] == '.') {
      // A trailing dotted IPv4 part fills the last four bytes.
      if (ellipsis < 0 && i != 12) return {};
      if (i + 4 > 16) return {};
      // Xtoi only peeked at the first part, so s still starts at the first digit and the dotted
      // part is read again, this time as decimal.
      const IP ip4 = ParseIPv4(s);
      if (ip4.empty()) return {};
      std::copy(ip4.begin(), ip4.end(), ip.begin() + i);
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(p->value >> 8);
    ip[i + 1] = static_cast<uint8_t>(p->value);
    i += 2;
    s.remove_prefix(p->used);
    if (s.empty()) break;
    // A group must be followed by a colon and something more, so a single trailing colon is
    // refused while "1::" passes.
    if (s[0] != ':' || s.size() == 1) return {};
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return {};
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return {};
  // Fewer than 16 bytes were given, which only "::" allows. For "fe80::1", i is 4 and ellipsis is
  // 2, so n is 12: bytes 2 and 3 move to 14 and 15, then bytes 2 to 13 are zeroed. The move runs
  // from the end down so that no byte is overwritten before it is copied.
  if (i < 16) {
    if (ellipsis < 0) return {};
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    // "::" must stand for at least one group of zeros.
    return {};
  }
  return ip;
}

bool IsV4MappedPrefix(const IP& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return ip.size() == 16 && std::equal(std::begin(kPrefix), std::end(kPrefix), ip.begin());
}

// The 4-byte form of an IPv4 or IPv4-mapped address; empty for anything else.
IP To4(const IP& ip) {
  if (ip.size() == 4) return ip;
  if (IsV4MappedPrefix(ip)) return IP(ip.begin() + 12, ip.end());
  return {};
}

// A network as ParseCIDR builds it: ip has its host bits cleared, and mask has the same length as
// ip.
struct IPNet {
  IP ip;
  IP mask;
};

// Sets the first `ones` of `bits` bits. For 20 of 32, two bytes become 0xFF, the third is ~(0xFF
// >> 4) = 0xF0, and the last is 0.
IP CIDRMask(int ones, int bits) {
  IP m(static_cast<size_t>(bits / 8));
  for (auto& b : m) {
    if (ones >= 8) {
      b = 0xFF;
      ones -= 8;
    } else {
      b = static_cast<uint8_t>(~(0xFF >> ones));
      ones = 0;
    }
  }
  return m;
}

// Brings an IPv4 address and its mask to 4 bytes when just one of them is in 16-byte form, then
// ANDs them. Lengths that still differ give an empty result.
IP MaskIP(IP ip, IP mask) {
  if (mask.size() == 16 && ip.size() == 4 &&
      std::all_of(mask.begin(), mask.begin() + 12, [](uint8_t b) { return b == 0xFF; })) {
    mask.erase(mask.begin(), mask.begin() + 12);
  }
  if (mask.size() == 4 && IsV4MappedPrefix(ip)) ip.erase(ip.begin(), ip.begin() + 12);
  if (ip.size() != mask.size()) return {};
  for (size_t i = 0; i < ip.size(); ++i) ip[i] &= mask[i];
  return ip;
}

std::optional<IPNet> ParseCIDR(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = s.substr(0, slash);
  const std::string_view mask = s.substr(slash + 1);
  int bits = 32;
  IP ip = ParseIPv4(addr);
  if (ip.empty()) {
    bits = 128;
    ip = ParseIPv6(addr);
  }
  const auto n = Dtoi(mask);
  if (ip.empty() || !n || n->used != mask.size() || n->value > bits) return std::nullopt;
  IP m = CIDRMask(n->value, bits);
  return IPNet{MaskIP(ip, m), m};
}

// Compares network and address in their shortest forms. An IPv4 address, mapped or not, therefore
// never matches a network that stays 16 bytes long, not even "::/0".
bool Contains(const IPNet& net, const IP& addr) {
  IP nn = To4(net.ip);
  if (nn.empty()) {
    if (net.ip.size() != 16) return false;
    nn = net.ip;
  }
  IP m = net.mask;
  if (m.size() == 4) {
    if (nn.size() != 4) return false;
  } else if (m.size() == 16) {
    // An IPv4-mapped network under an IPv6 mask is compared as IPv4 on the mask's last bytes.
    if (nn.size() == 4) m.erase(m.begin(), m.begin() + 12);
  } else {
    return false;
  }
  IP ip = To4(addr);
  if (ip.empty()) ip = addr;
  if (ip.size() != nn.size()) return false;
  for (size_t i = 0; i < ip.size(); ++i) {
    if ((nn[i] & m[i]) != (ip[i] & m[i])) return false;
  }
  return true;
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Trims white space as Go's strings.TrimSpace does, the Unicode spaces included.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    if (IsAsciiSpace(s.front())) {
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune r = DecodeRune(s);
    // ASCII spaces were handled above, so a one-byte result cannot be a space and ends the
    // trimming.
    if (r.size < 2 || !IsUnicodeSpace(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    if (IsAsciiSpace(s.back())) {
      s.remove_suffix(1);
      continue;
    }
    // Find the start of the last sequence: at most three continuation bytes back.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const DecodedRune r = DecodeRune(s.substr(start));
    // The decoded character must reach exactly to the end of the text; otherwise the tail is not
    // one whole character and stays.
    if (r.size != s.size() - start || r.size < 2 || !IsUnicodeSpace(r.rune)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

std::unexpected<Error> AddrError(std::string_view addr, std::string_view why) {
  return Fail(Error::Wrap(Error(std::string(why)), "address {}: {}", addr, why));
}

// An interface name wins over a number. Otherwise "12abc" gives 12, and text without leading
// digits gives 0.
uint32_t ZoneIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  if (const unsigned index = if_nametoindex(zone.c_str()); index != 0) return index;
  // Not an interface name: a number, read as far as its digits go.
  const auto p = Dtoi(zone);
  if (p) return static_cast<uint32_t>(p->value);
  // Dtoi fails both for no digits and for too large a value; the first character tells which it
  // was.
  bool has_digits = !zone.empty() && zone[0] >= '0' && zone[0] <= '9';
  return has_digits ? kBig : 0;
}

}  // namespace

IP ParseIP(std::string_view text) {
  for (char c : text) {
    if (c == '.') return ParseIPv4(text);
    if (c == ':') return ParseIPv6(text);
  }
  return {};
}

// The buffer is sized by the longest possible text. to_chars writes no terminator, so the string
// is built from the two pointers.
std::string IPv4PortText(const std::array<uint8_t, 4>& bytes, uint16_t port) {
  char buf[sizeof "255.255.255.255:65535"];
  char* p = buf;
  char* const end = buf + sizeof(buf);
  for (size_t i = 0; i < bytes.size(); ++i) {
    p = std::to_chars(p, end, bytes[i]).ptr;
    *p++ = i < 3 ? '.' : ':';
  }
  p = std::to_chars(p, end, port).ptr;
  return std::string(buf, p);
}

// An IPv4-mapped address prints as dotted IPv4. Lengths other than 0, 4 and 16 print as "?" and
// the bytes in hex.
std::string IPString(const IP& ip) {
  if (ip.empty()) return "<nil>";
  if (const IP v4 = To4(ip); !v4.empty()) {
    return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  if (ip.size() != 16) {
    std::string out = "?";
    for (uint8_t b : ip) out += fmt::format("{:02x}", b);
    return out;
  }
  // The longest run of two or more zero groups (the first one on a tie) becomes "::".
  int e0 = -1;
  int e1 = -1;
  for (int i = 0; i < 16; i += 2) {
    int j = i;
    while (j < 16 && ip[j] == 0 && ip[j + 1] == 0) j += 2;
    if (j > i && j - i > e1 - e0) {
      e0 = i;
      e1 = j;
      i = j;
    }
  }
  // Offsets count bytes, so 2 is a single zero group, which is printed as "0" rather than
  // shortened.
  if (e1 - e0 <= 2) {
    e0 = -1;
    e1 = -1;
  }
  std::string out;
  for (int i = 0; i < 16; i += 2) {
    if (i == e0) {
      out += "::";
      // Jumps past the run and prints the next group in the same pass, without another colon:
      // 2001:db8::1 has e0 = 4 and e1 = 14. A run reaching the end leaves nothing to print.
      i = e1;
      if (i >= 16) break;
    } else if (i > 0) {
      out += ':';
    }
    out += fmt::format("{:x}", (ip[i] << 8) | ip[i + 1]);
  }
  return out;
}

// Without a slash the pattern is compared as text with IPString's output, so it must be written in
// that form: "::1" matches the loopback address, "0:0:0:0:0:0:0:1" does not.
bool IsMatchIPorCIDR(const IP& ip, std::string_view pattern) {
  if (pattern.find('/') == std::string_view::npos) return IPString(ip) == pattern;
  const auto net = ParseCIDR(pattern);
  return net && Contains(*net, ip);
}

// Equal texts match before any parsing, even when they are not addresses. A pattern without a
// slash can match in no other way.
bool IPMatchCIDR(std::string_view ip_text, std::string_view pattern) {
  if (ip_text == pattern) return true;
  if (pattern.find('/') == std::string_view::npos) return false;
  const auto net = ParseCIDR(pattern);
  if (!net) return false;
  const IP ip = ParseIP(ip_text);
  return !ip.empty() && Contains(*net, ip);
}

// Gives the network and mask as fixed arrays. An IPv4 or IPv4-mapped network fills only the first
// four bytes of each; v4 is set to false for the rest.
std::optional<AddressRange> ParseAddressRange(std::string_view cidr) {
  const auto parsed = ParseCIDR(cidr);
  if (!parsed) return std::nullopt;
  // As Contains reads the network.
  AddressRange r;
  IP nn = To4(parsed->ip);
  IP m = parsed->mask;
  if (!nn.empty()) {
    if (m.size() == 16) m.erase(m.begin(), m.begin() + 12);
  } else {
    nn = parsed->ip;
    r.v4 = false;
  }
  if (nn.size() != m.size() || (nn.size() != 4 && nn.size() != 16)) return std::nullopt;
  std::copy(nn.begin(), nn.end(), r.net.begin());
  std::copy(m.begin(), m.end(), r.mask.begin());
  return r;
}

// Compares as text: entries are trimmed but port is not, and a range such as "80-90" is not
// expanded. An empty list counts as one empty entry.
bool IsMatchPort(std::string_view port, std::string_view list) {
  while (true) {
    const size_t comma = list.find(',');
    if (TrimSpace(list.substr(0, comma)) == port) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// "example.com:80" gives "example.com" and "[::1]:443" gives "::1". Text without a colon comes
// back unchanged.
std::string StripHostPort(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return std::string(text);
  const size_t bracket = text.find(']');
  if (bracket == std::string_view::npos) return std::string(text.substr(0, text.find(':')));
  std::string_view host = text.substr(0, bracket);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  return std::string(host);
}

// Text without a colon is all host with an empty port. The port is not checked to be a number, and
// "host:" is accepted with an empty one.
Result<HostPort> ExtractHostnamePort(std::string_view text) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t last_colon = text.rfind(':');
  if (last_colon == std::string_view::npos) return HostPort{std::string(text), ""};

  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  // A colon was found, so text[0] exists. In "[::1]:80" the bracket is at 4 and the last colon at
  // 5; j = 1 and k = 5 then let the stray-bracket checks below skip the pair already matched.
  if (text[0] == '[') {
    // The closing bracket must sit just before the last colon.
    const size_t end = text.find(']');
    if (end == std::string_view::npos) return AddrError(text, "missing ']' in address");
    if (end + 1 == text.size()) return AddrError(text, kMissingPort);
    if (end + 1 != last_colon) {
      return AddrError(text, text[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = text.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = text.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return AddrError(text, kTooManyColons);
  }
  if (text.find('[', j) != std::string_view::npos) {
    return AddrError(text, "unexpected '[' in address");
  }
  if (text.find(']', k) != std::string_view::npos) {
    return AddrError(text, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(text.substr(last_colon + 1))};
}

// The address bytes choose the family, not the network name: an IPv4-mapped address becomes
// AF_INET even for "tcp6". The length is set to match the family.
Result<SockAddr> NetAddrToSockAddr(const NetAddr& addr, bool no_port) {
  if (addr.network != "tcp" && addr.network != "tcp4" && addr.network != "tcp6") {
    return Fail("not a TCP address");
  }
  const uint16_t port = no_port ? 0 : addr.port;
  SockAddr out;
  if (const IP v4 = To4(addr.ip); !v4.empty()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, v4.data(), 4);
    out.length = sizeof(sockaddr_in);
    return out;
  }
  if (addr.ip.size() == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, addr.ip.data(), 16);
    sin6->sin6_scope_id = ZoneIndex(addr.zone);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return Fail("unknown IP address format");
}

std::string RedactURL(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

}  // namespace tollgate::base
