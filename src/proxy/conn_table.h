// The two process-wide tables of proxied connections: the status of every live relay (and the
// last few that ended) for the control-state dump, and the record of each TLS session filed
// under the connection it runs on, for the certificate callback.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tollgate::proxy {

class Conn;
class OZKConn;

// A short text kept in place up to 22 characters and on the heap beyond: the table keeps three
// addresses per live connection, and an IPv4 address with its port ("10.1.2.3:45678") mostly
// outgrows a std::string's own room, which would cost each a heap block beside it.
class ShortText {
 public:
  ShortText() = default;
  ShortText(std::string_view s) { set(s); }  // NOLINT(google-explicit-constructor)
  ShortText(const ShortText& o) { set(o.view()); }
  ShortText(ShortText&& o) noexcept : size_(o.size_) {
    std::memcpy(bytes_, o.bytes_, sizeof(bytes_));
    o.size_ = 0;
  }
  ShortText& operator=(ShortText o) noexcept {
    std::swap(size_, o.size_);
    char tmp[sizeof(bytes_)];
    std::memcpy(tmp, bytes_, sizeof(bytes_));
    std::memcpy(bytes_, o.bytes_, sizeof(bytes_));
    std::memcpy(o.bytes_, tmp, sizeof(bytes_));
    return *this;
  }
  ~ShortText() {
    if (onHeap()) delete[] heap();
  }

  std::string_view view() const { return {onHeap() ? heap() : bytes_, size_}; }
  bool empty() const { return size_ == 0; }

 private:
  static constexpr size_t kInPlace = 22;
  bool onHeap() const { return size_ > kInPlace; }
  char* heap() const {
    char* p;
    std::memcpy(&p, bytes_, sizeof(p));
    return p;
  }
  void set(std::string_view s) {
    size_ = static_cast<uint16_t>(s.size());
    if (onHeap()) {
      char* p = new char[s.size()];
      std::memcpy(p, s.data(), s.size());
      std::memcpy(bytes_, &p, sizeof(p));
    } else if (!s.empty()) {
      std::memcpy(bytes_, s.data(), s.size());
    }
  }

  // The characters, or the heap copy's address.
  char bytes_[kInPlace];
  uint16_t size_ = 0;
};

struct proxyStatus {
  ShortText proxyAddr;
  ShortText serverAddr;
  bool clientRead = false;
  bool clientWrite = false;
  bool backendRead = false;
  bool backendWrite = false;
  bool noTLS = false;
  bool exception = false;

  bool allClosed() const { return !clientRead && !clientWrite && !backendRead && !backendWrite; }
};

struct termStatus {
  ShortText clientAddr;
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
  // Looked up by the caller's text without a copy of it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    size_t operator()(const ShortText& s) const { return (*this)(s.view()); }
  };
  struct TextEqual {
    using is_transparent = void;
    bool operator()(const ShortText& a, const ShortText& b) const { return a.view() == b.view(); }
    bool operator()(const ShortText& a, std::string_view b) const { return a.view() == b; }
    bool operator()(std::string_view a, const ShortText& b) const { return a == b.view(); }
  };
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<ShortText, proxyStatus, TextHash, TextEqual> live;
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
