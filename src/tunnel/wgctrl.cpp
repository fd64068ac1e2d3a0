/*
 * Speaks the line-based WireGuard control protocol with user-space devices over their UNIX
 * sockets. EncodeSet turns a DeviceConfig into request text, exchange carries one request and its
 * answer over a fresh connection, and ParseGet turns the answer into a Device or an error.
 * ConfigureDevice uses the same parser just for the errno line. Devices finds names by listing the
 * socket directory and then reads each one in turn. The client keeps no connection or state
 * between calls beyond its directory and timeout.
 */
#include "tunnel/wgctrl.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace tollgate::tunnel {

namespace {

constexpr std::string_view kSockSuffix = ".sock";

// The number must fill the whole value: "25" gives 25, while "", "25s" and a number beyond 64 bits
// are errors that name the key.
base::Result<int64_t> parseInt(std::string_view key, std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) {
    return base::Failf("invalid value for {}: {:?}", key, std::string(v));
  }
  return n;
}

// Closes the socket on each way out of exchange, early errors included.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

PeerConfig ChangedFields(const PeerConfig& was, const PeerConfig& now) {
  PeerConfig out;
  out.public_key = now.public_key;
  out.remove = now.remove;
  out.update_only = now.update_only;
  if (now.preshared_key != was.preshared_key) out.preshared_key = now.preshared_key;
  if (now.endpoint != was.endpoint) out.endpoint = now.endpoint;
  if (now.persistent_keepalive != was.persistent_keepalive) {
    out.persistent_keepalive = now.persistent_keepalive;
  }
  if (now.allowed_ips != was.allowed_ips || now.replace_allowed_ips != was.replace_allowed_ips) {
    out.replace_allowed_ips = now.replace_allowed_ips;
    out.allowed_ips = now.allowed_ips;
  }
  return out;
}

std::string EncodeSet(const DeviceConfig& config) {
  std::string out = "set=1\n";
  if (config.private_key) out += "private_key=" + KeyHex(*config.private_key) + "\n";
  if (config.listen_port) out += "listen_port=" + std::to_string(*config.listen_port) + "\n";
  if (config.firewall_mark) out += "fwmark=" + std::to_string(*config.firewall_mark) + "\n";
  // Device-wide lines must come before the first public_key, because each line after a public_key
  // belongs to that peer.
  if (config.replace_peers) out += "replace_peers=true\n";
  for (const PeerConfig& p : config.peers) {
    out += "public_key=" + KeyHex(p.public_key) + "\n";
    // For a removal the key and this line are enough, so the peer's other fields are not written
    // even when set.
    if (p.remove) {
      out += "remove=true\n";
      continue;
    }
    if (p.update_only) out += "update_only=true\n";
    if (p.preshared_key) out += "preshared_key=" + KeyHex(*p.preshared_key) + "\n";
    if (p.endpoint) out += "endpoint=" + *p.endpoint + "\n";
    if (p.persistent_keepalive) {
      out +=
          "persistent_keepalive_interval=" + std::to_string(p.persistent_keepalive->count()) + "\n";
    }
    if (p.replace_allowed_ips) out += "replace_allowed_ips=true\n";
    for (const std::string& ip : p.allowed_ips) out += "allowed_ip=" + ip + "\n";
  }
  out += "\n";
  return out;
}

