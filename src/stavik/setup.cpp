// Setting up one link connection: resolve, dial (maybe through a CONNECT proxy), the clear
// bootstrap frame, TLS, the renewal check and the host announcement.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "base/blocking.h"
#include "base/gofmt.h"
#include "base/keypair.h"
#include "base/log.h"
#include "base/netutil.h"
#include "gob/gob.h"
#include "stavik/link.h"

namespace tollgate::stavik {

namespace log = base::log;
using base::Fail;
using base::Failf;
using base::GoDuration;

namespace {

// "host:port" split at every colon: exactly two non-empty parts.
base::Status splitStavikAddr(const std::string& addr, std::string& host, std::string& port) {
  // "host:443" passes; ":443", "host:" and "a:b:c" do not. A literal IPv6 address fails too, as it
  // has more than one colon. host and port are set only on success.
  auto colon = addr.find(':');
  if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos || colon == 0 ||
      colon + 1 == addr.size()) {
    return Failf("invalid argument format {}. Need ip_addr:port", addr);
  }
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  return {};
}

// getaddrinfo blocks its thread, so coroutines must call this through base::Blocking.
base::Result<std::vector<std::string>> lookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, the resolver may return the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Failf("lookup {}: {}", host, gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    // Sized for the longest IPv6 text, which also fits IPv4.
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src =
        p->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if (inet_ntop(p->ai_family, src, buf, sizeof buf) == nullptr) continue;
    // Drops repeats while keeping the resolver's order.
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

std::chrono::nanoseconds ns(Duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

}  // namespace

// Checks the configured address and stores its IPs in gm_. A literal IP is stored as it is,
// without a lookup. On an error the stored IPs are left untouched.
base::Task<base::Status> StavikClient::ResolveStavikAddr() {
  std::string addr = gm_.StavikAddr();
  std::string host, port;
  if (auto st = splitStavikAddr(addr, host, port); !st) co_return st;
  if (!base::ParseIP(host).empty()) {
    gm_.SetStavikIP({host});
    co_return base::Status{};
  }
  // Capturing host by reference works because it lives in the coroutine frame, which stays in
  // place until the awaited lookup is done.
  auto ips = co_await base::Blocking([&host] { return lookupHost(host); });
  if (!ips) co_return Fail(ips.error());
  gm_.SetStavikIP(*ips);
  log::Info("resolved Stavik host name={} to IP address {}", host, base::GoList(*ips));
  co_return base::Status{};
}

// Sends the bootstrap frame in the clear, then starts TLS on the same connection; the order
// matters, as the frame has to precede the encryption. The credentials are read first, so missing
// files fail before anything is written.
base::Task<base::Status> StavikClient::bootstrapHandshake(Conn& conn) {
  log::Info("starting bootstrap handshake to Stavik");
  auto files = readPersistentInfo();
  if (!files) co_return Fail("expected cert, key, and CAs to be persisted");
  log::Info("read cert, key, cacert from persistent storage");
  if (auto st = co_await SendBootstrap(conn, BootstrapValue(), opt_.bootstrap_timeout,
                                       opt_.max_bootstrap_object);
      !st) {
    co_return st;
  }
  log::Info("sent empty bootstrap message to Stavik");
  // TLSHandshake: the agent's certificate, the CA file as the only roots, Stavik's name fixed.
  auto ctx = ClientTLSContext(files->cert_pem, files->key_pem, files->ca_pem);
  if (!ctx) {
    log::Error("{}", ctx.error());
    log::Error("failed TLS handshake to Stavik: {}", ctx.error());
    co_return Fail(ctx.error());
  }
  if (auto st = co_await conn.Handshake(*ctx, opt_.server_name, opt_.handshake_timeout); !st) {
    log::Error("{}", st.error());
    log::Error("failed TLS handshake to Stavik: {}", st.error());
    co_return st;
  }
  log::Info("TLS handshake to Stavik succeeded");
  co_return base::Status{};
}

// Asks Stavik to sign a new key over the established TLS connection and replaces the stored pair.
// Until WriteCertAndKey is reached, a failure leaves the old certificate and key in place. The
// caller gives up the connection whatever the outcome.
base::Task<base::Status> StavikClient::forceRenewTollgateCert(const std::string& dir, Conn& conn,
                                                              gob::Encoder& enc,
                                                              const PersistentInfo& old) {
  log::Info("Force renew tollgate cert");
  auto made = co_await base::Blocking([] { return base::keypair::ClientTollgate(); });
  if (!made) co_return Fail(made.error());
  auto m = model::NewMessage(model::msgtype::kCASignReqInfo);
  m->CASignInfo = std::make_shared<model::CASignInfo>();
  m->CASignInfo->ID = "-1";
  m->CASignInfo->ReqPEM = made->csr;
  std::string out;
  // Uses the connection's own encoder, because this request is part of the same gob stream.
  if (auto st = enc.EncodeTo(out, Batch{m}); !st) co_return st;
  if (auto st = co_await conn.Write(out, opt_.setup_write_timeout); !st) co_return st;

  MessageReader reader(conn);
  // A local decoder is enough: the connection is dropped afterwards, so bytes buffered beyond the
  // answer are not missed.
  gob::Decoder dec(reader);
  // Decode cannot suspend, so the value is awaited here first, under the timeout.
  if (auto st = co_await reader.FillValue(opt_.renewal_answer_timeout); !st) co_return st;
  Batch answer;
  if (auto st = dec.Decode(answer); !st) co_return st;
  if (answer.size() != 1)
    co_return Failf("unexpected message length {} during CASignInfo", answer.size());
  if (!answer[0] || !answer[0]->CASignInfo) co_return Fail("no CASignInfo in the answer");
  // A reference into answer, which therefore has to stay unchanged until the certificate has been
  // written.
  const std::string& cert = answer[0]->CASignInfo->CertPEM;
  // Only a certificate that belongs to the new key and to Stavik's CA may replace the old one.
  if (auto st = CheckRenewedCert(cert, made->key, old.ca_pem); !st) co_return st;
  if (auto st = WriteCertAndKey(dir, cert, made->key); !st) co_return st;
  log::Info("Force renewed tollgate cert");
  co_return base::Status{};
}

// Keeps trying until a connection is dialled, secured and announced, so failures are retried here
// and not returned. The one empty result comes from a null statusChan; stavikConnectionSender
// returns at once on such a LinkConn.
base::Task<LinkConn> StavikClient::setupStavikConn(StatusQueue* statusChan) {
  if (statusChan == nullptr) co_return LinkConn{};
  // A timeout of zero means the policies are not relaxed, however long Stavik stays out of reach.
  const bool fail_open = opt_.stavik_timeout.count() != 0;
  auto timer_start = std::chrono::steady_clock::now();
  bool fired_handled = false;
  if (fail_open) {
    log::Info("initialized Stavik timeout to {}, fail-open", GoDuration(opt_.stavik_timeout));
  } else {
    log::Info("Stavik timeout is disabled, fail-secure");
  }

  for (int attempt = 1;; ++attempt) {
    // The deadline is tested at the start of an attempt, not by a running timer. With a 60 s
    // timeout and attempts starting at 0, 25, 50 and 75 s, the switch comes at 75 s. fired_handled
    // limits it to once per call.
    if (fail_open && !fired_handled &&
        std::chrono::steady_clock::now() - timer_start >= opt_.stavik_timeout) {
      fired_handled = true;
      log::Error("Stavik timeout fired! switching policies to permissive mode");
      co_await gm_.SetAllPoliciesToPermissive();
    } else if (fail_open) {
      log::Info("Stavik timeout did not fire yet");
    }
    // The first attempt is not reported; the reports begin with "Connection Try 2".
    if (attempt > 1) co_await statusChan->Send(fmt::format("Connection Try {}", attempt));

    const std::string addr = co_await resolvedStavikAddr();
    health_.recordStatus(kHealthDown);
    log::Info("dialing Stavik...");
    std::shared_ptr<Conn> conn = co_await dialStavik(addr);
    if (!conn) {
      co_await base::Sleep(opt_.setup_pause);
      continue;
    }
    // A new encoder per attempt: one that had already described its types on a failed connection
    // would leave them out on the next, and the peer could not decode the stream.
    auto enc = std::make_unique<gob::Encoder>();
    // The optional separates a failed setup, which has no value, from a host without a public IP,
    // which has an empty string.
    std::optional<std::string> public_ip;
    if (co_await secureStavikConn(*conn, *enc)) public_ip = co_await announceHost(*conn, *enc);
    // Also reached after a successful renewal; the next attempt then handshakes with the new
    // certificate.
    if (!public_ip) {
      conn->Close();
      co_await base::Sleep(opt_.setup_pause);
      continue;
    }
    log::Info("Connected to Stavik");
    // The encoder travels with the connection because it has already written the host announcement
    // on this stream.
    co_return LinkConn{std::move(conn), std::move(enc), std::move(*public_ip)};
  }
}

// Retries until the configured address resolves, marking the link unhealthy after each failure. It
// returns the configured text, not an IP; the resolved IPs are left in gm_.
base::Task<std::string> StavikClient::resolvedStavikAddr() {
  std::string addr = gm_.StavikAddr();
  for (;;) {
    auto st = co_await ResolveStavikAddr();
    if (st) co_return addr;
    health_.recordStatus(kHealthUnhealthy);
    log::Error("failed to resolve stavik address {}: {}", addr, st.error());
    co_await base::Sleep(opt_.setup_pause);
    // Read again after the pause so that a changed setting is picked up without a restart.
    addr = gm_.StavikAddr();
  }
}

// Opens the raw stream, directly or through a proxy, without TLS. Failures are logged here and
// come back as a null pointer, which setupStavikConn answers with a pause and a retry.
base::Task<std::shared_ptr<Conn>> StavikClient::dialStavik(const std::string& addr) {
  // Two levels to test: an error means the proxy setting could not be used, while an empty inner
  // value means no proxy applies and the dial is direct.
  auto proxy = ProxyFromEnvironment(addr);
  if (!proxy) {
    log::Error("failed to obtain CONNECT proxy address: {}", proxy.error());
    co_return nullptr;
  }
  // Starts as a failure just to have a value; both branches below assign it.
  base::Result<LowerStream> dialed = Fail("");
  if (!*proxy) {
    std::string host, port;
    (void)splitStavikAddr(addr, host, port);
    auto sock = co_await DialTCP(host, port, opt_.dial_timeout);
    dialed = sock ? base::Result<LowerStream>(LowerStream(std::move(*sock)))
                  : base::Result<LowerStream>(Fail(sock.error()));
  } else {
    log::Info("Using CONNECT proxy {}", (*proxy)->text);
    dialed = co_await DialProxy(**proxy, opt_.dial_timeout);
  }
  if (!dialed) {
    log::Error("{} : error in connecting to Stavik at: {}", dialed.error(), addr);
    log::Error("{}: retrying after delay {}", dialed.error(), GoDuration(ns(opt_.setup_pause)));
    co_return nullptr;
  }
  // The tunnel must be open before the caller writes the bootstrap frame, or the proxy would
  // receive those bytes itself.
  if (*proxy) {
    auto st = co_await ProxyConnect(*dialed, addr, opt_.renewal_answer_timeout);
    if (!st) {
      log::Error("{}", st.error());
      // Wrapped in a Conn just to close the stream through it.
      std::make_shared<Conn>(std::move(*dialed))->Close();
      co_return nullptr;
    }
    log::Info("successfully connected to HTTP CONNECT proxy {}", (*proxy)->text);
  }
  co_return std::make_shared<Conn>(std::move(*dialed));
}

// True means the connection can go on to the host announcement. False covers errors and also a
// completed renewal, since this TLS session still rests on the old certificate.
base::Task<bool> StavikClient::secureStavikConn(Conn& conn, gob::Encoder& enc) {
  if (auto st = co_await bootstrapHandshake(conn); !st) {
    log::Error("{}", st.error());
    co_return false;
  }
  auto files = readPersistentInfo();
  if (!files) {
    log::Error("{}", files.error());
    co_return false;
  }
  auto first = ReadFirstCert(files->cert_pem);
  // Extra data after the first certificate is tolerated with a warning, whereas a read error ends
  // the attempt.
  if (first && first->remainder) log::Warn("Did not expect non-zero remainder");
  if (!first) {
    log::Error("{}", first.error());
    co_return false;
  }
  // Without a certificate there is no expiry to judge, so the renewal check is skipped and the
  // connection is kept.
  if (!first->found) co_return true;
  if (DueForRenewal(opt_.clock(), *first)) {
    log::Info("Cert due for renewal");
    // A failed renewal gives up the connection as well, so a due certificate is tried again on the
    // next attempt.
    auto st = co_await forceRenewTollgateCert(gm_.ConfigDir(), conn, enc, *files);
    if (!st) {
      log::Error("{}", st.error());
    } else {
      log::Info("Restarting connection with new cert");
    }
    co_return false;
  }
  log::Info("Cert does not require renewal at this time");
  co_return true;
}

// Sends the host's name and IPs as the first message after the renewal check. The public IP is not
// part of that message; it is returned for extendForStavik, which adds no twin bindings when it is
// empty.
base::Task<std::optional<std::string>> StavikClient::announceHost(Conn& conn, gob::Encoder& enc) {
  if (!opt_.get_info) {
    log::Error("no source of host information");
    co_return std::nullopt;
  }
  // Gathering the facts may block, so it goes through base::Blocking. The lambda holds this, so
  // the client must outlive the call.
  auto facts = co_await base::Blocking([this] { return opt_.get_info(); });
  if (!facts) {
    log::Error("{}", facts.error());
    co_return std::nullopt;
  }
  auto host = std::make_shared<model::HostInfo>();
  host->Hostname = facts->hostname;
  host->IPs = facts->ips;
  auto m = model::NewMessage(model::msgtype::kHostInfo);
  m->HostInfo = host;
  std::string out;
  auto st = enc.EncodeTo(out, Batch{m});
  // Skipped if encoding failed, so the single check below covers both steps.
  if (st) st = co_await conn.Write(out, opt_.setup_write_timeout);
  if (!st) {
    log::Error("{}", st.error());
    co_return std::nullopt;
  }
  health_.recordTX();
  log::Info("sent host info to Stavik: {}",
            base::GoStruct({{"Hostname", host->Hostname}, {"IPs", host->IPs}}));
  if (facts->public_ip.empty()) log::Info("no public IP info");
  co_return facts->public_ip;
}

}  // namespace tollgate::stavik
