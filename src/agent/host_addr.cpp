/*
 * Collects the host's addresses from several sources and keeps a set of them for later lookups.
 * GetInfo walks the interface list, asks routing netlink for links and their IPv4 addresses, reads
 * the local route table through the "ip" command, and last asks the cloud metadata services for a
 * public address. Only a failure to read the interface list makes it fail; trouble with the other
 * sources is logged or leaves their part empty. The set is replaced under an exclusive lock, while
 * HostIP and HostIPList read it under a shared one.
 */
#include "agent/host_addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include "agent/ipdetect.h"
#include "base/exec.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/netutil.h"

namespace tollgate::agent {

namespace log = base::log;
namespace ip = boost::asio::ip;
using base::Fail;
using base::Failf;
using base::Result;

namespace {

// One routing-netlink dump (all links, or all addresses of a family). Blocks.
Result<std::vector<NetlinkMessage>> NetlinkDump(uint16_t type, uint8_t family) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  // Closes the socket on each of the return paths below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  struct {
    nlmsghdr h;
    union {
      ifinfomsg link;
      ifaddrmsg addr;
    } body;
  } req{};
  // The kernel expects a different body for each request type, so the length covers just the one
  // in use: 16 + 16 = 32 bytes for links, 16 + 8 = 24 for addresses.
  size_t body = type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(ifaddrmsg);
  req.h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body));
  req.h.nlmsg_type = type;
  // The dump flag asks for the whole table. The reply may span several datagrams and ends with
  // NLMSG_DONE, hence the receive loop.
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  if (type == RTM_GETLINK) {
    req.body.link.ifi_family = family;
  } else {
    req.body.addr.ifa_family = family;
  }
  // The port id stays zero, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return Failf("netlink send: {}", std::strerror(errno));
  }

  std::vector<NetlinkMessage> out;
  std::vector<uint8_t> buf(kNetlinkReadBuffer);
  for (;;) {
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &mh, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("netlink receive: {}", std::strerror(errno));
    }
    // The rest of a truncated datagram is lost, so the dump fails instead of returning a list with
    // gaps.
    if (mh.msg_flags & MSG_TRUNC) return Fail("netlink receive: message truncated");
    auto msgs = ParseNetlinkMessages(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!msgs) return Failf("netlink receive: {}", msgs.error().message());
    for (auto& m : *msgs) {
      if (m.header.nlmsg_type == NLMSG_DONE) return out;
      if (m.header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr err{};
        // The copy is bounded by the payload size, and fields that a short payload does not reach
        // stay zero.
        std::memcpy(&err, m.data.data(), std::min(m.data.size(), sizeof err));
        // An error code of zero is an acknowledgement, not a failure. Real errors arrive as
        // negative errno values, so -1 is reported below as the text for errno 1.
        if (err.error == 0) continue;
        return Failf("netlink: {}", std::strerror(-err.error));
      }
      out.push_back(std::move(m));
    }
  }
}

// Calls fn(type, payload) for each attribute in the bytes.
template <class Fn>
void ForEachAttr(const uint8_t* data, size_t len, Fn fn) {
  auto* rta = reinterpret_cast<const rtattr*>(data);
  // This must be signed: RTA_NEXT subtracts the padded length, so a final attribute of 7 bytes
  // without padding takes the count from 7 to -1, and RTA_OK then ends the loop.
  int left = static_cast<int>(len);
  while (RTA_OK(rta, left)) {
    // The mask removes the nested and byte-order flag bits, so that the type compares equal to the
    // plain IFLA_ and IFA_ constants.
    fn(rta->rta_type & NLA_TYPE_MASK,
       std::span<const uint8_t>(static_cast<const uint8_t*>(RTA_DATA(rta)), RTA_PAYLOAD(rta)));
    rta = RTA_NEXT(rta, left);
  }
}

