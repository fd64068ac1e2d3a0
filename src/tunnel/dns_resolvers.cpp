/*
 * Looks up names and builds DNS replies for configured services. A query name is lowercased,
 * stripped of trailing dots and matched to a service, whose access tier addresses become the
 * answer records. ResolveNow settles a query without waiting, when the tiers it finds all have
 * literal addresses; Resolve is the coroutine that also looks up tiers given as host names, first
 * through the system resolver and then, if only private addresses came back, through LookupAt on
 * the public resolver. Separately, connectorNameResolver goes from a client address through its
 * device and tunnel to a set of connector names.
 */
#include "tunnel/dns_resolvers.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "base/blocking.h"
#include "base/log.h"
#include "base/netutil.h"

namespace tollgate::tunnel {

namespace asio = boost::asio;
namespace log = base::log;

namespace {

// In seconds, so a client may keep using an old access tier address for up to 15 minutes after it
// changes.
constexpr uint32_t kPrivateTTL = 900;

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimDots(std::string s) {
  while (s.ends_with('.')) s.pop_back();
  return s;
}

std::optional<asio::ip::address> parse(const std::string& text) {
  // Passing an error_code makes make_address report bad text through ec instead of throwing, so a
  // host name simply gives nullopt.
  boost::system::error_code ec;
  auto a = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

void pushAnswer(ldns_pkt* reply, ldns_rr* rr) {
  // A null record is skipped, so callers can pass the result of NewA or NewCNAME straight in. The
  // push also raises the section's count.
  if (rr != nullptr) ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, rr);
}

// The query with the response flag set: the question stays, every other section starts empty.
DnsMsg freshReply(const ldns_pkt& query) {
  DnsMsg reply = CloneDnsMsg(query);
  ldns_pkt_set_qr(reply.get(), true);
  // The ldns setters only swap the list pointer, so each old list is freed with its records first
  // or it would leak. They leave the header counts alone too, which is why those are zeroed below;
  // pushAnswer then counts up from zero.
  ldns_rr_list_deep_free(ldns_pkt_answer(reply.get()));
  ldns_pkt_set_answer(reply.get(), ldns_rr_list_new());
  ldns_rr_list_deep_free(ldns_pkt_authority(reply.get()));
  ldns_pkt_set_authority(reply.get(), ldns_rr_list_new());
  ldns_rr_list_deep_free(ldns_pkt_additional(reply.get()));
  ldns_pkt_set_additional(reply.get(), ldns_rr_list_new());
  ldns_pkt_set_ancount(reply.get(), 0);
  ldns_pkt_set_nscount(reply.get(), 0);
  ldns_pkt_set_arcount(reply.get(), 0);
  return reply;
}

}  // namespace

bool IsPrivateAddress(const std::string& ip) {
  auto a = parse(ip);
  if (!a) return false;
  for (const char* cidr : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}) {
    if (base::IPMatchCIDR(ip, cidr)) return true;
  }
  return false;
}

