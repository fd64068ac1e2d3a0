/*
 * Drives the security dispatcher with hand-written messages and checks the results in the live
 * stores, the proxy calls, the event queue, the status words and the log. A fixture wires a real
 * dispatcher and real stores to fakes for containers, restart and proxy. Each test feeds messages
 * one at a time through Dispatch, which runs the handler to its end before returning, so state can
 * be checked between any two messages. Begin and End wrap messages in a transaction, whose records
 * should show in the stores only after End. Logs are captured from the point where a LogCapture is
 * created.
 */
#include "stavik/security.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <limits>
#include <map>
#include <set>

#include "base/json.h"
#include "base/x509_testing.h"
#include "stavik/policy_attach_handlers.h"
#include "stavik/proxy_control_testing.h"
#include "stavik/security_placeholders.h"
#include "support/log_capture.h"

namespace tollgate::stavik::security_test {
namespace {

namespace asio = boost::asio;
using testsupport::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Answers the three lookups from maps that tests fill in directly and inherits the remaining
// calls, which are recorded or return empty.
class FakeContainers : public NotBuiltContainerDirectory {
 public:
  std::vector<std::string> ContainerIDsByServiceID(const std::string& s) const override {
    auto it = by_service.find(s);
    // An unknown service gives an empty list rather than an error, as in the base class.
    return it == by_service.end() ? std::vector<std::string>{} : it->second;
  }
  std::optional<model::ContainerEventsInfo> ContainerByID(const std::string& id) const override {
    auto it = containers.find(id);
    if (it == containers.end()) return std::nullopt;
    return it->second;
  }
  std::string OwnContainerID() const override { return own; }

  std::map<std::string, std::vector<std::string>> by_service;
  std::map<std::string, model::ContainerEventsInfo> containers;
  std::string own;
};

// Notes each restart step instead of carrying it out. Exit returns here, whereas the real hook
// ends the process, so the dispatcher runs on after it and a test can send a second restart.
class FakeRestart : public RestartHooks {
 public:
  base::Task<void> SendContainerEventsInfo(std::shared_ptr<model::ContainerEventsInfo> r) override {
    // Stores a copy, so later changes to the shared report do not alter what the test checks.
    reports.push_back(*r);
    co_return;
  }
  base::Task<void> WaitSent() override {
    ++waits;
    co_return;
  }
  void Exit(int status) override { exits.push_back(status); }

  std::vector<model::ContainerEventsInfo> reports;
  int waits = 0;
  std::vector<int> exits;
};

// Holds one complete set-up per test; gtest builds a new fixture for each, so stores, queues and
// recorded calls start empty every time.
class SecurityTest : public ::testing::Test {
 protected:
  SecurityTest() {
    model::ContainerEventsInfo web;
    web.ContainerID = "c1";
    web.ContainerName = "web";
    web.Hostname = "host-1";
    web.Labels = {{"app", "web"}};
    web.ContainerIPs = {"10.0.0.5"};
    containers_.containers["c1"] = web;
    // "gone" has no entry in containers on purpose: an attachment to svc-1 resolves two ids but
    // yields one event, for c1, and a warning for the other.
    containers_.by_service["svc-1"] = {"c1", "gone"};
  }

  // The kind is a plain int64_t so that tests can send numbers outside the enum, and the body is
  // passed on as raw text, so it may be malformed JSON.
  static std::shared_ptr<model::SecurityMessageInfo> Msg(int64_t kind, std::string body) {
    auto m = std::make_shared<model::SecurityMessageInfo>();
    m->MsgType = static_cast<model::SecurityMessageType>(kind);
    m->Message = base::RawJSON{std::move(body)};
    return m;
  }

