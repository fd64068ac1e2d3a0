/*
 * Builds fixed batches of agent messages and groups them into named cases for comparing encodings
 * with a peer. Small helpers make each message: Msg sets the type name and lets a lambda fill the
 * payload, and Make moves a record into the shared pointer the message holds. One builder per
 * theme returns a list of batches, and GobCases pairs these lists with names and says which may be
 * compared byte for byte. Nothing is read from the clock or the environment, so repeated calls
 * give equal values. The order of messages and batches is part of the expected data.
 */
#include "gob_cases.h"

#include <fmt/format.h>

namespace tollgate::interop {

using namespace model;
using base::Time;

namespace {

// Seconds and nanoseconds since the Unix epoch, with no zone applied.
Time Ut(int64_t sec, int32_t nsec) { return Time::FromUnix(sec, nsec); }
// The same instant as Ut would give, viewed in a zone whose offset is in seconds east of UTC, so
// negative offsets lie to the west.
Time Zt(int64_t sec, int32_t nsec, int32_t offset) { return Time::FromUnix(sec, nsec).In(offset); }

// Takes the record by value: a named local is copied into the new shared object, while a temporary
// is moved.
template <class T>
std::shared_ptr<T> Make(T v) {
  return std::make_shared<T>(std::move(v));
}

// A message with only its type set; the payload pointers and lists keep their defaults. Used
// directly for types that carry no payload here.
std::shared_ptr<TollgateMessage> Msg(std::string type) {
  auto m = std::make_shared<TollgateMessage>();
  m->MsgType = std::move(type);
  return m;
}

// Runs fill on the new message before returning, so a lambda may capture locals of the caller by
// reference. The inner call has one argument and so picks the overload above, not this one.
template <class F>
std::shared_ptr<TollgateMessage> Msg(std::string type, F fill) {
  auto m = Msg(std::move(type));
  fill(*m);
  return m;
}

// Two batches rather than one, so a reader must also keep the boundary between them. Payload-free
// messages sit among filled ones in the first.
std::vector<Batch> Sent() {
  Batch first = {
      Msg("BootstrapTollgateInfo",
          [](auto& m) { m.BootstrapTollgateInfo = Make(BootstrapTollgateInfo{}); }),
      Msg("HostInfo",
          [](auto& m) {
            m.HostInfo = Make(HostInfo{"agent-1", {"10.0.0.5", "fd00::5"}});
          }),
      Msg("CASignReqInfo",
          [](auto& m) {
            CASignInfo c;
            c.ID = "-1";
            c.ReqPEM =
                "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n";
            c.UserRoles = {"admin", "dev"};
            m.CASignInfo = Make(c);
          }),
      Msg("KeepAlive"),
      Msg("ResyncRequest"),
  };
  Batch second = {
      Msg("LinksInfo",
          [](auto& m) {
            LinksInfo l;
            l.LinkID = "00ff00ff00ff00ff";
            l.SrcID = "c1";
            l.SrcName = "web";
            l.SrcSvcName = "websvc";
            l.SrcIP = "10.0.0.1";
            l.DestID = "c2";
            l.DestName = "db";
            l.DestSvcName = "dbsvc";
            l.DestIP = "10.0.0.2";
            l.DestPort = 5432;
            l.L7Protocol = "TLS";
            l.Type = "CONNECT";
            // The nanoseconds are not a whole number of micro- or milliseconds, so any rounding of
            // the time would show.
            l.InsertTime = Ut(1700000000, 123456789);
            l.Hostname = "agent-1";
            l.Tgid = 4242;
            m.LinksInfo = Make(l);
          }),
      Msg("ContainerEventsInfo",
          [](auto& m) {
            ContainerEventsInfo c;
            c.ContainerID = "abc123";
            c.ContainerName = "web";
            c.Action = "start";
            c.AppName = "shop";
            c.Image = "nginx:1.25";
            c.Repo = "nginx";
            c.Tag = "1.25";
            c.Hostname = "agent-1";
            c.HostIPs = {"10.0.0.5"};
            // Labels and PortMap hold one entry each here. A single entry has only one possible
            // order, which lets this case keep byte_identical while the maps case can't.
            c.Labels = {{"app", "shop"}};
            c.ContainerIPs = {"172.17.0.2"};
            c.PortMap = {{"80/tcp", {PortBindingInfo{"0.0.0.0", "8080"}}}};
            c.Timestamp = Ut(1700000100, 0);
            c.ClusterID = "cl-1";
            c.Message = "started";
            m.ContainerEventsInfo = Make(c);
          }),
      Msg("TLSInfo",
          [](auto& m) {
            TLSInfo t;
            t.LinkID = "00ff00ff00ff00ff";
            t.Version = "TLS 1.3";
            t.CipherSuite = "TLS_AES_128_GCM_SHA256";
            t.Subject = "db.internal";
            t.DNSNames = {"db.internal", "db"};
            t.Issuer = "Internal CA";
            t.NotBefore = Ut(1690000000, 0);
            t.NotAfter = Ut(1790000000, 0);
            t.ALPN = "h2";
            m.TLSInfo = Make(t);
          }),
      Msg("SecurityEventsInfo",
          [](auto& m) {
            // Filled by position, so reordering the struct's fields would move values into the
            // wrong ones. The first value joins the seconds and nanoseconds of the LinksInfo time
            // above into one integer, 1700000000123456789, which needs 64 bits.
            m.SecurityEventsInfo =
                Make(SecurityEventsInfo{1700000000123456789, "Access", "Allow", "svc-1", "shop",
                                        "cl-1", "prod", R"({"ConnectionID":"x"})"});
          }),
      Msg("DiscardLinks",
          [](auto& m) {
            // This payload is a plain list of strings in the message itself, not a record behind a
            // pointer.
            m.DiscardLinks = {"00000000000000aa", "00000000000000bb"};
          }),
      Msg("TollgateServiceHandlingInfo",
          [](auto& m) {
            m.TollgateServiceHandlingInfo = Make(TollgateServiceHandlingInfo{"agent-1", "ok"});
          }),
      Msg("DnsQueryLog",
          [](auto& m) {
            m.DnsQueryLogs = {Make(DnsQueryLog{"org", "db.example.", "100.64.0.2", "10.0.0.2",
                                               "udp", "at-1", "st-1", "", "tunnel"})};
          }),
      Msg("ConntrackLog",
          [](auto& m) {
            // The second log has -1 in the place where the first has 443, and empty strings after
            // the organisation, so a negative number and skipped fields follow a fully filled
            // element.
            m.ConntrackLogs = {Make(ConntrackLog{"org", "100.64.0.2", "10.0.0.2", 443, "tcp",
                                                 "at-1", "st-1", "", "tunnel"}),
                               Make(ConntrackLog{"org", "", "", -1, "", "", "", "", ""})};
          }),
      Msg("ResyncDone"),
  };
  return {first, second};
}

// A single batch in which the same message type may appear twice with different contents, as
// SecurityMessageInfo does.
std::vector<Batch> Received() {
  Batch b = {
      Msg("Error"),
      Msg("Resync"),
      Msg("CASignInfo",
          [](auto& m) {
            CASignInfo c;
            c.ID = "7";
            c.Profile = "tollgate";
            c.CertPEM = "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n";
            c.UserPrincipalName = "agent@example.com";
            c.SSHCert = "ssh-ed25519-cert AAAA";
            c.SSHCAPublicKey = "ssh-ed25519 AAAA";
            m.CASignInfo = Make(c);
          }),
      Msg("ResyncAllow"),
      Msg("ResyncDeny"),
      Msg("ContainerMDs",
          [](auto& m) {
            ContainerMDInfo a{"abc123",     "web", "svc-1", "shop",
                              "10.96.0.10", "3",   "shop",  {"shop.svc"}};
            // Only the container ID is set, so a nearly empty record follows a full one in the
            // same list; values left over from the first would show up in the second.
            ContainerMDInfo b;
            b.ContainerID = "def456";
            m.ContainerMDs = {Make(a), Make(b)};
          }),
      Msg("DiscardLinks", [](auto& m) { m.DiscardLinks = {"0123456789abcdef"}; }),
      Msg("UndiscardLinksCIDs",
          [](auto& m) {
            m.UndiscardLinksCIDs = {"abc123", "def456"};
          }),
      Msg("SecurityMessageInfo",
          [](auto& m) {
            SecurityMessageInfo s;
            s.MsgType = SecurityMessageType::TRANSACTION_TYPE;
            // RawJSON keeps the text itself, so spacing and key order count when it is compared.
            s.Message = base::RawJSON{R"({"TransactionID":"t1","TransactionType":"BEGIN"})"};
            s.TID = "t1";
            m.SecurityMessageInfo = Make(s);
          }),
      Msg("SecurityMessageInfo",
          [](auto& m) {
            SecurityMessageInfo s;
            // The cast sets the number directly, with no enumerator named. Message is left at its
            // default in this record, unlike the one before.
            s.MsgType = static_cast<SecurityMessageType>(36);
            s.TID = "t2";
            m.SecurityMessageInfo = Make(s);
          }),
      Msg("Unknown"),
  };
  return {b};
}

// Gathers payloads with numeric extremes, records nested in records, and default elements inside
// lists.
std::vector<Batch> Other() {
  Batch b = {
      Msg("LinkStatsInfo",
          [](auto& m) {
            LinkStatsInfo s;
            s.LinkID = "l1";
            s.QueryType = "SELECT";
            s.QueryResource = "users";
            s.Tput = 1.5;
            s.RTimeMean = 0.25;
            // A value with no exact binary form. With 1e300 below, it spans exponents that a
            // 32-bit float can't hold, while 1.5, 0.25 and -0.5 are exact.
            s.RTime95 = 1e-9;
            s.ErrorRate = -0.5;
            s.TxRate = 1e300;
            s.RxRate = 3;
            // Above 4294967295, so it would be cut short in 32 bits; StatsEndTime below adds a
            // negative value.
            s.DeltaTime = 90'000'000'000;
            s.StatsEndTime = -5;
            s.DeviceID = "d";
            s.UserEmail = "u@example.com";
            s.AuthRequestRate = 2;
            s.UnauthRequestRate = 0.125;
            s.RequestServiceID = "svc";
            m.LinkStatsInfo = Make(s);
          }),
      Msg("ProcessEventsInfo",
          [](auto& m) {
            // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, and needs the
            // ULL suffix. The empty binding at the end still counts, so the port list has two
            // elements.
            m.ProcessEventsInfo =
                Make(ProcessEventsInfo{18446744073709551615ULL,
                                       "sshd",
                                       "start",
                                       "h",
                                       {"10.0.0.5"},
                                       {PortBindingInfo{"0.0.0.0", "22"}, PortBindingInfo{}}});
          }),
      Msg("BootstrapStavikInfo",
          [](auto& m) {
            BootstrapStavikInfo s;
            // Pointers inside a record that is itself behind a pointer, so presence has to survive
            // at both levels.
            s.CACertInfo = Make(CACertInfo{"pem", "prod"});
            CASignInfo c;
            c.ID = "1";
            s.CASignInfo = Make(c);
            s.StavikCN = "stavik-CN";
            s.Nonce = "n";
            s.Timestamp = Ut(1700000000, 1);
            s.Signature = "sig";
            m.BootstrapStavikInfo = Make(s);
          }),
      Msg("TollgateDownInfo",
          [](auto& m) {
            // The host record carries a name but no addresses, and is wrapped once more as a
            // pointer inside the down message.
            HostInfo h;
            h.Hostname = "h2";
            m.TollgateDownInfo = Make(TollgateDownInfo{Ut(1700000500, 0), -1, Make(h)});
          }),
      Msg("ServiceConnTestRespInfo",
          [](auto& m) {
            ServiceConnTestRespInfo r;
            r.FrontendConnStatus = {true, true, ""};
            // Only the error text of the nested status is set; its other members keep their
            // defaults. The list below it mixes a filled element with a default one.
            AccessTierBackendConnStatus a;
            a.SiteName = "site-a";
            a.AccessTierStatus.ErrorMsg = "timeout";
            a.TollgateBackendStatus = {
                TollgateBackendConnStatus{
                    "x", "site-a", "agent-1", {false, true, ""}, Ut(1700000600, 0)},
                TollgateBackendConnStatus{}};
            // The trailing default element must keep its place: the list has two entries, not one.
            r.BackendConnStatus = {a, AccessTierBackendConnStatus{}};
            m.ServiceConnTestRespInfo = Make(r);
          }),
      Msg("ServiceAddresses",
          [](auto& m) {
            m.ServiceAddresses = {
                Make(ServiceAddressInfo{"shop", "svc-1", {"10.96.0.10"}, {"80", "443"}})};
          }),
  };
  return {b};
}

// Covers the edges of time values: sub-second limits, zones, instants before 1970, the zero time
// and a far future date.
std::vector<Batch> Times() {
  Batch b = {
      Msg("TLSInfo",
          [](auto& m) {
            TLSInfo t;
            t.LinkID = "t";
            // 999999999 is the largest nanosecond part that doesn't carry into the next second.
            t.NotBefore = Ut(1700000000, 999999999);
            // 19800 seconds is 5 h 30 min east of UTC, a zone that isn't a whole number of hours.
            t.NotAfter = Zt(1700000000, 5, 19800);
            // A negative second count lies before 1970, and -28800 seconds is 8 h west, so both
            // signs are exercised at once.
            t.ClientNotBefore = Zt(-1000000000, 7, -28800);
            // 3630 seconds is one hour and 30 seconds, so an encoding that keeps the offset in
            // whole minutes would lose the 30.
            t.ClientNotAfter = Zt(1700000000, 0, 3630);
            m.TLSInfo = Make(t);
          }),
      Msg("LinksInfo",
          [](auto& m) {
            LinksInfo l;
            // InsertTime stays at its default, to be told apart from the zoned zero time in the
            // next message.
            l.LinkID = "z";
            m.LinksInfo = Make(l);
          }),
      Msg("LinksInfo",
          [](auto& m) {
            LinksInfo l;
            l.LinkID = "y";
            // The zero time moved to a zone one hour east: the instant is unchanged, but the
            // offset is no longer zero.
            l.InsertTime = Time{}.In(3600);
            m.LinksInfo = Make(l);
          }),
      Msg("LinksInfo",
          [](auto& m) {
            LinksInfo l;
            l.LinkID = "x";
            // 253402300799 is 9999-12-31T23:59:59 UTC, the last second with a four-digit year.
            l.InsertTime = Ut(253402300799, 0);
            m.LinksInfo = Make(l);
          }),
  };
  return {b};
}

// Separates what is absent from what is present but empty, at the level of batch, message, payload
// and list element.
std::vector<Batch> Empty() {
  Batch payloads = {
      Msg(""),
      Msg("Payloads",
          [](auto& m) {
            // Each payload pointer set here is non-null though its record holds only defaults. A
            // reader that turned such a record into null would fail the comparison.
            m.LinksInfo = Make(LinksInfo{});
            m.LinkStatsInfo = Make(LinkStatsInfo{});
            m.ContainerEventsInfo = Make(ContainerEventsInfo{});
            m.ProcessEventsInfo = Make(ProcessEventsInfo{});
            m.HostInfo = Make(HostInfo{});
            m.TLSInfo = Make(TLSInfo{});
            m.SecurityMessageInfo = Make(SecurityMessageInfo{});
            m.CASignInfo = Make(CASignInfo{});
            m.SecurityEventsInfo = Make(SecurityEventsInfo{});
            m.BootstrapTollgateInfo = Make(BootstrapTollgateInfo{});
            m.BootstrapStavikInfo = Make(BootstrapStavikInfo{});
            m.TollgateDownInfo = Make(TollgateDownInfo{});
            m.TollgateServiceHandlingInfo = Make(TollgateServiceHandlingInfo{});
            m.ServiceConnTestRespInfo = Make(ServiceConnTestRespInfo{});
          }),
      Msg("EmptyElements",
          [](auto& m) {
            // A list holding one empty string, which differs from an empty list; the two default
            // logs below likewise count as two.
            m.DiscardLinks = {""};
            m.ContainerMDs = {Make(ContainerMDInfo{})};
            m.ConntrackLogs = {Make(ConntrackLog{}), Make(ConntrackLog{})};
          }),
  };
  // A batch with no messages comes first and an ordinary one last, so reading must carry on
  // correctly past the empty one.
  return {Batch{}, payloads, Batch{Msg("KeepAlive")}};
}

// Maps with several entries, whose encoded order may differ from run to run; GobCases therefore
// marks this case as not byte-identical.
std::vector<Batch> Maps() {
  Batch b = {Msg("ContainerEventsInfo", [](auto& m) {
    ContainerEventsInfo c;
    c.ContainerID = "m";
    // The key c has an empty value and must still be present after decoding.
    c.Labels = {{"a", "1"}, {"b", "2"}, {"c", ""}};
    // 443/tcp maps to an empty binding list, which is not the same as the key being missing.
    c.PortMap = {
        {"80/tcp", {PortBindingInfo{"0.0.0.0", "8080"}, PortBindingInfo{"127.0.0.1", "8081"}}},
        {"443/tcp", {}},
        {"53/udp", {PortBindingInfo{"", "53"}}},
    };
    m.ContainerEventsInfo = Make(c);
  })};
  return {b};
}

}  // namespace

// One batch with one message whose record is all defaults. GobCases also lists it, so a change
// here alters both uses.
GobCase BootstrapCase() {
  return {"bootstrap", {Batch{Msg("BootstrapTollgateInfo", [](auto& m) {
            m.BootstrapTollgateInfo = Make(BootstrapTollgateInfo{});
          })}}};
}

// Only maps passes false; the other entries rely on the default of true. A multi-entry map added
// to one of those would need the flag cleared too.
std::vector<GobCase> GobCases() {
  return {
      {"sent", Sent()},   {"received", Received()}, {"other", Other()}, {"times", Times()},
      {"empty", Empty()}, {"maps", Maps(), false},  BootstrapCase(),
  };
}

// The first message carries three payloads at once although its type names only LinksInfo, so
// decoding can't depend on the type to choose which fields to read.
std::vector<Batch> ExtraExpected() {
  Batch first = {
      Msg("LinksInfo",
          [](auto& m) {
            LinksInfo l;
            l.LinkID = "00ff";
            l.DestPort = 80;
            m.LinksInfo = Make(l);
            HostInfo h;
            h.Hostname = "h";
            m.HostInfo = Make(h);
            m.DiscardLinks = {"a"};
          }),
      Msg("HostInfo",
          [](auto& m) {
            m.HostInfo = Make(HostInfo{"h3", {"1.2.3.4"}});
          }),
  };
  return {first, Batch{Msg("KeepAlive")}};
}

// The records differ only in link ID, insert time and Tgid. For i = 255 these are
// 00000000000000ff, 1700000255 seconds and 4255.
Batch LinksBatch() {
  Batch b;
  // Keep this in step with the loop bound below; it spares the vector from regrowing while
  // messages are added.
  b.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    LinksInfo l;
    l.LinkID = fmt::format("{:016x}", i);
    l.SrcID = "3f2a9c1d0b7e";
    l.SrcName = "frontend-7d9f";
    l.SrcSvcName = "frontend";
    l.SrcIP = "10.1.2.3";
    l.DestID = "9c8b7a6f5e4d";
    l.DestName = "orders-db-0";
    l.DestSvcName = "orders-db";
    l.DestIP = "10.1.9.8";
    l.DestPort = 5432;
    l.L7Protocol = "TLS";
    l.Type = "CONNECT";
    l.InsertTime = Ut(1700000000 + i, 123456789);
    l.Hostname = "node-12";
    l.Tgid = 4000 + i;
    // Capturing l by reference is fine because Msg calls the lambda before it returns, and Make
    // copies l into an object of its own.
    b.push_back(Msg("LinksInfo", [&](auto& m) { m.LinksInfo = Make(l); }));
  }
  return b;
}

}  // namespace tollgate::interop
