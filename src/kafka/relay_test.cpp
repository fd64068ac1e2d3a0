/*
 * Tests the Kafka log file and the end of a relay's life. The relay runs on a single io_context
 * between two scripted connections, which hand out fixed bytes and record what is written to them.
 * One helper builds that set-up, runs it until no work is left and returns what each side got,
 * with the names of relay tasks still alive at the moment the relay returned.
 */
#include "kafka/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/queue.h"
#include "base/task.h"
#include "kafka/request_bodies.h"
#include "model/send_queues.h"
#include "proxy/conn_table.h"

namespace tollgate::kafka {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so the tests print the text when a search
// in it fails.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(KafkaLogger, WritesAtItsLevelOrFailsWhenTheFileCannotBeWritten) {
  // The process ID in the name keeps test processes running at the same time apart; leftovers
  // under the same name are removed first.
  fs::path dir = fs::temp_directory_path() / ("kafka-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto logger = kafkaLogger(dir.string(), "WARN");
    ASSERT_TRUE(logger);
    base::log::Info(**logger, "kept out {}", 1);
    base::log::Warn(**logger, "kept in {}", 2);
    (*logger)->Close();
  }
  const std::string text = ReadAll(dir / "kafka.log");
  EXPECT_EQ(text.find("kept out"), std::string::npos) << text;
  // The piece of the line format around the level, which shows that the file's own format was
  // used.
  EXPECT_NE(text.find("] [WARN] ("), std::string::npos) << text;
  EXPECT_NE(text.find("kept in 2"), std::string::npos) << text;
  // Mode 0640 as asked for at creation. It holds under a umask such as 022 or 027; one that
  // removes group read, such as 077, would fail this check.
  EXPECT_EQ(fs::status(dir / "kafka.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A directory in its place: the relay then writes to the main log.
  fs::path blocked = dir / "blocked";
  // Opening a directory for writing fails whoever runs the test, unlike a file guarded only by its
  // permissions, which root could still write.
  fs::create_directories(blocked / "kafka.log");
  EXPECT_FALSE(kafkaLogger(blocked.string(), "INFO"));
  fs::remove_all(dir);
}

// One side of a relayed connection: hands out its script, then waits until it is closed (or,
// for a broker, until its peer ends its requests); keeps what it was sent.
class RelaySide : public proxy::Conn {
 public:
  explicit RelaySide(std::string script) : script_(std::move(script)) {}
  base::Task<base::Result<size_t>> Read(std::span<char> buf) override {
    if (script_.empty()) {
      if (!endsAfterScript) {
        // Nothing is ever sent on this queue: Receive comes back only when Close or CloseWrite
        // closes it.
        co_await ended_.Receive();
        // A socket's read ends some turns after its close, not at once.
        auto ex = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < 3; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
      }
      co_return base::Fail("EOF", base::ErrorKind::kEOF);
    }
    // A script longer than the buffer is handed out over several reads, each taking its piece off
    // the front.
    size_t n = std::min(buf.size(), script_.size());
    std::memcpy(buf.data(), script_.data(), n);
    script_.erase(0, n);
    co_return n;
  }
  base::Task<base::Result<size_t>> Write(std::span<const char> buf) override {
    got.append(buf.data(), buf.size());
    co_return buf.size();
  }
  base::Status Close() override {
    ended_.Close();
    return {};
  }
  std::string CloseWrite() override {
    // For the broker's side: once the relay ends the requests, the broker ends its answers too,
    // which lets the response direction finish.
    if (endsWithPeer) ended_.Close();
    return "";
  }
  std::string LocalAddr() const override { return "10.0.0.1:443"; }
  std::string RemoteAddr() const override { return "10.0.0.2:5555"; }
  std::string got;
  bool endsWithPeer = false;
  bool endsAfterScript = false;

 private:
  std::string script_;
  base::Queue<bool> ended_{0};
};

struct RelayOutcome {
  bool returned = false;
  std::string broker_got, client_got;
  std::vector<std::string> live_after;  // the relay's tasks still running once it returned
};

RelayOutcome RunRelay(const Buffer& request, const std::string& answer, bool client_ends) {
  boost::asio::io_context io;
  model::SecurityEventQueue events(8);
  auto helpers = std::make_shared<proxy::OzkConnHelpers>();
  helpers->eventChan = &events;
  auto client =
      std::make_shared<proxy::OZKConn>("cid-1", "10.0.0.2:5555", "tcp", "10.0.0.1:443", helpers);
  // Makes the connection enforcing; a permissive one would forward the unreadable Produce instead
  // of refusing it.
  client->SetPolicyEnabled(true);
  auto client_side = std::make_shared<RelaySide>(std::string(request.begin(), request.end()));
  client_side->endsAfterScript = client_ends;
  client->SetInner(client_side);
  auto backend = std::make_shared<RelaySide>(answer);
  backend->endsWithPeer = true;
  proxy::ConnDecision decision(*client, {});
  proxy::OZKProxiedState state;
  RelayOutcome out;
  auto run = [&]() -> base::Task<void> {
    co_await ozkServerFuseKafka(client, backend, decision, {nullptr, &state});
    out.returned = true;
    // Looked at in the very turn the relay returns, before io.run could finish any stragglers. The
    // relay's four tasks all have "kafka" in their names.
    for (const auto& name : base::LiveTasks()) {
      if (name.find("kafka") != std::string::npos) out.live_after.push_back(name);
    }
  };
  boost::asio::co_spawn(io, run, boost::asio::detached);
  io.run();
  out.broker_got = backend->got;
  out.client_got = client_side->got;
  return out;
}

TEST(Relay, EndsWithEveryTaskItStarted) {
  Request heartbeat;
  heartbeat.correlationID = 3;
  heartbeat.clientID = "c";
  heartbeat.body = std::make_unique<HeartbeatRequest>();
  const Buffer frame = *Encode(&heartbeat);
  // Size 6, correlation ID 3 and error code 0: 4 + 4 + 2 = 10 bytes. The length is given because
  // the zero bytes would otherwise cut the string short.
  const std::string answer("\x00\x00\x00\x06\x00\x00\x00\x03\x00\x00", 10);
  // A Produce of a version the codec does not read, which the enforcing relay refuses: the
  // request direction ends while its reader still waits on the client, which never ends its
  // stream.
  Buffer later = frame;
  // Bytes 0 to 3 hold the size, 4 and 5 the key, 6 and 7 the version. The high bytes are already
  // 0, so the low ones are enough.
  later[5] = 0;  // Produce
  later[7] = 7;  // version 7

  RelayOutcome passed = RunRelay(frame, answer, true);
  EXPECT_TRUE(passed.returned);
  EXPECT_EQ(passed.broker_got, std::string(frame.begin(), frame.end()));
  EXPECT_EQ(passed.client_got, answer);
  EXPECT_EQ(passed.live_after, std::vector<std::string>{});

  RelayOutcome refused = RunRelay(later, answer, false);
  EXPECT_TRUE(refused.returned);
  EXPECT_EQ(refused.broker_got, "");
  EXPECT_EQ(refused.live_after, std::vector<std::string>{});
}

}  // namespace
}  // namespace tollgate::kafka
