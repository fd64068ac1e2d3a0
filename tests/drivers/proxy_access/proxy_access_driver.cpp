// Hosts connection intake and the access decision until the proxy runner exists. At start it
// feeds the server control handler the CA and one certificate message per --cert, files every
// --policy (decoded document, attachment to its service, enforcing flag) and prints
// "listening <port>". Every accepted connection goes through intake (original destination,
// per-connection resolution, peek, TLS with the per-hello client-certificate demand) and, for
// TLS, the handshake, identity, decision and access event. Per connection it prints one of
//   "REFUSED <cid> <ms> <reason>"   handed on as plain (no configuration: <ms> spent in intake)
//   "FAILED <cid> <reason>"         intake error, failed handshake or unresolvable service
//   "DECIDED <cid> authorized=<0|1> relay=<0|1> <reason>"
// and every access event as "EVENT <action> <json>" (with --events-out, also the whole event as
// a JSON line on that FIFO, for a Stavik link driver's queue). A relayed connection is answered
// "ok". With --bad-actor LIMIT a failed handshake counts an infraction in a jail whose inmates go
// to the ORWICKJAIL set (dropped at INPUT) for --sentence-ms; it prints "JAILED <ip>" and "RELEASED
// <ip>".
//
//   proxy_access_driver --listen ADDR:PORT --ca FILE --cert 'IPS|NAMES|CERTFILE|KEYFILE|SERVICE'...
//                       [--policy 'ID|SERVICE|ENFORCING|FILE']... [--bad-actor LIMIT]
//                       [--sentence-ms N] [--trial 0|1] [--events-out FIFO]
//                       [--trust 'TYPE|ID|SCORE']... [--user-role 'NAME|GROUP']... [--log-level L]
// Login certificates' claims get the roles of --user-role whose group they name.
// With --trial 1 a destination without configuration gets a trial dial of its backend first.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../common/driver_main.h"
#include "../common/proxy_driver_util.h"
#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"
#include "netfilter/ipset.h"
#include "netfilter/iptables.h"
#include "netfilter/jail.h"
#include "proxy/access_events.h"
#include "proxy/authorize.h"
#include "proxy/conn_table.h"
#include "proxy/identity.h"
#include "proxy/intake.h"
#include "proxy/login_claims.h"
#include "proxy/original_dst.h"
#include "proxy/ozkconn.h"
#include "proxy/resolve.h"
#include "proxy/server_control.h"
#include "proxy/server_tls.h"
#include "proxy/service_directory.h"
#include "proxy/tls_stream.h"
#include "proxy/tracking.h"
#include "proxy/trial.h"

