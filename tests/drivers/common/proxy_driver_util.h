// What the proxy test drivers share: their output lines, files and arguments, and the server
// certificate message a --cert argument describes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "model/proxy_control.h"

namespace tollgate::drivers {

// One line to standard output, flushed at once: the tests read the driver line by line while
// it runs, from several threads.
template <class... Args>
void Print(fmt::format_string<Args...> f, Args&&... args) {
  static std::mutex mu;
  std::lock_guard l(mu);
  std::fputs((fmt::format(f, std::forward<Args>(args)...) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at every separator; a trailing separator gives a trailing empty part, an empty text
// no part at all.
inline std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  if (s.back() == sep) out.emplace_back();
  return out;
}

inline boost::asio::ip::tcp::endpoint ParseEndpoint(const std::string& s) {
  auto colon = s.rfind(':');
  return {boost::asio::ip::make_address(s.substr(0, colon)),
          static_cast<uint16_t>(std::stoi(s.substr(colon + 1)))};
}

// "--cert ips|names|cert.pem|key.pem|service": a server certificate for a service, as the
// control handler receives it; names become the service's TLS SNI names.
inline model::UserProxyInfo CertMessage(const std::string& spec, int n) {
  auto f = Split(spec, '|');
  if (f.size() != 5) throw std::runtime_error("bad --cert " + spec);
  auto info = std::make_shared<model::UserProxyCertInfo>();
  info->Server = true;
  info->IP = Split(f[0], ',');
  info->Cert = ReadFile(f[2]);
  info->Priv = ReadFile(f[3]);
  info->ServiceID = f[4];
  info->ServiceName = f[4];
  auto container = std::make_shared<model::ContainerEventsInfo>();
  container->ContainerID = fmt::format("container-{}", n);
  container->ContainerName = container->ContainerID;
  info->Container = container;
  if (auto names = Split(f[1], ','); !names.empty()) {
    auto svc = std::make_shared<model::service::Info>();
    svc->Spec.Attributes.TLSSNI = names;
    info->ContainerService = svc;
  }
  model::UserProxyInfo msg;
  msg.Type = model::USER_PROXY_CERT_INFO;
  msg.UserProxyCertInfo = std::move(info);
  return msg;
}

}  // namespace tollgate::drivers