  // Runs the dispatcher on one message to its end, taking status words as the main loop would.
  void Dispatch(std::shared_ptr<model::SecurityMessageInfo> m) {
    bool done = false;
    asio::co_spawn(
        io_,
        [this, m, &done]() -> base::Task<void> {
          co_await dispatcher_.handleSecurityMessageInfo(m, &status_);
          done = true;
        },
        asio::detached);
    // The cap turns a handler that never finishes into a failed assertion below instead of a
    // hanging test.
    for (int i = 0; i < 10000; ++i) {
      // Once poll runs out of work the io_context is stopped, and another poll would return at
      // once without running anything; restart clears that.
      io_.restart();
      io_.poll();
      // Words are taken between polls, so a handler waiting to hand one over can go on in the next
      // round. This comes before the check of done, so a word sent in the last round is kept as
      // well.
      if (auto w = status_.TryReceive()) words_.push_back(*w);
      if (done) break;
    }
    // One more round runs whatever became ready when the last word was taken.
    io_.restart();
    io_.poll();
    ASSERT_TRUE(done);
  }
  // Both helpers use kind 6; only the TransactionType word in the body tells the start from the
  // end.
  void Begin() { Dispatch(Msg(6, R"({"TransactionID":"t1","TransactionType":"BEGIN"})")); }
  void End() { Dispatch(Msg(6, R"({"TransactionID":"t1","TransactionType":"END"})")); }
  // Kind 5 is a delete order. DelType in its body follows the message kinds' numbers in these
  // tests: policies are 1 both ways, certificates 22.
  void Delete(const std::string& body) { Dispatch(Msg(5, body)); }

  // Empties the queue, so each call returns only the events since the previous one. Some tests
  // call it just to throw away events from their set-up.
  std::vector<model::SecurityEventsInfo> Events() {
    std::vector<model::SecurityEventsInfo> out;
    while (auto e = events_queue_.TryReceive()) out.push_back(**e);
    return out;
  }

  // Order matters from here down: members are built in this order, and events_, ctx_ and
  // dispatcher_ are each handed members declared above them.
  asio::io_context io_;
  StatusQueue status_{0};
  std::vector<std::string> words_;
  // Large enough that no test here fills it; a full queue would drop events and upset the counts.
  model::SecurityEventQueue events_queue_{10000};
  SecurityEvents events_{&events_queue_};
  model::LiveStores stores_;
  testing::RecordingProxyControl proxy_;
  FakeContainers containers_;
  NotBuiltRegisteredServices services_;
  NotBuiltRoleHandler roles_;
  NotBuiltTunnelPolicy tunnel_;
  NotBuiltOtherHandlers others_;
  FakeRestart restart_;
  // "tier-a" is the access tier this agent goes by; the restart and tunnel-delete tests depend on
  // that name.
  SecurityContext ctx_{"tier-a",  false,  stores_, events_, proxy_,   containers_,
                       services_, roles_, tunnel_, others_, restart_, nullptr};
  SecurityDispatcher dispatcher_{ctx_};
};

// Version 3 is checked again in the attachment table and in the event body, so it must not be a
// default such as 0.
constexpr const char* kPolicy =
    R"({"PolicyID":"p1","PolicyName":"web","PolicySpec":"{}","PolicyVersion":3})";
// Enabled is the text "TRUE", not a JSON boolean; it comes out as an enforcing attachment.
constexpr const char* kAttach = R"({"PolicyID":"p1","ServiceID":"svc-1","Enabled":"TRUE"})";

// Picks out the section names of an END in logged order. 17 is the length of "end transaction: ",
// so "end transaction: roles" gives "roles".
std::vector<std::string> endLines(const std::vector<LogCapture::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.message.starts_with("end transaction: ")) out.push_back(l.message.substr(17));
  }
  return out;
}

