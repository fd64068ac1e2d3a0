// HTTP/2 request bodies: the server credits the client's flow-control windows only as the handler
// reads, so an upload waits for its handler instead of piling up in the server.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <map>

#include "proxy/testing.h"
#include "web/server.h"
#include "web/task_wake.h"

namespace tollgate::web {
namespace {

using proxy::tcp;

constexpr uint32_t kStreamWindow = 100000;
constexpr uint32_t kConnectionWindow = 200000;

// Reads the request body only as far as the test lets it: each number from `gate` is a count of
// bytes to read (reported on `readDone`); 0 answers with the count read so far. "/skip" answers
// at once without reading.
class GatedHandler : public Handler {
 public:
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.Header().target() != "/skip") {
      for (;;) {
        auto allow = co_await gate.Receive();
        if (!allow || *allow == 0) break;
        std::vector<char> buf(4096);
        for (size_t left = *allow; left > 0;) {
          auto n = co_await r.ReadBody(std::span(buf.data(), std::min(left, buf.size())));
          if (!n || *n == 0) break;
          read += *n;
          left -= *n;
        }
        readDone.TrySend(true);
      }
    }
    const std::string out = std::to_string(read);
    (void)co_await w.Write({out.data(), out.size()});
  }
  base::Queue<size_t> gate{8};
  base::Queue<bool> readDone{8};
  size_t read = 0;
};

// A client session that uploads bodies and learns, by ping round trips, what the server did in
// answer to everything it sent before.
class UploadClient {
 public:
  struct Upload {
    size_t size = 0;
    size_t sent = 0;
    // The body stops here, without its end.
    size_t stallAt = SIZE_MAX;
    std::string status;
    std::string answer;
    bool closed = false;
  };

  explicit UploadClient(tcp::socket& sock) : sock_(sock) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_client_new(&s_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~UploadClient() { nghttp2_session_del(s_); }

  // `extra`: a further field, when its value is not empty.
  Upload& Post(std::string path, size_t size, std::string_view extra = "",
               size_t stall_at = SIZE_MAX) {
    nghttp2_nv nv[] = {nv_(":method", "POST"), nv_(":scheme", "https"), nv_(":authority", "front"),
                       nv_(":path", path), nv_("x-extra", extra)};
    auto up = std::make_unique<Upload>();
    up->size = size;
    up->stallAt = stall_at;
    nghttp2_data_provider prd;
    prd.source.ptr = up.get();
    prd.read_callback = readBody;
    const int32_t id =
        nghttp2_submit_request(s_, nullptr, nv, extra.empty() ? 4 : 5, &prd, nullptr);
    return *(uploads_[id] = std::move(up));
  }
  // What the server announced for `id`.
  uint32_t remoteSetting(nghttp2_settings_id id) const {
    return nghttp2_session_get_remote_settings(s_, id);
  }

  // Exchanges frames until the upload makes no more progress (or ended).
  Task<void> UntilStalled() {
    size_t before = 0;
    do {
      before = sent();
      co_await settle();
    } while (sent() != before);
  }
  // Runs until every upload's stream has closed.
  Task<void> UntilClosed() {
    while (!allClosed()) co_await exchange();
  }
  size_t sent() const {
    size_t n = 0;
    for (const auto& [id, up] : uploads_) n += up->sent;
    return n;
  }
  // The connection window the server has granted and the client not yet used.
  int32_t connectionWindow() const { return nghttp2_session_get_remote_window_size(s_); }

 private:
  // A view, not a string: a literal made into a temporary string would die before the submit.
  static nghttp2_nv nv_(const char* n, std::string_view v) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
            reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
            NGHTTP2_NV_FLAG_NONE};
  }
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* up = static_cast<Upload*>(src->ptr);
    if (up->sent == up->stallAt) return NGHTTP2_ERR_DEFERRED;
    const size_t n = std::min({len, up->size - up->sent, up->stallAt - up->sent});
    std::memset(buf, 'u', n);
    up->sent += n;
    if (up->sent == up->size) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* p) {
    if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK)) {
      ++static_cast<UploadClient*>(p)->acks_;
    }
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* p) {
    auto& ups = static_cast<UploadClient*>(p)->uploads_;
    if (auto it = ups.find(id); it != ups.end()) {
      it->second->answer.append(reinterpret_cast<const char*>(d), len);
    }
    return 0;
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* p) {
    auto& ups = static_cast<UploadClient*>(p)->uploads_;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) != ":status") return 0;
    if (auto it = ups.find(f->hd.stream_id); it != ups.end()) {
      it->second->status.assign(reinterpret_cast<const char*>(value), valuelen);
    }
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t, void* p) {
    auto& ups = static_cast<UploadClient*>(p)->uploads_;
    if (auto it = ups.find(id); it != ups.end()) it->second->closed = true;
    return 0;
  }
  bool allClosed() const {
    for (const auto& [id, up] : uploads_) {
      if (!up->closed) return false;
    }
    return true;
  }
  // Everything queued goes out in one write, so that the server reads it in one piece.
  Task<void> flush() {
    std::string wire;
    const uint8_t* data = nullptr;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(s_, &data)) > 0) {
      wire.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!wire.empty()) co_await asio::async_write(sock_, asio::buffer(wire), asio::use_awaitable);
  }
  Task<void> exchange() {
    co_await flush();
    const size_t n = co_await sock_.async_read_some(asio::buffer(buf_), asio::use_awaitable);
    EXPECT_GE(nghttp2_session_mem_recv(s_, buf_, n), 0);
    co_await flush();
  }
  // Two ping round trips: what the server sent in answer to the frames before the first ping
  // has arrived once the second one is answered.
  Task<void> settle() {
    for (int round = 0; round < 2; ++round) {
      const int want = acks_ + 1;
      nghttp2_submit_ping(s_, NGHTTP2_FLAG_NONE, nullptr);
      while (acks_ < want) co_await exchange();
    }
  }

  tcp::socket& sock_;
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, std::unique_ptr<Upload>> uploads_;
  int acks_ = 0;
  uint8_t buf_[16384];
};