// Reads the lines in order with `peer` as the only context: null means the line describes the
// device, otherwise it belongs to the peer of the latest public_key. Keys it does not know are
// skipped, but a line without "=" or a bad number in a known field fails the whole answer.
base::Result<Device> ParseGet(std::string_view text, const std::string& name) {
  Device dev;
  dev.name = name;
  Peer* peer = nullptr;
  int64_t err = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::Failf("malformed line: {:?}", std::string(line));
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    auto number = [&]() { return parseInt(key, value); };
    // Tested before the peer context, because errno closes the answer and so may follow the lines
    // of a peer.
    if (key == "errno") {
      auto n = number();
      if (!n) return std::unexpected(n.error());
      err = *n;
    } else if (key == "public_key") {
      auto k = ParseKeyHex(value);
      if (!k) return std::unexpected(k.error());
      // emplace_back may move the earlier peers, but the pointer is replaced in the same step, so
      // it always refers to the newest element.
      peer = &dev.peers.emplace_back();
      peer->public_key = *k;
    } else if (peer == nullptr) {
      if (key == "private_key") {
        auto k = ParseKeyHex(value);
        if (!k) return std::unexpected(k.error());
        dev.private_key = *k;
      } else if (key == "listen_port" || key == "fwmark") {
        auto n = number();
        if (!n) return std::unexpected(n.error());
        (key == "listen_port" ? dev.listen_port : dev.firewall_mark) = static_cast<int>(*n);
      }
    } else if (key == "endpoint") {
      peer->endpoint = std::string(value);
    } else if (key == "allowed_ip") {
      peer->allowed_ips.emplace_back(value);
    } else if (key == "rx_bytes" || key == "tx_bytes" || key == "last_handshake_time_sec" ||
               key == "last_handshake_time_nsec" || key == "persistent_keepalive_interval") {
      auto n = number();
      if (!n) return std::unexpected(n.error());
      if (key == "rx_bytes") peer->receive_bytes = *n;
      if (key == "tx_bytes") peer->transmit_bytes = *n;
      if (key == "last_handshake_time_sec") peer->last_handshake_sec = *n;
      if (key == "last_handshake_time_nsec") peer->last_handshake_nsec = *n;
      if (key == "persistent_keepalive_interval") {
        peer->persistent_keepalive = std::chrono::seconds(*n);
      }
    }
  }
  // Checked after the loop, so a malformed line is reported in preference to the device's own
  // error number.
  if (err != 0) return base::Failf("device {} answered errno={}", name, err);
  return dev;
}

base::Result<std::string> UapiClient::exchange(const std::string& name,
                                               const std::string& request) {
  std::string path = dir_ + name + std::string(kSockSuffix);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since one byte must stay for the terminating zero
  // that the cleared structure provides.
  if (path.size() >= sizeof(addr.sun_path)) return base::Failf("socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return base::Failf("socket: {}", std::strerror(errno));
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The limit
  // applies to each send and receive, not to the exchange as a whole.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout_.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout_.count() % 1000 * 1000);
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::Failf("dial unix {}: {}", path, std::strerror(errno));
  }
  for (size_t off = 0; off < request.size();) {
    // A send may take only part of the request, hence the offset. MSG_NOSIGNAL turns a closed peer
    // into an EPIPE error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(s.fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("write {}: {}", path, std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  // The answer ends with an empty line.
  std::string answer;
  char buf[65536];
  for (;;) {
    // Looks at the collected answer rather than the latest chunk, because the two newlines can
    // arrive in separate reads.
    if (answer.size() >= 2 && answer.ends_with("\n\n")) break;
    if (answer == "\n") break;
    ssize_t n = ::recv(s.fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("read {}: {}", path, std::strerror(errno));
    }
    // A device that closes the connection also ends the answer; whatever has arrived goes to the
    // parser.
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

base::Result<Device> UapiClient::DeviceByName(const std::string& name) {
  auto answer = exchange(name, "get=1\n\n");
  if (!answer) return std::unexpected(answer.error());
  return ParseGet(*answer, name);
}

base::Status UapiClient::ConfigureDevice(const std::string& name, const DeviceConfig& config) {
  auto answer = exchange(name, EncodeSet(config));
  if (!answer) return std::unexpected(answer.error());
  // The answer to a set is normally just an errno line, so the parsed Device is thrown away and
  // only success or failure counts.
  auto parsed = ParseGet(*answer, name);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

base::Result<std::vector<Device>> UapiClient::Devices() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      // The strict comparison leaves out a file called just ".sock", whose device name would be
      // empty. "wg0.sock" gives "wg0".
      if (n.size() > kSockSuffix.size() && n.ends_with(kSockSuffix)) {
        names.emplace_back(n.substr(0, n.size() - kSockSuffix.size()));
      }
    }
    ::closedir(d);
  } else if (errno != ENOENT) {
    return base::Failf("open {}: {}", dir_, std::strerror(errno));
  }
  // readdir gives no particular order; sorting keeps the result stable between calls.
  std::sort(names.begin(), names.end());
  std::vector<Device> out;
  for (const std::string& n : names) {
    auto dev = DeviceByName(n);
    // A socket left behind by a device that is gone is not a device.
    if (dev) out.push_back(std::move(*dev));
  }
  return out;
}

}  // namespace tollgate::tunnel