// Follows one policy and its attachment through a transaction: nothing may be visible before END,
// and afterwards stores, proxy, events and log must all agree.
TEST_F(SecurityTest, TransactionAppliesPolicyAndAttachmentOnlyAtEnd) {
  LogCapture logs;
  Begin();
  Dispatch(Msg(1, kPolicy));
  Dispatch(Msg(2, kAttach));
  EXPECT_TRUE(dispatcher_.InTransaction());
  EXPECT_THAT(stores_.Policies.GetAll(), IsEmpty());
  EXPECT_THAT(stores_.Attachments.AllAttachments(), IsEmpty());
  // The status word belongs to END alone; neither BEGIN nor the records send one.
  EXPECT_THAT(words_, IsEmpty());

  End();
  EXPECT_FALSE(dispatcher_.InTransaction());
  EXPECT_THAT(words_, ElementsAre("SecurityEndTransaction"));
  ASSERT_EQ(stores_.Policies.GetAll().size(), 1u);
  auto policies = stores_.Attachments.Policies("svc-1");
  // PolicyIDs, Versions and Enforcing are parallel lists: index 0 in each describes p1, with
  // version 3 and enforcing true.
  EXPECT_THAT(policies.PolicyIDs, ElementsAre("p1"));
  EXPECT_THAT(policies.Versions, ElementsAre(3));
  EXPECT_THAT(policies.Enforcing, ElementsAre(true));
  // A stored policy reaches the proxy as type 3, and a removed one as type 4 in the tests below.
  // ElementsAre also proves that the attachment makes no proxy call of this sort.
  EXPECT_THAT(proxy_.Calls(), ElementsAre("server control type 3 policy p1"));

  // One affix for the one container the directory still knows.
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].EventType, "policy");
  EXPECT_EQ(events[0].EventAction, "affix");
  auto body = nlohmann::json::parse(events[0].EventJSON);
  EXPECT_EQ(body["PolicyID"], "p1");
  EXPECT_EQ(body["PolicyVersion"], 3);
  EXPECT_EQ(body["ServiceID"], "svc-1");
  EXPECT_EQ(body["Enabled"], "TRUE");
  EXPECT_EQ(body["ContainerID"], "c1");
  EXPECT_EQ(body["ContainerName"], "web");
  EXPECT_EQ(body["Labels"]["app"], "web");
  EXPECT_GT(body["AttachedAt"].get<int64_t>(), 0);
  // Checked on the raw text, because the parsed object sorts its keys and would hide that the
  // policy fields come before the container's.
  EXPECT_TRUE(events[0].EventJSON.starts_with(R"({"PolicyID":"p1","PolicyVersion":3,)"));

  const auto& lines = logs.Stop();
  EXPECT_EQ(logs.Count("BEGIN security transaction: {TransactionID:t1 TransactionType:BEGIN}"), 1u);
  // Pins the order of the END steps. All of them are logged although this transaction fills only
  // two, and deletes come after every record step, which is why a delete order wins over a record
  // in the same transaction.
  EXPECT_THAT(
      endLines(lines),
      ElementsAre("roles", "policies", "attach policies", "access tier group configs",
                  "access tier group membership configs", "access tier configs",
                  "registered services", "trust scores", "access tier group service info",
                  "access tier tunnel configs", "satellite tunnel configs", "service tunnels",
                  "service tunnel policy attachments", "enduser device tunnel configs",
                  "externalcerts", "externalcert attachments", "service accounts",
                  "accesstier registered service info", "deletes", "all done"));
}

// A transaction is the full set: p1 was in the first and is missing from the second, so the empty
// second one has to remove it with its attachment.
TEST_F(SecurityTest, NextTransactionDropsWhatItNoLongerHolds) {
  // The web-tunnel policy is the agent's own: no transaction carries it, none removes it.
  auto web = std::make_shared<model::SecurityPoliciesInfo>();
  web->PolicyID = web->PolicyName = std::string(model::kWebTunnelPolicyID);
  stores_.Policies.Insert(web);
  // Written straight into the stores, past the dispatcher, as no message would bring it. It shares
  // svc-1 with p1, so the sweep has to go by policy and not by service.
  stores_.Attachments.Insert(web->PolicyID, 0, "svc-1", true);
  Begin();
  Dispatch(Msg(1, kPolicy));
  Dispatch(Msg(2, kAttach));
  End();
  // Throws away the affix event of the first transaction, so the count below sees only the second.
  Events();

  LogCapture logs;
  Begin();
  End();
  // words_ is not cleared between transactions, hence one word for each END.
  EXPECT_THAT(words_, ElementsAre("SecurityEndTransaction", "SecurityEndTransaction"));
  auto left = stores_.Policies.GetAll();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->PolicyID, model::kWebTunnelPolicyID);
  EXPECT_EQ(logs.Count("PCTRL end transaction policy map deleting obsolete policy ID=p1"), 1u);
  EXPECT_EQ(proxy_.Calls().back(), "server control type 4 policy p1");
  auto attached = stores_.Attachments.AllAttachments();
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].PolicyID, model::kWebTunnelPolicyID);
  auto events = Events();
  // Only one unfix: p1 leaves container c1, while the web-tunnel attachment stays and so announces
  // nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].EventAction, "unfix");
  EXPECT_THAT(events[0].EventJSON, HasSubstr(R"("PolicyID":"p1")"));
}

