/*
 * Answers the DNS queries of tunnel clients over UDP and TCP. A query is tried against a private
 * resolver, then sent to the name servers a connector lookup gives for the client, or else to the
 * host's own; a per-query Request carries the reply or error from that search to the code that
 * trims, sends and logs it. UDP queries the private resolver can settle at once skip the long way.
 * Listen must succeed before Start, and Cancel only signals Start to shut the servers down.
 * TunnelDns holds the current proxy and replaces it when its settings change.
 */
#include "tunnel/dns_proxy.h"

#include <boost/asio/ip/address.hpp>

#include "base/blocking.h"
#include "base/gofmt.h"
#include "base/netutil.h"

namespace tollgate::tunnel {

namespace asio = boost::asio;
namespace log = base::log;
using std::chrono::milliseconds;

namespace {

// The .invalid zone is reserved, so this primary never names a real host.
constexpr const char* kSoaPrimary = "ns.tunnel-dns.invalid.";

std::string pktText(const ldns_pkt& p) {
  char* t = ldns_pkt2str(&p);
  std::string s = t != nullptr ? t : "";
  std::free(t);
  return s;
}

std::string withoutTrailingDot(std::string s) {
  if (s.ends_with('.')) s.pop_back();
  return s;
}

std::optional<asio::ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// Splits at runs of whitespace, so no field is ever empty. The casts matter: isspace is undefined
// for the negative values a plain char can hold.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Keeps empty pieces, unlike fields: "a::b" split at ':' gives "a", "" and "b", and empty text
// gives one empty piece, so the result has at least one element.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// An IPv6 address needs brackets to keep its colons apart from the port's: "2001:db8::1" becomes
// "[2001:db8::1]:53".
std::string nameServerAddress(const std::string& ip) {
  auto a = parseAddress(ip);
  if (a && a->is_v6()) return fmt::format("[{}]:53", ip);
  return ip + ":53";
}

}  // namespace

// --- host name servers ---------------------------------------------------------------------

base::Task<base::Result<std::vector<std::string>>> getNameServers(const NameServerSources& src) {
  // The sources are tried in a fixed order: non-loopback entries of the file, then resolvectl,
  // then the file's loopback entries, and last an error. An unreadable file ends the search at
  // once, without asking resolvectl.
  const std::string path = src.resolv_conf;
  auto read = [&path]() -> base::Result<std::string> {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
      return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
  };
  auto text = co_await base::Blocking(read);
  if (!text) co_return std::unexpected(text.error());
  // Loopback entries wait apart, since they usually lead to a stub resolver on this host; they are
  // used only when no other address turns up.
  std::vector<std::string> result, loopback;
  for (const auto& line : split(*text, '\n')) {
    auto f = fields(line);
    if (f.size() < 2 || f[0] != "nameserver") continue;
    auto a = parseAddress(f[1]);
    if (!a) continue;
    (a->is_loopback() ? loopback : result).push_back(f[1]);
  }
  std::optional<base::Error> held;
  if (result.empty()) {
    auto runner = src.runner ? src.runner : base::DefaultRunner();
    auto run = [&runner]() { return runner->Run(base::Command({"resolvectl", "dns"})); };
    auto out = co_await base::Blocking(run);
    if (out && out->exit_code != 0) {
      out = base::Fail(fmt::format("exit status {}", out->exit_code));
    }
    if (!out) {
      log::Error("'resolvectl dns' command failed: {}", out.error());
      held = out.error();
    } else {
      for (const auto& line : split(out->output, '\n')) {
        auto parts = split(line, ':');
        if (parts.size() < 2) continue;
        auto a = parseAddress(trim(parts[1]));
        if (a && !a->is_loopback()) result.push_back(trim(parts[1]));
      }
    }
  }
  if (!result.empty()) co_return result;
  if (!loopback.empty()) co_return loopback;
  if (held) co_return std::unexpected(*held);
  co_return base::Fail("no name servers found");
}

// --- answers of its own ----------------------------------------------------------------------

DnsMsg GenEmptyMsg(const ldns_pkt& query, int rcode, uint32_t retry) {
  // The result has no answers but an SOA in its authority section, which tells clients how long
  // they may remember that nothing was found: the smaller of the record's TTL, 10 seconds, and its
  // last field, 3600.
  DnsMsg m = ReplyTo(query, rcode);
  ldns_pkt_set_ra(m.get(), true);
  std::string name = QuestionName(query);
  std::string mbox = (name.empty() || name.starts_with('.')) ? "hostmaster." : "hostmaster." + name;
  if (name.empty()) name = ".";
  if (mbox == "hostmaster..") mbox = "hostmaster.";
  std::string text =
      fmt::format("{} 10 IN SOA {} {} 1 3600 {} 86400 3600", name, kSoaPrimary, mbox, retry);
  ldns_rr* soa = nullptr;
  if (ldns_rr_new_frm_str(&soa, text.c_str(), 10, nullptr, nullptr) == LDNS_STATUS_OK) {
    if (const ldns_rr* q = Question(query); q != nullptr) {
      // The owner made from text gives way to a copy of the question's own, byte for byte. It is
      // freed first because the setter only overwrites the pointer.
      ldns_rdf_deep_free(ldns_rr_owner(soa));
      ldns_rr_set_owner(soa, ldns_rdf_clone(ldns_rr_owner(q)));
    }
    ldns_pkt_push_rr(m.get(), LDNS_SECTION_AUTHORITY, soa);
  }
  return m;
}

bool modifyDNSResponse(ldns_pkt* reply, bool ipv6) {
  if (reply == nullptr || ldns_pkt_qdcount(reply) != 1) return false;
  const ldns_rr* q = Question(*reply);
  if (q == nullptr || ldns_rr_get_type(q) != LDNS_RR_TYPE_A) return false;
  // A TSIG signature covers the message, so a signed reply must stay as it is. The TSIG may be
  // held apart or as the last additional record; both places are checked.
  if (ldns_pkt_tsig(reply) != nullptr) return false;
  const ldns_rr_list* extra = ldns_pkt_additional(reply);
  if (extra != nullptr && ldns_rr_list_rr_count(extra) > 0 &&
      ldns_rr_get_type(ldns_rr_list_rr(extra, ldns_rr_list_rr_count(extra) - 1)) ==
          LDNS_RR_TYPE_TSIG) {
    return false;
  }
  ldns_rr_list* answers = ldns_pkt_answer(reply);
  const size_t n = answers == nullptr ? 0 : ldns_rr_list_rr_count(answers);
  if (n < 2) return false;
  bool cname = false, a = false;
  for (size_t i = 0; i < n; ++i) {
    auto t = ldns_rr_get_type(ldns_rr_list_rr(answers, i));
    cname = cname || t == LDNS_RR_TYPE_CNAME;
    a = a || t == LDNS_RR_TYPE_A;
  }
  if (!cname || !a) return false;
  ldns_rr_list* kept = ldns_rr_list_new();
  for (size_t i = 0; i < n; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    auto t = ldns_rr_get_type(rr);
    if (t == LDNS_RR_TYPE_CNAME || (t == LDNS_RR_TYPE_AAAA && !ipv6)) continue;
    ldns_rr* copy = ldns_rr_clone(rr);
    // Only A records move to the question's name; with the CNAMEs gone, nothing else would link
    // them to it.
    if (t == LDNS_RR_TYPE_A) {
      ldns_rdf_deep_free(ldns_rr_owner(copy));
      ldns_rr_set_owner(copy, ldns_rdf_clone(ldns_rr_owner(q)));
    }
    ldns_rr_list_push_rr(kept, copy);
  }
  ldns_rr_list_deep_free(answers);
  ldns_pkt_set_answer(reply, kept);
  // Setting the section does not touch the header's count, which would otherwise still announce
  // the dropped records.
  ldns_pkt_set_ancount(reply, static_cast<uint16_t>(ldns_rr_list_rr_count(kept)));
  return true;
}

// --- the server ------------------------------------------------------------------------------

struct DnsProxy::Request {
  std::string name;  // the question's name as received
  DnsMsg reply;
  // The reply as the upstream server sent it; empty when the reply was made here.
  std::vector<uint8_t> wire;
  std::optional<base::Error> err;
  std::chrono::nanoseconds rtt{0};
  bool timeout = false;
  bool ipv6 = false;
  bool local = false;
  bool overloaded = false;  // no room upstream: SERVFAIL
};

DnsProxy::DnsProxy(asio::any_io_executor ex, DnsProxyOptions options)
    : ex_(std::move(ex)),
      o_(std::move(options)),
      // The list is fixed for this server's life, so its text is built once, not per query.
      nameResolutionText_(fmt::format("{{NameServers:{} DnsSearchDomains:{}}}",
                                      base::GoValue(o_.name_resolution.name_servers),
                                      base::GoValue(o_.name_resolution.dns_search_domains))) {}

log::Logger& DnsProxy::dlog() const { return o_.dlog != nullptr ? *o_.dlog : log::Global(); }

// The control must not be null, as its settings are logged right away. Setting it also closes the
// quick UDP way, since answerUDPNow steps aside for flow control.
DnsProxy& DnsProxy::WithFlowControl(std::shared_ptr<DuplicateRequestFlowControl> control) {
  flowControl_ = std::move(control);
  log::Info(dlog(), "using flow control, threshold:{}, expiration period:{}, check interval:{}",
            flowControl_->Threshold(), base::GoDuration(flowControl_->ExpirationPeriod()),
            base::GoDuration(flowControl_->CheckInterval()));
  return *this;
}

// Only signals: Start wakes on the closed ctx_ and does the shutting down.
void DnsProxy::Cancel() { ctx_.Close(); }

// Binds UDP, then TCP, and publishes the two servers only when both are bound; until then
// LocalAddr is empty and Start has nothing to serve.
base::Task<base::Status> DnsProxy::Listen() {
  // The servers belong to the proxy, so handlers holding it strongly would form a cycle and keep
  // it alive for good. Each call locks the pointer for its own duration, and a query that comes
  // after the proxy is gone gets no handling.
  std::weak_ptr<DnsProxy> weak = weak_from_this();
  DnsServerOptions udp;
  udp.addr = o_.listen_address;
  udp.net = "udp";
  // 1232 is the IPv6 minimum MTU of 1280 less 40 bytes of IP header and 8 of UDP header, so
  // replies up to this size need no fragmenting.
  udp.udp_size = 1232;
  // The server being replaced may still hold the address: both bind it at once, so that a
  // new configuration never leaves the devices without an answer while the old one closes.
  udp.reuse_port = true;
  udp.max_requests = o_.max_requests;
  udp.log = o_.dlog;
  udp.handler = [weak](DnsResponseWriter& w, DnsMsg q) -> base::Task<void> {
    if (auto self = weak.lock()) co_await self->handleUDPDnsRequest(w, std::move(q));
  };
  udp.answer_now = [weak](DnsResponseWriter& w, DnsMsg& q) {
    auto self = weak.lock();
    return self && self->answerUDPNow(w, q);
  };
  DnsServerOptions tcp;
  tcp.addr = o_.listen_address;
  tcp.net = "tcp";
  tcp.reuse_port = true;
  tcp.max_conns = o_.max_conns;
  tcp.log = o_.dlog;
  tcp.handler = [weak](DnsResponseWriter& w, DnsMsg q) -> base::Task<void> {
    if (auto self = weak.lock()) co_await self->handleTCPDnsRequest(w, std::move(q));
  };
  auto serverUDP = std::make_shared<DnsServer>(ex_, udp);

  bool bound = false;
  // Makes at most retry_counter attempts with a pause after each failed one; a counter of 0 binds
  // nothing and ends in the error below.
  for (int i = 1; i <= o_.retry_counter; ++i) {
    auto st = serverUDP->Listen();
    if (st) {
      log::Info(dlog(), "udp listen has succeeded in retry count: {}", i);
      bound = true;
      break;
    }
    log::Error(dlog(), "listen udp failed: {}", st.error());
    co_await base::Sleep(o_.retry_pause);
  }
  if (!bound) co_return base::Fail("dns proxy: bind to listen address (udp) failed");
  // Port 0 (tests): TCP takes the port UDP was given; when that port is taken for TCP, both
  // move to another one.
  auto hp = base::ExtractHostnamePort(o_.listen_address);
  const bool ephemeral = hp && hp->port == "0";
  if (ephemeral) tcp.addr = serverUDP->LocalAddr();
  auto serverTCP = std::make_shared<DnsServer>(ex_, tcp);
  bound = false;
  for (int i = 1; i <= o_.retry_counter; ++i) {
    auto st = serverTCP->Listen();
    if (st) {
      log::Info(dlog(), "tcp listen has succeeded in retry count: {}", i);
      bound = true;
      break;
    }
    log::Error(dlog(), "listen tcp failed: {}", st.error());
    if (ephemeral) {
      // The UDP socket has to close before a new pair is tried, because its port is the one TCP
      // could not get. There is no pause, as the next round tries a freshly given port.
      co_await serverUDP->Shutdown();
      serverUDP = std::make_shared<DnsServer>(ex_, udp);
      if (!serverUDP->Listen()) break;
      tcp.addr = serverUDP->LocalAddr();
      serverTCP = std::make_shared<DnsServer>(ex_, tcp);
      continue;
    }
    co_await base::Sleep(o_.retry_pause);
  }
  if (!bound) {
    // The next build must find the UDP port free as well.
    co_await serverUDP->Shutdown();
    co_return base::Fail("dns proxy: bind to listen address (tcp) failed");
  }
  serverUDP_ = std::move(serverUDP);
  serverTCP_ = std::move(serverTCP);
  co_return base::Status{};
}

std::string DnsProxy::LocalAddr() const {
  return serverUDP_ ? serverUDP_->LocalAddr() : std::string();
}

// Restarts a server whose Serve fails, waiting 0 seconds before the first run, then 1, 2 and so
// on, for retry_counter + 1 runs at most. A clean return from Serve ends it. Whichever way the
// loop ends, one message in end_ tells Start.
base::Task<void> DnsProxy::serveTask(std::shared_ptr<DnsServer> server, std::string net,
                                     std::shared_ptr<base::Queue<bool>> stop) {
  if (net == "udp") {
    log::Info(dlog(), "setting udp server");
  } else {
    log::Info(dlog(), "setting up tcp server");
  }
  for (int i = 0; i <= o_.retry_counter; ++i) {
    base::RecvCase<bool> stopped(*stop);
    base::After wait{std::chrono::seconds(i)};
    // The stop message is seen only here, between runs; a running Serve has to be ended by the
    // server's Shutdown.
    if (co_await base::Select(stopped, wait) == 0) {
      log::Info(dlog(), "exiting the {} server setup, shutdown has been called", net);
      break;
    }
    auto st = co_await server->Serve();
    if (st) break;
    log::Warn(dlog(), "retrying to start {} dns proxy in {} seconds, error: {}", net, i,
              st.error());
  }
  end_.TrySend(true);
}

// Needs a successful Listen first. Returns when both serve tasks have ended by themselves or,
// after Cancel, when both servers are shut down.
base::Task<void> DnsProxy::Start() {
  auto self = shared_from_this();
  serving_.store(true);
  struct Ended {
    std::atomic<bool>& serving;
    ~Ended() { serving.store(false); }
  } ended_guard{serving_};
  auto stopUDP = std::make_shared<base::Queue<bool>>(1);
  auto stopTCP = std::make_shared<base::Queue<bool>>(1);
  // The task holds the proxy itself, because it may outlive Start, which does not wait for the
  // tasks after a cancel.
  base::Spawn(ex_, "dns proxy udp", [self, stopUDP]() -> base::Task<void> {
    const std::string net = "udp";
    co_await self->serveTask(self->serverUDP_, net, stopUDP);
  });
  base::Spawn(ex_, "dns proxy tcp", [self, stopTCP]() -> base::Task<void> {
    const std::string net = "tcp";
    co_await self->serveTask(self->serverTCP_, net, stopTCP);
  });
  for (int ended = 0; ended < 2;) {
    base::RecvCase<bool> done(ctx_);
    base::RecvCase<bool> end(end_);
    if (co_await base::Select(done, end) == 1) {
      log::Debug(dlog(), "dns proxy serve task ended");
      ++ended;
      continue;
    }
    log::Info(dlog(), "dns proxy server <- d.ctx.Done()");
    log::Info(dlog(), "stopping udp proxy server");
    log::Info(dlog(), "stopping tcp proxy server");
    // Shutdown ends a Serve that is running, and the stop message ends a task that is waiting to
    // retry; each server needs both.
    co_await serverUDP_->Shutdown();
    stopUDP->TrySend(true);
    co_await serverTCP_->Shutdown();
    stopTCP->TrySend(true);
    log::Info(dlog(), "dns proxy server has stopped");
    co_return;
  }
}

base::Task<void> DnsProxy::handleUDPDnsRequest(DnsResponseWriter& w, DnsMsg query) {
  log::Info(dlog(), "udp handler is handling dns request, requestID:{}", ldns_pkt_id(query.get()));
  co_await handleDnsRequest(w, std::move(query), o_.client, false);
}

// Returns true once the query is dealt with, even if the reply could not be sent. False means that
// the query is as it came and the full handler has to take it.
bool DnsProxy::answerUDPNow(DnsResponseWriter& w, DnsMsg& query) {
  // Flow control counts every request before anything else is asked; those go the long way.
  if (!o_.private_resolver || flowControl_) return false;
  ldns_pkt* q = query.get();
  // The reply copies the query, so it carries the size the request pipeline sets.
  const bool edns = ldns_pkt_edns(q);
  const uint16_t edns_size = edns ? ldns_pkt_edns_udp_size(q) : 0;
  if (edns && edns_size >= 1232) ldns_pkt_set_edns_udp_size(q, 1232);
  const uint16_t id = ldns_pkt_id(q);
  auto announce = [&] {
    log::Info(dlog(), "udp handler is handling dns request, requestID:{}", id);
    if (dlog().Enabled(log::Level::kDebug)) {
      log::Debug(dlog(), "dns request, questions:{} {}", ldns_pkt_qdcount(q), QuestionsText(*q));
    }
  };
  auto reply = o_.private_resolver->ResolveNow(*q, announce);
  if (!reply) {
    // handleDnsRequest compares this size with 1232 to decide whether the client's own bytes can
    // go upstream. Left lowered, a query that came with 4096 would pass as unchanged and be
    // forwarded with 4096 still in its bytes.
    if (edns) ldns_pkt_set_edns_udp_size(q, edns_size);
    return false;
  }
  Request r;
  r.name = QuestionName(*q);
  r.reply = std::move(*reply);
  auto wire = successWire(w, *q, r);
  base::Status st;
  // Sent with the replies to the queries read with this one; a send that fails is logged then.
  auto failed = [lg = &dlog(), id](const base::Error& e) {
    log::Error(*lg, "write message failed, requestID:{}, err:{}", id, e);
  };
  if (!wire) {
    st = std::unexpected(wire.error());
  } else if (!w.WriteWireBatched(std::move(*wire), failed)) {
    if (auto sent = w.WriteWireNow(*wire)) {
      st = *sent;
    } else {
      st = base::Fail("write: the transport cannot write at once");
    }
  }
  if (!st) log::Error(dlog(), "write message failed, requestID:{}, err:{}", id, st.error());
  fileQuery(w, r);
  return true;
}

base::Task<void> DnsProxy::handleTCPDnsRequest(DnsResponseWriter& w, DnsMsg query) {
  log::Info(dlog(), "tcp handler is handling dns request, requestID:{}", ldns_pkt_id(query.get()));
  co_await handleDnsRequest(w, std::move(query), o_.tcp_client, true);
}

base::Task<void> DnsProxy::handleDnsRequest(DnsResponseWriter& w, DnsMsg query,
                                            const DnsClient& client, bool tcp) {
  Request r;
  r.name = QuestionName(*query);
  const std::string domain = withoutTrailingDot(r.name);
  const uint16_t qtype = QuestionType(*query);
  if (dlog().Enabled(log::Level::kDebug)) {
    log::Debug(dlog(), "dns request, questions:{} {}", ldns_pkt_qdcount(query.get()),
               QuestionsText(*query));
  }
  // Held at the UDP client's buffer size, so that no upstream answer is cut to fit it.
  // Upstream servers get the query's own bytes unless that changed it.
  std::span<const uint8_t> query_wire = w.QueryWire();
  if (!tcp && ldns_pkt_edns(query.get()) && ldns_pkt_edns_udp_size(query.get()) >= 1232) {
    if (ldns_pkt_edns_udp_size(query.get()) != 1232) query_wire = {};
    ldns_pkt_set_edns_udp_size(query.get(), 1232);
  }
  bool registered = false;
  if (flowControl_) {
    // Counted before the check, so the current query is part of the count it is judged by.
    flowControl_->AddFQDN(domain, qtype);
    if (flowControl_->IsFQDNBlocking(domain, qtype)) {
      log::Warn(dlog(), "duplicate request flow control is blocking, requestID:{}, domain:{}",
                ldns_pkt_id(query.get()), domain);
      r.reply = GenEmptyMsg(*query, kRcodeSuccess, 600);
      co_await respond(w, *query, tcp, r);
      co_return;
    }
    registered = true;
  }
  co_await pipeline(w, *query, query_wire, client, domain, r);
  // Failed lookups stay counted, so repeats of a failing name move towards the threshold. A query
  // refused for lack of room has no error set and is taken off.
  if (registered && !r.err) flowControl_->RemoveFQDN(domain, qtype);
  // SERVFAIL says that no answer could be given now, whereas respond's NXDOMAIN would claim that
  // the name does not exist. These replies are not filed in the query log.
  if (r.overloaded) {
    DnsMsg busy = ReplyTo(*query, kRcodeServFail);
    ldns_pkt_set_ra(busy.get(), true);
    if (auto st = co_await w.WriteMsg(*busy); !st) {
      log::Error(dlog(), "write message failed, requestID:{}, err:{}", ldns_pkt_id(query.get()),
                 st.error());
    }
    co_return;
  }
  co_await respond(w, *query, tcp, r);
}

base::Task<void> DnsProxy::pipeline(DnsResponseWriter& w, const ldns_pkt& query,
                                    std::span<const uint8_t> query_wire, const DnsClient& client,
                                    const std::string& domain, Request& r) {
  const uint16_t id = ldns_pkt_id(&query);
  auto upstream = [&](const std::vector<std::string>& servers) -> base::Task<void> {
    size_t n = upstream_.load();
    do {
      // Takes one of max_upstream places. A lost exchange reloads n, so the limit is checked
      // against the fresh count each time: with a limit of 2 and two waiting, a third is refused.
      // A limit of 0 means none.
      if (o_.max_upstream != 0 && n >= o_.max_upstream) {
        upstream_refused_.fetch_add(1);
        upstream_unreported_.fetch_add(1);
        r.overloaded = true;
        co_return;
      }
    } while (!upstream_.compare_exchange_weak(n, n + 1));
    // Gives the place back however the lambda ends, and reports the refusals gathered meanwhile in
    // one line instead of one for each query.
    struct Leave {
      DnsProxy* p;
      ~Leave() {
        p->upstream_.fetch_sub(1);
        if (p->upstream_unreported_.load(std::memory_order_relaxed) == 0) return;
        if (const uint64_t n = p->upstream_unreported_.exchange(0); n > 0) {
          log::Warn(p->dlog(), "answered {} queries with SERVFAIL: {} were waiting upstream", n,
                    p->o_.max_upstream);
        }
      }
    } leave{this};
    auto got =
        co_await QueryUpstreamInParallel(dlog(), &query, servers, &client, o_.try_once, query_wire);
    if (got) {
      r.reply = std::move(got->reply);
      r.rtt = got->rtt;
      r.wire = std::move(got->wire);
    } else {
      r.err = got.error();
      if (got.error().Is(kDnsTimeoutSentinel)) r.timeout = true;
    }
  };

  if (o_.private_resolver) {
    auto got = co_await o_.private_resolver->Resolve(query);
    if (!got) {
      r.err = got.error();
      co_return;
    }
    r.reply = std::move(*got);
    // A reply without answers stays in r.reply while the search goes on; a later success
    // overwrites it and a later error outranks it.
    if (r.reply && AnswerCount(*r.reply) > 0) co_return;
  }

  auto remote = w.RemoteAddr();
  if (!remote) {
    r.err = base::Error("no remote address found in dns query");
    co_return;
  }
  auto hp = base::ExtractHostnamePort(*remote);
  if (!hp || hp->port.empty()) {
    r.err = base::Error::Format("unable to parse remote client address {}", *remote);
    co_return;
  }
  const std::string client_ip = hp->host;

  r.ipv6 = o_.ipv6 && o_.ipv6->IsEnabled(domain);
  // An empty success keeps the name alive for its A records; NXDOMAIN would deny the name for
  // every type.
  if (QuestionType(query) == kTypeAAAA && !r.ipv6) {
    r.reply = GenEmptyMsg(query, kRcodeSuccess, 600);
    log::Info(dlog(), "ipv6 is not enabled, returning SOA response: requestID:{}, domain:{}", id,
              domain);
    co_return;
  }

  if (o_.connectors != nullptr) {
    auto servers = o_.connectors->ConnectorAddresses(client_ip, domain);
    if (!servers) {
      r.err = servers.error();
      co_return;
    }
    if (!servers->empty()) {
      co_await upstream(*servers);
      co_return;
    }
  }

  log::Info(dlog(), "sending DNS Request, requestID:{}, name server:{}, domain:{}", id,
            nameResolutionText_, domain);
  co_await upstream(o_.name_resolution.name_servers);
}

base::Task<void> DnsProxy::respond(DnsResponseWriter& w, const ldns_pkt& query, bool tcp,
                                   Request& r) {
  const uint16_t id = ldns_pkt_id(&query);
  if (r.err) {
    if (r.err->kind() == base::ErrorKind::kTimeout) r.timeout = true;
    // A UDP client usually repeats its query on its own timer, so silence lets it try again, while
    // a TCP client would be left waiting on an open connection and gets NXDOMAIN instead.
    if (r.timeout && !tcp) {
      log::Warn(dlog(), "dns resolve timeout, requestID:{}, dns question:{} msg:{}", id,
                QuestionsText(query), *r.err);
      co_return;
    }
    log::Error(dlog(), "dns resolve failed, request:{}, err:{}", pktText(query), *r.err);
    DnsMsg nx = ReplyTo(query, kRcodeNXDomain);
    if (auto st = co_await w.WriteMsg(*nx); !st) {
      log::Error(dlog(), "write message failed, requestID:{}, err:{}", id, st.error());
    }
    co_return;
  }
  if (!r.reply) {
    // Only a private resolver that answered nothing and a pipeline without any upstream step
    // can get here; the client still deserves an answer.
    r.reply = ReplyTo(query, kRcodeNXDomain);
  }
  auto wire = successWire(w, query, r);
  base::Status st;
  if (!wire) {
    st = std::unexpected(wire.error());
  } else {
    st = co_await w.WriteWire(std::move(*wire));
  }
  if (!st) {
    log::Error(dlog(), "write message failed, requestID:{}, err:{}", id, st.error());
  }
  fileQuery(w, r);
}

// Needs a non-null reply. Its addresses are logged before modifyDNSResponse changes it, so the log
// shows what the resolver gave, while fileQuery later files the changed reply.
base::Result<std::vector<uint8_t>> DnsProxy::successWire(DnsResponseWriter& w,
                                                         const ldns_pkt& query, Request& r) {
  const uint16_t id = ldns_pkt_id(&query);
  if (dlog().Enabled(log::Level::kInfo)) {
    log::Info(dlog(), "dns resolve success, requestID:{}, rtt:{}", id, base::GoDuration(r.rtt));
  }
  if (dlog().Enabled(log::Level::kDebug)) log::Debug(dlog(), "{}", pktText(*r.reply));
  if (dlog().Enabled(log::Level::kInfo)) {
    // The addresses as a list of texts prints them: "[a b]".
    std::string ips = "[";
    const ldns_rr_list* answers = ldns_pkt_answer(r.reply.get());
    for (size_t i = 0; answers != nullptr && i < ldns_rr_list_rr_count(answers); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(answers, i);
      // Noted before the separator goes in, so that a record without an address, such as a CNAME,
      // is undone together with its blank and leaves no gap in the list.
      const size_t before = ips.size();
      if (before > 1) ips.push_back(' ');
      // An A record's address is the end of its text; read straight from its data, it spares
      // printing the whole record.
      if (const ldns_rdf* a = ldns_rr_get_type(rr) == LDNS_RR_TYPE_A ? ldns_rr_rdf(rr, 0) : nullptr;
          a != nullptr && ldns_rdf_get_type(a) == LDNS_RDF_TYPE_A && ldns_rdf_size(a) == 4) {
        const uint8_t* b = ldns_rdf_data(a);
        fmt::format_to(std::back_inserter(ips), "{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
      } else if (auto ip = FindIP(RrText(rr))) {
        ips += *ip;
      } else {
        ips.resize(before);
      }
    }
    ips.push_back(']');
    log::Info(dlog(), "requestID:{}, Source IP:{}, Host:{}, Question Type:{}, IP Addresses:{}", id,
              w.RemoteAddr().value_or("<nil>"), r.name, QuestionType(query), ips);
  }
  // An upstream reply that needs no change goes back as it came, without packing it again.
  const bool changed = modifyDNSResponse(r.reply.get(), r.ipv6);
  if (!changed && !r.wire.empty()) return std::move(r.wire);
  return PackDnsMsg(*r.reply);
}

void DnsProxy::fileQuery(DnsResponseWriter& w, Request& r) {
  if (!o_.query_logger) return;
  auto logger = o_.query_logger;
  // Everything the logging task needs is taken out first, because the writer and the request may
  // be gone by the time it runs.
  std::string client = w.RemoteAddr().value_or("");
  if (r.reply && logger->LogNow(*r.reply, w.Network(), client)) return;
  DnsMsgPtr reply = ShareDnsMsg(std::move(r.reply));
  std::string network = w.Network();
  base::SpawnRecovering(ex_, "dns query log",
                        [logger, reply, network, client]() -> base::Task<void> {
                          (void)co_await logger->Log(reply, network, client);
                        });
}

// --- the provider's hold -----------------------------------------------------------------------

TunnelDns::TunnelDns(asio::any_io_executor ex, TunnelDnsOptions options)
    : ex_(std::move(ex)), o_(std::move(options)) {}

std::shared_ptr<DnsProxy> TunnelDns::Current() const {
  std::lock_guard lock(mu_);
  return proxy_;
}

void TunnelDns::Stop() {
  std::lock_guard lock(mu_);
  if (proxy_) proxy_->Cancel();
}

// Takes mu_ itself, and only for the short check and swap, so the mutex is never held across a
// co_await.
base::Task<base::Status> TunnelDns::lockedSetDnsProxy(const model::AccessTierTunnelInfo* attc,
                                                      const ConnectorService* connectors) {
  if (attc == nullptr) co_return base::Fail("empty access tier tunnel config");
  auto servers = co_await getNameServers(o_.name_servers);
  if (!servers) co_return std::unexpected(servers.error());
  const std::string listen = fmt::format("{}:{}", attc->TunnelIPAddress, o_.port);
  std::vector<std::string> name_servers;
  for (const auto& s : *servers) name_servers.push_back(nameServerAddress(s));
  {
    // A server that serves the same address with the same name servers is what a new build
    // would make (the hooks never change): it keeps serving, and no query meets a restart.
    std::lock_guard lock(mu_);
    // Serving() is part of the test because a proxy whose bind failed or whose tasks ended stays
    // in proxy_ and must be rebuilt even for equal settings.
    if (proxy_ && proxy_->Serving() && built_listen_ == listen &&
        built_name_servers_ == name_servers) {
      log::Info("dns proxy: the server on {} is unchanged and keeps running", listen);
      co_return base::Status{};
    }
    if (proxy_) proxy_->Cancel();
  }
  DnsProxyOptions po;
  po.dlog = o_.dlog;
  po.listen_address = listen;
  po.name_resolution.name_servers = name_servers;
  log::Info("name resolution info: nameservers {{NameServers:{} DnsSearchDomains:{}}}",
            base::GoValue(po.name_resolution.name_servers),
            base::GoValue(po.name_resolution.dns_search_domains));
  po.private_resolver = o_.private_resolver;
  po.connectors = connectors;
  po.query_logger = o_.query_logger;
  po.ipv6 = o_.ipv6;
  po.client = DnsClient{"udp",
                        1232,
                        o_.client_timeout,
                        o_.client_timeout,
                        o_.client_timeout,
                        std::make_shared<DnsSocketPool>()};
  po.tcp_client =
      DnsClient{"tcp", 0, o_.client_timeout, o_.client_timeout, o_.client_timeout, nullptr};
  po.retry_pause = o_.retry_pause;
  po.max_requests = o_.max_requests;
  po.max_conns = o_.max_conns;
  po.max_upstream = o_.max_upstream;
  auto proxy = std::make_shared<DnsProxy>(ex_, std::move(po));
  {
    std::lock_guard lock(mu_);
    // Published before Listen, so that Stop can reach it while it is still retrying to bind: Start
    // then finds ctx_ closed and shuts down soon after.
    proxy_ = proxy;
    built_listen_ = listen;
    built_name_servers_ = std::move(name_servers);
  }
  if (auto st = co_await proxy->Listen(); !st) co_return st;
  // The task's own reference keeps the proxy alive after a newer one takes its place, until its
  // shutdown is done.
  base::Spawn(ex_, "dns proxy", [proxy]() -> base::Task<void> { co_await proxy->Start(); });
  co_return base::Status{};
}

}  // namespace tollgate::tunnel