// Counts the server's writes.
class CountingConn : public proxy::TcpConn {
 public:
  using TcpConn::TcpConn;
  Task<Result<size_t>> Write(std::span<const char> buf) override {
    ++writes;
    co_return co_await TcpConn::Write(buf);
  }
  size_t writes = 0;
};

struct H2Bed {
  H2Bed() {
    auto [s, c] = proxy::testing::SocketPair(io.get_executor());
    client = std::move(c);
    auto counting = std::make_shared<CountingConn>(std::move(s));
    writes = &counting->writes;
    conn = std::move(counting);
    options.h2StreamWindow = kStreamWindow;
    options.h2ConnectionWindow = kConnectionWindow;
  }
  // Serves the connection and runs `test` as the client; returns once both have ended.
  void Run(std::function<Task<void>(UploadClient&)> test) {
    bool served = false, done = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          co_await ServeHTTP2(conn, handler, options, state);
          served = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          UploadClient c(client);
          co_await test(c);
          client.close();
          done = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(served && done);
  }

  asio::io_context io;
  tcp::socket client{io};
  ConnPtr conn;
  const size_t* writes = nullptr;
  GatedHandler handler;
  ServerOptions options;
  const std::function<void(ConnState)> state = [](ConnState) {};
};

TEST(ServerH2, UploadWindowFollowsWhatTheHandlerReads) {
  H2Bed bed;
  constexpr size_t kBody = 1 << 20;
  bed.Run([&](UploadClient& c) -> Task<void> {
    auto& up = c.Post("/up", kBody);
    co_await c.UntilStalled();
    // Nothing read yet: the client got exactly one stream window out.
    EXPECT_EQ(up.sent, kStreamWindow);
    // Each read gives the client room for as much again, never more than a window ahead (the
    // updates go out in batches of at least half a window).
    for (size_t step : {30000, 30000, 60000, 100000}) {
      bed.handler.gate.TrySend(std::min(step, up.sent - bed.handler.read));
      co_await bed.handler.readDone.Receive();
      co_await c.UntilStalled();
      EXPECT_LE(up.sent, bed.handler.read + kStreamWindow) << "after reading " << step;
      EXPECT_GE(up.sent + kStreamWindow / 2, bed.handler.read + kStreamWindow)
          << "after reading " << step;
    }
    bed.handler.gate.TrySend(kBody);
    bed.handler.gate.TrySend(0);
    co_await c.UntilClosed();
    EXPECT_EQ(up.sent, kBody);
    EXPECT_EQ(up.answer, std::to_string(kBody));
  });
}

TEST(ServerH2, BodyAHandlerLeftUnreadIsCreditedBack) {
  H2Bed bed;
  bed.Run([&](UploadClient& c) -> Task<void> {
    // Three times the stream window, answered without a read: the client can send it all, and
    // the connection's window is whole again afterwards.
    auto& up = c.Post("/skip", 3 * kStreamWindow);
    co_await c.UntilStalled();
    EXPECT_EQ(up.sent, 3 * kStreamWindow);
    if (up.sent != up.size) co_return;
    co_await c.UntilClosed();
    EXPECT_EQ(up.answer, "0");
    EXPECT_GE(c.connectionWindow(), static_cast<int32_t>(kConnectionWindow / 2));
  });
}