// Collects the odd orders a transaction can take: an END alone, a BEGIN inside a transaction, a
// delete before its record, and settings that do not wait for END.
TEST_F(SecurityTest, TransactionEdges) {
  // END without BEGIN: the word still goes out, nothing changes.
  End();
  EXPECT_THAT(words_, ElementsAre("SecurityEndTransaction"));
  EXPECT_THAT(stores_.Policies.GetAll(), IsEmpty());

  // A second BEGIN drops what the first collected.
  Begin();
  Dispatch(Msg(1, kPolicy));
  Begin();
  // Only the id is given; a policy without name, specification or version is still accepted.
  Dispatch(Msg(1, R"({"PolicyID":"p2"})"));
  End();
  auto left = stores_.Policies.GetAll();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->PolicyID, "p2");

  // A delete and the record it deletes, in either order: deleted after END.
  Begin();
  // The order arrives before the record it names. Carried out on arrival it would find nothing and
  // the tier would survive, so it has to be held until the records are in.
  Delete(R"({"DelType":20,"AccessTierID":"at-1"})");
  Dispatch(Msg(20, R"({"id":"at-1","name":"tier-a"})"));
  End();
  EXPECT_EQ(stores_.AccessTiers.GetByName("tier-a"), nullptr);

  // Organisation settings take effect at once, even inside a transaction.
  Begin();
  // Kinds 31 and 29 are checked before End: the logo is already stored, and the second kind 29
  // message has replaced o1 with o2.
  Dispatch(Msg(31, R"({"OrgID":"o1","BrandingLogo":"logo.png"})"));
  Dispatch(Msg(29, R"({"OrgID":"o1"})"));
  Dispatch(Msg(29, R"({"OrgID":"o2"})"));
  EXPECT_EQ(stores_.OrgCustomBranding.Get()->OrgCustomBranding.BrandingLogo, "logo.png");
  EXPECT_EQ(stores_.OrgErrorSupport.Get()->OrgID, "o2");
  End();
}

// Records sent outside a transaction are stored at once; the next transaction then replaces them
// as a set, since it names only at-2.
TEST_F(SecurityTest, AccessTiersAreReplacedAtEnd) {
  Dispatch(Msg(20, R"({"id":"at-1","name":"tier-a"})"));
  Dispatch(Msg(28, R"({"service_id":"s1","access_tier_id":"at-1"})"));
  ASSERT_NE(stores_.AccessTiers.GetByName("tier-a"), nullptr);
  Begin();
  Dispatch(Msg(20, R"({"id":"at-2","name":"tier-b"})"));
  End();
  EXPECT_EQ(stores_.AccessTiers.GetByName("tier-a"), nullptr);
  EXPECT_NE(stores_.AccessTiers.GetByName("tier-b"), nullptr);
  // The transaction carried no kind 28 record, so s1, tied to the removed at-1, is swept as well.
  EXPECT_THAT(stores_.AccessTierServices.GetAll(), IsEmpty());
}

// Messages that cannot be handled must leave log lines and change nothing; the exact list below
// also rules out extra lines.
TEST_F(SecurityTest, UnknownKindsAndWordsLogOnly) {
  LogCapture logs;
  // The body is not JSON, yet no decode error follows: the kind is not recognised, so its body is
  // not read.
  Dispatch(Msg(36, "not even json"));
  Dispatch(Msg(-1, "{}"));
  Dispatch(Msg(30, "{}"));
  // The word is matched with its case: "begin" opens no transaction and is logged as unknown type
  // 6, with 6 being the kind of the message.
  Dispatch(Msg(6, R"({"TransactionType":"begin"})"));
  EXPECT_FALSE(dispatcher_.InTransaction());
  // A null message gets one line of its own and no receipt line, as there is no kind to print.
  Dispatch(nullptr);
  const auto& lines = logs.Stop();
  std::vector<std::string> messages;
  for (const auto& l : lines) messages.push_back(l.message);
  EXPECT_THAT(messages, ElementsAre("received security message of type SecurityMessageType(36)",
                                    "received security message of type SecurityMessageType(-1)",
                                    "received security message of type KEEP_ALIVE_TYPE",
                                    "received security message of type TRANSACTION_TYPE",
                                    "unknown security message type 6", "security message is nil"));
}

