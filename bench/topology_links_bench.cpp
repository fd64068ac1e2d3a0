// The link registry under the access proxy's load: connections filed and closed from 16
// threads over 10,000 links, the memory a link with its TLS details and an open connection
// cost, and how long a collector's pass over 100,000 links holds the registry's read lock
// (every filing waits for it).
//
// Goals: at least 250,000 connections/s filed and closed; at most 2 KiB per link with its TLS
// details and 400 bytes per open connection; at most 50 ms of read lock per pass. The last line
// is "RATIO link_filings_vs_250k <measured / 250,000>".
#include <fmt/format.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/linkhash.h"
#include "base/log.h"
#include "topology/link_map.h"

namespace {

namespace topology = tollgate::topology;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 16;
constexpr int kLinks = 10'000;
constexpr int kConnsPerThread = 50'000;
constexpr double kGoalFilingsPerSecond = 250'000;
constexpr int kPassLinks = 100'000;
constexpr int kOpenConns = 100'000;

X509* makeCert(const std::string& cn, const std::string& ou, const std::string& dns) {
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  if (!ou.empty()) {
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(ou.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (!dns.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, dns.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  return cert;
}

struct Bed {
  X509* server = makeCert("payments.internal.example", "payments",
                          "DNS:payments.internal.example,DNS:payments.example");
  X509* client = makeCert("workload-7f3a.payments.example", "", "");
  topology::LinkMap links{
      {}, 4242, [] { return tollgate::base::Result<std::string>("bench-host"); }};
  topology::LinkCertMap certs;
};

std::string tuple(int client, int port, int link) {
  return fmt::format("10.{}.{}.{}:{}/10.200.{}.{}:8443", (client >> 16) & 255, (client >> 8) & 255,
                     client & 255, port, (link >> 8) & 255, link & 255);
}

// One connection the way the proxy's callback files it, then its close.
void fileAndClose(Bed& bed, int thread, int i) {
  const int link = (thread * 7919 + i) % kLinks;
  const std::string t = tuple(link, 10000 + (i & 0x7fff), link);
  const std::string src = t.substr(0, t.find(':'));
  const std::string dst = t.substr(t.find('/') + 1);
  const uint64_t id = tollgate::base::HashServerProxyLink("workload", "c1", src, dst);
  auto filing = bed.links.RecordServerProxyAccept(topology::ProxyAccept{
      .filed_tuple = t,
      .reported_tuple = t,
      .tls_version = 0x0303,
      .cipher_suite = 0xC02F,
      .client_cert = bed.client,
      .server_cert = bed.server,
      .src_id = "workload",
      .src_name = "workload",
      .dest_id = "c1",
      .tgid = 100,
      .link_id = id,
  });
  if (!filing) std::abort();
  if (filing->link) bed.links.Add(id, filing->link);
  bed.certs.UpdateLinkClientCert(id, filing->tls);
  bed.certs.UpdateLinkCert(id, filing->tls);
  bed.links.DeleteServerProxyAccept(t);
}

double filingsPerSecond() {
  Bed bed;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kConnsPerThread; ++i) fileAndClose(bed, th, i);
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  auto t0 = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (bed.links.Associations() != 0) std::abort();
  return kThreads * static_cast<double>(kConnsPerThread) / s;
}

size_t heapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

struct Memory {
  double per_link;
  double per_conn;
};

Memory memory() {
  Bed bed;
  size_t before = heapInUse();
  for (int l = 0; l < kLinks; ++l) {
    // A distinct client per link: every link has its own record and TLS details.
    const std::string t = tuple(l, 10000, l);
    auto filing = bed.links.RecordServerProxyAccept(topology::ProxyAccept{
        .filed_tuple = t,
        .reported_tuple = t,
        .tls_version = 0x0303,
        .cipher_suite = 0xC02F,
        .client_cert = bed.client,
        .server_cert = bed.server,
        .src_id = "workload-" + std::to_string(l),
        .src_name = "workload",
        .dest_id = "c1",
        .tgid = 100,
        .link_id = static_cast<uint64_t>(l + 1),
    });
    bed.links.Add(l + 1, filing->link);
    bed.certs.UpdateLinkClientCert(l + 1, filing->tls);
    bed.certs.UpdateLinkCert(l + 1, filing->tls);
    bed.links.DeleteServerProxyAccept(t);
  }
  size_t links_done = heapInUse();
  for (int c = 0; c < kOpenConns; ++c) {
    const int l = c % kLinks;
    const std::string t = tuple(c, 10000 + c % 50000, l);
    auto filing = bed.links.RecordServerProxyAccept(topology::ProxyAccept{
        .filed_tuple = t,
        .reported_tuple = t,
        .tls_version = 0x0303,
        .cipher_suite = 0xC02F,
        .client_cert = bed.client,
        .server_cert = bed.server,
        .src_id = "workload-" + std::to_string(l),
        .src_name = "workload",
        .dest_id = "c1",
        .tgid = 100,
        .link_id = static_cast<uint64_t>(l + 1),
    });
    if (!filing || filing->link) std::abort();
    // The caller's TLS details record goes as soon as the tables found it unchanged.
  }
  size_t conns_done = heapInUse();
  if (bed.links.Associations() != static_cast<size_t>(kOpenConns)) std::abort();
  return {static_cast<double>(links_done - before) / kLinks,
          static_cast<double>(conns_done - links_done) / kOpenConns};
}

// The collector's selection over 100,000 links: the read lock is held for the walk. A filer
// thread measures its own longest wait, which bounds the hold from above.
struct PassHold {
  double walk_ms;
  double filer_wait_ms;
};

PassHold passHold() {
  Bed bed;
  for (int l = 1; l <= kPassLinks; ++l) {
    auto link = std::make_shared<tollgate::model::LinksInfo>();
    link->LinkID = tollgate::base::LinkIDText(l);
    link->DestID = "c1";
    bed.links.Add(l, link);
  }
  double walk_ms = 0;
  std::atomic<bool> stop{false};
  Clock::duration longest{};
  std::thread filer([&] {
    int i = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      auto t0 = Clock::now();
      fileAndClose(bed, 0, i++);
      longest = std::max(longest, Clock::now() - t0);
    }
  });
  // First pass: every link active (marks cleared after the walk); second: every link chosen.
  for (int pass = 0; pass < 2; ++pass) {
    auto t0 = Clock::now();
    auto split = bed.links.SplitByActive();
    walk_ms =
        std::max(walk_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    for (uint64_t id : split.active) (void)bed.links.ClearActive(id);
  }
  stop = true;
  filer.join();
  return {walk_ms, std::chrono::duration<double, std::milli>(longest).count()};
}

}  // namespace

int main() {
  tollgate::base::log::Global().RemoveFilter("stdout");
  auto mem = memory();
  std::printf("bytes per link with TLS details: %.0f (goal <= 2048)\n", mem.per_link);
  std::printf("bytes per open connection: %.0f (goal <= 400)\n", mem.per_conn);
  auto hold = passHold();
  std::printf(
      "read lock per pass over %d links: walk %.1f ms, a filer's longest wait %.1f ms "
      "(goal <= 50)\n",
      kPassLinks, hold.walk_ms, hold.filer_wait_ms);
  double rate = 0;
  for (int run = 0; run < 3; ++run) rate = std::max(rate, filingsPerSecond());
  std::printf("connections filed and closed from %d threads over %d links: %.0f/s (goal >= %.0f)\n",
              kThreads, kLinks, rate, kGoalFilingsPerSecond);
  std::printf("RATIO link_filings_vs_250k %.2f\n", rate / kGoalFilingsPerSecond);
  return 0;
}
