#include "proxy/conn_table.h"

#include <mutex>

#include <fmt/format.h>

namespace tollgate::proxy {

namespace {

std::string Flags(bool r, bool w) { return std::string(r ? "r" : "") + (w ? "w" : ""); }

std::string Suffix(const proxyStatus& s) {
  if (s.exception) return " src IP exception";
  if (s.noTLS) return " no TLS";
  return " TLS";
}

}  // namespace

template <class F>
void OZKProxiedState::update(const std::string& client, bool closing, F f) {
  if (client.empty()) return;
  std::unique_lock l(mu_);
  auto it = live_.find(client);
  if (it == live_.end()) return;
  f(it->second);
  if (closing && it->second.allClosed()) {
    terminated_.push_back({client, it->second});
    while (terminated_.size() > maxTerminated_) terminated_.pop_front();
    live_.erase(it);
  }
}

void OZKProxiedState::AddConnection(const std::string& client, const std::string& proxy,
                                    const std::string& server) {
  if (client.empty()) return;
  std::unique_lock l(mu_);
  proxyStatus& s = live_[client];
  s.clientRead = s.clientWrite = true;
  s.serverAddr = server;
  if (!proxy.empty()) {
    s.proxyAddr = proxy;
    s.backendRead = s.backendWrite = true;
  }
}

void OZKProxiedState::SetException(const std::string& c) {
  update(c, false, [](proxyStatus& s) { s.exception = true; });
}
void OZKProxiedState::SetNoTLS(const std::string& c) {
  update(c, false, [](proxyStatus& s) { s.noTLS = true; });
}
void OZKProxiedState::ClientClosed(const std::string& c) {
  update(c, true, [](proxyStatus& s) { s.clientRead = s.clientWrite = false; });
}
void OZKProxiedState::BackendClosed(const std::string& c) {
  update(c, true, [](proxyStatus& s) { s.backendRead = s.backendWrite = false; });
}
void OZKProxiedState::ClientReadClosed(const std::string& c) {
  update(c, true, [](proxyStatus& s) { s.clientRead = false; });
}
void OZKProxiedState::ClientWriteClosed(const std::string& c) {
  update(c, true, [](proxyStatus& s) { s.clientWrite = false; });
}
void OZKProxiedState::BackendReadClosed(const std::string& c) {
  update(c, true, [](proxyStatus& s) { s.backendRead = false; });
}
void OZKProxiedState::BackendWriteClosed(const std::string& c) {
  update(c, true, [](proxyStatus& s) { s.backendWrite = false; });
}

std::vector<std::string> OZKProxiedState::DumpInfo() const {
  std::shared_lock l(mu_);
  std::vector<std::string> out;
  for (const auto& [client, s] : live_) {
    out.push_back(fmt::format("Client {} {}, Proxy {}, Server {} {}", client,
                              Flags(s.clientRead, s.clientWrite), s.proxyAddr, s.serverAddr,
                              Flags(s.backendRead, s.backendWrite)) +
                  Suffix(s));
  }
  return out;
}

std::vector<std::string> OZKProxiedState::DumpTerminated() const {
  std::shared_lock l(mu_);
  std::vector<std::string> out;
  for (const auto& t : terminated_) {
    out.push_back(fmt::format("Terminated Client {}, Proxy {}, Server {}", t.clientAddr,
                              t.status.proxyAddr, t.status.serverAddr) +
                  Suffix(t.status));
  }
  return out;
}

void OZKConnMap::Add(const Conn* conn, std::shared_ptr<OZKConn> rec) {
  std::unique_lock l(mu_);
  table_[conn] = rec;
}

void OZKConnMap::Del(const Conn* conn) {
  std::unique_lock l(mu_);
  table_.erase(conn);
}

std::shared_ptr<OZKConn> OZKConnMap::Get(const Conn* conn) const {
  std::shared_lock l(mu_);
  auto it = table_.find(conn);
  return it == table_.end() ? nullptr : it->second.lock();
}

OZKProxiedState& ProxiedState() {
  static auto* s = new OZKProxiedState(5);
  return *s;
}

OZKConnMap& ConnMap() {
  static auto* m = new OZKConnMap;
  return *m;
}

}  // namespace tollgate::proxy