// Every kind with a handler reaches it, so an unreadable body is reported; the kinds without
// one and numbers outside the table get the receipt line only.
TEST_F(SecurityTest, EveryKindHasItsHandlerOrNone) {
  // Kinds inside the 0 to 35 table that have no handler. Giving one of them a handler means
  // removing it from this set.
  const std::set<int64_t> receipt_only = {0, 8, 9, 11, 13, 14, 15, 30};
  // The extreme values would show up a kind that gets cut to a narrower type on its way and lands
  // on a valid number.
  std::vector<int64_t> numbers = {std::numeric_limits<int64_t>::min(), -1, 36,
                                  std::numeric_limits<int64_t>::max()};
  for (int64_t k = 0; k <= 35; ++k) numbers.push_back(k);
  for (int64_t kind : numbers) {
    LogCapture logs;
    // "[1]" is valid JSON but an array where the handlers expect an object, so each of them fails
    // in decoding and logs one error.
    Dispatch(Msg(kind, "[1]"));
    const auto& lines = logs.Stop();
    size_t errors = 0;
    for (const auto& l : lines) errors += l.level == base::log::Level::kError ? 1 : 0;
    // Example: kind 1 is in range and not in the set, so one error is expected; kind 30 is in the
    // set and 36 out of range, so none.
    const bool handled = kind >= 0 && kind <= 35 && !receipt_only.contains(kind);
    EXPECT_EQ(errors, handled ? 1u : 0u) << "kind " << kind;
    if (!handled) {
      EXPECT_EQ(lines.size(), 1u) << "kind " << kind;
    }
  }
  // Kind 6 was among those sent; a body that cannot be decoded must not open a transaction.
  EXPECT_FALSE(dispatcher_.InTransaction());
}

