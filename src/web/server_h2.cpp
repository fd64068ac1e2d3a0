// The HTTP/2 side of the one-connection server: an nghttp2 server session over the TLS session,
// one task per request stream, and one writer task that sends what the session has queued.
#include <nghttp2/nghttp2.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include "base/gofmt.h"
#include "base/log.h"
#include "web/read_timer.h"
#include "web/server.h"
#include "web/task_wake.h"

namespace tollgate::web {

namespace log = base::log;

namespace {

constexpr size_t kH2ReadChunk = 16 * 1024;
// Response bytes a stream holds before its writer waits for the session to take them.
constexpr size_t kStreamBuffer = 256 * 1024;
constexpr uint32_t kMaxConcurrentStreams = 250;

class H2Session;

struct H2Stream {
  explicit H2Stream(int32_t id) : id(id) {}
  int32_t id;
  http::request_header<> header;
  std::string authority;
  // Request body bytes the handler has not read yet: those from `inOff` on. The client may send
  // only as much as the stream's window allows, and the window is credited as the handler reads,
  // so this never holds more than the window.
  std::string in;
  size_t inOff = 0;
  bool inEnded = false;
  // The handler has returned: body bytes still arriving are credited and dropped at once.
  bool handlerDone = false;
  // The request's header block ended the stream: there is no body at all.
  bool noBody = false;
  // The header list's size as the server's limit counts it, and whether it went past the limit:
  // the fields behind it are not kept, and the stream is answered 431 without a handler.
  size_t headerBytes = 0;
  bool tooLarge = false;
  TaskWake inWake;
  // Response body bytes the session has not taken yet.
  std::string out;
  size_t outOff = 0;
  bool outFinal = false;
  bool submitted = false;
  bool deferred = false;
  bool closed = false;  // reset or ended by the session
  TaskWake outWake;
};

class H2Request : public Request {
 public:
  H2Request(H2Session& s, std::shared_ptr<H2Stream> st) : s_(s), st_(std::move(st)) {}
  std::string Proto() const override { return "HTTP/2.0"; }
  bool NoBody() const override { return st_->noBody; }
  Task<Result<size_t>> ReadBody(std::span<char> buf) override;

 private:
  H2Session& s_;
  std::shared_ptr<H2Stream> st_;
};

class H2Writer : public ResponseWriter {
 public:
  H2Writer(H2Session& s, std::shared_ptr<H2Stream> st, bool head)
      : s_(s), st_(std::move(st)), head_(head) {}
  http::fields& Header() override { return fields_; }
  void WriteHeader(unsigned status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status;
  }
  Task<Status> Write(std::span<const char> data) override;
  Task<Status> Flush() override;
  Result<Hijacked> Hijack() override {
    return base::Fail("http2: connection cannot be taken over");
  }
  Task<Status> Finish();

 private:
  Status submit(bool final);

  H2Session& s_;
  std::shared_ptr<H2Stream> st_;
  const bool head_;
  http::fields fields_;
  unsigned status_ = 200;
  bool wroteHeader_ = false;
};

class H2Session {
 public:
  H2Session(ConnPtr conn, Handler& handler, const ServerOptions& options,
            const std::function<void(ConnState)>& state)
      : conn_(std::move(conn)), handler_(handler), options_(options), state_(state) {}
  ~H2Session() {
    if (s_ != nullptr) nghttp2_session_del(s_);
  }

  Task<void> Run();
  // Has the writer send what the session queued. The writer runs after the tasks that are ready
  // now, so the frames of every stream that answered in one pass go out in one write.
  void Kick() {
    if (!closed_) wake_.Signal();
  }
  // Credits the windows with `n` request body bytes of `st` the handler has taken (or that
  // nobody will take); the window update goes out with the next write.
  void Consumed(const H2Stream& st, size_t n);
  bool Closed() const { return closed_; }
  nghttp2_session* session() { return s_; }