// Blocks the calling thread in getaddrinfo, so coroutines should go through base::Blocking as
// Resolve does. Addresses keep the system's order, with repeats dropped.
base::Result<std::vector<std::string>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char buf[NI_MAXHOST];
    if (::getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof(buf), nullptr, 0, NI_NUMERICHOST) ==
        0) {
      std::string s = buf;
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

// Asks one server for A and then AAAA records, so IPv4 results come first. The server and host are
// held by reference across suspensions and must outlive the task.
base::Task<base::Result<std::vector<std::string>>> LookupAt(const std::string& server,
                                                            const std::string& host,
                                                            std::chrono::milliseconds limit,
                                                            base::ManualClock* clock) {
  const auto deadline = base::SteadyNow(clock) + limit;
  std::vector<std::string> out;
  std::optional<base::Error> failure;
  bool answered = false;
  for (ldns_rr_type type : {LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA}) {
    // Both queries draw on one deadline. With a limit of 2000 ms and an A query that took 1500 ms,
    // the AAAA query starts with timeouts of 500 ms.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::SteadyNow(clock));
    if (left.count() <= 0) {
      failure = base::Error::Format(base::ErrorKind::kTimeout, "lookup {} on {}: i/o timeout", host,
                                    server);
      break;
    }
    ldns_pkt* raw = nullptr;
    // Trimming before adding the dot gives the same absolute name whether or not the caller
    // already ended it with one.
    std::string fqdn = trimDots(host) + ".";
    if (ldns_pkt_query_new_frm_str(&raw, fqdn.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD) !=
        LDNS_STATUS_OK) {
      co_return base::Fail(fmt::format("lookup {}: bad name", host));
    }
    DnsMsg q(raw);
    ldns_pkt_set_random_id(q.get());
    DnsClient client{"udp", 1232, left, left, left, nullptr, clock};
    std::shared_ptr<DnsCancel> no_cancel;
    auto got = co_await ExchangeDns(client, *q, server, no_cancel);
    // The TC flag marks a reply cut short to fit UDP, so the question is repeated over TCP. That
    // result replaces the UDP one even if it fails.
    if (got && ldns_pkt_tc(got->reply.get())) {
      client.net = "tcp";
      got = co_await ExchangeDns(client, *q, server, no_cancel);
    }
    if (!got) {
      failure = got.error().kind() == base::ErrorKind::kTimeout
                    ? base::Error::Format(base::ErrorKind::kTimeout, "lookup {} on {}: i/o timeout",
                                          host, server)
                    : base::Error::Format("lookup {} on {}: {}", host, server, got.error());
      continue;
    }
    const int rcode = Rcode(*got->reply);
    if (rcode == kRcodeNXDomain) {
      failure = base::Error::Format("lookup {} on {}: no such host", host, server);
      continue;
    }
    if (rcode != kRcodeSuccess) {
      failure = base::Error::Format("lookup {} on {}: server misbehaving", host, server);
      continue;
    }
    // Success with no records still counts as answered, which keeps "no addresses" distinct from a
    // failed lookup.
    answered = true;
    const ldns_rr_list* answers = ldns_pkt_answer(got->reply.get());
    for (size_t i = 0; answers != nullptr && i < ldns_rr_list_rr_count(answers); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(answers, i);
      // Answers may carry CNAME records ahead of the addresses; only the type asked for is read.
      if (ldns_rr_get_type(rr) != type) continue;
      if (auto ip = FindIP(RrText(rr))) out.push_back(*ip);
    }
  }
  // One answered query is enough: if A succeeds and AAAA times out, the A addresses are returned
  // and the failure is dropped. When neither was answered, the last failure is reported.
  if (!answered && failure) co_return std::unexpected(*failure);
  co_return out;
}

// --- private services ------------------------------------------------------------------------

privateDnsResolver::privateDnsResolver(PrivateResolverOptions options) : o_(std::move(options)) {
  // Guarantees a callable lookup, so Resolve uses it without a check.
  if (!o_.system_lookup) o_.system_lookup = SystemLookup;
}

// Returns the non-private addresses, IPv6 included. An empty list is a success, and Resolve takes
// it as the signal to fall back to private addresses.
base::Task<base::Result<std::vector<std::string>>> privateDnsResolver::resolveUsingGoogle(
    const std::string& host) {
  auto got = co_await LookupAt(o_.public_resolver, host, o_.public_timeout, o_.clock);
  if (!got) co_return std::unexpected(got.error());
  std::vector<std::string> out;
  for (const auto& ip : *got) {
    if (parse(ip) && !IsPrivateAddress(ip)) out.push_back(ip);
  }
  co_return out;
}

// Tries the exact name, then a wildcard in place of the first label only: "a.b.example.com" falls
// back to "*.b.example.com", never to "*.example.com". Callers must first check that
// service_by_sni is set and pass a lowercase key without trailing dots.
std::optional<PrivateServiceInfo> privateDnsResolver::serviceOf(const std::string& key) const {
  auto service = o_.service_by_sni(key);
  if (service) return service;
  auto dot = key.find('.');
  if (dot == std::string::npos) return std::nullopt;
  return o_.service_by_sni("*." + key.substr(dot + 1));
}

// Returning nullopt means the query was not settled here, not that the name does not exist. The
// answering callback runs once, after the last check has passed and before the reply is built, so
// it never runs on a nullopt path.
std::optional<DnsMsg> privateDnsResolver::ResolveNow(const ldns_pkt& query,
                                                     const std::function<void()>& answering) {
  const ldns_rr* q = Question(query);
  if (q == nullptr || !o_.service_by_sni || ldns_rr_get_type(q) == LDNS_RR_TYPE_AAAA ||
      o_.access_tier_services == nullptr || o_.access_tiers == nullptr) {
    return std::nullopt;
  }
  const std::string name = lower(QuestionName(query));
  auto service = serviceOf(trimDots(name));
  if (!service || !service->has_document || service->disable_private_dns) return std::nullopt;
  auto entries = o_.access_tier_services->Get(service->id);
  if (!entries) return std::nullopt;
  // Read once, so that the lines and the answer agree however the stores change meanwhile.
  std::vector<std::string> addresses;
  for (const auto& entry : *entries) {
    if (!entry) continue;
    auto tier = o_.access_tiers->Get(entry->AccessTierID);
    if (!tier) continue;
    // One host name gives up the whole query, even if literal addresses were already collected,
    // since a reply built now would lack that tier.
    if (!parse(tier->Address)) return std::nullopt;  // a host name: Resolve looks it up
    addresses.push_back(tier->Address);
  }
  if (addresses.empty()) return std::nullopt;
  answering();
  log::Info("{} matched service ID {}", name, service->id);
  DnsMsg reply = freshReply(query);
  const ldns_rdf* owner = ldns_rr_owner(q);
  for (const auto& address : addresses) {
    log::Info("{}: access tier address {}", name, address);
    pushAnswer(reply.get(), NewA(owner, kPrivateTTL, address));
  }
  return reply;
}

// An empty DnsMsg means there is no reply to give for this query, which differs from a reply with
// no answer records. The query is held by reference and must outlive the task.
base::Task<base::Result<DnsMsg>> privateDnsResolver::Resolve(const ldns_pkt& query) {
  const ldns_rr* q = Question(query);
  if (q == nullptr || !o_.service_by_sni) co_return DnsMsg{};
  const std::string name = lower(QuestionName(query));
  auto service = serviceOf(trimDots(name));
  if (!service) co_return DnsMsg{};
  log::Info("{} matched service ID {}", name, service->id);
  if (!service->has_document || service->disable_private_dns) {
    log::Info("{}: no service info, or private DNS is disabled", name);
    co_return DnsMsg{};
  }
  auto fresh = [&query] { return freshReply(query); };
  // Only A and CNAME records are ever pushed below, so a matched service answers AAAA with an
  // empty answer section.
  if (ldns_rr_get_type(q) == LDNS_RR_TYPE_AAAA) co_return fresh();
  if (o_.access_tier_services == nullptr) co_return DnsMsg{};
  auto entries = o_.access_tier_services->Get(service->id);
  if (!entries) co_return DnsMsg{};
  DnsMsg reply = fresh();
  const ldns_rdf* owner = ldns_rr_owner(q);
  std::optional<base::Error> pending;
  for (const auto& entry : *entries) {
    if (!entry || o_.access_tiers == nullptr) continue;
    auto tier = o_.access_tiers->Get(entry->AccessTierID);
    if (!tier) continue;
    log::Info("{}: access tier address {}", name, tier->Address);
    if (parse(tier->Address)) {
      pushAnswer(reply.get(), NewA(owner, kPrivateTTL, tier->Address));
      continue;
    }
    const std::string host = trimDots(tier->Address);
    // Pushed before the lookup, so the CNAME stays in the reply even when the host yields no
    // address.
    pushAnswer(reply.get(), NewCNAME(owner, kPrivateTTL, host + "."));
    auto lookup = o_.system_lookup;
    // The job captures locals by reference, which holds only because it is awaited here, while
    // both are still in scope.
    auto job = [&lookup, &host] { return lookup(host); };
    auto found = co_await base::Blocking(job);
    if (!found) {
      log::Warn("{}", found.error());
      continue;
    }
    std::vector<std::string> privates;
    bool public_found = false;
    for (const auto& text : *found) {
      auto a = parse(text);
      if (!a) {
        log::Warn("expected IP address but got {}", text);
      } else if (!a->is_v4()) {
        log::Warn("ignoring non-ipv4 address {}", text);
      } else if (IsPrivateAddress(text)) {
        privates.push_back(text);
      } else {
        pushAnswer(reply.get(), NewA(owner, kPrivateTTL, text));
        public_found = true;
      }
    }
    if (public_found) continue;
    if (privates.empty()) {
      log::Warn("could not resolve access tier {} to any public or private IPs", host);
      continue;
    }
    auto pub = co_await resolveUsingGoogle(host);
    if (!pub) {
      log::Error("{}", pub.error());
      // Kept while the remaining tiers are tried. A later tier whose public lookup succeeds clears
      // it; if it is still set after the loop, the error is returned in place of the reply,
      // including records already pushed.
      pending = pub.error();
      continue;
    }
    pending.reset();
    log::Info("Google name server resolved access tier address {} to {} IPs", host, pub->size());
    for (const auto& ip : *pub) {
      auto a = parse(ip);
      if (a && a->is_v4()) {
        pushAnswer(reply.get(), NewA(owner, kPrivateTTL, ip));
      } else {
        log::Warn("ignoring non-ipv4 address {}", ip);
      }
    }
    if (pub->empty()) {
      log::Info("failed to resolve to public IPs, returning {} private IPs instead",
                privates.size());
      for (const auto& ip : privates) pushAnswer(reply.get(), NewA(owner, kPrivateTTL, ip));
    }
  }
  if (pending) co_return std::unexpected(*pending);
  co_return reply;
}

// --- connectors ------------------------------------------------------------------------------

base::Result<std::set<std::string>> connectorNameResolver::Resolve(
    const std::string& client_ip) const {
  // Each step needs the one before: address to device, then the device's ServiceTunnelID to
  // tunnel, then tunnel to connectors. An unset device or tunnel callback is treated as not found
  // and fails, whereas an unset connectors callback gives an empty set as a success.
  auto device = s_.device_by_ip ? s_.device_by_ip(client_ip) : nullptr;
  if (!device) {
    return base::Fail(
        fmt::format("unable to find enduser tunnel config for remote address {}", client_ip));
  }
  auto tunnel = s_.tunnel ? s_.tunnel(device->ServiceTunnelID) : nullptr;
  if (!tunnel) {
    return base::Fail(
        fmt::format("unable to find service tunnel for remote address {} and enduser tunnel id {}",
                    client_ip, device->ServiceTunnelID));
  }
  return s_.connectors ? s_.connectors(*tunnel) : std::set<std::string>{};
}

}  // namespace tollgate::tunnel
