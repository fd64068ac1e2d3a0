// What the agent knows of the host's addresses: its own IPv4 addresses (interfaces and the
// kernel's local route table), its links and bridges, and the public address the cloud metadata
// services report.
#pragma once

#include <boost/asio/ip/network_v4.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "model/messages.h"

namespace tollgate::agent {

using IPv4Net = boost::asio::ip::network_v4;  // address with its prefix, not masked

struct NetLink {
  int index = 0;
  std::string name;
  std::string type;  // the kernel's link kind ("bridge", "veth", ...), "device" when none
};

// The host's links and their IPv4 addresses, as the routing netlink reports them. Built fresh
// by every GetInterfaces and owned by the caller.
class InterfaceMap {
 public:
  struct LinkAddrs {
    NetLink link;
    std::vector<IPv4Net> addrs;
  };

  std::map<std::string, LinkAddrs> data;  // by link name
  std::set<std::string> deviceIPs;        // every address, without prefix
  std::vector<std::string> bridges;       // bridge names, in the kernel's link order

  const std::vector<std::string>& Bridges() const { return bridges; }
  // An address of a link, or one inside the network of a bridge's address.
  bool LocalAddress(std::string_view ip) const;
};

// Lists the links and their IPv4 addresses; failures are logged and leave the map partly or
// wholly empty. Blocks on netlink.
InterfaceMap GetInterfaces();

// Addresses of the kernel's local route table ("ip -4 route show table 255"), through the
// default runner; empty on any failure. Blocks.
std::vector<std::string> localRouteTableIPs();

// How outbound metadata requests are made; empty: no client.
using HttpClient = std::function<base::Result<base::HttpResponse>(const base::HttpRequest&)>;

struct PublicIPOptions {
  std::string source = "default";  // miscellaneous.public_ip_source
  // The metadata services' base URLs; tests point them at local stand-ins.
  std::string aws_base = "http://169.254.169.254";
  std::string gce_base = "http://metadata.google.internal";
  std::chrono::milliseconds timeout{3000};  // whole request
};

base::Result<std::string> parseResp(const base::HttpResponse* resp);
base::Result<std::string> publicIPAWS(const HttpClient& client, const PublicIPOptions& opts);
base::Result<std::string> publicIPGCE(const HttpClient& client, const PublicIPOptions& opts);
// The host's public address by the configured source ("aws", "gce", "none", "default": AWS,
// then GCE).
base::Result<std::string> PublicIP(const HttpClient& client, const PublicIPOptions& opts);

struct HostFacts {
  model::HostInfo info;   // the host identity and every address, the public one last
  std::string public_ip;  // empty when none
  InterfaceMap interfaces;
  std::vector<IPv4Net> host_networks;  // the interface IPv4 networks, platform order
};

// The host IP set and the collecting operation. One instance, made by start-up once the host
// identity is known and handed to every user by reference.
class HostAddresses {
 public:
  struct Options {
    std::string host_identity;  // HostUUID
    PublicIPOptions public_ip;
    HttpClient http = base::HttpDo;
  };

  explicit HostAddresses(Options opts) : opts_(std::move(opts)) {}

  // Collects addresses, links and the public address, and replaces the host IP set. Blocks
  // (netlink, "ip", metadata requests): run it on the blocking pool.
  base::Result<HostFacts> GetInfo();

  // Answer from the set the last GetInfo left; false / empty before the first one.
  bool HostIP(std::string_view ip) const;
  std::vector<std::string> HostIPList() const;

 private:
  Options opts_;
  mutable std::shared_mutex mu_;
  std::optional<std::unordered_set<std::string>> host_ips_;
};

}  // namespace tollgate::agent
