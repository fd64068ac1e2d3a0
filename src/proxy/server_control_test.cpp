/*
 * Checks both halves of the server control against real queues. The handler tests run its task or
 * single messages against a fixture's own stores and compare dump replies, returned errors and log
 * lines. The sender tests drain the control queue themselves and inspect the messages, with
 * lambdas standing for the container directory and a real certificate map. Log capture is stopped
 * before its lines are counted.
 */
#include "proxy/server_control.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/x509_testing.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace tollgate::proxy::server_control_test {
namespace {

using V = std::vector<std::string>;

// Gives each test its own stores in place of the process-wide ones. The targets hold pointers to
// sibling members, so a fixture must stay where it was built: a copy's targets would still point
// into the original. The dump queue is made with 100 places, far more than the four replies of one
// request, so the handler need not wait for a reader.
struct Fixture {
  OZKConnMap conns;
  ServerConfigMap store{&conns};
  DecodedPolicyMap policies;
  OZKProxiedState state;
  ServerHandlerTargets targets{&store, &policies, &state, {}};
  base::Queue<CACertPtr> cacert{0};
  base::Queue<model::UserProxyInfo> control{0};
  base::Queue<DumpReply> dump{100};
};

// Leaves every payload pointer unset, which is how the tests get a known type with nothing behind
// it.
model::UserProxyInfo Typed(int64_t type) {
  model::UserProxyInfo m;
  m.Type = type;
  return m;
}

// An empty name selects a spec that is not valid JSON, so decoding fails while the ID and version
// still look normal.
std::shared_ptr<model::SecurityPoliciesInfo> Policy(const std::string& id, const std::string& name,
                                                    int64_t version) {
  auto p = std::make_shared<model::SecurityPoliciesInfo>();
  p->PolicyID = id;
  p->PolicyVersion = version;
  p->PolicySpec = name.empty() ? "{not json" : R"({"kind":"Policy","metadata":{"name":")" + name + R"("}})";
  return p;
}

// The handler task over its queues: a CA, a certificate, policies, a role delete and a dump
// request, sent the way the agent sends them; the queues are closed to end it.
TEST(ServerHandler, AppliesMessagesInOrderAndDumpsFourReplies) {
  Fixture f;
  auto ca = base::testing::MakeTestPair("ca");
  auto svc = base::testing::MakeTestPair("svc");
  testsupport::LogCapture log;
  std::vector<DumpReply> replies;
  testsupport::RunIo([&](auto ex) -> Task<void> {
    // The handler must be running before the first send, since somebody has to take the messages.
    asio::co_spawn(ex, ozkServerTollgateHandler(&f.cacert, &f.control, &f.dump, f.targets),
                   asio::detached);
    auto bad_ca = std::make_shared<model::CACertInfo>();
    bad_ca->CACertPEM = "garbage";
    co_await f.cacert.Send(bad_ca);
    auto good_ca = std::make_shared<model::CACertInfo>();
    good_ca->CACertPEM = ca.cert;
    co_await f.cacert.Send(good_ca);
    // This second failure also accounts for the count of two parse errors expected below.
    co_await f.cacert.Send(bad_ca);  // the template from the good one stays

    auto cert = std::make_shared<model::UserProxyCertInfo>();
    cert->Server = true;
    cert->IP = {"10.0.0.1:443"};
    cert->Cert = svc.cert;
    cert->Priv = svc.key;
    cert->ServiceID = "svc-1";
    auto container = std::make_shared<model::ContainerEventsInfo>();
    container->ContainerID = "c1";
    cert->Container = container;
    auto add = Typed(model::USER_PROXY_CERT_INFO);
    add.UserProxyCertInfo = cert;
    co_await f.control.Send(add);

    auto p = Typed(model::USER_PROXY_SECURITY_POLICIES_INFO);
    p.SecurityPoliciesInfo = Policy("p1", "first", 1);
    co_await f.control.Send(p);
    p.SecurityPoliciesInfo = Policy("p1", "", 2);  // does not decode: version 1 stays
    co_await f.control.Send(p);
    p.SecurityPoliciesInfo = Policy("p2", "second", 1);
    co_await f.control.Send(p);
    auto del = Typed(model::USER_PROXY_SECURITY_DELETE_MESSAGE_INFO);
    auto order = std::make_shared<model::SecurityDeleteMessageInfo>();
    // A role delete that names an existing policy ID: the policy must survive because the kind
    // does not match, which the first dump shows by still listing p2.
    order->DelType = model::SecurityMessageType::ROLE_TYPE;
    order->PolicyID = "p2";
    del.SecurityDeleteMessageInfo = order;
    co_await f.control.Send(del);
    co_await f.control.Send(Typed(model::USER_PROXY_DUMP));
    // Four receives match the four replies of one request; fewer would leave the rest to be
    // mistaken for the next dump's.
    for (int i = 0; i < 4; ++i) replies.push_back(*co_await f.dump.Receive());

    // Sent messages share the order through its pointer, so the kind is changed on a copy and the
    // earlier message keeps what it was sent with.
    order = std::make_shared<model::SecurityDeleteMessageInfo>(*order);
    order->DelType = model::SecurityMessageType::POLICY_TYPE;
    del.SecurityDeleteMessageInfo = order;
    co_await f.control.Send(del);
    co_await f.control.Send(Typed(model::USER_PROXY_DUMP));
    for (int i = 0; i < 4; ++i) replies.push_back(*co_await f.dump.Receive());
    // Closing a queue ends the handler's loop, so no task is left waiting when the run finishes.
    f.control.Close();
    f.cacert.Close();
  });
  log.Stop();
  // Two dumps of four replies: indexes 0 to 3 come from before the policy delete, 4 to 7 from
  // after it.
  ASSERT_EQ(replies.size(), 8u);
  // No service or container name was set, so those fields end right after the colon.
  EXPECT_EQ(replies[0], V{"10.0.0.1:443 serviceID 10.0.0.1:443:svc-1 SNI 10.0.0.1:443 false "
                          "serviceName 10.0.0.1:443: containerID 10.0.0.1:443:c1 "
                          "containerName 10.0.0.1:443:"});
  // The name "first" shows that the undecodable version 2 did not replace version 1.
  EXPECT_EQ(replies[1], (V{"Decoded policy with ID p1 and name first",
                           "Decoded policy with ID p2 and name second"}));
  EXPECT_TRUE(replies[2].empty());
  EXPECT_TRUE(replies[3].empty());
  // Index 5 is the second reply of the second dump, 4 + 1, where p2 is now gone.
  EXPECT_EQ(replies[5], V{"Decoded policy with ID p1 and name first"});
  EXPECT_EQ(f.policies.Get("p1").second, 1);
  // An ID that is not held gives a null policy and version -1.
  EXPECT_EQ(f.policies.Get("p2"), std::make_pair(PolicyPtr(), int64_t{-1}));
  EXPECT_EQ(log.Count("PROXY AppendCertsFromPEM failed to parse the cert PEM"), 2u);
  EXPECT_EQ(log.Count("PROXY PCTRL deleted policy ID p2"), 1u);
}

// Calls the message function directly, without the handler loop, so that the returned status can
// be checked: unsupported types come back as errors, while store failures are logged and reported
// as accepted.
TEST(ServerHandler, RefusedMessages) {
  Fixture f;
  struct Case {
    model::UserProxyInfo msg;
    std::string error;  // empty: accepted (its failure only logged)
    std::string log;
  };
  // The last two cases carry no cert info, so the store's refusal of a null pointer is what gets
  // logged. Type 9 has no name and is printed as its number.
  const std::vector<Case> cases = {
      {Typed(model::USER_PROXY_POLICY_IP_INFO),
       "obsolete user proxy message type: USER_PROXY_POLICY_IP_INFO", ""},
      {Typed(model::USER_PROXY_NAMEROLES_INFO),
       "unknown user proxy message type: USER_PROXY_NAMEROLES_INFO", ""},
      {Typed(9), "unknown user proxy message type: UserProxyMsgType(9)", ""},
      {Typed(model::USER_PROXY_CERT_INFO), "",
       "PROXY CCTRL ozkServerCerts.Add error: m=(*proxy.UserProxyCertInfo)(nil), err=nil msg"},
      {Typed(model::USER_PROXY_DELETE_CERT_INFO), "",
       "PROXY CCTRL ozkServerCerts.Del error: m=(*proxy.UserProxyCertInfo)(nil), err=nil msg"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps one case's lines out of the next one's count.
    testsupport::LogCapture log;
    auto st = testsupport::RunTask(handleServerControl(c.msg, f.dump, f.targets));
    log.Stop();
    if (c.error.empty()) {
      EXPECT_TRUE(st);
      EXPECT_EQ(log.Count(c.log), 1u) << c.log;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // None of these messages may leave a reply behind.
  EXPECT_EQ(f.dump.size(), 0u);
}

// One null queue is enough to end the task. It must return before touching the other two, or this
// run would wait for messages nobody sends.
TEST(ServerHandler, MissingQueueEndsAtOnce) {
  Fixture f;
  testsupport::LogCapture log;
  testsupport::RunTask(ozkServerTollgateHandler(&f.cacert, nullptr, &f.dump, f.targets));
  log.Stop();
  EXPECT_EQ(log.Count("invalid arg"), 1u);
}

// The sending half: a server certificate installed for a container reaches the handler bound to
// the container's addresses with the CA's non-root part appended; withdrawing it sends a delete
// and drops it from the certificate map; the VPN certificate goes as such.
TEST(ServerProxyControl, InstallAndWithdraw) {
  Fixture f;
  model::CertMap certs;
  auto svc = base::testing::MakeTestPair("svc");
  // Filed by hand because sending does not fill the map; update and delete both look the
  // certificate up there.
  certs.AddServerContainer("c1", svc.cert, svc.key, "svc-1", "web");
  auto record = std::make_shared<model::ContainerEventsInfo>();
  record->ContainerID = "c1";
  ServerCertSources sources;
  sources.certs = &certs;
  // The same two addresses come back for any ID, so the unknown container below is turned away by
  // the directory lookup and not for lack of addresses.
  sources.ips_for_proxy = [](const std::string&) { return V{"10.0.0.1", "10.0.0.1:443"}; };
  sources.container = [&](const std::string& id) -> std::optional<ContainerSnapshot> {
    if (id != "c1") return std::nullopt;
    return ContainerSnapshot{record, nullptr};
  };
  // The spaces in front and the newline behind must be trimmed away before the text is appended.
  sources.ca_non_root = [] { return std::string("  INTERMEDIATE\n"); };
  sources.service_id_of = [](const std::string&) { return std::optional<std::string>("svc-1"); };
  ServerProxyControl sender(f.control, f.cacert, sources);
  std::vector<model::UserProxyInfo> got;
  testsupport::LogCapture log;
  testsupport::RunIo([&](auto ex) -> Task<void> {
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          // Exactly five messages are expected from seven calls: install, update, delete, delete
          // all and VPN. The unknown container and the update after the withdrawal send nothing.
          for (int i = 0; i < 5; ++i) got.push_back(*co_await f.control.Receive());
        },
        asio::detached);
    co_await sender.sendProxyServerCertOf("c1", svc.cert, svc.key, "svc-1", "web");
    // A container the directory does not know gets nothing.
    co_await sender.sendProxyServerCertOf("unknown", svc.cert, svc.key, "svc-1", "web");
    co_await sender.updateProxyServer(*record);
    // Drops the map entry once the delete is sent, which is what makes the next update find
    // nothing.
    co_await sender.deleteProxyServer(*record);
    co_await sender.updateProxyServer(*record);  // withdrawn: nothing to send again
    co_await sender.sendProxyDeleteAllCerts();
    co_await sender.sendProxyVPNServerCert(svc.cert, svc.key, "vpn-server.c.ozk", "vpn-server");
  });
  ASSERT_EQ(got.size(), 5u);
  // The install and the update must produce the same message, although the first is given its
  // certificate and the second reads it from the map.
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Type, model::USER_PROXY_CERT_INFO);
    EXPECT_TRUE(got[i].UserProxyCertInfo->Server);
    EXPECT_EQ(got[i].UserProxyCertInfo->IP, (V{"10.0.0.1", "10.0.0.1:443"}));
    // The dashes end the server certificate's last PEM line. One newline and the trimmed CA text
    // must follow, then a final newline.
    EXPECT_TRUE(got[i].UserProxyCertInfo->Cert.ends_with("-----\nINTERMEDIATE\n"));
    EXPECT_EQ(got[i].UserProxyCertInfo->Priv, svc.key);
    EXPECT_EQ(got[i].UserProxyCertInfo->ServiceID, "svc-1");
    EXPECT_EQ(got[i].UserProxyCertInfo->ServiceName, "web");
    EXPECT_EQ(got[i].UserProxyCertInfo->Container, record);
  }
  EXPECT_EQ(got[2].Type, model::USER_PROXY_DELETE_CERT_INFO);
  // The service ID is not in the delete call's argument; it comes from the certificate map.
  EXPECT_EQ(got[2].UserProxyCertInfo->ServiceID, "svc-1");
  EXPECT_EQ(got[2].UserProxyCertInfo->IP, (V{"10.0.0.1", "10.0.0.1:443"}));
  EXPECT_EQ(got[3].UserProxyCertInfo->IP, V{"*"});
  // The VPN certificate goes without addresses or container record.
  EXPECT_EQ(got[4].Type, model::USER_PROXY_CERT_INFO);
  EXPECT_TRUE(got[4].UserProxyCertInfo->Server);
  EXPECT_EQ(got[4].UserProxyCertInfo->ContainerID, "vpn-server");
  EXPECT_EQ(got[4].UserProxyCertInfo->ContainerName, "vpn-server");
  EXPECT_EQ(got[4].UserProxyCertInfo->ServiceID, "vpn-server.c.ozk");
  EXPECT_TRUE(got[4].UserProxyCertInfo->Cert.ends_with("-----\nINTERMEDIATE\n"));
  EXPECT_TRUE(got[4].UserProxyCertInfo->IP.empty());
  EXPECT_FALSE(got[4].UserProxyCertInfo->Container);
  // The withdrawal must have emptied the entry added at the start.
  EXPECT_FALSE(certs.ServerInfo("c1"));
  EXPECT_EQ(log.Count("CCTRL service ID=svc-1, IP addresses [10.0.0.1 10.0.0.1:443]"), 1u);
  EXPECT_EQ(log.Count("CCTRL container ID=c1, service ID=svc-1 has cert bound to IPs "
                      "[10.0.0.1 10.0.0.1:443]"),
            1u);
  EXPECT_EQ(log.Count("CCTRL delete container ID=c1 has cert bound to IPs "
                      "[10.0.0.1 10.0.0.1:443]"),
            1u);
  // The directory's service ID equals the filed one throughout, so neither update nor delete may
  // report a disagreement.
  EXPECT_EQ(log.Count("inconsistency"), 0u);
  // Skips the PEM header line and takes 40 characters of the key itself, then checks that this
  // text appears in no captured line.
  const std::string key_body = svc.key.substr(svc.key.find('\n') + 1, 40);
  EXPECT_EQ(log.Count(key_body), 0u);
}