TEST(ServerH2, AnswersReadyTogetherLeaveInOneWrite) {
  H2Bed bed;
  bed.Run([&](UploadClient& c) -> Task<void> {
    co_await c.UntilStalled();  // the settings exchange is over
    const size_t before = *bed.writes;
    // Eight requests in one read, each answered at once: one write carries every answer.
    for (int i = 0; i < 8; ++i) c.Post("/skip", 0);
    co_await c.UntilClosed();
    EXPECT_EQ(*bed.writes - before, 1u);
  });
}

// The header list limit is announced; a request over it is answered 431 without its handler, and
// the connection serves the next one.
TEST(ServerH2, HeaderListOverTheLimitIsRefused) {
  H2Bed bed;
  bed.options.headerLimit = 4096;
  bed.Run([&](UploadClient& c) -> Task<void> {
    co_await c.UntilStalled();
    EXPECT_EQ(c.remoteSetting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 4096u);
    auto& big = c.Post("/skip", 0, std::string(5000, 'x'));
    co_await c.UntilClosed();
    EXPECT_EQ(big.status, "431");
    EXPECT_EQ(big.answer, "");
    auto& next = c.Post("/skip", 0, std::string(1000, 'x'));
    co_await c.UntilClosed();
    EXPECT_EQ(next.status, "200");
    EXPECT_EQ(next.answer, "0");
  });
}

// A body that stops coming resets its stream once the body time-out passed; the handler's read
// fails instead of waiting on.
TEST(ServerH2, StalledBodyResetsItsStream) {
  H2Bed bed;
  bed.options.bodyTimeout = std::chrono::milliseconds(50);
  bed.Run([&](UploadClient& c) -> Task<void> {
    auto& up = c.Post("/up", 10000, "", 3000);
    bed.handler.gate.TrySend(10000);
    bed.handler.gate.TrySend(0);
    co_await c.UntilClosed();
    EXPECT_EQ(up.sent, 3000u);
    EXPECT_EQ(bed.handler.read, 3000u);
    EXPECT_NE(up.status, "200");
  });
}

// A header block that trickles in ends the connection once the head time-out passed, however
// long the rest would take.
TEST(ServerH2, SlowHeaderBlockEndsTheConnection) {
  H2Bed bed;
  bed.options.headTimeout = std::chrono::milliseconds(50);
  bool ran_out = true;
  bed.Run([&](UploadClient&) -> Task<void> {
    // The preface and empty settings, then a HEADERS frame of 16000 bytes whose one field's
    // value comes a byte at a time.
    std::string wire = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    wire += std::string("\0\0\0\4\0\0\0\0\0", 9);
    constexpr size_t kLen = 16000;
    const size_t value = kLen - 6;
    wire += {static_cast<char>(kLen >> 16),
             static_cast<char>((kLen >> 8) & 0xff),
             static_cast<char>(kLen & 0xff),
             1,
             0,
             0,
             0,
             0,
             1};
    // Literal without indexing, a new one-byte name, a value length of `value` (7-bit prefix).
    wire += {0,
             1,
             'x',
             0x7f,
             static_cast<char>(((value - 127) & 0x7f) | 0x80),
             static_cast<char>((value - 127) >> 7)};
    co_await asio::async_write(bed.client, asio::buffer(wire), asio::use_awaitable);
    bool ended = false;
    auto reader = [&]() -> Task<void> {
      char buf[4096];
      for (;;) {
        auto [ec, n] = co_await bed.client.async_read_some(asio::buffer(buf),
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
      ended = true;
    };
    asio::co_spawn(bed.io, reader(), asio::detached);
    asio::steady_timer gap(bed.io);
    for (size_t i = 0; i < value && !ended; ++i) {
      gap.expires_after(std::chrono::milliseconds(2));
      co_await gap.async_wait(asio::use_awaitable);
      auto [ec, n] = co_await bed.client.async_write_some(asio::buffer("v", 1),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    while (!ended) {
      gap.expires_after(std::chrono::milliseconds(2));
      co_await gap.async_wait(asio::use_awaitable);
    }
    ran_out = false;
  });
  EXPECT_FALSE(ran_out);
}

TEST(TaskWake, ASignalWithNobodyWaitingIsKeptAndSignalsTogetherWakeOnce) {
  asio::io_context io;
  TaskWake wake;
  int woken = 0;
  bool waiting = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (;;) {
          waiting = true;
          co_await wake.Wait();
          waiting = false;
          if (++woken == 3) co_return;
        }
      },
      asio::detached);
  io.run_one();  // the task waits
  ASSERT_TRUE(waiting);
  wake.Signal();
  wake.Signal();
  io.poll();
  EXPECT_EQ(woken, 1);  // two signals while it waited: one wake, and it waits again
  EXPECT_TRUE(waiting);
  wake.Signal();
  io.poll();
  EXPECT_EQ(woken, 2);
  wake.Signal();  // nobody waiting yet when this one comes
  io.run();
  EXPECT_EQ(woken, 3);
}

}  // namespace
}  // namespace tollgate::web
