/*
 * Checks the transaction snapshot and its stores through what they hold and what they log. The
 * logging tests open a LogCapture, drive the stores, and compare the captured texts and levels
 * with the expected ones. Each test builds its own stores, so no record or log line carries over.
 * The expected texts are exact, so rewording a store's message means changing it here too.
 */
#include "model/snapshot.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tollgate::model::secpolicy {
namespace {

using base::log::Level;

// Sets only the ID and the name; the print test below relies on the other fields keeping their
// defaults.
std::shared_ptr<const SecurityPoliciesInfo> Policy(std::string id, std::string name) {
  auto p = std::make_shared<SecurityPoliciesInfo>();
  p->PolicyID = std::move(id);
  p->PolicyName = std::move(name);
  return p;
}

// Samples three keyed stores, the delete list and both single-record stores rather than going
// through every member.
TEST(SecurityPtrInfo, StartsEmpty) {
  auto s = NewSecurityPtrInfo();
  EXPECT_TRUE(s->PSync.GetAll().empty());
  EXPECT_TRUE(s->ATTcSync.GetAll().empty());
  EXPECT_TRUE(s->ATSerSync.GetAll().empty());
  EXPECT_TRUE(s->Dels.empty());
  // The single-record stores hold an empty record, not none.
  ASSERT_NE(s->OEsSync.Get(), nullptr);
  EXPECT_EQ(s->OEsSync.Get()->OrgID, "");
  ASSERT_NE(s->OCbSync.Get(), nullptr);
}

// What a transaction files goes to the snapshot only; the live store sees it once the
// snapshot is applied at the end.
TEST(SecurityPtrInfo, IsolatedUntilApplied) {
  PolicyMapInfo live;
  live.Insert(Policy("old", "kept"));
  auto snap = NewSecurityPtrInfo();
  snap->PSync.Insert(Policy("new", "fresh"));
  auto del = std::make_shared<SecurityDeleteMessageInfo>();
  del->PolicyID = "old";
  snap->Dels.push_back(del);

  EXPECT_EQ(live.Get("new"), nullptr);
  EXPECT_NE(live.Get("old"), nullptr);
  EXPECT_EQ(snap->PSync.Get("old"), nullptr);

  // Inserts go before deletes, so a record both filed and ordered deleted in one transaction ends
  // up gone; in the opposite order it would survive.
  for (const auto& p : snap->PSync.GetAll()) live.Insert(p);
  for (const auto& d : snap->Dels) live.Delete(d->PolicyID);
  ASSERT_NE(live.Get("new"), nullptr);
  EXPECT_EQ(live.Get("new"), snap->PSync.Get("new"));  // shared, not copied
  EXPECT_EQ(live.Get("old"), nullptr);
}

// The replace lines of the stores, each logged once per replacement, at info level.
TEST(Stores, ReplaceLines) {
  auto s = NewSecurityPtrInfo();
  testsupport::LogCapture logs;
  // The first Insert meets a free key and the second replaces it, so each call should give exactly
  // one line. The lambda is generic because every store takes its own record type.
  auto twice = [](auto& store, auto record) {
    store.Insert(record);
    store.Insert(record);
  };
  twice(s->PSync, Policy("p1", "web"));
  {
    // From here on the records carry little more than the fields their log line shows, here "p1
    // s1".
    auto r = std::make_shared<SecurityAttachPolicyInfo>();
    r->PolicyID = "p1";
    r->ServiceID = "s1";
    twice(s->ApSync, r);
  }
  {
    auto r = std::make_shared<SecurityRoleInfo>();
    r->RoleID = "r1";
    r->RoleName = "admins";
    twice(s->RSync, r);
  }
  {
    auto r = std::make_shared<RegisteredServiceInfo>();
    r->ServiceID = "s1";
    twice(s->RsSync, r);
  }
  {
    auto r = std::make_shared<TrustScoreInfo>();
    r->TrustID = "t1";
    twice(s->TsSync, r);
  }
  {
    auto r = std::make_shared<SatelliteTunnelConfig>();
    r->ID = "c1";
    twice(s->STcSync, r);
  }
  {
    auto r = std::make_shared<AccessTierInfo>();
    r->ID = "a1";
    twice(s->ATSync, r);
  }
  {
    auto r = std::make_shared<externalcert::Info>();
    r->ID = "e1";
    twice(s->ESync, r);
  }
  {
    auto r = std::make_shared<externalcert::RegisteredServiceAttachmentInfo>();
    r->ID = "x1";
    twice(s->ERsASync, r);
  }
  {
    auto r = std::make_shared<ServiceTunnelInfo>();
    r->ID = "st1";
    twice(s->StSync, r);
  }
  {
    auto r = std::make_shared<servicetunnel::PolicyAttachmentInfo>();
    r->ID = "pa1";
    r->PolicyID = "p1";
    r->ServiceTunnelID = "st1";
    twice(s->StPaSync, r);
  }
  {
    auto r = std::make_shared<AccessTierGroupMembership>();
    r->ID = "g1";
    twice(s->ATGMSync, r);
  }
  {
    // ApiKey is filled in as well, but the expected line shows only the ID and the name, "sa1
    // robot".
    auto r = std::make_shared<service::ServiceAccount>();
    r->ID = "sa1";
    r->Name = "robot";
    r->ApiKey = "0123abcd";
    twice(s->SAccSync, r);
  }
  const char* lines[] = {
      "policy already exists -- overwriting it: p1 web",
      "attach policy already exists -- overwriting it: p1 s1",
      "role already exists -- overwriting it: r1 admins",
      "service s1 already exists -- overwriting it",
      "trust ID t1 already exists -- overwriting it",
      "connector tunnel config c1 already exists -- overwriting it",
      "access tier info a1 already exists -- overwriting it",
      "externalcert info e1 already exists -- overwriting it",
      "externalcert registered service attachment info x1 already exists -- overwriting it",
      "service tunnel info st1 already exists -- overwriting it",
      "service tunnel policy attachment pa1 already exists -- overwriting it: p1 st1",
      "access tier group already exists -- overwriting it: g1",
      "service account already exists -- overwriting it: sa1 robot",
  };
  const auto& got = logs.Stop();
  // Thirteen stores are driven and thirteen lines expected. The total rules out extra lines, such
  // as one from a first Insert, and the loop below checks that each text appears once at info
  // level.
  EXPECT_EQ(got.size(), std::size(lines));
  for (const char* line : lines) EXPECT_EQ(logs.Count(line, Level::kInfo), 1u) << line;
}

TEST(PolicyMapInfo, PrintsEachRecordWithItsValues) {
  PolicyMapInfo s;
  s.Insert(Policy("p1", "web"));
  testsupport::LogCapture logs;
  s.Print();
  // The text is "&" and the fields in braces with one space between them. Empty texts print as
  // nothing, so the four spaces after "web" span three empty fields. Adding or reordering fields
  // of the record changes this line.
  EXPECT_EQ(logs.Count("&{p1 web    0 0    0}", Level::kInfo), 1u);
}

// The miss lines of the stores that are read and emptied by key.
TEST(Stores, MissLines) {
  // Nothing is inserted, so every call below misses. The returned values are dropped, as only the
  // log lines matter here.
  auto s = NewSecurityPtrInfo();
  testsupport::LogCapture logs;
  s->STcSync.Get("k");
  s->STcSync.Delete("k");
  s->ATSync.Get("k");
  s->ATSync.Delete("k");
  s->ESync.Delete("k");
  s->ERsASync.Get("k");
  s->ERsASync.Delete("k");
  s->StSync.Get("k");
  s->StSync.Delete("k");
  s->StPaSync.Get("k");
  s->StPaSync.Delete("k");
  s->ATGMSync.Get("k");
  s->ATGMSync.DeleteByID("k");
  s->ATGSerSync.Delete("k");
  s->ATGSync.Get("k");
  s->ATGSync.Delete("k");
  const char* lines[] = {
      "connector tunnel config: k doesn't exist!",
      "connector k doesn't exist!",
      "access tier info: k doesn't exist!",  // twice: service tunnels log the same line
      "access tier info k doesn't exist!",
      "externalcert info k doesn't exist!",
      "externalcert registered service attachment info: k doesn't exist!",
      "externalcert registered service attachment k doesn't exist!",
      "service tunnel info k doesn't exist!",
      "service tunnel policy attachment k doesn't exist!",  // twice
      "access tier group k doesn't exist!",                 // four times
      "accesstier group service k doesn't exist!",
  };
  const auto& got = logs.Stop();
  // Sixteen calls log one line each but share eleven texts: eight appear once, two twice and one
  // four times.
  EXPECT_EQ(got.size(), 16u);
  // A miss is logged at debug level, unlike a replacement, which is logged at info.
  for (const auto& l : got) EXPECT_EQ(l.level, Level::kDebug) << l.message;
  for (const char* line : lines) EXPECT_GE(logs.Count(line), 1u) << line;
  // The loop above only asks for at least one match, so it would not notice if one of the stores
  // sharing a text fell silent; the exact counts do.
  EXPECT_EQ(logs.Count("access tier info: k doesn't exist!"), 2u);
  // Get and DeleteByID on ATGMSync, and Get and Delete on ATGSync, each add one.
  EXPECT_EQ(logs.Count("access tier group k doesn't exist!"), 4u);
}

}  // namespace
}  // namespace tollgate::model::secpolicy
