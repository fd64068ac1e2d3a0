// Server mTLS handshakes on several threads at once through the server TLS store, with every
// thread's sessions in the process's one library context against each thread in a library
// context of its own (as the proxy's per-core threads run them). Each thread makes full TLS 1.3
// handshakes with a client certificate over a pair of memory BIOs, the client side in a library
// context of the thread's own in both variants, so that only the server side differs. Turns
// alternate over rounds; printed per variant: handshakes per second and processor time per
// handshake (both sides), then the median of the rounds' paired ratios of processor time.
//
//   proxy_handshake_bench [--threads N (one per usable core)] [--seconds S] [--rounds R]
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/x509_testing.h"
#include "model/external_cert_map.h"
#include "proxy/conn_table.h"
#include "proxy/ozkconn.h"
#include "proxy/server_tls.h"
#include "proxy/tls_libraries.h"

namespace {

namespace proxy = tollgate::proxy;
namespace model = tollgate::model;
using proxy::Result;
using proxy::Status;
using proxy::Task;

constexpr const char* kServer = "127.0.0.1:1";

// Only its identity matters: the store finds a session's connection record by it.
struct ConnKey : proxy::Conn {
  Task<Result<size_t>> Read(std::span<char>) override { co_return size_t{0}; }
  Task<Result<size_t>> Write(std::span<const char> b) override { co_return b.size(); }
  Status Close() override { return {}; }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
};

size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 2;
  return std::max(2, CPU_COUNT(&set));
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// A client context in `lib` that shows `pair` as its certificate.
std::shared_ptr<SSL_CTX> clientContext(OSSL_LIB_CTX* lib, const model::TLSCertificatePtr& pair) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new_ex(lib, nullptr, TLS_client_method()), SSL_CTX_free);
  auto cert = proxy::CopyCertInto(lib, pair->chain.front());
  auto key = proxy::CopyKeyInto(lib, pair->key);
  SSL_CTX_use_certificate(ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), key.get());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  return ctx;
}

// One full handshake of both sides over a pair of memory BIOs; true when both completed.
bool handshake(SSL_CTX* server_ctx, SSL_CTX* client_ctx, const proxy::Conn* key) {
  SSL* s = SSL_new(server_ctx);
  SSL* c = SSL_new(client_ctx);
  BIO *sb = nullptr, *cb = nullptr;
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  SSL_set_bio(s, sb, sb);
  SSL_set_bio(c, cb, cb);
  SSL_set_app_data(s, const_cast<proxy::Conn*>(key));
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  SSL_set_tlsext_host_name(c, "svc.example");
  bool s_done = false, c_done = false;
  for (int i = 0; i < 20 && !(s_done && c_done); ++i) {
    if (!c_done) {
      int r = SSL_do_handshake(c);
      c_done = r == 1;
      if (r <= 0 && SSL_get_error(c, r) != SSL_ERROR_WANT_READ) break;
    }
    if (!s_done) {
      int r = SSL_do_handshake(s);
      s_done = r == 1;
      if (r <= 0 && SSL_get_error(s, r) != SSL_ERROR_WANT_READ) break;
    }
  }
  // A TLS 1.3 server finishes once the client's certificate arrived; the client reads the
  // server's last flight (nothing more) to be done as well.
  bool ok = s_done && c_done;
  SSL_free(s);
  SSL_free(c);
  ERR_clear_error();
  return ok;
}

