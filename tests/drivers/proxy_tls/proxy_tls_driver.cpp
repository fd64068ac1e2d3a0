// Hosts the proxy's TLS termination until the proxy runner exists. At start it feeds the
// server control handler the way the agent does (the CA on its queue, one certificate message
// per --cert on the control queue), optionally probes the handler with an unknown message type
// and a dump request (printing "DUMP <reply> <line>"), prints "listening <port>", then
// handshakes every accepted connection as the server of its original destination (its local
// address when it has none). Per connection it prints "HANDSHAKE <cid> full=<name>
// wildcard=<name> ignored=<0|1> alpn=<protocol>" or "REFUSED <cid> <reason>", answers "ok" and
// closes. Logs go to standard error.
//
//   proxy_tls_driver --listen ADDR:PORT --ca FILE --cert 'IPS|NAMES|CERTFILE|KEYFILE|SERVICE'...
//                    [--http2 0|1] [--probe 0|1] [--quiet 0|1] [--threads N] [--log-level L]
// IPS and NAMES are comma-separated; NAMES may be empty (the certificate of the addresses).
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "../common/driver_main.h"
#include "../common/proxy_driver_util.h"
#include "base/log.h"
#include "base/runtime.h"
#include "proxy/conn_table.h"
#include "proxy/original_dst.h"
#include "proxy/ozkconn.h"
#include "proxy/server_control.h"
#include "proxy/server_tls.h"
#include "proxy/tls_stream.h"