 private:
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* p);
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* p);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* p);
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* p);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* p);

 public:
  // Waits for more of `st`'s body, or its end, at most the body time-out; false when nothing
  // came, and the stream is then reset.
  Task<bool> WaitBody(const std::shared_ptr<H2Stream>& st);

 private:
  // The header block under way (HTTP/2 never interleaves two) must end within the head
  // time-out of its first frame, or the connection ends.
  void blockBegan(int32_t id) {
    openBlock_ = id;
    if (headDeadline_) headDeadline_->Arm(options_.headTimeout);
  }
  void blockEnded(int32_t id) {
    if (id != openBlock_) return;
    openBlock_ = 0;
    if (headDeadline_) headDeadline_->Disarm();
  }
  void refuseTooLarge(const std::shared_ptr<H2Stream>& st);

  std::shared_ptr<H2Stream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void endOfBody(const std::shared_ptr<H2Stream>& st) {
    st->inEnded = true;
    st->inWake.Signal();
  }
  void startStream(std::shared_ptr<H2Stream> st);
  Task<void> serveStream(std::shared_ptr<H2Stream> st);
  Task<void> writeLoop();

  ConnPtr conn_;
  Handler& handler_;
  const ServerOptions& options_;
  const std::function<void(ConnState)>& state_;
  nghttp2_session* s_ = nullptr;
  const std::string remoteAddr_ = conn_->RemoteAddr();
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  asio::any_io_executor ex_;
  bool closed_ = false;
  TaskWake wake_;
  base::Queue<bool> writerEnded_{1};
  size_t running_ = 0;  // stream tasks not ended
  base::Queue<bool> allEnded_{1};
  int32_t openBlock_ = 0;
  std::optional<ReadTimer> headDeadline_;
};

ssize_t readOut(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  const size_t avail = st->out.size() - st->outOff;
  const size_t n = std::min(avail, length);
  std::copy_n(st->out.data() + st->outOff, n, buf);
  st->outOff += n;
  if (st->outOff == st->out.size()) {
    st->out.clear();
    st->outOff = 0;
    st->outWake.Signal();
  }
  if (n == 0 && !st->outFinal) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  if (st->outFinal && st->out.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int H2Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* p) {
  auto* self = static_cast<H2Session*>(p);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  self->blockBegan(f->hd.stream_id);
  if (f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  self->streams_[f->hd.stream_id] = std::make_shared<H2Stream>(f->hd.stream_id);
  return 0;
}

int H2Session::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* p) {
  auto* self = static_cast<H2Session*>(p);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = self->find(f->hd.stream_id);
  if (!st || st->tooLarge) return 0;
  // Counted as the limit announced in SETTINGS_MAX_HEADER_LIST_SIZE counts: HPACK makes a few
  // bytes on the wire into fields of any size, so the fields themselves are what is bounded.
  st->headerBytes += namelen + valuelen + 32;
  if (st->headerBytes > self->options_.headerLimit) {
    st->tooLarge = true;
    st->header = {};
    st->authority.clear();
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    st->header.method_string(v);
  } else if (n == ":path") {
    st->header.target(v);
  } else if (n == ":authority") {
    st->authority = v;
  } else if (!n.empty() && n[0] != ':') {
    st->header.insert(n, v);
  }
  return 0;
}

int H2Session::onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* p) {
  auto* self = static_cast<H2Session*>(p);
  if (f->hd.type == NGHTTP2_HEADERS) self->blockEnded(f->hd.stream_id);
  auto st = self->find(f->hd.stream_id);
  if (!st) return 0;
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) st->inEnded = st->noBody = true;
    if (st->tooLarge) {
      self->refuseTooLarge(st);
      return 0;
    }
    self->startStream(st);
  } else if (f->hd.type == NGHTTP2_DATA && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    self->endOfBody(st);
  }
  return 0;
}

int H2Session::onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                           void* p) {
  auto* self = static_cast<H2Session*>(p);
  auto st = self->find(id);
  if (st && !st->handlerDone) {
    st->in.append(reinterpret_cast<const char*>(data), len);
    st->inWake.Signal();
  } else if (st) {
    self->Consumed(*st, len);
  } else {
    nghttp2_session_consume_connection(self->s_, len);
  }
  return 0;
}

void H2Session::Consumed(const H2Stream& st, size_t n) {
  if (closed_ || n == 0) return;
  nghttp2_session_consume_connection(s_, n);
  if (!st.closed) nghttp2_session_consume_stream(s_, st.id, n);
}

int H2Session::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* p) {
  auto* self = static_cast<H2Session*>(p);
  self->blockEnded(id);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  it->second->closed = true;
  it->second->inWake.Signal();
  it->second->outWake.Signal();
  self->streams_.erase(it);
  return 0;
}

void H2Session::refuseTooLarge(const std::shared_ptr<H2Stream>& st) {
  log::Info("http2: stream {} refused: its header list is over {} bytes", st->id,
            options_.headerLimit);
  // Body bytes that still come are credited and dropped.
  st->handlerDone = true;
  static const char kStatus[] = ":status";
  static const char k431[] = "431";
  nghttp2_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(kStatus)),
                reinterpret_cast<uint8_t*>(const_cast<char*>(k431)), sizeof kStatus - 1,
                sizeof k431 - 1, NGHTTP2_NV_FLAG_NONE};
  if (nghttp2_submit_response(s_, st->id, &nv, 1, nullptr) != 0) {
    nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
  }
  Kick();
}

