#include "stavik/link.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "stavik/waiting_managers.h"
#include "support/run_task.h"

namespace tollgate::stavik {
namespace {

namespace mt = model::msgtype;

class NoHealth : public HealthHandler {
 public:
  void SetStavikGetter(const Getter* g) override { getter = g; }
  const Getter* getter = nullptr;
};

class Csr : public model::CSRManager {
 public:
  bool Ready() const override { return ready; }
  void SetReady(bool r) override { ready = r; }
  bool ready = false;
};

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() {
    auto c = StavikClient::NewStavikClient(&lm_, &cm_, &certs_, &csr_, &gm_, &events_, &health_,
                                           queues_, status_);
    client_ = std::move(*c);
  }

  std::shared_ptr<model::ContainerEventsInfo> container(const std::string& id) {
    auto c = std::make_shared<model::ContainerEventsInfo>();
    c->ContainerID = id;
    c->PortMap["8443/tcp"] = {
        {"10.0.0.5", "8443"}, {"0.0.0.0", "8443"}, {"127.0.0.1", "9"}, {"", "7"}};
    cm_.Add(c);
    return c;
  }
  static model::MessagePtr msg(std::string_view type,
                               std::shared_ptr<model::ContainerEventsInfo> c = nullptr) {
    auto m = model::NewMessage(type);
    m->ContainerEventsInfo = std::move(c);
    return m;
  }

  WaitingGenManager gm_{"/nonexistent", "10.0.0.5:8443"};
  WaitingLinkManager lm_;
  WaitingContainerManager cm_;
  WaitingCertManager certs_;
  Csr csr_;
  model::SecurityEventQueue events_{10};
  model::SendQueues queues_{10};
  StavikLinkStatus status_;
  NoHealth health_;
  std::unique_ptr<StavikClient> client_;
};

TEST_F(LinkTest, NewStavikClientNeedsAHealthHandlerAndRegistersWithIt) {
  EXPECT_EQ(health_.getter, &client_->health());
  auto none = StavikClient::NewStavikClient(&lm_, &cm_, &certs_, &csr_, &gm_, &events_, nullptr,
                                            queues_, status_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nil health handler");
}

TEST_F(LinkTest, ExtendMergesContainerReportsToTheFrontAndTLSToTheBack) {
  auto web = container("web");
  auto iptables = std::make_shared<model::ContainerEventsInfo>();
  iptables->Action = "IPTABLE";
  Batch in{msg(mt::kTLSInfo), msg(mt::kContainerEventsInfo, web), msg(mt::kKeepAlive),
           msg(mt::kContainerEventsInfo, iptables), msg(mt::kContainerEventsInfo, web)};
  web->ContainerName = "renamed after queuing";

  Batch out = client_->extendForStavik(in, "203.0.113.7");
  std::vector<std::string> types;
  for (auto& m : out) types.push_back(m->MsgType);
  EXPECT_EQ(types, (std::vector<std::string>{"ContainerEventsInfo", "KeepAlive",
                                             "ContainerEventsInfo", "TLSInfo"}));
  const auto& copy = *out[0]->ContainerEventsInfo;
  EXPECT_NE(out[0]->ContainerEventsInfo, web);  // a copy, taken at writing time
  EXPECT_EQ(copy.ContainerName, "renamed after queuing");
  std::vector<std::string> bindings;
  for (auto& b : copy.PortMap.at("8443/tcp")) bindings.push_back(b.HostIP + ":" + b.HostPort);
  EXPECT_EQ(bindings, (std::vector<std::string>{"10.0.0.5:8443", "0.0.0.0:8443", "127.0.0.1:9",
                                                ":7", "203.0.113.7:8443", "203.0.113.7:7"}));
  EXPECT_EQ(web->PortMap.at("8443/tcp").size(), 4u);  // the directory's record is untouched
  EXPECT_EQ(out[2]->ContainerEventsInfo, iptables);

  Batch plain = client_->extendForStavik({msg(mt::kContainerEventsInfo, web)}, "");
  EXPECT_EQ(plain[0]->ContainerEventsInfo->PortMap.at("8443/tcp").size(), 4u);
}

TEST_F(LinkTest, ResolveStavikAddrTakesIPLiteralsAndRefusesOtherForms) {
  EXPECT_TRUE(testsupport::RunTask(client_->ResolveStavikAddr()));
  EXPECT_EQ(gm_.StavikIP(), std::vector<std::string>{"10.0.0.5"});
  for (const char* addr : {"a:b:c", "stavik", "[::1]:443", ":443", "host:"}) {
    WaitingGenManager gm("/nonexistent", addr);
    StavikClient c(lm_, cm_, certs_, csr_, gm, events_, queues_, status_, {});
    auto st = testsupport::RunTask(c.ResolveStavikAddr());
    ASSERT_FALSE(st) << addr;
    EXPECT_EQ(st.error().message(),
              fmt::format("invalid argument format {}. Need ip_addr:port", addr));
  }
}

TEST_F(LinkTest, EntryPointsApplyTheirRules) {
  auto link = [](std::string id, std::string type, std::string src, std::string dest) {
    auto l = std::make_shared<model::LinksInfo>();
    l->LinkID = std::move(id);
    l->Type = std::move(type);
    l->SrcIP = std::move(src);
    l->DestIP = std::move(dest);
    return l;
  };
  testsupport::RunTask([&]() -> base::Task<bool> {
    co_await client_->SendLinksInfo(link("1", "ACCEPT", "", ""));           // all empty
    co_await client_->SendLinksInfo(link("2", "CONNECT", "10.0.0.1", ""));  // no destination
    co_await client_->SendLinksInfo(link("3", "CONNECT", "10.0.0.1", "10.0.0.2"));
    auto unidentified = std::make_shared<model::ContainerEventsInfo>();
    unidentified->ContainerID = "Unidentified";
    co_await client_->SendContainerEventsInfo(unidentified);
    co_await client_->SendCASignInfo(std::make_shared<model::CASignInfo>());  // not ready
    co_return true;
  }());
  ASSERT_EQ(queues_.StavikMsgQueue.size(), 1u);
  EXPECT_EQ((*queues_.StavikMsgQueue.TryReceive())->LinksInfo->LinkID, "3");
  EXPECT_EQ(queues_.StavikCASignQueue.size(), 0u);

  for (int i = 0; i < 12; ++i) client_->SendTLSInfo(std::make_shared<model::TLSInfo>());
  EXPECT_EQ(queues_.StavikTLSInfoQueue.size(), 10u);  // the rest dropped, never waited for
}

}  // namespace
}  // namespace tollgate::stavik

namespace tollgate::stavik {
namespace {

TEST(Watchdog, FiresOnceWhenNotPettedAndEndsQuietlyWhenClosed) {
  using namespace std::chrono_literals;
  int dumps = 0;
  auto dump = [&] {
    ++dumps;
    return std::vector<std::string>{"stack"};
  };
  asio::io_context io;
  auto idle = std::make_shared<base::Queue<bool>>(1);
  base::Spawn(io.get_executor(), "idle", StavikClient::stavikClientWatchDog(30ms, idle, dump));
  // A restart still waiting in the queue must not keep the watchdog alive after its cycle.
  auto ended = std::make_shared<base::Queue<bool>>(1);
  ended->TrySend(false);
  ended->Close();
  base::Spawn(io.get_executor(), "ended", StavikClient::stavikClientWatchDog(30ms, ended, dump));
  io.run();  // returns once both watchdogs have ended
  EXPECT_EQ(dumps, 1);
}

}  // namespace
}  // namespace tollgate::stavik
