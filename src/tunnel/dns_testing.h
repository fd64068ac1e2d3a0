// Scripted DNS servers on loopback for the tests of the tunnel DNS server: each query gets the
// answer a script chooses (records, response code, delay, or silence).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/clock_testing.h"
#include "base/task.h"
#include "tunnel/dns_message.h"
#include "tunnel/dns_server.h"

namespace tollgate::tunnel::testing {

struct FakeAnswer {
  int rcode = 0;
  std::vector<std::string> records;  // zone-file lines: "a.example. 60 IN A 192.0.2.1"
  std::chrono::milliseconds delay{0};
  bool silent = false;
};

// A query built from a name and a type, with recursion desired.
inline DnsMsg MakeQuery(const std::string& name, ldns_rr_type type, uint16_t edns_size = 0) {
  ldns_pkt* raw = nullptr;
  ldns_pkt_query_new_frm_str(&raw, name.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD);
  DnsMsg q(raw);
  ldns_pkt_set_random_id(q.get());
  if (edns_size > 0) ldns_pkt_set_edns_udp_size(q.get(), edns_size);
  return q;
}

inline std::vector<std::string> AnswerTexts(const ldns_pkt& msg) {
  std::vector<std::string> out;
  const ldns_rr_list* l = ldns_pkt_answer(&msg);
  for (size_t i = 0; l != nullptr && i < ldns_rr_list_rr_count(l); ++i) {
    std::string t = RrText(ldns_rr_list_rr(l, i));
    while (!t.empty() && t.back() == '\n') t.pop_back();
    for (auto& c : t) {
      if (c == '\t') c = ' ';
    }
    out.push_back(t);
  }
  return out;
}

class FakeDns {
 public:
  using Script = std::function<FakeAnswer(const ldns_pkt& query)>;

  // Serves UDP and TCP on the same ephemeral loopback port; delays pass on `clock` (null: the
  // steady clock).
  FakeDns(boost::asio::any_io_executor ex, Script script, base::ManualClock* clock = nullptr,
          std::string host = "127.0.0.1")
      : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    auto handler = [s = state_, clock](DnsResponseWriter& w, DnsMsg q) -> base::Task<void> {
      FakeAnswer a;
      {
        std::lock_guard lock(s->mu);
        s->seen.push_back(ShareDnsMsg(CloneDnsMsg(*q)));
        s->from.push_back(w.RemoteAddr().value_or(""));
        a = s->script ? s->script(*q) : FakeAnswer{};
      }
      if (a.delay.count() > 0) co_await base::Sleep(a.delay, clock);
      if (a.silent) co_return;
      DnsMsg r = ReplyTo(*q, a.rcode);
      ldns_pkt_set_ra(r.get(), true);
      for (const auto& text : a.records) {
        ldns_rr* rr = nullptr;
        if (ldns_rr_new_frm_str(&rr, text.c_str(), 60, nullptr, nullptr) == LDNS_STATUS_OK) {
          ldns_pkt_push_rr(r.get(), LDNS_SECTION_ANSWER, rr);
        }
      }
      (void)co_await w.WriteMsg(*r);
    };
    for (int tries = 0; tries < 20; ++tries) {
      udp_ = std::make_shared<DnsServer>(
          ex, DnsServerOptions{host + ":0", "udp", 4096, false, handler});
      if (!udp_->Listen()) continue;
      addr_ = udp_->LocalAddr();
      tcp_ = std::make_shared<DnsServer>(ex, DnsServerOptions{addr_, "tcp", 0, false, handler});
      if (tcp_->Listen()) break;
    }
    base::Spawn(ex, "fake dns udp",
                [u = udp_]() -> base::Task<void> { (void)co_await u->Serve(); });
    base::Spawn(ex, "fake dns tcp",
                [t = tcp_]() -> base::Task<void> { (void)co_await t->Serve(); });
  }

  const std::string& Addr() const { return addr_; }
  std::vector<DnsMsgPtr> Seen() const {
    std::lock_guard lock(state_->mu);
    return state_->seen;
  }
  size_t Count() const { return Seen().size(); }
  // Where each query came from ("ip:port"), in order.
  std::vector<std::string> From() const {
    std::lock_guard lock(state_->mu);
    return state_->from;
  }
  base::Task<void> Stop() {
    co_await udp_->Shutdown();
    co_await tcp_->Shutdown();
  }

 private:
  struct State {
    std::mutex mu;
    Script script;
    std::vector<DnsMsgPtr> seen;
    std::vector<std::string> from;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<DnsServer> udp_;
  std::shared_ptr<DnsServer> tcp_;
  std::string addr_;
};

inline FakeDns::Script Always(FakeAnswer a) {
  return [a](const ldns_pkt&) { return a; };
}

// A loopback "ip:port" where nothing listens, so that an exchange with it fails at once
// (connection refused): a port the kernel handed out and that was let go again.
inline std::string ClosedPort() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return "127.0.0.1:" + std::to_string(s.local_endpoint().port());
}

// Runs the task `make(executor, clock)` gives on an io_context whose DNS time limits run on a
// hand-held clock: whenever nothing is ready to run, time jumps to the next limit, so a silent
// server times out as soon as everything else has happened, however loaded the machine is.
template <class F>
void RunSimulatedIo(F make) {
  boost::asio::io_context io;
  base::ManualClock clock;  // after the context: tasks asleep on it go first
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, make(io.get_executor(), &clock), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  const bool finished = base::testing::RunSimulated(io, clock, [&] { return done; });
  EXPECT_TRUE(finished) << "the task waited for something nothing would deliver";
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tollgate::tunnel::testing
