/*
 * These tests pass hand-built terminated connections through a LinkFiler that works on its own
 * container, link and certificate maps, and collect its reports in two vectors. Each call to
 * record runs the io context until the filing is finished, so the checks that follow see its final
 * state. One test follows a single edge from first filing through repeats, a renewed certificate,
 * closing and discard; the other covers connections that are refused.
 */
#include "topology/link_filer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/log_capture.h"
#include "topology/tls_testing.h"

namespace tollgate::topology::link_filer_test {
namespace {

// The link ID the test expects: 64-bit FNV-1a over "ACCEPT" and the four parts.
uint64_t fnv1a(std::initializer_list<std::string_view> parts) {
  // Computed apart from the production hash, so a change there shows up. Parts are joined without
  // a separator: "ab", "c" hashes like "a", "bc".
  uint64_t h = 14695981039346656037ull;
  for (auto part : parts) {
    for (unsigned char c : part) {
      h ^= c;
      h *= 1099511628211ull;
    }
  }
  return h;
}

class LinkFilerTest : public ::testing::Test {
 protected:
  // Adds the "Unidentified" container that conn() names; without it RecordConn would stop at its
  // first check.
  void SetUp() override {
    dir_.Initialize(nullptr, nullptr);
    ASSERT_TRUE(NewUnidentifiedContainer(&dir_).has_value());
  }

  void record(TerminatedConn conn) {
    base::Spawn(io_.get_executor(), "record", filer_.RecordConn(std::move(conn)));
    // A finished run leaves the context stopped, and without a restart the next run would return
    // at once.
    io_.restart();
    io_.run();
  }

  // Certificates are passed as raw pointers, so the caller keeps `server` alive until record
  // returns.
  TerminatedConn conn(const std::string& tuple, const X509* server, uint16_t suite = 0xC02F) {
    return TerminatedConn{.tuple = tuple,
                          .tls_version = 0x0303,
                          .cipher_suite = suite,
                          .client_cert = client_.get(),
                          .server_cert = server,
                          .client_cn = "alice",
                          .client_name = "Alice",
                          .server_container_id = "Unidentified"};
  }