namespace tollgate::drivers::proxy_access_driver {

namespace asio = boost::asio;
namespace drivers = tollgate::drivers;
namespace tlog = tollgate::base::log;
namespace base = tollgate::base;
namespace model = tollgate::model;
namespace nf = tollgate::netfilter;
namespace proxy = tollgate::proxy;
using tcp = asio::ip::tcp;
using base::Task;

namespace {

struct Options {
  tcp::endpoint listen;
  std::string ca_file;
  std::vector<std::string> certs;
  std::vector<std::string> policies;
  int64_t bad_actor = 0;
  std::chrono::milliseconds sentence{2000};
  bool trial = false;
  std::string events_out;
  std::vector<std::string> trust;
  std::vector<std::string> user_roles;
};

using drivers::CertMessage;
using drivers::ParseEndpoint;
using drivers::Print;
using drivers::ReadFile;
using drivers::Split;

// Jailed addresses' packets are dropped.
class JailSet : public nf::Action {
 public:
  base::Status WhenJailed(const std::string& name, nf::Jail&) override {
    tlog::Info("{} is a badactor and is about to be jailed", name);
    auto jailed = nf::DefaultManager().Add("ORWICKJAIL", name).status;
    Print("JAILED {}", name);  // once the address is in the set
    return jailed;
  }
  base::Status WhenReleased(const std::string& name, nf::Jail&) override {
    tlog::Info("{} is a badactor and is about to be released", name);
    auto released = nf::DefaultManager().Del("ORWICKJAIL", name).status;
    // Printed once the address is out of the set, so the test may connect at once.
    Print("RELEASED {}", name);
    return released;
  }
};

struct Shared {
  Options opts;
  model::AttachPolicyMapInfo ap;
  proxy::FailCache fail;
  proxy::TrialCache trials;
  model::TrustScoreMap scores;
  model::SecurityEventQueue events{10000};
  std::unique_ptr<proxy::AccessEvents> access;
  proxy::ExpandedServiceMapInfo services;
  model::role::Records records;
  model::TokenRolesCache tokens;
  std::unique_ptr<proxy::DstTrack> track;
  std::shared_ptr<nf::Jail> jail;
  nf::Rule rule{"You have failed to handshake properly too many times", 0};
};

Task<void> Serve(tcp::socket sock, std::string id, Shared& sh) {
  proxy::IntakeDeps deps;
  deps.populate.store = &proxy::ozkServerConfigMap();
  deps.populate.policies = &proxy::DecodedPolicies();
  deps.populate.ap = &sh.ap;
  deps.populate.failCache = &sh.fail;
  deps.populate.trialCache = &sh.trials;
  deps.populate.sleep = [](std::chrono::nanoseconds d) -> Task<void> { co_await base::Sleep(d); };
  if (sh.opts.trial) {
    deps.populate.trialDial = [&sh](proxy::OZKConn& conn) -> Task<base::Status> {
      proxy::TrialDeps t{&sh.services, sh.track.get(), [](const proxy::BackendDialRequest& r) {
                           return proxy::ozkDialServerBackend(&r);
                         }};
      co_return co_await proxy::TrialDial(conn, t);
    };
  }
  auto start = std::chrono::steady_clock::now();
  auto in = co_await proxy::ozkValidateConnection(id, std::move(sock), deps);
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
  if (!in) {
    Print("FAILED {} {}", id, in.error().message());
    co_return;
  }
  auto rec = in->conn;
  if (!in->tls) {
    // Configuration errors hand the connection on as plain; this bed refuses it here.
    Print("REFUSED {} {} {}", id, spent,
          rec->PolicyID().empty() && in->res->cand.PolicyID.empty()
              ? fmt::format("No config for IP address {}", rec->ServerAddress())
              : "plain");
    (void)rec->Close();
    co_return;
  }
  proxy::ConnDecision decision(*rec, {&sh.scores});
  proxy::AuthorizeDeps auth;
  auth.trustScores = &sh.scores;
  auth.roles.rolesFromClaims = proxy::LoginClaimsRoles(id, &sh.tokens, &sh.records);
  auth.jail = sh.jail;
  auth.rule = sh.rule;
  auto v = co_await proxy::ozkServerAuthorize(*in, decision, auth);
  if (!v.err) {
    Print("FAILED {} {}", id, v.reason);
    (void)rec->Close();
    co_return;
  }
  auto ident = decision.Identity();
  auto trust = proxy::GetTrustScores(*rec, ident, sh.scores, std::chrono::system_clock::now);
  std::string reason = v.reason;
  if (v.authorized) {
    if (reason.empty()) {
      reason = fmt::format("Authorized TLS Connection: {}->{}", rec->ClientAddress(),
                           rec->ServerAddress());
    }
    sh.access->EventAuth(&sh.events, rec.get(), ident, reason, nullptr, trust);
  } else {
    sh.access->EventUnauth(&sh.events, rec.get(), ident, reason, nullptr, trust);
  }
  bool relay = v.authorized || !rec->PolicyEnabled();
  Print("DECIDED {} authorized={} relay={} {}", id, v.authorized ? 1 : 0, relay ? 1 : 0, reason);
  if (relay) {
    (void)co_await rec->Write(std::string_view("ok\n"));
    rec->CloseWrite();
    char rest[64];
    while (co_await rec->Read(rest)) {
    }
  }
  (void)rec->Close();
}

Task<void> Accept(tcp::acceptor& acc, Shared& sh) {
  uint64_t n = 0;
  for (;;) {
    tcp::socket sock(acc.get_executor());
    auto [ec] = co_await acc.async_accept(sock, asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    asio::co_spawn(acc.get_executor(), Serve(std::move(sock), fmt::format("cid-{}", ++n), sh),
                   asio::detached);
  }
}

Task<void> PrintEvents(Shared& sh, std::ofstream* out) {
  while (auto ev = co_await sh.events.Receive()) {
    Print("EVENT {} {}", (*ev)->EventAction, (*ev)->EventJSON);
    if (out) *out << base::json::Marshal(**ev) << std::endl;
  }
}

}  // namespace

int Main(int argc, char** argv) {
  static Shared sh;
  std::string level = "INFO";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i], val = argv[i + 1];
    if (arg == "--listen") {
      sh.opts.listen = ParseEndpoint(val);
    } else if (arg == "--ca") {
      sh.opts.ca_file = val;
    } else if (arg == "--cert") {
      sh.opts.certs.push_back(val);
    } else if (arg == "--policy") {
      sh.opts.policies.push_back(val);
    } else if (arg == "--bad-actor") {
      sh.opts.bad_actor = std::stoll(val);
    } else if (arg == "--sentence-ms") {
      sh.opts.sentence = std::chrono::milliseconds(std::stoll(val));
    } else if (arg == "--trust") {
      sh.opts.trust.push_back(val);
    } else if (arg == "--user-role") {
      sh.opts.user_roles.push_back(val);
    } else if (arg == "--events-out") {
      sh.opts.events_out = val;
    } else if (arg == "--trial") {
      sh.opts.trial = val == "1";
    } else if (arg == "--log-level") {
      level = val;
    } else {
      std::fprintf(stderr, "unexpected argument %s\n", arg.c_str());
      return 2;
    }
  }
  tlog::Global().AddFilter("stdout", tlog::ParseLevel(level),
                           std::make_unique<tlog::ConsoleWriter>("%T %L %M", false, 2));
  base::Runtime rt(1);
  proxy::ozkServerConfigMap().SetCertGetter(
      [](std::string_view) { return model::TLSCertificatePtr(); });
  sh.access = std::make_unique<proxy::AccessEvents>(proxy::AccessEventSettings{},
                                                    proxy::ReporterSettings{"agent", "", ""});
  sh.access->InitAccessEvents(rt.io().get_executor());
  sh.track =
      std::make_unique<proxy::DstTrack>(rt.io().get_executor(), proxy::kDstRemovalDelay, nullptr);
  for (const auto& spec : sh.opts.policies) {
    auto f = Split(spec, '|');
    if (f.size() != 4) throw std::runtime_error("bad --policy " + spec);
    model::SecurityPoliciesInfo info;
    info.PolicyID = f[0];
    info.PolicyVersion = 1;
    info.PolicySpec = ReadFile(f[3]);
    proxy::DecodedPolicies().InsertPolicyInfo(&info);
    sh.ap.Insert(f[0], 1, f[1], f[2] == "1");
  }
  for (const auto& spec : sh.opts.trust) {
    auto f = Split(spec, '|');
    if (f.size() != 3) throw std::runtime_error("bad --trust " + spec);
    auto t = std::make_shared<model::TrustScoreInfo>();
    t->TrustType = f[0];
    t->TrustID = f[1];
    t->Score = std::stoi(f[2]);
    (void)sh.scores.Add(t);
  }
  for (const auto& spec : sh.opts.user_roles) {
    auto f = Split(spec, '|');
    if (f.size() != 2) throw std::runtime_error("bad --user-role " + spec);
    model::role::Info info;
    info.Metadata.Name = f[0];
    info.Spec.UserGroup = {f[1]};
    (void)sh.records.AddInfo(info, "r-" + f[0], 1);
  }
  if (sh.opts.bad_actor > 0) {
    if (auto r = nf::DefaultManager().Create("ORWICKJAIL", "hash:ip"); !r.ok()) {
      std::fprintf(stderr, "ipset create failed: %s\n", r.error().message().c_str());
      return 1;
    }
    auto r = nf::DefaultIPTBL().Do({"-t", "filter", "-I", "INPUT", "-p", "tcp", "-m", "set",
                                    "--match-set", "ORWICKJAIL", "src", "-j", "DROP"});
    if (!r.ok()) {
      std::fprintf(stderr, "jail rule failed: %s\n", r.output.c_str());
      return 1;
    }
    sh.rule.InfractionLimit = sh.opts.bad_actor;
    sh.jail = nf::Jail::Make(rt.io().get_executor(), sh.opts.sentence, std::make_shared<JailSet>());
  }
  static base::Queue<proxy::CACertPtr> cacert{0};
  static base::Queue<model::UserProxyInfo> control{0};
  static base::Queue<proxy::DumpReply> dump{100};
  asio::co_spawn(rt.io(), proxy::ozkServerTollgateHandler(&cacert, &control, &dump),
                 asio::detached);
  // Opening a FIFO for writing waits for its reader, which the test starts first.
  static std::unique_ptr<std::ofstream> events_out;
  if (!sh.opts.events_out.empty()) events_out = std::make_unique<std::ofstream>(sh.opts.events_out);
  asio::co_spawn(rt.io(), PrintEvents(sh, events_out.get()), asio::detached);

  tcp::acceptor acc(rt.io());
  acc.open(sh.opts.listen.protocol());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(sh.opts.listen);
  acc.listen(4096);
  asio::co_spawn(
      rt.io(),
      [&]() -> Task<void> {
        auto ca = std::make_shared<model::CACertInfo>();
        ca->CACertPEM = ReadFile(sh.opts.ca_file);
        co_await cacert.Send(ca);
        int n = 0;
        for (const auto& spec : sh.opts.certs) co_await control.Send(CertMessage(spec, ++n));
        Print("listening {}", acc.local_endpoint().port());
        co_await Accept(acc, sh);
      },
      asio::detached);
  rt.Run();
  return 0;
}

const bool registered = RegisterDriver("proxy_access_driver", &Main);

}  // namespace tollgate::drivers::proxy_access_driver
