// Hosts the proxy's backend dial until the proxy runner is wired into the agent: feeds the client
// TLS registry a CA certificate and the agent's own client certificate through its handler, then
// dials one TLS backend as a connection of a service would (optionally behind a GRE connector,
// whose mark the socket carries), sends one line and prints the answer. Logs go to standard
// error; standard output gets:
//   "TLS OK" or "TLS FAILED <error>", then "REPLY <line>" and "HOLDING" while the connection stays
//   open for --hold-ms, or "READ FAILED <error>".
//
//   backend_dial_driver --backend IP:PORT --sni NAME --ca FILE [--cert FILE --key FILE]
//                       [--gre-index N] [--message TEXT] [--hold-ms MS]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "../common/driver_main.h"
#include "base/log.h"
#include "base/task.h"
#include "proxy/backend_dial.h"
#include "proxy/client_tls.h"

namespace tollgate::drivers::backend_dial_driver {

namespace asio = boost::asio;
namespace base = tollgate::base;
namespace model = tollgate::model;
namespace proxy = tollgate::proxy;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class OneConnector : public proxy::ConnectorLookup {
 public:
  explicit OneConnector(uint32_t gre) : gre_(gre) {}
  std::optional<uint32_t> ConnectorNatIndex(const std::string&) const override {
    return std::nullopt;
  }
  std::optional<uint32_t> ConnectorGreIndex(const std::string&) const override { return gre_; }
  base::Result<std::string> ConnectorTunnelIP(const std::string&) const override {
    return std::string("192.0.2.254");
  }

 private:
  uint32_t gre_;
};

// The handler's queues and registry outlive the io loop: the handler wakes on their close after
// `run` has returned.
struct Handled {
  proxy::ozkClientConfigMap registry{nullptr, proxy::ClientHostInfo{}, nullptr, nullptr};
  proxy::CACertQueue cacert{0};
  proxy::ControlQueue control{0};
  proxy::DumpQueue dump{1};
};

base::Task<int> run(std::map<std::string, std::string> args, Handled& handled) {
  proxy::ozkClientConfigMap& registry = handled.registry;
  proxy::CACertQueue& cacert = handled.cacert;
  proxy::ControlQueue& control = handled.control;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, proxy::ozkClientTollgateHandler(registry, &cacert, &control, &handled.dump),
                 asio::detached);

  auto ca = std::make_shared<model::CACertInfo>();
  ca->CACertPEM = readFile(args["--ca"]);
  co_await cacert.Send(ca);
  if (args.contains("--cert")) {
    auto own = std::make_shared<model::ContainerEventsInfo>();
    own->ContainerID = "tollgate";
    auto cert = std::make_shared<model::UserProxyCertInfo>();
    cert->Client = true;
    cert->Cert = readFile(args["--cert"]);
    cert->Priv = readFile(args["--key"]);
    cert->ContainerID = "tollgate";
    cert->Container = own;
    cert->Tollgate = true;
    model::UserProxyInfo msg;
    msg.Type = model::USER_PROXY_CERT_INFO;
    msg.UserProxyCertInfo = cert;
    co_await control.Send(std::move(msg));
  }

  auto svc = std::make_shared<model::service::Info>();
  svc->Spec.Backend.BackendTarget.TLS = true;
  svc->Spec.Backend.BackendTarget.ClientCertificate = true;
  std::optional<OneConnector> connector;
  if (args.contains("--gre-index")) {
    connector.emplace(static_cast<uint32_t>(std::stoul(args["--gre-index"])));
    svc->Spec.Backend.ConnectorName = "connector-1";
  }
  proxy::BackendDialRequest req;
  req.ConnectionID = "cid-1";
  req.ServerAddress = args["--backend"];
  req.ServiceID = "svc-1";
  req.SvcInfo = svc;
  req.provider = connector ? &*connector : nullptr;

  int status = 0;
  auto conn = co_await proxy::OzkDialServerBackendNonTrans(req);
  if (!conn) {
    std::cout << "DIAL FAILED " << conn.error().message() << std::endl;
    status = 1;
  } else {
    proxy::BackendTLSContexts contexts(&registry);
    auto tls = co_await proxy::possiblyEncryptBackend(*conn, svc.get(), "cid-1", "client",
                                                      req.ServerAddress, args["--sni"], contexts);
    if (!tls.status) {
      std::cout << "TLS FAILED " << tls.status.error().message() << std::endl;
      status = 1;
    } else {
      std::cout << "TLS OK" << std::endl;
      std::string line = args.contains("--message") ? args["--message"] : "hello";
      line += "\n";
      (void)co_await tls.session->Write(line);
      std::string reply;
      char buf[256];
      std::string failed;
      while (failed.empty() && reply.find('\n') == std::string::npos) {
        auto n = co_await tls.session->Read(buf);
        if (!n) {
          failed = n.error().message();
        } else {
          reply.append(buf, *n);
        }
      }
      if (!failed.empty()) {
        // With TLS 1.3 a refused client certificate shows at the first read.
        std::cout << "READ FAILED " << failed << std::endl;
        status = 1;
      } else {
        reply.resize(reply.find('\n'));
        std::cout << "REPLY " << reply << std::endl;
        std::cout << "HOLDING" << std::endl;
        int hold = args.contains("--hold-ms") ? std::stoi(args["--hold-ms"]) : 0;
        co_await base::Sleep(std::chrono::milliseconds(hold));
      }
      (void)tls.session->Close();
    }
    (void)(*conn)->Close();
  }
  cacert.Close();
  control.Close();
  co_return status;
}

}  // namespace

int Main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (!args.contains("--backend") || !args.contains("--ca")) {
    std::cerr << "usage: backend_dial_driver --backend IP:PORT --sni NAME --ca FILE "
                 "[--cert FILE --key FILE] [--gre-index N] [--message TEXT] [--hold-ms MS]\n";
    return 2;
  }
  base::log::Global().AddFilter("stdout", base::log::Level::kInfo,
                                std::make_unique<base::log::ConsoleWriter>("%T %L %M", false, 2));
  Handled handled;
  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, run(std::move(args), handled), [&](std::exception_ptr e, int s) {
    if (!e) status = s;
  });
  io.run();
  return status;
}

const bool registered = RegisterDriver("backend_dial_driver", &Main);

}  // namespace tollgate::drivers::backend_dial_driver