// Handlers word their decode errors differently, and some add the body. The cases keep those
// differences, including their uneven spaces, from being evened out by accident.
TEST_F(SecurityTest, DecodeFailuresUseTheKindsText) {
  struct Case {
    int64_t kind;
    std::string expected;  // the line after the decode error's own text
  };
  const std::vector<Case> cases = {
      {1, " : error in json unmarshaling:  [1]"},
      {3, " : error in json unmarshaling"},
      {17, "cannot unmarshal access tier tunnel config: "},
      {21, ": failed to unmarshal external cert challenge message"},
      {28, " : error in json unmarshaling AccessTierServiceInfoDetails:  [1]"},
      {31, ": error in json unmarshaling: [1]"},
      {35, "cannot unmarshal access tier restart request: "},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // Each case runs inside a transaction, so the End below also shows that an unreadable record
    // is not collected and later applied.
    Begin();
    Dispatch(Msg(c.kind, "[1]"));
    const auto& lines = logs.Stop();
    bool found = false;
    for (const auto& l : lines) {
      // Searched as a part of the line, since the JSON library's own error text comes before it.
      if (l.level == base::log::Level::kError && l.message.find(c.expected) != std::string::npos) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << "kind " << c.kind;
    End();
    EXPECT_THAT(stores_.Policies.GetAll(), IsEmpty());
  }
}

// Fills the stores, some through messages and some directly, then removes the records one delete
// order at a time. The orders run outside a transaction and so act at once.
TEST_F(SecurityTest, EachDeleteKindRemovesItsRecord) {
  Dispatch(Msg(1, kPolicy));
  Dispatch(Msg(2, kAttach));
  Dispatch(Msg(20, R"({"id":"at-1","name":"tier-a"})"));
  Dispatch(Msg(23, R"({"id":"xa1"})"));
  Dispatch(Msg(28, R"({"service_id":"s1","access_tier_id":"at-1"})"));
  auto tunnel = std::make_shared<model::AccessTierTunnelInfo>();
  tunnel->ID = "tc1";
  tunnel->AccessTierID = "at-1";
  stores_.AccessTierTunnels.Insert(tunnel);
  // A copy, not a second pointer: changing its tier must leave the stored record alone. Both
  // configs now have the ID tc1, under at-1 and at-9, so a delete has to match tier and id.
  auto other = std::make_shared<model::AccessTierTunnelInfo>(*tunnel);
  other->AccessTierID = "at-9";
  stores_.AccessTierTunnels.Insert(other);
  auto sat = std::make_shared<model::SatelliteTunnelConfig>();
  sat->ID = "sat1";
  stores_.Satellites.Insert(sat);
  auto account = std::make_shared<model::service::ServiceAccount>();
  account->ID = "sa1";
  account->Name = "bot";
  stores_.ServiceAccounts.Insert(account);
  auto score = std::make_shared<model::TrustScoreInfo>();
  score->TrustID = "dev1";
  score->TrustType = "Device";
  ASSERT_TRUE(stores_.TrustScores.Add(score));
  // Clears the affix event of the attachment above, so that the first event read below is the
  // unfix.
  Events();

  LogCapture logs;
  // The attachment is removed before its policy, so this order alone accounts for the unfix event.
  Delete(R"({"DelType":2,"PolicyID":"p1","ServiceID":"svc-1"})");
  EXPECT_THAT(stores_.Attachments.AllAttachments(), IsEmpty());
  // at throws on an empty vector, so a missing event fails the test instead of reading past the
  // end.
  EXPECT_EQ(Events().at(0).EventAction, "unfix");
  Delete(R"({"DelType":1,"PolicyID":"p1"})");
  EXPECT_THAT(stores_.Policies.GetAll(), IsEmpty());
  EXPECT_EQ(proxy_.Calls().back(), "server control type 4 policy p1");
  Delete(R"({"DelType":12,"TrustID":"dev1"})");
  EXPECT_FALSE(stores_.TrustScores.Get("dev1"));
  // Other calls may be in the tunnel's list too; keeping only the "deletion " entries leaves the
  // orders this test is about. It reads the list anew each time it is called.
  auto deletions = [this] {
    std::vector<std::string> out;
    for (const auto& c : tunnel_.Calls()) {
      if (c.starts_with("deletion ")) out.push_back(c);
    }
    return out;
  };
  // Another tier's tunnel: only the store changes.
  Delete(R"({"DelType":17,"AccessTierTunnelID":"tc1","AccessTierID":"at-9"})");
  EXPECT_THAT(deletions(), IsEmpty());
  // This agent's own tier: the tunnel task is told.
  Delete(R"({"DelType":17,"AccessTierTunnelID":"tc1","AccessTierID":"at-1"})");
  EXPECT_THAT(stores_.AccessTierTunnels.GetAll(), IsEmpty());
  EXPECT_THAT(deletions(), ElementsAre("deletion AccessTierTunnel tc1"));
  Delete(R"({"DelType":19,"SatelliteID":"sat1"})");
  EXPECT_THAT(stores_.Satellites.GetAll(), IsEmpty());
  Delete(R"({"DelType":20,"AccessTierID":"at-1"})");
  EXPECT_THAT(stores_.AccessTiers.GetAll(), IsEmpty());
  // Makes sure that xa1 is really there, otherwise the empty table after the delete would prove
  // nothing.
  ASSERT_EQ(stores_.ExternalcertAttachments.GetAll().size(), 1u);
  Delete(R"({"DelType":23,"ExternalcertServiceAttachmentID":"xa1"})");
  EXPECT_THAT(stores_.ExternalcertAttachments.GetAll(), IsEmpty());
  Delete(R"({"DelType":27,"ServiceAccountID":"sa1"})");
  EXPECT_THAT(stores_.ServiceAccounts.GetAll(), IsEmpty());
  Delete(R"({"DelType":28,"ServiceID":"s1"})");
  EXPECT_THAT(stores_.AccessTierServices.GetAll(), IsEmpty());
  // Kinds 21 and 33 have no delete step: each order ends in a log line that names the type.
  Delete(R"({"DelType":21,"ExternalcertChallengeID":"ch1"})");
  Delete(R"({"DelType":33})");
  EXPECT_EQ(logs.Count("unhandled security delete type EXTERNALCERT_CHALLENGE_TYPE",
                       base::log::Level::kError),
            1u);
  EXPECT_EQ(logs.Count("unhandled security delete type ACCESS_TIER_GROUP_MEMBERSHIP_TYPE"), 1u);
  // The capture began after the attachment was made, so this one warning comes from the detach
  // looking up svc-1's second container.
  EXPECT_EQ(logs.Count("PCTRL no container ID=gone", base::log::Level::kWarning), 1u);
}

// Builds the body by marshalling the real struct, which takes care of escaping the line breaks of
// the PEM texts.
std::string certBody(const std::string& id, const std::string& cert, const std::string& key) {
  model::externalcert::Info info;
  info.ID = id;
  info.Certificate = cert;
  info.PrivateKey = key;
  return base::json::Marshal(info);
}

// Turns a served certificate into the common name of the first one in its chain, or "none" if
// there is none, so that the checks below compare short words.
std::string servedName(const model::TLSCertificatePtr& cert) {
  if (!cert) return "none";
  // Zero-filled, so a subject without a common name comes back as an empty string.
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert->chain.front().get()), NID_commonName, buf,
                            sizeof buf);
  return buf;
}