Task<bool> H2Session::WaitBody(const std::shared_ptr<H2Stream>& st) {
  if (options_.bodyTimeout <= std::chrono::nanoseconds::zero()) {
    co_await st->inWake.Wait();
    co_return true;
  }
  // The timer's handler may come after the wait ended: it owns what it touches.
  auto late = std::make_shared<bool>(false);
  asio::steady_timer pause(ex_, options_.bodyTimeout);
  pause.async_wait([late, st](const boost::system::error_code& ec) {
    if (ec) return;
    *late = true;
    st->inWake.Signal();
  });
  co_await st->inWake.Wait();
  pause.cancel();
  if (!*late || st->in.size() > st->inOff || st->inEnded || st->closed || closed_) co_return true;
  log::Info("http2: stream {} reset: its body paused for longer than {}", st->id,
            base::GoDuration(options_.bodyTimeout));
  nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
  Kick();
  co_return false;
}

void H2Session::startStream(std::shared_ptr<H2Stream> st) {
  if (!st->authority.empty() && st->header.find(http::field::host) == st->header.end()) {
    st->header.set(http::field::host, st->authority);
  }
  st->header.version(20);
  ++running_;
  auto run = [this, st]() { return serveStream(st); };
  base::Spawn(ex_, "http2 stream", std::move(run));
}

Task<void> H2Session::serveStream(std::shared_ptr<H2Stream> st) {
  H2Writer w(*this, st, st->header.method() == http::verb::head);
  H2Request req(*this, st);
  // The stream's header is not looked at again: the request takes it over.
  req.Header() = std::move(st->header);
  req.remoteAddr = remoteAddr_;
  req.tls = conn_->Tls();
  co_await handler_.ServeHTTP(w, req);
  // A body the handler left unread must not keep holding the connection's window.
  st->handlerDone = true;
  Consumed(*st, st->in.size() - st->inOff);
  st->in.clear();
  st->inOff = 0;
  (void)co_await w.Finish();
  if (--running_ == 0) allEnded_.TrySend(true);
}

Task<void> H2Session::writeLoop() {
  std::string wire;
  while (!closed_) {
    co_await wake_.Wait();
    if (closed_) break;
    // What the session queued while a write was under way goes out with the next write.
    while (!closed_) {
      wire.clear();
      const uint8_t* data = nullptr;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(s_, &data)) > 0) {
        wire.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (n < 0) {
        closed_ = true;
        conn_->Cancel();
        break;
      }
      if (wire.empty()) break;
      if (!co_await conn_->Write({wire.data(), wire.size()})) {
        closed_ = true;
        conn_->Cancel();
      }
    }
  }
  writerEnded_.TrySend(true);
}

Task<void> H2Session::Run() {
  ex_ = co_await asio::this_coro::executor;
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window updates follow what the handlers read, so that an upload waits for a slow backend
  // instead of piling up here.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const int rv = nghttp2_session_server_new2(&s_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    log::Error("http2: server session not made: {}", nghttp2_strerror(rv));
    (void)conn_->Close();
    state_(ConnState::kClosed);
    co_return;
  }
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.h2StreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<size_t>(options_.headerLimit, UINT32_MAX))}};
  nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  if (options_.headTimeout > std::chrono::nanoseconds::zero()) headDeadline_.emplace(ex_, conn_);
  nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<int32_t>(options_.h2ConnectionWindow));
  auto writer = [this]() { return writeLoop(); };
  base::Spawn(ex_, "http2 writer", std::move(writer));
  Kick();

  asio::steady_timer idle(ex_);
  std::vector<uint8_t> buf(kH2ReadChunk);
  while (!closed_ && (nghttp2_session_want_read(s_) || nghttp2_session_want_write(s_))) {
    const bool quiet = running_ == 0;
    if (quiet && options_.idleTimeout > std::chrono::nanoseconds::zero()) {
      idle.expires_after(options_.idleTimeout);
      idle.async_wait([conn = conn_](const boost::system::error_code& ec) {
        if (!ec) conn->Cancel();
      });
    }
    auto n = co_await conn_->Read({reinterpret_cast<char*>(buf.data()), buf.size()});
    idle.cancel();
    if (!n) break;
    state_(ConnState::kActive);
    if (nghttp2_session_mem_recv(s_, buf.data(), *n) < 0) break;
    if (nghttp2_session_want_write(s_)) Kick();
  }
  closed_ = true;
  wake_.Signal();
  for (auto& [id, st] : streams_) {
    st->closed = true;
    st->inWake.Signal();
    st->outWake.Signal();
  }
  (void)conn_->Close();
  while (running_ > 0) co_await allEnded_.Receive();
  (void)co_await writerEnded_.Receive();
  streams_.clear();
  state_(ConnState::kClosed);
}

