/*
 * Drives the upstream queries, single exchanges, retry and address helpers and the duplicate
 * counter against fake name servers. Most of the network tests run on a hand-held clock, so a
 * five-second limit costs no real time and end times can be compared exactly; two run on real
 * time, because there a cancel or real threads matter. A typical test starts its fakes, builds a
 * query, awaits the call, checks the reply or error text, and stops the fakes last, while the
 * objects their handlers refer to still exist.
 */
#include "tunnel/dns_upstream.h"

#include <gtest/gtest.h>

#include "support/run_task.h"
#include "tunnel/dns_testing.h"

namespace tollgate::tunnel::dns_upstream_test {
namespace {

using namespace std::chrono_literals;
using testing::Always;
using testing::FakeAnswer;
using testing::FakeDns;
using testing::MakeQuery;
using testing::RunSimulatedIo;

const FakeAnswer kAnswer{0, {"a.example. 60 IN A 192.0.2.1"}};
const FakeAnswer kServfail{kRcodeServFail};
const FakeAnswer kNxdomain{kRcodeNXDomain};
// The third field is the delay before answering. The last one set to true makes the server take
// the query and never reply, so an exchange with it ends by time-out or cancel.
const FakeAnswer kSilent{0, {}, 0ms, true};

// A null pointer, for exchanges that nothing cancels.
const std::shared_ptr<DnsCancel> kNoCancel;

// The limits run on the tests' hand-held clock: they pass only once nothing else can happen.
DnsClient clientOn(base::ManualClock* clock, const char* net = "udp") {
  DnsClient c{net, 1232, 5s, 5s, 5s};
  c.clock = clock;
  return c;
}

// One round of the table: what the servers do, and the reply code and answer count that must come
// out.
struct Case {
  const char* name;
  std::vector<FakeAnswer> servers;
  bool refusing_server;  // one more server, on a closed port (it fails at once), listed first
  int rcode;             // expected reply code; -1: an error
  size_t answers;
};

TEST(QueryUpstreamInParallel, DecidesByFirstSuccessThenLastReplyThenJoinedErrors) {
  // Worked example, the second row: NXDOMAIN comes at once and SERVFAIL 150 ms later. Neither is
  // NOERROR, so the query waits for both and returns the later one, SERVFAIL. In the first row the
  // SERVFAIL is held back and the NOERROR at 200 ms replaces it.
  const Case cases[] = {
      {"slow NOERROR beats fast SERVFAIL",
       {kServfail, FakeAnswer{0, kAnswer.records, 200ms}},
       false,
       kRcodeSuccess,
       1},
      {"NXDOMAIN and a later SERVFAIL: the last reply",
       {kNxdomain, FakeAnswer{2, {}, 150ms}},
       false,
       kRcodeServFail,
       0},
      {"NXDOMAIN kept until the other times out", {kNxdomain, kSilent}, false, kRcodeNXDomain, 0},
      {"NXDOMAIN kept when the other fails", {kNxdomain}, true, kRcodeNXDomain, 0},
      {"NOERROR without answers is a success", {FakeAnswer{}, kSilent}, false, kRcodeSuccess, 0},
      {"all fail", {kSilent}, true, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSimulatedIo([&](auto ex, base::ManualClock* clock) -> base::Task<void> {
      // Held by pointer so that a fake keeps its place in memory while the vector grows; its tasks
      // may be running by then.
      std::vector<std::unique_ptr<FakeDns>> fakes;
      std::vector<std::string> servers;
      if (c.refusing_server) servers.push_back(testing::ClosedPort());
      for (const auto& a : c.servers) {
        fakes.push_back(std::make_unique<FakeDns>(ex, Always(a), clock));
        servers.push_back(fakes.back()->Addr());
      }
      const DnsClient client = clientOn(clock);
      auto q = MakeQuery("a.example.", LDNS_RR_TYPE_A);
      auto got =
          co_await QueryUpstreamInParallel(base::log::Global(), q.get(), servers, &client, true);
      // Plain branches stand where ASSERT macros would be usual: those use a bare return, which a
      // coroutine does not allow. They also let the loop below stop the fakes after a failed
      // check.
      if (c.rcode < 0) {
        EXPECT_FALSE(got);
      } else if (!got) {
        ADD_FAILURE() << got.error().message();
      } else {
        EXPECT_EQ(Rcode(*got->reply), c.rcode);
        EXPECT_EQ(AnswerCount(*got->reply), c.answers);
      }
      // The fakes are awaited to a stop before the vector that owns them is destroyed.
      for (auto& f : fakes) co_await f->Stop();
    });
  }
}

TEST(QueryUpstreamInParallel, JoinsFailuresInArrivalOrder) {
  RunSimulatedIo([](auto ex, base::ManualClock* clock) -> base::Task<void> {
    FakeDns silent(ex, Always(kSilent), clock);
    const DnsClient client = clientOn(clock);
    auto q = MakeQuery("a.example.", LDNS_RR_TYPE_A);
    const std::string refusing = testing::ClosedPort();
    // The refusal comes at once, the silent server's time-out only when nothing else is left.
    const std::vector<std::string> both = {silent.Addr(), refusing};
    // The silent server is listed first but fails last, so the order of the joined message can
    // come from arrival and not from the list.
    auto got = co_await QueryUpstreamInParallel(base::log::Global(), q.get(), both, &client, true);
    EXPECT_FALSE(got);
    if (!got) {
      const std::string want_first =
          "name server:" + refusing + " err:reached max retries (2) with error: ";
      // rfind with position 0 matches at the start of the string or not at all, so this is a
      // "starts with" check.
      EXPECT_EQ(got.error().message().rfind(want_first, 0), 0u) << got.error().message();
      // The leading comma and space are part of the match: they show that the time-out was joined
      // on after the refusal.
      EXPECT_NE(got.error().message().find(", name server:" + silent.Addr() +
                                           " err:reached max retries (2) with error: read udp " +
                                           silent.Addr() + ": i/o timeout"),
                std::string::npos)
          << got.error().message();
    }
    const std::vector<std::string> empty;
    auto none =
        co_await QueryUpstreamInParallel(base::log::Global(), q.get(), empty, &client, true);
    EXPECT_EQ(none.error().message(), "skip query to upstream, nameservers are empty");
    const std::vector<std::string> one = {refusing};
    // The list holds a server here, so the refusal must come from the null client and not from an
    // empty list.
    auto no_client =
        co_await QueryUpstreamInParallel(base::log::Global(), q.get(), one, nullptr, true);
    EXPECT_EQ(no_client.error().message(), "skip query to upstream, invalid request or client");
    co_await silent.Stop();
  });
}

TEST(QueryUpstreamInParallel, WithoutTryOnceAFailedExchangeIsTriedOnceMore) {
  RunSimulatedIo([](auto ex, base::ManualClock* clock) -> base::Task<void> {
    int calls = 0;
    // The first query gets no reply and the second an answer. The counter is captured by
    // reference, so the fake must be stopped before this coroutine ends.
    FakeDns flaky(
        ex, [&calls](const ldns_pkt&) { return ++calls == 1 ? kSilent : kAnswer; }, clock);
    const DnsClient client = clientOn(clock);
    auto q = MakeQuery("a.example.", LDNS_RR_TYPE_A);
    const std::vector<std::string> servers = {flaky.Addr()};
    auto got =
        co_await QueryUpstreamInParallel(base::log::Global(), q.get(), servers, &client, false);
    EXPECT_TRUE(got);
    // Two queries must have arrived: the one that timed out and its single repeat.
    EXPECT_EQ(flaky.Count(), 2u);
    co_await flaky.Stop();
  });
}

TEST(ExchangeDns, SharedCancelEndsAnExchangeInFlight) {
  testsupport::RunIo([](auto ex) -> base::Task<void> {
    // One slot for the udp round and one for the tcp round, so the handler, which cannot wait,
    // finds room to report the query.
    auto asked = std::make_shared<base::Queue<bool>>(2);
    FakeDns silent(ex, [asked](const ldns_pkt&) {
      asked->TrySend(true);
      return kSilent;
    });
    for (const char* net : {"udp", "tcp"}) {
      SCOPED_TRACE(net);
      // Limits that never pass: only the cancel can end the exchange.
      DnsClient client{net, 1232, 3600s, 3600s, 3600s};
      auto q = MakeQuery("a.example.", LDNS_RR_TYPE_A);
      // A new cancel for each round; the one from the udp round is already spent when tcp starts.
      auto cancel = std::make_shared<DnsCancel>();
      // Waits until the server has seen the query, so the cancel strikes while the exchange is
      // waiting for its reply and not before it was sent.
      base::Spawn(ex, "cancel once asked", [cancel, asked]() -> base::Task<void> {
        co_await asked->Receive();
        cancel->Cancel();
      });
      auto got = co_await ExchangeDns(client, *q, silent.Addr(), cancel);
      EXPECT_EQ(got.error().message(), "context canceled");
    }
    co_await silent.Stop();
  });
}

TEST(ExchangeDns, PooledSocketsAreKeptOnlyAfterAnAnswer) {
  RunSimulatedIo([](auto ex, base::ManualClock* clock) -> base::Task<void> {
    FakeDns fake(
        ex,
        [](const ldns_pkt& q) { return QuestionName(q) == "silent.example." ? kSilent : kAnswer; },
        clock);
    DnsClient client = clientOn(clock);
    client.pool = std::make_shared<DnsSocketPool>();
    // The order matters: two answered queries show reuse, the silent one spoils the socket, and
    // the last shows what follows.
    for (const char* name : {"a.example.", "b.example.", "silent.example.", "c.example."}) {
      auto q = MakeQuery(name, LDNS_RR_TYPE_A);
      auto got = co_await ExchangeDns(client, *q, fake.Addr(), kNoCancel);
      // Made a string first, since comparing the bare pointers would not compare the text.
      if (std::string(name) == "silent.example.") {
        EXPECT_TRUE(!got && got.error().kind() == base::ErrorKind::kTimeout);
      } else {
        // The reply must carry the ID of the caller's query, whatever ID went over the wire.
        EXPECT_TRUE(got && ldns_pkt_id(got->reply.get()) == ldns_pkt_id(q.get())) << name;
        // The reply's own bytes come along, for sending on unchanged.
        EXPECT_TRUE(got && ParseDnsMsg(got->wire).has_value()) << name;
      }
    }
    // One socket served the answered queries in turn; the one that timed out was closed, so the
    // next query came from a fresh socket.
    auto from = fake.From();
    EXPECT_EQ(from.size(), 4u);
    // EXPECT_EQ does not end the test, so the size is checked again before indexing.
    if (from.size() == 4) {
      EXPECT_EQ(from[0], from[1]);
      EXPECT_EQ(from[1], from[2]);
      EXPECT_NE(from[2], from[3]);
    }
    co_await fake.Stop();
  });
}

TEST(ExchangeDns, PooledExchangesEachEndAtTheirOwnReadLimit) {
  RunSimulatedIo([](auto ex, base::ManualClock* clock) -> base::Task<void> {
    FakeDns fake(
        ex, [](const ldns_pkt& q) { return QuestionName(q) == "a.example." ? kAnswer : kSilent; },
        clock);
    DnsClient client = clientOn(clock);
    client.pool = std::make_shared<DnsSocketPool>();
    // End times are measured from here on the same clock that drives the limits.
    const auto start = clock->Now();
    struct Ended {
      std::string name;
      bool timed_out;
      base::ManualClock::duration at;
    };
    auto ended = std::make_shared<base::Queue<Ended>>(3);
    // The spawned task outlives this call, so it takes its values by copy. The client copies still
    // share one pool through its shared pointer.
    auto ask = [&](std::string name) {
      base::Spawn(ex, "exchange",
                  [name, client, addr = fake.Addr(), ended, clock, start]() -> base::Task<void> {
                    auto q = MakeQuery(name, LDNS_RR_TYPE_A);
                    auto got = co_await ExchangeDns(client, *q, addr, kNoCancel);
                    const bool timed_out = !got && got.error().kind() == base::ErrorKind::kTimeout;
                    Ended e{name, timed_out, clock->Now() - start};
                    co_await ended->Send(std::move(e));
                  });
    };
    // The answered exchange leaves the middle of the list; the later silent one still gets its
    // full limit after the first one's end.
    ask("silent1.example.");
    ask("a.example.");
    // Sleeps on the test clock, which puts the second silent query two seconds after the first.
    co_await base::Sleep(2s, clock);
    ask("silent2.example.");
    // Keyed by name, because results arrive in the order the exchanges end and not in the order
    // they were asked.
    std::map<std::string, std::pair<bool, base::ManualClock::duration>> got;
    for (int i = 0; i < 3; ++i) {
      auto e = co_await ended->Receive();
      if (e) got[e->name] = {e->timed_out, e->at};
    }
    EXPECT_FALSE(got["a.example."].first);
    // Asked at 0 s with a limit of 5 s, so it ends at 5 s.
    EXPECT_EQ(got["silent1.example."], std::pair(true, base::ManualClock::duration(5s)));
    // Asked at 2 s, so its own 5 s run out at 7 s; a limit shared with the first exchange would
    // end it at 5 s.
    EXPECT_EQ(got["silent2.example."], std::pair(true, base::ManualClock::duration(7s)));
    co_await fake.Stop();
  });
}

// UDP exchanges run on no strand of their own: their read limits and cancels stop them from
// other threads. Whatever way each one ends, the pool must keep only sockets fit for the next
// query.
TEST(ExchangeDns, UdpStopsFromOtherThreadsLeaveThePoolSound) {
  testsupport::RunIo(
      [](boost::asio::any_io_executor ex) -> base::Task<void> {
        FakeDns fake(ex, [](const ldns_pkt& q) {
          return QuestionName(q).starts_with("a") ? kAnswer : kSilent;
        });
        // The read limit leaves a busy machine time to answer and to run the cancel before it.
        DnsClient client{"udp", 1232, 5s, 3s, 5s};
        client.pool = std::make_shared<DnsSocketPool>(8);
        // One cancel serves the 32 exchanges of the third kind; the others are given a null
        // pointer.
        auto cancel = std::make_shared<DnsCancel>();
        enum Outcome { kAnswered, kTimedOut, kCancelled, kOther };
        // One slot per exchange, so no task has to wait to report its end.
        auto ended = std::make_shared<base::Queue<std::pair<int, Outcome>>>(96);
        for (int i = 0; i < 96; ++i) {
          // Answered, left to time out, or cancelled from another task.
          const int kind = i % 3;
          // The first letter steers the fake: number 0 becomes "a0.example." and is answered,
          // number 1 becomes "s1.example." and is not.
          const std::string name =
              std::string(kind == 0 ? "a" : "s") + std::to_string(i) + ".example.";
          base::Spawn(ex, "exchange",
                      [kind, name, client, addr = fake.Addr(),
                       cancel = kind == 2 ? cancel : nullptr, ended]() -> base::Task<void> {
                        auto q = MakeQuery(name, LDNS_RR_TYPE_A);
                        auto got = co_await ExchangeDns(client, *q, addr, cancel);
                        // Stays so for a reply under a wrong ID or an unexpected error, which then
                        // matches none of the expected outcomes.
                        Outcome o = kOther;
                        if (got && ldns_pkt_id(got->reply.get()) == ldns_pkt_id(q.get())) {
                          o = kAnswered;
                        } else if (!got && got.error().kind() == base::ErrorKind::kTimeout) {
                          o = kTimedOut;
                        } else if (!got && got.error().message() == "context canceled") {
                          o = kCancelled;
                        }
                        std::pair<int, Outcome> e{kind, o};
                        co_await ended->Send(std::move(e));
                      });
        }
        // Nothing orders this against the exchanges, so it may strike before, during or after the
        // sending of a query. Each of those must end as "context canceled".
        base::Spawn(ex, "cancel", [cancel]() -> base::Task<void> {
          cancel->Cancel();
          co_return;
        });
        for (int i = 0; i < 96; ++i) {
          auto e = co_await ended->Receive();
          if (!e) break;
          EXPECT_EQ(e->second, e->first == 0   ? kAnswered
                               : e->first == 1 ? kTimedOut
                                               : kCancelled)
              << "kind " << e->first;
        }
        // Goes through the same pool once the 96 have ended. A socket kept with a pending stop or
        // a stray reply could make one of these fail.
        for (int i = 0; i < 16; ++i) {
          auto q = MakeQuery("a-after.example.", LDNS_RR_TYPE_A);
          auto got = co_await ExchangeDns(client, *q, fake.Addr(), kNoCancel);
          EXPECT_TRUE(got.has_value()) << i;
        }
        co_await fake.Stop();
      },
      4);
}

TEST(FindIP, TakesTheAddressAtTheEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.example.\t60\tIN\tA\t192.0.2.1", "192.0.2.1"},
      {"a.example.\t60\tIN\tAAAA\t2001:db8::1\n", "2001:db8::1"},
      {"a.example.\t60\tIN\tCNAME\tb.example.", ""},
      {"", ""},
  };
  // An empty expected text stands for the error case: a CNAME line ends in a name, not an address,
  // and an empty line has nothing to find. The AAAA row shows that a trailing newline does no
  // harm.
  for (const auto& [text, want] : cases) {
    auto got = FindIP(text);
    if (want.empty()) {
      EXPECT_EQ(got.error().message(), "no ip found") << text;
    } else {
      // An error turns into an empty string here and so fails the comparison instead of being read
      // as a value.
      EXPECT_EQ(got.value_or(""), want) << text;
    }
  }
}

TEST(SkipRetry, OnlyNxdomainOrSvcbOverflow) {
  auto q = MakeQuery("a.example.", LDNS_RR_TYPE_A);
  DnsMsg nx = ReplyTo(*q, kRcodeNXDomain);
  DnsMsg sf = ReplyTo(*q, kRcodeServFail);
  base::Error svcb("dns: overflow unpacking SVCB");
  base::Error other("read udp: i/o timeout");
  EXPECT_TRUE(skipRetry(nx.get(), nullptr));
  // A SERVFAIL reply with an ordinary time-out beside it is still worth another try; neither one
  // settles the matter.
  EXPECT_FALSE(skipRetry(sf.get(), &other));
  EXPECT_TRUE(skipRetry(nullptr, &svcb));
  EXPECT_FALSE(skipRetry(nullptr, &other));
  // With neither a reply nor an error there is no ground for skipping.
  EXPECT_FALSE(skipRetry(nullptr, nullptr));
}

TEST(DuplicateRequestFlowControl, BlocksTheThresholdthRequestAndHoldsAtMostLimitKeys) {
  DuplicateRequestFlowControl fc;
  fc.WithThreshold(3).WithLimit(2).WithExpirationPeriod(10s).WithCheckInterval(1s);
  EXPECT_EQ(fc.Threshold(), 3);
  EXPECT_EQ(fc.Limit(), 2);
  fc.AddFQDN("a.example", 1);
  fc.AddFQDN("a.example", 1);
  EXPECT_FALSE(fc.IsFQDNBlocking("a.example", 1));
  fc.AddFQDN("a.example", 1);
  // The count reaches 3 with this third request, and 3 against a threshold of 3 already blocks; at
  // 2 it did not.
  EXPECT_TRUE(fc.IsFQDNBlocking("a.example", 1));
  EXPECT_FALSE(fc.IsFQDNBlocking("a.example", 28));  // another type is another key
  // Takes the second and last place under the limit of 2, which is why the next name finds none.
  fc.AddFQDN("b.example", 1);
  for (int i = 0; i < 5; ++i) fc.AddFQDN("c.example", 1);  // over the limit: never counted
  EXPECT_FALSE(fc.IsFQDNBlocking("c.example", 1));
  fc.RemoveFQDN("a.example", 1);
  // One ended request is enough to lift the block.
  EXPECT_FALSE(fc.IsFQDNBlocking("a.example", 1));
  // The control's current threshold counts, not the copy a key took when it was made.
  fc.AddFQDN("b.example", 1);
  EXPECT_FALSE(fc.IsFQDNBlocking("b.example", 1));
  fc.WithThreshold(2);
  // The two requests counted for this name were under the threshold of 3 and now meet the
  // threshold of 2, with no new request in between.
  EXPECT_TRUE(fc.IsFQDNBlocking("b.example", 1));
}

// An upstream that first answers another question under the query's ID, then the right question
// under the ID the client chose, and only then the query itself.
TEST(ExchangeDns, AcceptsOnlyItsOwnRandomIdAndQuestion) {
  RunSimulatedIo([](auto ex, base::ManualClock* clock) -> base::Task<void> {
    // Shared between the handler, which notes the ID of every query as it arrived, and the checks
    // at the end.
    auto seen_ids = std::make_shared<std::vector<uint16_t>>();
    static constexpr uint16_t client_id = 4242;
    DnsHandler handler = [seen_ids](DnsResponseWriter& w, DnsMsg q) -> base::Task<void> {
      seen_ids->push_back(ldns_pkt_id(q.get()));
      // Builds a reply to the received query with one answer record. The packet takes over the
      // record, so it is not freed here.
      auto answer = [&q](const char* record) {
        DnsMsg r = ReplyTo(*q, kRcodeSuccess);
        ldns_rr* rr = nullptr;
        ldns_rr_new_frm_str(&rr, record, 60, nullptr, nullptr);
        ldns_pkt_push_rr(r.get(), LDNS_SECTION_ANSWER, rr);
        return r;
      };
      DnsMsg other = answer("b.example. 60 IN A 6.6.6.6");
      // Setting a new question list does not free the old one, so that is released first. The
      // packet then owns the new list.
      ldns_rr_list_deep_free(ldns_pkt_question(other.get()));
      ldns_rr* question = nullptr;
      ldns_rr_new_question_frm_str(&question, "b.example. IN A", nullptr, nullptr);
      ldns_rr_list* questions = ldns_rr_list_new();
      ldns_rr_list_push_rr(questions, question);
      ldns_pkt_set_question(other.get(), questions);
      (void)co_await w.WriteMsg(*other);
      // Right question, wrong ID: it carries the number the caller put in the query, not the one
      // that came over the wire, and must be passed over.
      DnsMsg guessed = answer("A.example. 60 IN A 6.6.6.6");
      ldns_pkt_set_id(guessed.get(), client_id);
      (void)co_await w.WriteMsg(*guessed);
      DnsMsg right = answer("A.example. 60 IN A 192.0.2.1");
      (void)co_await w.WriteMsg(*right);
    };
    // Port 0 lets the system pick a free port, so the address can be asked for only after Listen.
    auto server = std::make_shared<DnsServer>(
        ex, DnsServerOptions{"127.0.0.1:0", "udp", 4096, false, handler});
    EXPECT_TRUE(server->Listen());
    base::Spawn(ex, "upstream", [server]() -> base::Task<void> { (void)co_await server->Serve(); });
    const DnsClient client = clientOn(clock);
    for (int i = 0; i < 2; ++i) {
      auto q = MakeQuery("A.example.", LDNS_RR_TYPE_A);
      // Both rounds use the same caller ID, so a difference between the IDs seen upstream must
      // come from the exchange itself.
      ldns_pkt_set_id(q.get(), client_id);
      auto got = co_await ExchangeDns(client, *q, server->LocalAddr(), kNoCancel);
      EXPECT_TRUE(got);
      // Leaves the loop rather than the coroutine, so the server is still shut down.
      if (!got) break;
      EXPECT_EQ(ldns_pkt_id(got->reply.get()), client_id);
      // A DNS message begins with its two-byte ID, and this helper reads two bytes as a number.
      // The raw reply must therefore carry the caller's ID too, not just the parsed one.
      EXPECT_EQ(FrameLength(got->wire.data()), client_id);
      EXPECT_EQ(testing::AnswerTexts(*got->reply),
                std::vector<std::string>{"A.example. 60 IN A 192.0.2.1"});
    }
    // Each query went out under an ID of its own (the same twice in a row: 1 in 65536).
    EXPECT_EQ(seen_ids->size(), 2u);
    if (seen_ids->size() == 2) {
      EXPECT_NE((*seen_ids)[0], (*seen_ids)[1]);
    }
    co_await server->Shutdown();
  });
}

}  // namespace
}  // namespace tollgate::tunnel::dns_upstream_test