  NamespaceContainerMap dir_{ContainerMapOptions{.host_facts = []() -> base::Result<HostFacts> {
    return HostFacts{"h1", {"10.0.0.1"}, {}};
  }}};
  LinkMap links_;
  LinkCertMap certs_;
  std::vector<LinkPtr> sent_links_;
  std::vector<TLSPtr> sent_tls_;
  // Declared after the maps it refers to. The registered-service callback stays empty, so
  // RecordConn skips that step.
  LinkFiler filer_{dir_, links_, certs_,
                   LinkReports{[this](LinkPtr l) -> base::Task<void> {
                                 sent_links_.push_back(l);
                                 co_return;
                               },
                               [this](TLSPtr t) { sent_tls_.push_back(t); }}};
  testing::CertPtr server_ =
      testing::MakeCert("api", "payments", "CA", {"api.example"}, 1700000000);
  testing::CertPtr client_ = testing::MakeCert("alice", "", "CA", {}, 1700000000);
  boost::asio::io_context io_;
};

TEST_F(LinkFilerTest, TheFirstConnectionOfAnEdgeReportsItsLinkAndTLSDetailsOnce) {
  // The source port is left out of the ID while the destination keeps its port, so ports 40001 to
  // 40004 all give the same link.
  const uint64_t id = fnv1a({"ACCEPT", "alice", "Unidentified", "10.1.2.3", "10.9.8.7:443"});
  testsupport::LogCapture capture;
  record(conn("10.1.2.3:40001/10.9.8.7:443", server_.get()));
  ASSERT_EQ(sent_links_.size(), 1u);
  EXPECT_EQ(sent_links_[0]->LinkID, fmt::format("{:016x}", id));
  EXPECT_TRUE(links_.Exists(id));
  ASSERT_EQ(sent_tls_.size(), 1u);
  EXPECT_EQ(sent_tls_[0]->ClientSubject, "alice");
  EXPECT_EQ(capture.Count(fmt::format("derived ACCEPT link ID {:016x}", id)), 1u);

  // Another source port of the same edge: same link, nothing new to say.
  record(conn("10.1.2.3:40002/10.9.8.7:443", server_.get()));
  EXPECT_EQ(sent_links_.size(), 1u);
  EXPECT_EQ(sent_tls_.size(), 1u);
  // The association is kept per tuple, even when the link itself is already known.
  EXPECT_EQ(links_.Association("10.1.2.3:40002/10.9.8.7:443"), id);

  // A renewed server certificate is a compared fact: only the TLS details go again.
  auto renewed = testing::MakeCert("api", "payments", "CA", {"api.example"}, 1700000600);
  record(conn("10.1.2.3:40003/10.9.8.7:443", renewed.get()));
  EXPECT_EQ(sent_links_.size(), 1u);
  EXPECT_EQ(sent_tls_.size(), 2u);

  // Closing removes the association, also after the link was discarded.
  filer_.DeleteConn("10.1.2.3:40002/10.9.8.7:443");
  EXPECT_FALSE(links_.Association("10.1.2.3:40002/10.9.8.7:443"));
  // Both tables must forget the link: a certificate record left behind would keep the unchanged
  // TLS details from being reported again.
  links_.Del({id});
  certs_.DeleteLinks({id});
  EXPECT_FALSE(links_.Association("10.1.2.3:40001/10.9.8.7:443"));
  // Discarding the link already removed its associations, so these calls also show that deleting
  // an absent one does no harm.
  filer_.DeleteConn("10.1.2.3:40001/10.9.8.7:443");
  filer_.DeleteConn("10.1.2.3:40003/10.9.8.7:443");
  EXPECT_EQ(links_.Associations(), 0u);

  // After the discard the edge is new again.
  record(conn("10.1.2.3:40004/10.9.8.7:443", server_.get()));
  EXPECT_EQ(sent_links_.size(), 2u);
  // Three in all: the first filing, the renewal and the filing after the discard.
  EXPECT_EQ(sent_tls_.size(), 3u);
}

TEST_F(LinkFilerTest, ConnectionsThatCannotBeFiledAreLoggedAndReportNothing) {
  struct Case {
    const char* name;
    TerminatedConn conn;
    const char* logged;
    // The first three cases stop at RecordConn's own checks, which log errors; the missing
    // certificate is refused by the link map and logged as a warning.
    base::log::Level level = base::log::Level::kError;
  } cases[] = {
      {"unknown container",
       [&] {
         auto c = conn("10.1.2.3:1/10.9.8.7:443", server_.get());
         c.server_container_id = "nobody";
         return c;
       }(),
       "derived ACCEPT link container does not exist yet"},
      {"two slashes", conn("10.1.2.3:1/10.9.8.7:443/x", server_.get()),
       "invalid address tuple 10.1.2.3:1/10.9.8.7:443/x"},
      {"no source port", conn("10.1.2.3/10.9.8.7:443", server_.get()),
       "address 10.1.2.3: missing port in address"},
      {"no server certificate", conn("10.1.2.3:1/10.9.8.7:443", nullptr),
       "derived ACCEPT link err invalid arg", base::log::Level::kWarning},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh capture for each case, so a count of one cannot come from an earlier case.
    testsupport::LogCapture capture;
    record(tc.conn);
    EXPECT_EQ(capture.Count(tc.logged, tc.level), 1u);
  }
  // Nothing clears these vectors between cases, so one check at the end covers them all.
  EXPECT_TRUE(sent_links_.empty());
  EXPECT_TRUE(sent_tls_.empty());
}

}  // namespace
}  // namespace tollgate::topology::link_filer_test