// Withdrawing without addresses sends nothing yet still forgets the certificate; the container
// directory and the certificate map are checked against each other on the way.
TEST(ServerProxyControl, WithdrawWithoutAddressesAndConsistency) {
  // Covers agreement, both kinds of disagreement and a container known to one side or to neither.
  // The level is part of the expectation: a skipped delete is a fine line, a disagreement an
  // error. With no line expected the level is not used.
  struct Case {
    const char* name;
    bool filed;                         // the certificate map holds c1 (service svc-1)
    std::optional<std::string> listed;  // the directory's service ID for c1
    const char* line;                   // the one line the case logs (none: nullptr)
    base::log::Level level;
  } cases[] = {
      {"agree", true, "svc-1",
       "PCTRL Skipping sending DELETE server proxy policies: empty IPs for container ID=c1",
       base::log::Level::kFine},
      {"not filed", false, "svc-1",
       "PCTRL Skipping sending DELETE server proxy policies: empty IPs for container ID=c1",
       base::log::Level::kFine},
      {"disagree", true, "svc-2",
       "PCTRL inconsistency: container directory says container ID=c1 has service ID=svc-2 "
       "instead of service ID=svc-1",
       base::log::Level::kError},
      {"directory lacks it", true, std::nullopt,
       "PCTRL inconsistency: container directory is missing service ID=svc-1 for container ID=c1",
       base::log::Level::kError},
      {"neither", false, std::nullopt, nullptr, base::log::Level::kError},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    model::CertMap certs;
    auto svc = base::testing::MakeTestPair("svc");
    if (tc.filed) certs.AddServerContainer("c1", svc.cert, svc.key, "svc-1", "web");
    ServerCertSources sources;
    sources.certs = &certs;
    // With no addresses the delete message is skipped in every case, so the run needs no receiver
    // on the control queue.
    sources.ips_for_proxy = [](const std::string&) { return V{}; };
    sources.service_id_of = [&](const std::string&) { return tc.listed; };
    ServerProxyControl sender(f.control, f.cacert, sources);
    model::ContainerEventsInfo c;
    c.ContainerID = "c1";
    testsupport::LogCapture log;
    testsupport::RunIo([&](auto) -> Task<void> { co_await sender.deleteProxyServer(c); });
    // Holds for each case: a filed certificate is dropped even though nothing was sent, and one
    // that was not filed stays absent.
    EXPECT_FALSE(certs.ServerInfo("c1"));
    if (tc.line) {
      EXPECT_EQ(log.Count(tc.line, tc.level), 1u);
    }
    // Counting the shared prefix as well rules out a second line, such as a skip note next to a
    // disagreement.
    EXPECT_EQ(log.Count("PCTRL"), tc.line ? 1u : 0u);
  }
}

// The last check is the uneven one: a blank first text discards the second, while a blank second
// text only drops out.
TEST(ConcatPEMs, Trimmed) {
  EXPECT_EQ(concatPEMs(" a \n", "\tb\n"), "a\nb\n");
  EXPECT_EQ(concatPEMs("a", "  "), "a\n");
  EXPECT_EQ(concatPEMs(" \n", "b"), "");
}

}  // namespace
}  // namespace tollgate::proxy::server_control_test