namespace tollgate::drivers::proxy_tls_driver {

namespace asio = boost::asio;
namespace drivers = tollgate::drivers;
namespace tlog = tollgate::base::log;
namespace base = tollgate::base;
namespace model = tollgate::model;
namespace proxy = tollgate::proxy;
using tcp = asio::ip::tcp;
using base::Task;

namespace {

struct Options {
  tcp::endpoint listen;
  std::string ca_file;
  std::vector<std::string> certs;
  bool http2 = false;
  bool probe = false;
  bool quiet = false;
  size_t threads = 1;
};

using drivers::CertMessage;
using drivers::ParseEndpoint;
using drivers::Print;
using drivers::ReadFile;
using drivers::Split;

Task<void> Serve(tcp::socket sock, std::string id, const Options& opts) {
  sock.set_option(tcp::no_delay(true));
  std::string server;
  if (auto dst = proxy::OriginalDst(sock)) {
    server = fmt::format("{}:{}", dst->address, dst->port);
  } else {
    auto local = sock.local_endpoint();
    server = fmt::format("{}:{}", local.address().to_string(), local.port());
  }
  auto tcp_conn = std::make_shared<proxy::TcpConn>(std::move(sock));
  auto rec = std::make_shared<proxy::OZKConn>(id, tcp_conn->RemoteAddr(), "tcp4", server);
  rec->SetInner(tcp_conn);
  auto [config, st] = proxy::ozkServerConfigMap().Config(server);
  if (!st) {
    Print("REFUSED {} {}", id, st.error().message());
    (void)tcp_conn->Close();
    co_return;
  }
  proxy::ConnMap().Add(tcp_conn.get(), rec);
  auto tls = std::make_shared<proxy::TlsConn>(co_await asio::this_coro::executor,
                                              config.config->ctx, tcp_conn,
                                              proxy::TlsConn::Role::kServer);
  if (opts.http2) proxy::SetServerProtocols(tls->ssl(), proxy::kHTTP2Protocols);
  auto hs = co_await tls->Handshake();
  proxy::ConnMap().Del(tcp_conn.get());
  if (!hs) {
    std::string why = proxy::HandshakeRefusal(tls->ssl());
    if (why.empty()) why = hs.error().message();
    tlog::Info("PROXY [{}] TLS handshake failed: {}", id, why);
    if (!opts.quiet) Print("REFUSED {} {}", id, why);
    (void)tls->Close();
    co_return;
  }
  if (!opts.quiet) {
    Print("HANDSHAKE {} full={} wildcard={} ignored={} alpn={}", id, rec->FullServerName(),
          rec->WildcardServerName(), rec->IgnoredClientSNI() ? 1 : 0,
          proxy::ChosenProtocol(tls->ssl()));
  }
  (void)co_await tls->Write(std::string_view("ok\n"));
  tls->CloseWrite();
  // The client closes once it has read the end; until then the close_notify may be in flight.
  char rest[64];
  while (co_await tls->Read(rest)) {
  }
  (void)tls->Close();
}

Task<void> Accept(tcp::acceptor& acc, const Options& opts) {
  uint64_t n = 0;
  for (;;) {
    // One thread needs no strand to keep a connection's tasks apart.
    asio::any_io_executor strand = acc.get_executor();
    if (opts.threads > 1) strand = asio::make_strand(acc.get_executor());
    tcp::socket sock(strand);
    auto [ec] = co_await acc.async_accept(sock, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      tlog::Error("PROXY accept: {}", ec.message());
      continue;
    }
    std::string id = fmt::format("cid-{}", ++n);
    asio::co_spawn(strand, Serve(std::move(sock), id, opts), asio::detached);
  }
}

}  // namespace

int Main(int argc, char** argv) {
  Options opts;
  std::string level = "INFO";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i], val = argv[i + 1];
    if (arg == "--listen") {
      opts.listen = ParseEndpoint(val);
    } else if (arg == "--ca") {
      opts.ca_file = val;
    } else if (arg == "--cert") {
      opts.certs.push_back(val);
    } else if (arg == "--http2") {
      opts.http2 = val == "1";
    } else if (arg == "--probe") {
      opts.probe = val == "1";
    } else if (arg == "--quiet") {
      opts.quiet = val == "1";
    } else if (arg == "--threads") {
      opts.threads = std::stoul(val);
    } else if (arg == "--log-level") {
      level = val;
    } else {
      std::fprintf(stderr, "unexpected argument %s\n", arg.c_str());
      return 2;
    }
  }
  tlog::Global().AddFilter("stdout", tlog::ParseLevel(level),
                           std::make_unique<tlog::ConsoleWriter>("%T %L %M", false, 2));
  base::Runtime rt(opts.threads);
  // As in the agent, the store asks for external certificates; the driver has none.
  proxy::ozkServerConfigMap().SetCertGetter(
      [](std::string_view) { return model::TLSCertificatePtr(); });
  static base::Queue<proxy::CACertPtr> cacert{0};
  static base::Queue<model::UserProxyInfo> control{0};
  static base::Queue<proxy::DumpReply> dump{100};
  asio::co_spawn(rt.io(), proxy::ozkServerTollgateHandler(&cacert, &control, &dump),
                 asio::detached);

  tcp::acceptor acc(rt.io());
  acc.open(opts.listen.protocol());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(opts.listen);
  acc.listen(4096);
  asio::co_spawn(rt.io(), [&]() -> Task<void> {
    auto ca = std::make_shared<model::CACertInfo>();
    ca->CACertPEM = ReadFile(opts.ca_file);
    co_await cacert.Send(ca);
    int n = 0;
    for (const auto& spec : opts.certs) co_await control.Send(CertMessage(spec, ++n));
    if (opts.probe) {
      model::UserProxyInfo unknown;
      unknown.Type = 9;
      co_await control.Send(unknown);
      model::UserProxyInfo request;
      request.Type = model::USER_PROXY_DUMP;
      co_await control.Send(request);
      for (int r = 0; r < 4; ++r) {
        auto lines = co_await dump.Receive();
        Print("DUMP {} {}", r, lines->size());
        for (const auto& line : *lines) Print("DUMP {} {}", r, line);
      }
    }
    Print("listening {}", acc.local_endpoint().port());
    co_await Accept(acc, opts);
  }, asio::detached);
  rt.Run();
  return 0;
}

const bool registered = RegisterDriver("proxy_tls_driver", &Main);

}  // namespace tollgate::drivers::proxy_tls_driver