struct Turn {
  double rate = 0;    // handshakes per second
  double cpu_us = 0;  // processor time per handshake
  long failed = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> a;
  for (int i = 1; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
  // One per core the process may run on, as the proxy runs a thread per core.
  const size_t threads = a.contains("--threads") ? std::stoul(a["--threads"]) : usableCores();
  const double seconds = a.contains("--seconds") ? std::stod(a["--seconds"]) : 2;
  const int rounds = a.contains("--rounds") ? std::stoi(a["--rounds"]) : 6;

  namespace log = tollgate::base::log;
  log::Global().AddFilter(
      "stdout", log::Level::kWarning,
      std::make_unique<log::ConsoleWriter>("%T %L %s %M", false, ::open("/dev/null", O_WRONLY)));
  auto ca = tollgate::base::testing::MakeTestPair("bench CA");
  auto svc = tollgate::base::testing::MakeTestPair("svc");
  auto client_pair = model::X509KeyPair(ca.cert, ca.key);
  auto pool = proxy::ozkCABundle(ca.cert);
  auto server_libs = proxy::TlsLibraries::Make(threads);
  auto client_libs = proxy::TlsLibraries::Make(threads);
  if (!client_pair || !pool || !server_libs || !client_libs) {
    std::puts("proxy_handshake_bench: set-up failed");
    return 1;
  }

  proxy::OZKConnMap conns;
  std::vector<std::unique_ptr<ConnKey>> keys;
  std::vector<std::shared_ptr<proxy::OZKConn>> recs;
  for (size_t i = 0; i < threads; ++i) {
    keys.push_back(std::make_unique<ConnKey>());
    recs.push_back(std::make_shared<proxy::OZKConn>("cid", "127.0.0.1:40000", "tcp4", kServer));
    conns.Add(keys.back().get(), recs.back());
  }
  std::vector<std::shared_ptr<SSL_CTX>> clients;
  for (size_t i = 0; i < threads; ++i) {
    clients.push_back(clientContext((*client_libs)->At(i + 1), *client_pair));
  }

  struct Variant {
    const char* name;
    bool own;
    std::unique_ptr<proxy::ServerConfigMap> store;
    proxy::TlsConfigPtr config;
    std::vector<Turn> turns;
  };
  std::vector<Variant> variants;
  for (bool own : {false, true}) {
    proxy::TemplateOptions options;
    if (own) options.libraries = *server_libs;
    Variant v{own ? "thread_contexts" : "shared_context",
              own,
              std::make_unique<proxy::ServerConfigMap>(&conns),
              nullptr,
              {}};
    v.store->SetTemplate(proxy::ozkBuildConfig(*pool, options));
    model::UserProxyCertInfo m;
    m.Server = true;
    m.IP = {kServer};
    m.Cert = svc.cert;
    m.Priv = svc.key;
    m.ServiceID = "svc";
    auto container = std::make_shared<model::ContainerEventsInfo>();
    container->ContainerID = "c1";
    m.Container = container;
    if (!v.store->AddCertInfo(&m)) {
      std::puts("proxy_handshake_bench: certificate refused");
      return 1;
    }
    v.config = v.store->Config(kServer).first.config;
    variants.push_back(std::move(v));
  }

  auto run = [&](Variant& v) {
    std::atomic<bool> stop{false};
    std::atomic<long> done{0}, failed{0};
    std::vector<std::thread> pool_threads;
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < threads; ++i) {
      pool_threads.emplace_back([&, i] {
        proxy::TlsLibraries::BindThread(v.own ? i + 1 : 0);
        SSL_CTX* server = v.config->ForThisThread().get();
        long n = 0, bad = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          (handshake(server, clients[i].get(), keys[i].get()) ? n : bad) += 1;
        }
        done += n;
        failed += bad;
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : pool_threads) t.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    v.turns.push_back(Turn{done / wall, 1e6 * cpu / std::max(1L, done.load()), failed.load()});
  };

  for (auto& v : variants) run(v);  // warm-up: each thread's contexts fill their caches
  for (auto& v : variants) v.turns.clear();
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      for (auto& v : variants) run(v);
    } else {
      for (auto it = variants.rbegin(); it != variants.rend(); ++it) run(*it);
    }
  }
  auto median = [](std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
  };
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    ratios.push_back(variants[0].turns[r].cpu_us / variants[1].turns[r].cpu_us);
  }
  for (const auto& v : variants) {
    std::vector<double> rates, cpus;
    long failed = 0;
    for (const auto& t : v.turns) {
      rates.push_back(t.rate);
      cpus.push_back(t.cpu_us);
      failed += t.failed;
    }
    std::printf("%s: %zu threads, %.0f handshakes/s, %.0f us cpu/handshake, %ld failed\n", v.name,
                threads, median(rates), median(cpus), failed);
  }
  std::printf("cpu per handshake, shared_context / thread_contexts: %.2f (median of %d rounds)\n",
              median(ratios), rounds);
  return 0;
}