// Certificates and attachments reach the proxy the same way whether they come alone or at the
// end of a transaction, and their delete orders take them out of what the proxy is served.
TEST_F(SecurityTest, ExternalCertificatesGoThroughTheirTables) {
  using base::testing::MakeTestPair;
  const auto one = MakeTestPair("one");
  const auto two = MakeTestPair("two");
  // Holds references to the two live tables, so each lookup through served sees the changes made
  // since the last one.
  model::ExtCertDir dir(stores_.ExternalcertAttachments, stores_.Externalcerts);
  auto served = [&] { return servedName(dir.GetCert("svc-1")); };

  // The attachment arrives before its certificate: it is kept, and svc-1 is served as soon as c1
  // comes in.
  Dispatch(Msg(23, R"({"id":"a1","registered_service_id":"svc-1","externalcert_id":"c1"})"));
  EXPECT_EQ(served(), "none");
  Dispatch(Msg(22, certBody("c1", one.cert, one.key)));
  EXPECT_EQ(served(), "one");

  // A key that is not the certificate's is refused, and the service keeps its certificate.
  LogCapture logs;
  // The certificate of "two" with the key of "one", first over the existing c1 and then as a new
  // c2. The first must not damage what is served, the second must not be stored.
  Dispatch(Msg(22, certBody("c1", two.cert, one.key)));
  Dispatch(Msg(22, certBody("c2", two.cert, one.key)));
  EXPECT_EQ(logs.Count("tls: private key does not match public key: info is &{ID:c1 OrgID: "
                       "Domains:[] Certificate:-----BEGIN CERTIFICATE-----",
                       base::log::Level::kError),
            1u);
  // The refusal logs the record's contents; a PEM private key carries these words in its header,
  // so zero matches means the key was left out.
  EXPECT_EQ(logs.Count("PRIVATE KEY"), 0u);
  EXPECT_EQ(served(), "one");
  EXPECT_FALSE(stores_.Externalcerts.GetCert("c2"));
  EXPECT_EQ(stores_.Externalcerts.GetAll().size(), 1u);

  // Deleted, the certificate is never served again, even though the attachment stays.
  Delete(R"({"DelType":22,"ExternalcertInfoID":"c1"})");
  EXPECT_EQ(served(), "none");
  EXPECT_THAT(stores_.Externalcerts.GetAll(), IsEmpty());
  // The same certificate sent again is served without a new attachment, as a1 still points to the
  // id c1.
  Dispatch(Msg(22, certBody("c1", one.cert, one.key)));
  EXPECT_EQ(served(), "one");
  // The reverse case: c1 stays in its table, but without an attachment svc-1 gets nothing.
  Delete(R"({"DelType":23,"ExternalcertServiceAttachmentID":"a1"})");
  EXPECT_EQ(served(), "none");
  EXPECT_THAT(stores_.ExternalcertAttachments.GetAll(), IsEmpty());

  // At END: a new attachment takes the service over; a later transaction without the records
  // sweeps them.
  Dispatch(Msg(23, R"({"id":"a1","registered_service_id":"svc-1","externalcert_id":"c1"})"));
  Begin();
  Dispatch(Msg(22, certBody("c2", two.cert, two.key)));
  Dispatch(Msg(23, R"({"id":"a2","registered_service_id":"svc-1","externalcert_id":"c2"})"));
  // Inside the open transaction c2 and a2 are only collected, so the service still has its old
  // certificate.
  EXPECT_EQ(served(), "one");
  End();
  EXPECT_EQ(served(), "two");
  // c1 was not part of the transaction, so it is swept although no order named it.
  EXPECT_FALSE(stores_.Externalcerts.GetCert("c1"));
  // A delete order in the transaction wins over the record it carries.
  Begin();
  Dispatch(Msg(22, certBody("c2", two.cert, two.key)));
  Dispatch(Msg(23, R"({"id":"a2","registered_service_id":"svc-1","externalcert_id":"c2"})"));
  Delete(R"({"DelType":22,"ExternalcertInfoID":"c2"})");
  End();
  EXPECT_EQ(served(), "none");
  // Only the certificate was deleted; its attachment a2 was in the transaction and stays until the
  // empty one below sweeps it.
  EXPECT_TRUE(stores_.ExternalcertAttachments.GetFromServiceID("svc-1"));
  Begin();
  End();
  EXPECT_THAT(stores_.ExternalcertAttachments.GetAll(), IsEmpty());
}

