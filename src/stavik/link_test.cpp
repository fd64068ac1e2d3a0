/*
 * Exercises the link client from its entry points down to the bytes on a TLS connection, against
 * in-memory managers and queues. The fixture builds one client over these collaborators, and its
 * tests call the client directly, then look at the queues or at returned batches. The connection
 * test goes further: it runs the sender as a task over loopback TLS and decodes its gob output at
 * the far end, controlling progress through the reply, batch and close queues. The watchdog tests
 * at the end need no client object, only a queue, a short interval and a counting callback.
 */
#include "stavik/link.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/x509_testing.h"
#include "gob/gob.h"
#include "stavik/waiting_managers.h"
#include "support/run_task.h"

namespace tollgate::stavik {
namespace {

namespace mt = model::msgtype;
using namespace std::chrono_literals;

// Keeps the pointer it is given, so that a test can compare it with the client's own health
// object.
class NoHealth : public HealthHandler {
 public:
  void SetStavikGetter(const Getter* g) override { getter = g; }
  const Getter* getter = nullptr;
};

// Starts out not ready, which is the state in which the entry point test expects a signing request
// not to be queued.
class Csr : public model::CSRManager {
 public:
  bool Ready() const override { return ready; }
  void SetReady(bool r) override { ready = r; }
  bool ready = false;
};

// The client is declared last and so destroyed first, while the managers, queues and status word
// it was built from still exist.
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
    // The four bindings cover the cases the address extension tells apart: a concrete address, the
    // IPv4 wildcard, loopback and an empty host. Only the wildcard and the empty host are expected
    // to gain a binding for the external address.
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