Task<Result<size_t>> H2Request::ReadBody(std::span<char> buf) {
  for (;;) {
    if (st_->inOff < st_->in.size()) {
      const size_t n = std::min(buf.size(), st_->in.size() - st_->inOff);
      std::copy_n(st_->in.data() + st_->inOff, n, buf.data());
      st_->inOff += n;
      if (st_->inOff == st_->in.size()) {
        st_->in.clear();
        st_->inOff = 0;
      }
      s_.Consumed(*st_, n);
      if (!s_.Closed() && nghttp2_session_want_write(s_.session())) s_.Kick();
      co_return n;
    }
    if (st_->inEnded) co_return 0;
    if (st_->closed || s_.Closed()) co_return base::Fail("http2: stream closed");
    if (!co_await s_.WaitBody(st_)) co_return base::Fail("http2: request body timed out");
  }
}

Status H2Writer::submit(bool final) {
  if (st_->closed || s_.Closed()) return base::Fail("http2: stream closed");
  if (final) st_->outFinal = true;
  if (!st_->submitted) {
    st_->submitted = true;
    // The session copies the fields when the response is submitted, so they are handed over
    // where they lie; only a name with capitals gets a lower-case copy.
    std::vector<nghttp2_nv> nv;
    std::vector<std::string> lowered;
    size_t capitals = 0;
    for (const auto& f : fields_) {
      const auto name = f.name_string();
      if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        ++capitals;
      }
    }
    nv.reserve(std::distance(fields_.begin(), fields_.end()) + 2);
    lowered.reserve(capitals);  // no reallocation: the entries point into these strings
    auto add = [&nv](std::string_view name, std::string_view value) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    char status[16];
    const auto status_end = fmt::format_to_n(status, sizeof(status), "{}", status_).out;
    add(":status", std::string_view(status, status_end - status));
    for (const auto& f : fields_) {
      std::string_view name = f.name_string();
      if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        auto& low = lowered.emplace_back(name);
        for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        name = low;
      }
      // Connection-specific fields have no place in HTTP/2.
      if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
          name == "transfer-encoding" || name == "upgrade") {
        continue;
      }
      add(name, f.value());
    }
    std::string length;
    if (final && !head_ && fields_.find(http::field::content_length) == fields_.end() &&
        status_ / 100 != 1 && status_ != 204 && status_ != 304) {
      length = std::to_string(st_->out.size() - st_->outOff);
      add("content-length", length);
    }
    const bool body = !(head_ || status_ / 100 == 1 || status_ == 204 || status_ == 304);
    nghttp2_data_provider prd;
    prd.source.ptr = st_.get();
    prd.read_callback = readOut;
    const int rv =
        nghttp2_submit_response(s_.session(), st_->id, nv.data(), nv.size(), body ? &prd : nullptr);
    if (rv != 0) return base::Fail(nghttp2_strerror(rv));
    return {};
  }
  if (st_->deferred) {
    st_->deferred = false;
    nghttp2_session_resume_data(s_.session(), st_->id);
  }
  return {};
}

Task<Status> H2Writer::Write(std::span<const char> data) {
  if (!wroteHeader_) WriteHeader(200);
  if (head_) co_return Status{};
  st_->out.append(data.data(), data.size());
  if (st_->out.size() - st_->outOff < kStreamBuffer / 8) co_return Status{};
  if (auto st = submit(false); !st) co_return st;
  s_.Kick();
  while (st_->out.size() - st_->outOff >= kStreamBuffer && !st_->closed && !s_.Closed()) {
    co_await st_->outWake.Wait();
  }
  if (st_->closed || s_.Closed()) co_return base::Fail("http2: stream closed");
  co_return Status{};
}

Task<Status> H2Writer::Flush() {
  if (!wroteHeader_) WriteHeader(200);
  if (auto st = submit(false); !st) co_return st;
  s_.Kick();
  co_return Status{};
}

Task<Status> H2Writer::Finish() {
  if (!wroteHeader_) WriteHeader(200);
  auto st = submit(true);
  s_.Kick();
  co_return st;
}

}  // namespace

Task<void> ServeHTTP2(ConnPtr conn, Handler& handler, const ServerOptions& options,
                      const std::function<void(ConnState)>& state) {
  H2Session session(std::move(conn), handler, options, state);
  co_await session.Run();
}

}  // namespace tollgate::web