// Deleting a group must also remove its membership record and the tunnel config its members were
// given.
TEST_F(SecurityTest, AccessTierGroupDeleteDropsItsTunnelConfigs) {
  auto group = std::make_shared<model::AccessTierGroupInfo>();
  group->ID = "g1";
  group->Name = "group";
  // The link to the tunnel: the group names config gtc, the membership names tier at-1, and the
  // stored tunnel below carries both.
  group->TunnelConfig.ID = "gtc";
  stores_.AccessTierGroups.Insert(group);
  auto members = std::make_shared<model::AccessTierGroupMembership>();
  members->ID = "g1";
  members->AccessTierIDs = {"at-1"};
  stores_.AccessTierGroupMemberships.Insert(members);
  auto tunnel = std::make_shared<model::AccessTierTunnelInfo>();
  tunnel->ID = "gtc";
  tunnel->AccessTierID = "at-1";
  stores_.AccessTierTunnels.Insert(tunnel);

  Delete(R"({"DelType":32,"AccessTierGroupID":"g1"})");
  EXPECT_THAT(stores_.AccessTierGroups.GetAll(), IsEmpty());
  EXPECT_THAT(stores_.AccessTierGroupMemberships.GetAll(), IsEmpty());
  EXPECT_THAT(stores_.AccessTierTunnels.GetAll(), IsEmpty());
  // No tier record ties at-1 to this agent's name here, and the tunnel side gets no call at all.
  EXPECT_THAT(tunnel_.Calls(), IsEmpty());
}

// A restart order lists tiers with a flag each; only a true flag for this agent's own name may
// lead to a report and an exit.
TEST_F(SecurityTest, RestartOnlyForThisAccessTier) {
  containers_.own = "c1";
  // tier-a is listed but false, and the true flag belongs to another tier, so a mere check for the
  // name would restart wrongly.
  Dispatch(Msg(35, R"({"restart_metadata":{"restart_message":"upgrade","request_id":"r1",
                       "triggered_by":"admin"},"access_tiers":{"tier-b":true,"tier-a":false}})"));
  EXPECT_THAT(restart_.exits, IsEmpty());
  EXPECT_THAT(restart_.reports, IsEmpty());

  LogCapture logs;
  Dispatch(Msg(35, R"({"restart_metadata":{"restart_message":"upgrade","request_id":"r1",
                       "triggered_by":"admin"},"access_tiers":{"tier-a":true}})"));
  EXPECT_EQ(logs.Count("restarting tollgate: upgrade, triggered by: admin, request id: r1"), 1u);
  ASSERT_EQ(restart_.reports.size(), 1u);
  const auto& r = restart_.reports[0];
  EXPECT_EQ(r.Action, "ManagedRestart");
  EXPECT_EQ(r.ContainerID, "c1");
  EXPECT_EQ(r.ContainerName, "web");
  // The report puts who triggered it before the request id, in the same form as
  // RestartRequest::Message.
  EXPECT_EQ(r.Message, "upgrade, Triggered By: admin, RequestID: r1");
  EXPECT_EQ(restart_.waits, 1);
  EXPECT_THAT(restart_.exits, ElementsAre(1));

  // With no own container the report is skipped, the exit is not.
  containers_.own.clear();
  // The order has no restart_metadata at all and is still carried out.
  Dispatch(Msg(35, R"({"access_tiers":{"tier-a":true}})"));
  EXPECT_EQ(restart_.reports.size(), 1u);
  // The fake keeps both exits, so the second 1 is this order's, while the report count stays at
  // one.
  EXPECT_THAT(restart_.exits, ElementsAre(1, 1));
}

TEST(RestartRequestTest, AddAndMessage) {
  RestartRequest req;
  // An empty name is refused with an error rather than stored as a tier that nothing could match.
  EXPECT_EQ(req.AddAccesstier("").error().message(), "accesstier name is missing");
  ASSERT_TRUE(req.AddAccesstier("tier-a"));
  EXPECT_TRUE(req.AccessTiers.at("tier-a"));
  // The fields are filled by position as message, request id, triggered by, while Message prints
  // the last two the other way round. Distinct values here would expose a swap.
  req.RestartMetadata = {"why", "id-1", "me"};
  EXPECT_EQ(req.Message(), "why, Triggered By: me, RequestID: id-1");
}

}  // namespace
}  // namespace tollgate::stavik::security_test
