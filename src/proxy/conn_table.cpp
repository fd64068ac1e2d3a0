/*
 * Keeps two process-wide tables: the state of proxied clients, keyed by address text, and the
 * records of connections, keyed by pointer. Both are split into shards with a lock each, so work
 * on different shards does not contend. A client enters through AddConnection, loses its direction
 * flags as sides close, and moves to its shard's terminated list once all are closed. The dumps
 * and counts visit the shards one after another, so they are not a snapshot of a single moment.
 */
#include "proxy/conn_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace tollgate::proxy {

namespace {

// Shows the directions still open: "rw" for both, "r" when only reading is left, and an empty text
// when neither is.
std::string Flags(bool r, bool w) { return std::string(r ? "r" : "") + (w ? "w" : ""); }

std::string Suffix(const proxyStatus& s) {
  // An exception takes precedence, so a client with both marks shows only this one.
  if (s.exception) return " src IP exception";
  if (s.noTLS) return " no TLS";
  return " TLS";
}

}  // namespace

OZKProxiedState::Shard& OZKProxiedState::shard(const std::string& client) const {
  return shards_[std::hash<std::string>{}(client) % kShards];
}

// Applies f to a live client's status under the shard's exclusive lock. An empty or unknown client
// is ignored, so a late close report for a client already moved to the terminated list changes
// nothing. With closing set, the entry is retired once allClosed() holds.
template <class F>
void OZKProxiedState::update(const std::string& client, bool closing, F f) {
  if (client.empty()) return;
  Shard& sh = shard(client);
  std::unique_lock l(sh.mu);
  auto it = sh.live.find(std::string_view(client));
  if (it == sh.live.end()) return;
  f(it->second);
  if (closing && it->second.allClosed()) {
    // A shard keeps as many as the whole table shows: the last ones may all have been its own.
    sh.terminated.push_back({ended_.fetch_add(1, std::memory_order_relaxed),
                             {ShortText(client), std::move(it->second)}});
    while (sh.terminated.size() > maxTerminated_) sh.terminated.pop_front();
    // Comes last, because the status was moved out through this iterator.
    sh.live.erase(it);
  }
}

void OZKProxiedState::AddConnection(const std::string& client, const std::string& proxy,
                                    const std::string& server) {
  if (client.empty()) return;
  Shard& sh = shard(client);
  std::unique_lock l(sh.mu);
  auto it = sh.live.find(std::string_view(client));
  // A repeated call for a live client updates the same entry, so marks such as exception and noTLS
  // stay set.
  if (it == sh.live.end()) it = sh.live.emplace(ShortText(client), proxyStatus{}).first;
  proxyStatus& s = it->second;
  s.clientRead = s.clientWrite = true;
  s.serverAddr = ShortText(server);
  // Without a proxy address, the backend flags and any earlier proxy address are left as they are.
  if (!proxy.empty()) {
    s.proxyAddr = ShortText(proxy);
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
  std::vector<std::string> out;
  for (const auto& sh : shards_) {
    std::shared_lock l(sh.mu);
    for (const auto& [client, s] : sh.live) {
      // Formatting happens under the shared lock, since the views point into entries that a writer
      // could change or erase.
      out.push_back(fmt::format("Client {} {}, Proxy {}, Server {} {}", client.view(),
                                Flags(s.clientRead, s.clientWrite), s.proxyAddr.view(),
                                s.serverAddr.view(), Flags(s.backendRead, s.backendWrite)) +
                    Suffix(s));
    }
  }
  return out;
}

std::vector<std::string> OZKProxiedState::DumpTerminated() const {
  std::vector<Ended> all;
  for (const auto& sh : shards_) {
    std::shared_lock l(sh.mu);
    // Copies the entries, so sorting and formatting below need no lock.
    all.insert(all.end(), sh.terminated.begin(), sh.terminated.end());
  }
  std::sort(all.begin(), all.end(), [](const Ended& a, const Ended& b) { return a.seq < b.seq; });
  // Each shard may hold up to the limit, so the merged list can exceed it. With a limit of 5 and 8
  // entries gathered, the first 3 go and the 5 latest remain, oldest first.
  if (all.size() > maxTerminated_) all.erase(all.begin(), all.end() - maxTerminated_);
  std::vector<std::string> out;
  for (const auto& [seq, t] : all) {
    out.push_back(fmt::format("Terminated Client {}, Proxy {}, Server {}", t.clientAddr.view(),
                              t.status.proxyAddr.view(), t.status.serverAddr.view()) +
                  Suffix(t.status));
  }
  return out;
}

size_t OZKProxiedState::Live() const {
  size_t n = 0;
  for (const auto& sh : shards_) {
    std::shared_lock l(sh.mu);
    n += sh.live.size();
  }
  return n;
}

OZKConnMap::Shard& OZKConnMap::shard(const Conn* conn) const {
  // Connections are allocated blocks: the low bits say little, so they are mixed in first.
  auto v = reinterpret_cast<uintptr_t>(conn);
  // The shift folds higher address bits into the low ones, the multiplication spreads them
  // upwards, and the shard is then picked from the upper half of the product. The pointer serves
  // as a number only and is never dereferenced.
  v ^= v >> 17;
  v *= 0x9E3779B97F4A7C15ull;
  return shards_[(v >> 32) % kShards];
}

void OZKConnMap::Add(const Conn* conn, std::shared_ptr<OZKConn> rec) {
  Shard& sh = shard(conn);
  std::unique_lock l(sh.mu);
  // Replaces an entry left under the same address, which a new connection may reuse. The table
  // holds the record weakly, so being listed does not keep it alive.
  sh.table.insert_or_assign(conn, std::move(rec));
}

void OZKConnMap::Del(const Conn* conn) {
  Shard& sh = shard(conn);
  std::unique_lock l(sh.mu);
  sh.table.erase(conn);
}

std::shared_ptr<OZKConn> OZKConnMap::Get(const Conn* conn) const {
  Shard& sh = shard(conn);
  std::shared_lock l(sh.mu);
  auto it = sh.table.find(conn);
  // Null means either that the connection is not listed or that its record is already gone.
  // Otherwise the caller shares ownership and may use the record after the lock is released.
  return it == sh.table.end() ? nullptr : it->second.lock();
}

size_t OZKConnMap::Size() const {
  size_t n = 0;
  for (const auto& sh : shards_) {
    std::shared_lock l(sh.mu);
    // Entries whose record has expired still count until Del removes them.
    n += sh.table.size();
  }
  return n;
}

OZKProxiedState& ProxiedState() {
  // Created on first use, which the language makes thread-safe, and never deleted, so it remains
  // usable while other static objects are destroyed at exit.
  static auto* s = new OZKProxiedState(5);
  return *s;
}

OZKConnMap& ConnMap() {
  static auto* m = new OZKConnMap;
  return *m;
}

}  // namespace tollgate::proxy