  // The host part is an IP literal, so the expected result of resolving it is that same literal,
  // 10.0.0.5.
  WaitingGenManager gm_{"/nonexistent", "10.0.0.5:8443"};
  WaitingLinkManager lm_;
  WaitingContainerManager cm_;
  WaitingCertManager certs_;
  Csr csr_;
  model::SecurityEventQueue events_{10};
  // The bound of ten is what the TLS loop below overfills with twelve sends.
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

// Five messages go in as TLS, web, keep-alive, iptables, web. Four come out: the two web reports
// become one at the front, the keep-alive and the iptables report follow in their order, and the
// TLS message moves to the end.
TEST_F(LinkTest, ExtendMergesContainerReportsToTheFrontAndTLSToTheBack) {
  auto web = container("web");
  auto iptables = std::make_shared<model::ContainerEventsInfo>();
  iptables->Action = "IPTABLE";
  Batch in{msg(mt::kTLSInfo), msg(mt::kContainerEventsInfo, web), msg(mt::kKeepAlive),
           msg(mt::kContainerEventsInfo, iptables), msg(mt::kContainerEventsInfo, web)};
  // The queued messages share this record by pointer, so a change made now must still show in the
  // copy taken when the batch is extended.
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
  // The iptables report is passed on as the same object, unlike the web report, which is copied.
  EXPECT_EQ(out[2]->ContainerEventsInfo, iptables);

  // With an empty external address there is nothing to add, so the wildcard and empty host
  // bindings stay as they are and the count remains four.
  Batch plain = client_->extendForStavik({msg(mt::kContainerEventsInfo, web)}, "");
  EXPECT_EQ(plain[0]->ContainerEventsInfo->PortMap.at("8443/tcp").size(), 4u);
}

TEST_F(LinkTest, ResolveStavikAddrTakesIPLiteralsAndRefusesOtherForms) {
  EXPECT_TRUE(testsupport::RunTask(client_->ResolveStavikAddr()));
  EXPECT_EQ(gm_.StavikIP(), std::vector<std::string>{"10.0.0.5"});
  for (const char* addr : {"a:b:c", "stavik", "[::1]:443", ":443", "host:"}) {
    WaitingGenManager gm("/nonexistent", addr);
    // Each address gets its own manager and a client constructed directly, so no result of an
    // earlier resolution can affect the next.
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
  // The closure is a temporary that lives to the end of this full expression. RunTask finishes the
  // coroutine within it, so the captured reference stays valid across every suspension.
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
  // A size of one shows that neither the two incomplete links nor the unidentified container
  // reached this queue; the identifier then proves which link did.
  ASSERT_EQ(queues_.StavikMsgQueue.size(), 1u);
  EXPECT_EQ((*queues_.StavikMsgQueue.TryReceive())->LinksInfo->LinkID, "3");
  EXPECT_EQ(queues_.StavikCASignQueue.size(), 0u);

  // These calls are made outside a coroutine and so cannot suspend. Of twelve sends, ten fill the
  // queue and two are discarded.
  for (int i = 0; i < 12; ++i) client_->SendTLSInfo(std::make_shared<model::TLSInfo>());
  EXPECT_EQ(queues_.StavikTLSInfoQueue.size(), 10u);  // the rest dropped, never waited for
}

// Stavik's end of a link connection over loopback TLS: the test reads what the sender writes,
// one value at a time, as the controller would.
class FarEnd {
 public:
  using tcp = asio::ip::tcp;

  // Connects a sender-side connection to the far end and runs both TLS handshakes.
  base::Task<std::shared_ptr<Conn>> Open() {
    auto ex = co_await asio::this_coro::executor;
    // The one test certificate plays both parts: the far end presents it, and the client trusts it
    // as its authority. The name passed to the handshake below is the one it was made with.
    auto pair = base::testing::MakeTestPair("stavik-CN");
    server_ctx_.use_certificate_chain(asio::buffer(pair.cert));
    server_ctx_.use_private_key(asio::buffer(pair.key), asio::ssl::context::pem);
    auto client_ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    client_ctx->add_certificate_authority(asio::buffer(pair.cert));

    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The acceptor
    // listens from construction, which lets the connect below complete before the accept is
    // issued.
    tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    stream_ = std::make_unique<asio::ssl::stream<tcp::socket>>(
        co_await acceptor.async_accept(asio::use_awaitable), server_ctx_);
    auto conn = std::make_shared<Conn>(LowerStream(std::move(client)));
    // The far end's handshake runs as its own task because each side waits for messages from the
    // other; awaiting it here, before starting the client's, would never finish.
    base::Spawn(ex, "far end handshake", serverHandshake());
    if (auto st = co_await conn->Handshake(client_ctx, "stavik-CN", 5s); !st) co_return nullptr;
    // The client side may finish first: reading before the far end's handshake has ended would
    // run two operations on its stream at once.
    if (!co_await server_done_.Receive()) co_return nullptr;
    co_return conn;
  }

  // The next value the sender wrote, or nothing when none came within 30 s (a hang, not a
  // slow machine).
  base::Task<std::optional<Batch>> Next() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer limit(ex, 30s);
    // On expiry the cancelled read completes with an error and the caller gets nothing. When the
    // function returns earlier, destroying the timer completes this handler with an error code, so
    // it leaves the stream alone.
    limit.async_wait([this](boost::system::error_code ec) {
      if (!ec) stream_->lowest_layer().cancel();
    });
    for (;;) {
      // The stream's type descriptions come first, so every read decodes from its start.
      gob::Decoder dec{std::string_view(rx_)};
      Batch value;
      // Counts the values decoded in this pass. With taken_ at 1 and two whole values buffered,
      // the loop decodes both, stops at n = 2 and returns the second. With only the first
      // buffered, n stays at 1 and more bytes are read.
      size_t n = 0;
      while (n <= taken_ && dec.Decode(value)) ++n;
      if (n > taken_) {
        ++taken_;
        co_return value;
      }
      char buf[4096];
      // The tuple form reports a closed or cancelled connection as a value instead of an
      // exception, so it can be turned into an empty result.
      auto [ec, got] =
          co_await stream_->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      rx_.append(buf, got);
    }
  }

 private:
  base::Task<void> serverHandshake() {
    // A failure shows in the client's handshake.
    (void)co_await stream_->async_handshake(asio::ssl::stream_base::server,
                                            asio::as_tuple(asio::use_awaitable));
    // Sent after a failed handshake too, so that Open is not left waiting for it.
    server_done_.TrySend(true);
  }

  // Room for one entry lets the handshake task leave its signal even when Open has not yet begun
  // to wait.
  base::Queue<bool> server_done_{1};

  asio::ssl::context server_ctx_{asio::ssl::context::tls_server};
  std::unique_ptr<asio::ssl::stream<tcp::socket>> stream_;
  // Every decrypted byte received so far. It is not trimmed after a value is returned, because
  // later values need the type descriptions at its start.
  std::string rx_;
  // How many values have been returned, which is also the zero-based position of the next one in
  // rx_.
  size_t taken_ = 0;
};

// A missing batch becomes an empty list and a null message the word "null", so a failed read shows
// up as a readable mismatch instead of a crash.
std::vector<std::string> typesOf(const std::optional<Batch>& batch) {
  std::vector<std::string> out;
  if (batch) {
    for (const auto& m : *batch) out.push_back(m ? m->MsgType : "null");
  }
  return out;
}

// The batcher may complete a batch while the connection is still coming up; it must wait until
// Stavik has allowed the resynchronisation and the full content is written.
TEST_F(LinkTest, ConnectionOpensWithTheHandshakeEvenWhenABatchIsAlreadyWaiting) {
  auto web = container("web");
  std::vector<std::vector<std::string>> seen;
  testsupport::RunTask([&]() -> base::Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    FarEnd far;
    auto conn = co_await far.Open();
    LinkConn lc{std::move(conn), std::make_unique<gob::Encoder>(), ""};
    // A failed connection ends the task early; seen is then empty and the comparison at the end
    // fails.
    if (!lc.conn) co_return false;
    base::Queue<Batch> batchCh(0);
    base::Queue<bool> closeNotifyCh(2);
    base::Queue<std::string> resyncReplyCh(1), statusChan(1);

    base::Queue<bool> ended(2);  // both tasks use this frame: it waits for them
    Batch early;
    early.push_back(msg(mt::kContainerEventsInfo, web));
    // The coroutine reaches its captures through this closure object, so the closure is a named
    // local that outlives the task. Spawning a temporary lambda would leave the references
    // dangling after the first suspension.
    auto offer = [&]() -> base::Task<void> {
      co_await batchCh.Send(std::move(early));
      ended.TrySend(true);
    };
    base::Spawn(ex, "batcher", offer());
    auto sender = [&]() -> base::Task<void> {
      co_await client_->stavikConnectionSender(lc, 5s, &statusChan, &batchCh, &closeNotifyCh,
                                               &resyncReplyCh);
      ended.TrySend(true);
    };
    base::Spawn(ex, "sender", sender());

    seen.push_back(typesOf(co_await far.Next()));
    // The permission is given only after the first value has been read, so a batch let through too
    // early would show up in the recorded order.
    resyncReplyCh.TrySend(std::string(mt::kResyncAllow));
    seen.push_back(typesOf(co_await far.Next()));
    seen.push_back(typesOf(co_await far.Next()));
    // As the receiver does when Stavik goes away.
    lc.conn->Close();
    closeNotifyCh.TrySend(true);
    batchCh.Close();
    // One receive for each spawned task, in whichever order they end; only then may the queues and
    // closures in this frame be destroyed.
    co_await ended.Receive();
    co_await ended.Receive();
    co_return true;
  }());
  using V = std::vector<std::string>;
  // The middle value is the full content, closed by its done marker; the last is the batch that
  // had been offered before the handshake began.
  EXPECT_EQ(seen, (std::vector<V>{V{"ResyncRequest"}, V{"ContainerEventsInfo", "ResyncDone"},
                                  V{"ContainerEventsInfo"}}));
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
  // Nothing is ever put into this queue, so its watchdog runs into the 30 ms limit and accounts
  // for the single expected dump.
  auto idle = std::make_shared<base::Queue<bool>>(1);
  base::Spawn(io.get_executor(), "idle", StavikClient::stavikClientWatchDog(30ms, idle, dump));
  // A restart still waiting in the queue must not keep the watchdog alive after its cycle.
  auto ended = std::make_shared<base::Queue<bool>>(1);
  ended->TrySend(false);
  ended->Close();
  base::Spawn(io.get_executor(), "ended", StavikClient::stavikClientWatchDog(30ms, ended, dump));
  io.run();  // returns once both watchdogs have ended
  // Two would mean that the closed queue's watchdog had fired as well, zero that the idle one had
  // not.
  EXPECT_EQ(dumps, 1);
}

}  // namespace
}  // namespace tollgate::stavik
