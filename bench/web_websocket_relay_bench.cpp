// The message-mode websocket relay's own cost per message, without the network namespaces, the
// agent and the load client of the whole-process benchmark (web_websocket_bench.py): a TLS client
// and a plain echo backend on loopback sockets, the relay between them, all on one thread.
//
// BM_RoundTrip sends one 64-byte message at a time and waits for its echo, the way a sparse
// websocket's messages come: each one wakes the relay on its own in both directions. BM_Burst
// sends 16 at once, which the relay reads together and writes on together. The client's and the
// echo's work is in the figures too, the same before and after a change of the relay: compare
// runs, not the figure with the whole-process one. Under callgrind the fixed iteration counts
// give instructions per message (`--toggle-collect='*Relay::Exchange*'`, which leaves the set-up
// out), under `strace -c -f` system calls per message.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "base/queue.h"
#include "base/x509_testing.h"
#include "proxy/conn.h"
#include "proxy/testing.h"
#include "proxy/tls_stream.h"
#include "web/websocket.h"
#include "web/websocket_proxy.h"

namespace {

namespace asio = boost::asio;
namespace proxy = tollgate::proxy;
namespace ws = tollgate::web::ws;
template <class T>
using Task = tollgate::base::Task<T>;

constexpr size_t kPayload = 64;

// One masked binary frame of kPayload bytes, as a browser sends it.
std::string ClientFrame() {
  std::string f = {static_cast<char>(0x82), static_cast<char>(0x80 | kPayload), 0x12, 0x34, 0x56,
                   0x78};
  for (size_t i = 0; i < kPayload; ++i) f.push_back(static_cast<char>((i * 7) ^ f[2 + i % 4]));
  return f;
}

// client (TLS) <-> front | relay | back <-> echo (plain), on loopback.
class Relay {
 public:
  Relay() {
    auto [f, c] = proxy::testing::SocketPair(io_.get_executor());
    auto [b, e] = proxy::testing::SocketPair(io_.get_executor());
    proxy::ConnPtr frontTcp = std::make_shared<proxy::TcpConn>(std::move(f));
    proxy::ConnPtr clientTcp = std::make_shared<proxy::TcpConn>(std::move(c));
    back_ = std::make_shared<proxy::TcpConn>(std::move(b));
    echo_ = std::make_shared<proxy::TcpConn>(std::move(e));
    const auto id = tollgate::base::testing::MakeTestPair("svc.test");
    auto sctx = proxy::NewServerContext(id.cert, id.key);
    auto cctx = proxy::NewClientContext(id.cert);
    const auto ex = io_.get_executor();
    front_ = std::make_shared<proxy::TlsConn>(ex, *sctx, frontTcp, proxy::TlsConn::Role::kServer);
    client_ = std::make_shared<proxy::TlsConn>(ex, *cctx, clientTcp, proxy::TlsConn::Role::kClient,
                                               "svc.test");
    bool shaken = false;
    auto handshakes = [this, &shaken]() -> Task<void> {
      auto serverSide = [](std::shared_ptr<proxy::TlsConn> s) -> Task<void> {
        (void)co_await s->Handshake();
      };
      tollgate::base::Spawn(co_await asio::this_coro::executor, "handshake",
                            serverSide(front_));
      (void)co_await client_->Handshake();
      shaken = true;
    };
    asio::co_spawn(io_, handshakes(), asio::detached);
    while (!shaken) io_.run_one();
    auto frontWs = std::make_shared<ws::WebSocket>(front_, "", ws::Role::kServer);
    auto backWs = std::make_shared<ws::WebSocket>(back_, "", ws::Role::kClient);
    tollgate::base::Spawn(ex, "fuse", tollgate::web::webSocketFuse(frontWs, backWs, "bench"));
    tollgate::base::Spawn(ex, "echo", echo());
  }

  // Sends `count` messages at once and waits for their echoes.
  void Exchange(int count) {
    bool done = false;
    asio::co_spawn(io_, exchange(count, done), asio::detached);
    while (!done) io_.run_one();
  }

 private:
  Task<void> exchange(int count, bool& done) {
    const std::string one = ClientFrame();
    std::string run;
    for (int i = 0; i < count; ++i) run += one;
    (void)co_await client_->Write(run);
    // Each echo is the frame unmasked: 2 bytes of header and the payload.
    const size_t want = count * (2 + kPayload);
    size_t got = 0;
    char buf[16 * 1024];
    while (got < want) {
      auto n = co_await client_->Read(buf);
      if (!n) break;
      got += *n;
    }
    done = true;
  }

  // Answers every masked kPayload-byte frame of the relay with the same payload, unmasked.
  Task<void> echo() {
    std::string in;
    char buf[16 * 1024];
    constexpr size_t kIn = 6 + kPayload;
    for (;;) {
      auto n = co_await echo_->Read(buf);
      if (!n) co_return;
      in.append(buf, *n);
      std::string out;
      size_t at = 0;
      for (; in.size() - at >= kIn; at += kIn) {
        out.push_back(in[at]);
        out.push_back(static_cast<char>(kPayload));
        for (size_t i = 0; i < kPayload; ++i) out.push_back(in[at + 6 + i] ^ in[at + 2 + i % 4]);
      }
      in.erase(0, at);
      if (!out.empty() && !co_await echo_->Write(out)) co_return;
    }
  }

  asio::io_context io_;
  std::shared_ptr<proxy::TlsConn> front_, client_;
  proxy::ConnPtr back_, echo_;
};

Relay& Bed() {
  static Relay relay;
  return relay;
}

void BM_RoundTrip(benchmark::State& state) {
  Relay& relay = Bed();
  relay.Exchange(1);
  for (auto _ : state) relay.Exchange(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->Iterations(20000);

void BM_Burst(benchmark::State& state) {
  Relay& relay = Bed();
  relay.Exchange(16);
  for (auto _ : state) relay.Exchange(16);
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_Burst)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