std::string AttrString(std::span<const uint8_t> b) {
  std::string s(b.begin(), b.end());
  // Kernel strings usually carry their terminating NUL in the payload. Leaving it in would make
  // "bridge" compare unequal to the link kind.
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

std::string KindName(std::string kind) {
  // Links without a kind attribute, such as loopback, end up here.
  if (kind.empty()) return "device";
  if (kind == "tun") return "tuntap";
  return kind;
}

Result<std::vector<NetLink>> ListLinks() {
  auto msgs = NetlinkDump(RTM_GETLINK, AF_UNSPEC);
  if (!msgs) return Fail(msgs.error());
  std::vector<NetLink> links;
  for (const auto& m : *msgs) {
    // The size test comes before the memcpy, which would otherwise read past a short payload.
    if (m.header.nlmsg_type != RTM_NEWLINK || m.data.size() < sizeof(ifinfomsg)) continue;
    ifinfomsg ifi{};
    std::memcpy(&ifi, m.data.data(), sizeof ifi);
    NetLink link;
    link.index = ifi.ifi_index;
    std::string kind;
    // Attributes start after the fixed header, rounded up to netlink's alignment.
    size_t off = NLMSG_ALIGN(sizeof(ifinfomsg));
    if (m.data.size() < off) continue;
    ForEachAttr(m.data.data() + off, m.data.size() - off, [&](int t, std::span<const uint8_t> v) {
      if (t == IFLA_IFNAME) link.name = AttrString(v);
      if (t == IFLA_LINKINFO) {
        // The link info payload is itself a list of attributes, so the kind takes a second walk
        // one level down.
        ForEachAttr(v.data(), v.size(), [&](int it, std::span<const uint8_t> iv) {
          if (it == IFLA_INFO_KIND) kind = AttrString(iv);
        });
      }
    });
    link.type = KindName(kind);
    links.push_back(std::move(link));
  }
  return links;
}

// IPv4 addresses by link index.
Result<std::map<int, std::vector<IPv4Net>>> ListIPv4Addrs() {
  auto msgs = NetlinkDump(RTM_GETADDR, AF_INET);
  if (!msgs) return Fail(msgs.error());
  std::map<int, std::vector<IPv4Net>> out;
  for (const auto& m : *msgs) {
    if (m.header.nlmsg_type != RTM_NEWADDR || m.data.size() < sizeof(ifaddrmsg)) continue;
    ifaddrmsg ifa{};
    std::memcpy(&ifa, m.data.data(), sizeof ifa);
    if (ifa.ifa_family != AF_INET) continue;
    // Both are gathered before choosing, so the result does not depend on the order of the
    // attributes.
    std::optional<ip::address_v4> local, address;
    size_t off = NLMSG_ALIGN(sizeof(ifaddrmsg));
    ForEachAttr(m.data.data() + off, m.data.size() - off, [&](int t, std::span<const uint8_t> v) {
      // Attributes of other sizes, such as labels, are passed over. This also keeps the copy
      // within the four bytes of b.
      if (v.size() != 4) return;
      ip::address_v4::bytes_type b;
      std::copy(v.begin(), v.end(), b.begin());
      if (t == IFA_LOCAL) local = ip::address_v4(b);
      if (t == IFA_ADDRESS) address = ip::address_v4(b);
    });
    // On point-to-point links IFA_ADDRESS is the peer; the link's own address is IFA_LOCAL.
    auto own = local ? local : address;
    if (!own) continue;
    out[static_cast<int>(ifa.ifa_index)].push_back(IPv4Net(*own, ifa.ifa_prefixlen));
  }
  return out;
}

bool NetContains(const IPv4Net& net, const ip::address_v4& a) {
  uint32_t mask = net.netmask().to_uint();
  return (net.address().to_uint() & mask) == (a.to_uint() & mask);
}

int PrefixOf(const sockaddr* mask) {
  if (mask->sa_family == AF_INET) {
    return std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  }
  int bits = 0;
  for (uint8_t b : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) {
    bits += std::popcount(b);
  }
  return bits;
}

std::string AddrText(const sockaddr* sa) {
  // Sized for the longest IPv6 text and zeroed, so a failed conversion yields an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string Lower(std::string s) {
  // Taking the character as unsigned matters, since tolower is undefined for negative values other
  // than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

constexpr std::string_view kNoClient = "http client is missing";

}  // namespace

bool InterfaceMap::LocalAddress(std::string_view text) const {
  // This compares text, so the address must be spelled as to_string writes it. Whatever does not
  // match must then parse as IPv4 to be tested against the bridge networks.
  if (deviceIPs.contains(std::string(text))) return true;
  boost::system::error_code ec;
  auto a = ip::make_address_v4(std::string(text), ec);
  if (ec) return false;
  for (const auto& [name, entry] : data) {
    if (entry.link.type != "bridge") continue;
    for (const auto& net : entry.addrs) {
      if (NetContains(net, a)) return true;
    }
  }
  return false;
}

InterfaceMap GetInterfaces() {
  InterfaceMap m;
  auto links = ListLinks();
  if (!links) {
    log::Error("{}", links.error().message());
    return m;
  }
  auto addrs = ListIPv4Addrs();
  for (const auto& link : *links) {
    if (link.type == "bridge") {
      m.bridges.push_back(link.name);
      log::Info("HOST link {} is a bridge", link.name);
    } else {
      log::Info("HOST link {} is a {}", link.name, link.type);
    }
    // Without addresses the link names and bridges are still recorded, but data and deviceIPs stay
    // empty.
    if (!addrs) {
      log::Error("Failed to get addresses for interface {}\n", link.name);
      continue;
    }
    auto& entry = m.data[link.name];
    entry.link = link;
    // A link without IPv4 addresses keeps its entry with an empty list.
    if (auto it = addrs->find(link.index); it != addrs->end()) entry.addrs = it->second;
    for (const auto& net : entry.addrs) m.deviceIPs.insert(net.address().to_string());
  }
  return m;
}

std::vector<std::string> localRouteTableIPs() {
  std::vector<std::string> out;
  auto r = base::DefaultRunner()->Run({{"ip", "-4", "route", "show", "table", "255"}});
  if (!r || r->exit_code != 0) return out;
  std::istringstream lines(r->output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(std::move(w));
    if (f.size() < 8 || f[0] != "local" || f[2] != "dev" || f[4] != "proto" || f[5] == "boot") {
      continue;
    }
    if (!base::ParseIP(f[1]).empty()) out.push_back(f[1]);
  }
  return out;
}

Result<std::string> parseResp(const base::HttpResponse* resp) {
  if (resp == nullptr) return Fail("nil resp");
  if (resp->status < 200 || resp->status > 299) return Fail("bad status code");
  std::string text = TrimSpace(resp->body);
  if (base::ParseIP(text).empty()) return Fail("invalid IP");
  return text;
}

Result<std::string> publicIPAWS(const HttpClient& client, const PublicIPOptions& opts) {
  if (!client) return Fail(std::string(kNoClient));
  base::HttpRequest req;
  req.url = opts.aws_base + "/latest/meta-data/public-ipv4";
  req.timeout = opts.timeout;
  // Connecting may not outlast the whole request: with a timeout of 500 ms, a longer connect limit
  // comes down to 500 ms.
  req.connect_timeout = std::min(req.connect_timeout, opts.timeout);
  auto resp = client(req);
  if (!resp) return Fail(resp.error());
  return parseResp(&*resp);
}

Result<std::string> publicIPGCE(const HttpClient& client, const PublicIPOptions& opts) {
  if (!client) return Fail(std::string(kNoClient));
  base::HttpRequest req;
  req.url = opts.gce_base +
            "/computeMetadata/v1/instance/network-interfaces/0/access-configs/0/external-ip";
  // Google's metadata server refuses requests that lack this header.
  req.headers = {{"Metadata-Flavor", "Google"}};
  req.timeout = opts.timeout;
  req.connect_timeout = std::min(req.connect_timeout, opts.timeout);
  auto resp = client(req);
  if (!resp) return Fail(resp.error());
  return parseResp(&*resp);
}

Result<std::string> PublicIP(const HttpClient& client, const PublicIPOptions& opts) {
  if (!client) return Fail(std::string(kNoClient));
  std::string source = Lower(opts.source);
  if (source == "aws") return publicIPAWS(client, opts);
  if (source == "gce") return publicIPGCE(client, opts);
  if (source == "none") return Fail("public IP discovery disabled");
  if (source == "default") {
    // Any AWS failure, a bad body included, moves on to GCE, and if that fails too its error is
    // the one returned. With the default timeout the two requests can take up to about 6 s.
    if (auto aws = publicIPAWS(client, opts); aws) return aws;
    return publicIPGCE(client, opts);
  }
  // Quotes the setting as configured, not its lower-case form.
  return Failf("invalid setting {}", opts.source);
}

Result<HostFacts> HostAddresses::GetInfo() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Failf("route ip+net: {}", std::strerror(errno));
  // The loop below walks nodes owned by this list, so it is freed when the function returns.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, ::freeifaddrs);

  HostFacts facts;
  std::vector<std::string> ips;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Link-layer entries describe links, not addresses.
    if (a->ifa_addr == nullptr) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    std::string text = AddrText(a->ifa_addr);
    if (a->ifa_netmask != nullptr) {
      int prefix = PrefixOf(a->ifa_netmask);
      if (family == AF_INET) {
        ips.push_back(text);
        facts.host_networks.push_back(
            IPv4Net(ip::make_address_v4(text), static_cast<unsigned short>(prefix)));
      } else {
        log::Info("Skipping ipv6 net {}/{}", text, prefix);
      }
    } else if (family == AF_INET) {
      ips.push_back(text);
    } else {
      log::Info("Skipping ipv6 addr {}", text);
    }
  }

  facts.interfaces = GetInterfaces();

  std::vector<std::string> route_ips = localRouteTableIPs();
  if (!route_ips.empty())
    log::Info("host IPs from 'local' route table: {}", base::GoList(route_ips));
  {
    // Taken after the netlink and command work and released before the metadata requests, so
    // readers do not wait for either.
    std::unique_lock lock(mu_);
    std::unordered_set<std::string> set(ips.begin(), ips.end());
    for (const auto& r : route_ips) {
      // insert reports whether the address was new, so a route address already found on an
      // interface is not listed twice.
      if (set.insert(r).second) ips.push_back(r);
    }
    host_ips_ = std::move(set);
  }

  auto pub = PublicIP(opts_.http, opts_.public_ip);
  if (!pub) {
    log::Info("No public IP info: {}", pub.error().message());
  } else {
    log::Info("Host has public IP address {}", *pub);
    facts.public_ip = *pub;
    // Added after the set was stored, so the public address is reported in info.IPs but HostIP
    // does not know it unless an interface or local route also has it.
    ips.push_back(*pub);
  }
  facts.info.Hostname = opts_.host_identity;
  facts.info.IPs = std::move(ips);
  return facts;
}

bool HostAddresses::HostIP(std::string_view ip) const {
  std::shared_lock lock(mu_);
  return host_ips_ && host_ips_->contains(std::string(ip));
}

std::vector<std::string> HostAddresses::HostIPList() const {
  std::shared_lock lock(mu_);
  if (!host_ips_) return {};
  // Copied while the lock is held; the order is that of a hash set and therefore unspecified.
  return {host_ips_->begin(), host_ips_->end()};
}

}  // namespace tollgate::agent
