// The two process-wide tables of proxied connections: the status of every live relay (and the
// last few that ended) for the control-state dump, and the record of each TLS session filed
// under the connection it runs on, for the certificate callback.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tollgate::proxy {

class Conn;
class OZKConn;

struct proxyStatus {
  std::string proxyAddr;
  std::string serverAddr;
  bool clientRead = false;
  bool clientWrite = false;
  bool backendRead = false;
  bool backendWrite = false;
  bool noTLS = false;
  bool exception = false;

  bool allClosed() const { return !clientRead && !clientWrite && !backendRead && !backendWrite; }
};

struct termStatus {
  std::string clientAddr;
  proxyStatus status;
};

// Every connection writes its entry several times in its life, so the table is split in shards
// by client address, each with its own lock; a connection only ever takes its own shard's. The
// ended connections are kept per shard, numbered in the order they ended, and the dump merges
// them into the last few of the whole table.
class OZKProxiedState {
 public:
  explicit OZKProxiedState(size_t max_terminated = 5) : maxTerminated_(max_terminated) {}

  void AddConnection(const std::string& client, const std::string& proxy,
                     const std::string& server);
  void SetException(const std::string& client);
  void SetNoTLS(const std::string& client);
  void ClientClosed(const std::string& client);
  void BackendClosed(const std::string& client);
  void ClientReadClosed(const std::string& client);
  void ClientWriteClosed(const std::string& client);
  void BackendReadClosed(const std::string& client);
  void BackendWriteClosed(const std::string& client);
  std::vector<std::string> DumpInfo() const;
  std::vector<std::string> DumpTerminated() const;
  size_t Live() const;

 private:
  struct Ended {
    uint64_t seq;
    termStatus term;
  };
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, proxyStatus> live;
    std::deque<Ended> terminated;
  };
  static constexpr size_t kShards = 32;

  Shard& shard(const std::string& client) const;
  template <class F>
  void update(const std::string& client, bool closing, F f);

  mutable std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> ended_{0};
  size_t maxTerminated_;
};

// Keyed by the identity of the connection a TLS session runs on. Every TLS connection adds and
// removes its entry, so the table is split in shards by that identity, each with its own lock:
// connections of different threads seldom meet on one.
class OZKConnMap {
 public:
  void Add(const Conn* conn, std::shared_ptr<OZKConn> rec);
  void Del(const Conn* conn);
  std::shared_ptr<OZKConn> Get(const Conn* conn) const;
  size_t Size() const;

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<const Conn*, std::weak_ptr<OZKConn>> table;
  };
  static constexpr size_t kShards = 64;

  Shard& shard(const Conn* conn) const;

  mutable std::array<Shard, kShards> shards_;
};

// The instances of the process.
OZKProxiedState& ProxiedState();
OZKConnMap& ConnMap();

}  // namespace tollgate::proxy
