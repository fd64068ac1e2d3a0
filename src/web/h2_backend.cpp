/*
 * Forwards a client's request to the backend over one kept connection, HTTP/2 if the backend picks
 * it in the TLS handshake and HTTP/1.1 otherwise. ProxyHTTP2Request calls forward, which finds or
 * makes the reverse proxy; that acquires a link, dialling if none is usable, and the link's
 * RoundTrip streams body and answer. Over HTTP/2 a reader and a writer task share one nghttp2
 * session with the request coroutines, which wake the writer after queueing work. The `sent` flag
 * tells whether an answer has begun: until then a failure can still become an error page.
 */
#include "web/h2_backend.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <map>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "base/queue.h"
#include "proxy/rule_check.h"
#include "web/task_wake.h"

namespace tollgate::web {

namespace log = base::log;

// The internals have a namespace of their own: the folder's unity build joins files whose
// anonymous namespaces hold helpers of the same names.
namespace h2road {
namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Also the size at which the HTTP/1.1 path stops gathering request bytes and writes them out.
constexpr size_t kBodyChunk = 16 * 1024;
// Request body bytes a stream holds for the backend before reading more from the client waits.
constexpr size_t kUploadBuffer = 256 * 1024;
// The receive windows bound what an answer can hold here before the client takes it.
constexpr int32_t kStreamWindow = 1 << 20;
// Sixteen times the stream window, so sixteen slow clients can each fill their own stream's window
// before the shared one runs out.
constexpr int32_t kSessionWindow = 16 << 20;
// The ALPN wire form: each name follows a byte with its length, 2 for "h2" and 8 for "http/1.1",
// in order of preference.
constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Content-Length is not in the list, so the HTTP/1.1 path leaves it out by itself.
bool hopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "connection",        "keep-alive",         "proxy-connection",   "te", "trailer", "upgrade",
      "transfer-encoding", "proxy-authenticate", "proxy-authorization"};
  for (auto n : kNames) {
    if (boost::beast::iequals(n, name)) return true;
  }
  return false;
}

// Hop-by-hop fields, and those the Connection fields name, go no further than this hop.
template <class Fields>
std::vector<std::string> connectionTokens(const Fields& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) {
    if (!boost::beast::iequals(f.name_string(), "connection")) continue;
    std::string_view v = f.value();
    // Splits one field value at its commas. "close, X-Foo" gives "close" and "x-foo"; empty
    // elements, as in "a,,b", are skipped.
    while (!v.empty()) {
      auto comma = v.find(',');
      auto tok = v.substr(0, comma);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (!tok.empty()) out.push_back(lower(tok));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool dropped(std::string_view name, const std::vector<std::string>& tokens) {
  if (hopByHop(name)) return true;
  for (const auto& t : tokens) {
    if (boost::beast::iequals(t, name)) return true;
  }
  return false;
}

// `host` picks the backend's TLS settings; `hostport` keeps port and brackets as written and
// stands in for a missing Host field.
struct Target {
  std::string scheme;  // "https" or "http"
  std::string host;    // without port or brackets
  std::string hostport;
};

Result<Target> parseURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return base::Failf("parse {:?}: missing scheme", url);
  Target t;
  t.scheme = lower(url.substr(0, sep));
  auto rest = url.substr(sep + 3);
  t.hostport = std::string(rest.substr(0, rest.find_first_of("/?#")));
  if (t.hostport.empty()) return base::Failf("parse {:?}: missing host", url);
  std::string_view hp = t.hostport;
  if (hp.front() == '[') {
    t.host = std::string(hp.substr(1, hp.find(']') - 1));
  } else {
    t.host = std::string(hp.substr(0, hp.rfind(':')));
  }
  if (t.scheme != "https" && t.scheme != "http") {
    return base::Failf("unsupported protocol scheme {:?}", t.scheme);
  }
  return t;
}

// What a request's body is known to be before reading it.
bool bodyKnownEmpty(const Request& r) {
  // Content-Length decides before Transfer-Encoding. False means the body has to be read to find
  // out, and it may still turn out to be empty.
  const auto& h = r.Header();
  auto cl = h.find(http::field::content_length);
  if (cl != h.end()) return cl->value() == "0";
  if (h.find(http::field::transfer_encoding) != h.end()) return false;
  // An HTTP/1.x request has a body only with one of the two; an HTTP/2 request may have one
  // without either, unless its header block ended its stream.
  return r.Proto() != "HTTP/2.0" || r.NoBody();
}

// --- HTTP/2 session --------------------------------------------------------------------------

struct ClientStream {
  // Stays 0 until submitPending has given the request to the session.
  int32_t id = 0;
  std::vector<std::string> names;
  std::vector<std::string> values;
  // Request body bytes the session has not taken yet.
  std::string out;
  // How much of `out` the session has taken. `out` is emptied only when all of it is taken, so the
  // unsent amount is out.size() - outOff.
  size_t outOff = 0;
  // No more bytes will be appended to `out`; what it still holds must go out first.
  bool outFinal = false;
  // The session asked for body bytes when there were none and will not ask again until resume()
  // tells it to.
  bool deferred = false;
  bool submitted = false;
  // The upload task's waits, made only for a body that follows the header: most requests have
  // none, and a queue costs several allocations.
  std::unique_ptr<base::Queue<bool>> outWake;
  // The answer.
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set by the final answer's header, not by interim ones. Header fields arriving later are
  // trailers.
  bool headersDone = false;
  // Answer bytes received but not yet taken by RoundTrip; they count against the receive windows
  // until they are consumed.
  std::string in;
  bool inEnded = false;
  // Separate from inEnded: a stream can be closed by a reset or a lost connection without its
  // answer being complete.
  bool closed = false;
  uint32_t errorCode = 0;
  TaskWake inWake;
  // The task that reads the rest of the client's body.
  bool uploading = false;
  std::unique_ptr<base::Queue<bool>> uploadEnded;

  void wake() {
    inWake.Signal();
    if (outWake) outWake->TrySend(true);
  }
};

// Called by the session when it can send body bytes for a stream. It has three results: bytes
// copied, deferred when there are none yet, or the end flag once the body is final and used up.
// With 20000 bytes held and a length of 16384, the first call copies 16384 and the next the
// remaining 3616.
ssize_t readUpload(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                   nghttp2_data_source* source, void*) {
  auto* st = static_cast<ClientStream*>(source->ptr);
  const size_t n = std::min(st->out.size() - st->outOff, length);
  std::copy_n(st->out.data() + st->outOff, n, buf);
  st->outOff += n;
  if (st->outOff == st->out.size()) {
    st->out.clear();
    st->outOff = 0;
  }
  // Room was made, so an upload waiting at the kUploadBuffer limit can look again.
  if (n > 0 && st->outWake) st->outWake->TrySend(true);
  if (n == 0 && !st->outFinal) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  // The end can ride on the last bytes, or come with a length of zero when the body turned out to
  // be over after they had gone.
  if (st->outFinal && st->out.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// One HTTP/2 connection shared by many requests. The session does no I/O itself: readLoop feeds it
// what arrives and writeLoop sends what it produces. Other code that queues frames must call
// kick(), or they stay in the session until something else wakes the writer. Once closed_ is set
// it stays set and the object takes no more requests.
class H2Client : public std::enable_shared_from_this<H2Client> {
 public:
  H2Client(proxy::ConnPtr conn, std::string id) : conn_(std::move(conn)), id_(std::move(id)) {}
  ~H2Client() {
    if (s_ != nullptr) nghttp2_session_del(s_);
  }

  Status Start(const asio::any_io_executor& ex);
  // Takes new streams: neither gone nor told to go away.
  bool Usable() const { return !closed_ && nghttp2_session_check_request_allowed(s_) != 0; }
  void Close() {
    // Ends all the waiting requests before the connection goes, so that they return an error
    // instead of waiting on.
    fail("backend connection closed");
    (void)conn_->Close();
  }
  // `sent`: whether the answer's header went to the client.
  Task<Status> RoundTrip(ResponseWriter& w, Request& r, const Target& t, bool& sent);

 private:
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* p);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* p);
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* p);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* p);

  // The callbacks look streams up without taking a share: none of them drops one.
  ClientStream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void kick() {
    if (!closed_) wake_.Signal();
  }
  // A stream not yet submitted needs no resume call: the writer will submit it with whatever `out`
  // and outFinal hold by then. The kick is needed in both cases.
  void resume(ClientStream& st) {
    if (st.submitted && st.deferred && !st.closed) {
      st.deferred = false;
      nghttp2_session_resume_data(s_, st.id);
    }
    kick();
  }
  void fail(const std::string& why);
  void submitPending();
  Task<void> readLoop();
  Task<void> writeLoop();
  Task<void> upload(std::shared_ptr<ClientStream> st, Request& r);

  proxy::ConnPtr conn_;
  std::string id_;
  nghttp2_session* s_ = nullptr;
  asio::any_io_executor ex_;
  // Submitted streams by id. The share held here keeps valid the plain pointer that readUpload
  // gets; fail() and onStreamClose drop it.
  std::map<int32_t, std::shared_ptr<ClientStream>> streams_;
  // Requests made since the writer last ran: submitted by it, so that a request whose body is
  // already known to be empty goes out as one frame that ends the stream.
  std::vector<std::shared_ptr<ClientStream>> pending_;
  TaskWake wake_;
  bool closed_ = false;
};

// Must be called once, on an object held by a shared_ptr, and before Usable(), which asks the
// session. The connection should already be through its TLS handshake.
Status H2Client::Start(const asio::any_io_executor& ex) {
  ex_ = ex;
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window updates follow what the client has taken, so a slow client slows the backend.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // `this` is handed to each callback as its last argument, which is how the static functions
  // reach the object.
  const int rv = nghttp2_session_client_new2(&s_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return base::Failf("http2: client session not made: {}", nghttp2_strerror(rv));
  // Server push is refused, as nothing here would take a pushed stream.
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 2);
  // Stream 0 stands for the whole connection, whose window is not covered by the settings above.
  nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kSessionWindow);
  // Both tasks hold a share, so the object and its session live until both loops have returned.
  auto self = shared_from_this();
  auto reader = [self]() { return self->readLoop(); };
  base::Spawn(ex_, "http2 backend reader", std::move(reader));
  auto writer = [self]() { return self->writeLoop(); };
  base::Spawn(ex_, "http2 backend writer", std::move(writer));
  // Sends the connection preface and the settings right away instead of with the first request.
  kick();
  return {};
}

int H2Client::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* p) {
  auto* self = static_cast<H2Client*>(p);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto st = self->find(f->hd.stream_id);
  if (!st || st->headersDone) return 0;  // trailers are not passed on
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    unsigned code = 0;
    // "204" goes 2, 20, 204. The field arrives before the ordinary ones, and onFrameRecv judges
    // the result.
    for (char c : v) code = code * 10 + static_cast<unsigned>(c - '0');
    st->status = code;
  } else if (!n.empty() && n[0] != ':') {
    // Other names starting with a colon are pseudo-header fields and do not belong in the client's
    // answer.
    st->headers.emplace_back(n, v);
  }
  return 0;
}

// Runs when a frame is complete, so after a header frame all its fields are in place through
// onHeader. It then settles whether they were the final answer and wakes the waiting request.
int H2Client::onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* p) {
  auto* self = static_cast<H2Client*>(p);
  if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
  auto st = self->find(f->hd.stream_id);
  if (!st) return 0;
  if (f->hd.type == NGHTTP2_HEADERS && !st->headersDone) {
    // A 103 is wiped and the wait goes on; a 200 that follows starts from empty fields.
    if (st->status >= 200) {
      st->headersDone = true;
    } else {
      // An interim answer; the final one follows.
      st->status = 0;
      st->headers.clear();
    }
  }
  // Trailers can carry this flag too, so it is looked at outside the branch above.
  if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) st->inEnded = true;
  st->inWake.Signal();
  return 0;
}

int H2Client::onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                          void* p) {
  auto* self = static_cast<H2Client*>(p);
  if (auto st = self->find(id)) {
    // The bytes are not reported as consumed here. RoundTrip does that once the client has taken
    // them, which is what holds a fast backend back.
    st->in.append(reinterpret_cast<const char*>(data), len);
    st->inWake.Signal();
  } else {
    // Nobody takes these bytes any more; the window must not shrink for them.
    nghttp2_session_consume_connection(self->s_, len);
  }
  return 0;
}

int H2Client::onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* p) {
  auto* self = static_cast<H2Client*>(p);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  it->second->closed = true;
  it->second->errorCode = code;
  // Woken before the erase drops this share. RoundTrip holds another, so it can still pass on the
  // answer bytes left in `in`.
  it->second->wake();
  self->streams_.erase(it);
  return 0;
}

void H2Client::fail(const std::string& why) {
  if (closed_) return;
  // Set first, so that a second call returns at once: the reader, the writer and Close() may all
  // arrive here for the same failure.
  closed_ = true;
  log::Info("PROXY [{}] http2 backend session ended: {}", id_, why);
  for (auto& [id, st] : streams_) {
    st->closed = true;
    st->errorCode = NGHTTP2_CANCEL;
    st->wake();
  }
  for (auto& st : pending_) {
    st->closed = true;
    // These requests were never given to the session, hence a different code from the streams
    // above.
    st->errorCode = NGHTTP2_REFUSED_STREAM;
    st->wake();
  }
  streams_.clear();
  pending_.clear();
  // Lets a waiting writer see closed_ and leave its loop.
  wake_.Signal();
}

// Turns waiting requests into streams. Only the writer calls it, right before collecting output,
// so a body that was found empty in the meantime is already marked as such.
void H2Client::submitPending() {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& st : pending) {
    // The request was given up before its turn, for example because the client's body could not be
    // read.
    if (st->closed) continue;
    std::vector<nghttp2_nv> nv;
    nv.reserve(st->names.size());
    for (size_t i = 0; i < st->names.size(); ++i) {
      // With no flags set, nghttp2 copies names and values, so these pointers need to hold only
      // during the submit call.
      nv.push_back({reinterpret_cast<uint8_t*>(st->names[i].data()),
                    reinterpret_cast<uint8_t*>(st->values[i].data()), st->names[i].size(),
                    st->values[i].size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd;
    prd.source.ptr = st.get();
    prd.read_callback = readUpload;
    // Without a provider the header frame itself ends the stream. With one, the stream stays open
    // until readUpload reports the end.
    const bool body = !(st->outFinal && st->out.empty());
    const int32_t id =
        nghttp2_submit_request(s_, nullptr, nv.data(), nv.size(), body ? &prd : nullptr, nullptr);
    // Only this request fails; the others in the list are still submitted.
    if (id < 0) {
      st->closed = true;
      st->errorCode = NGHTTP2_INTERNAL_ERROR;
      st->wake();
      continue;
    }
    st->id = id;
    st->submitted = true;
    streams_[id] = st;
  }
}

// The one place that writes to the connection, so frames of different streams cannot mix within a
// write. It sleeps until kicked, then sends until the session has nothing left.
Task<void> H2Client::writeLoop() {
  auto self = shared_from_this();
  std::string wire;
  while (!closed_) {
    co_await wake_.Wait();
    if (closed_) break;
    submitPending();
    for (;;) {
      wire.clear();
      const uint8_t* data = nullptr;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(s_, &data)) > 0) {
        // Copied because the pointer is valid only until the next call, and joined so that many
        // small frames take one write.
        wire.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (n < 0) {
        fail(nghttp2_strerror(static_cast<int>(n)));
        break;
      }
      // Tested after each write as well, since requests may have queued more while it was under
      // way.
      if (wire.empty()) break;
      auto wr = co_await conn_->Write({wire.data(), wire.size()});
      if (!wr) {
        fail(wr.error().message());
        break;
      }
      if (closed_) break;
      // Streams submitted while the bytes went out ride the next write.
      submitPending();
    }
  }
  (void)conn_->Close();
}

// The one place that reads from the connection. The callbacks run inside the mem_recv call below,
// fill the streams and wake their requests. Leaving the loop for whatever reason ends all of them
// through fail().
Task<void> H2Client::readLoop() {
  auto self = shared_from_this();
  std::vector<char> buf(kReadChunk);
  std::string why = "EOF";
  while (!closed_) {
    auto n = co_await conn_->Read(buf);
    if (!n) {
      why = n.error().message();
      break;
    }
    const auto rv = nghttp2_session_mem_recv(s_, reinterpret_cast<const uint8_t*>(buf.data()), *n);
    if (rv < 0) {
      why = nghttp2_strerror(static_cast<int>(rv));
      // Tell the backend why before going.
      kick();
      break;
    }
    // Received frames can call for a reply, such as the acknowledgement of a ping or of settings.
    if (nghttp2_session_want_write(s_)) kick();
    // The session has nothing more to do in either direction, as after a go-away once the last
    // stream is finished.
    if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) break;
  }
  fail(why);
  (void)conn_->Close();
}

// Feeds the rest of the client's body to the stream while RoundTrip passes on the answer. It uses
// the request by reference, so RoundTrip waits for it to finish before returning. Every way out of
// the loop reaches the two lines at the end that report this.
Task<void> H2Client::upload(std::shared_ptr<ClientStream> st, Request& r) {
  auto self = shared_from_this();
  std::vector<char> buf(kBodyChunk);
  for (;;) {
    auto n = co_await r.ReadBody(buf);
    if (!n) {
      // The client's body broke off: the backend must not take the part as the whole.
      if (!st->closed && st->submitted) {
        nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
        kick();
      }
      // Set even for a stream not yet submitted, so that submitPending passes over it.
      st->closed = true;
      st->wake();
      break;
    }
    if (*n == 0) {
      // Zero bytes is the end of the body. The resume lets the session ask once more and learn
      // that it is over.
      st->outFinal = true;
      if (!st->closed) resume(*st);
      break;
    }
    if (st->closed) continue;  // the answer is over; the rest of the body goes nowhere
    st->out.append(buf.data(), *n);
    resume(*st);
    // The limit is tested after appending, so up to one chunk less a byte may be held above it. A
    // wake-up may come while the buffer is still full, hence the loop; closing the stream wakes it
    // too, so it does not hang on a dead stream.
    while (st->out.size() - st->outOff >= kUploadBuffer && !st->closed) {
      co_await st->outWake->Receive();
    }
  }
  // Cleared before the signal, because RoundTrip tests this flag again after each wake-up.
  st->uploading = false;
  st->uploadEnded->TrySend(true);
}

// Copies the header, queues the request, sends the body and streams the answer back. While `sent`
// is false an error return still leaves the caller free to write its own answer.
Task<Status> H2Client::RoundTrip(ResponseWriter& w, Request& r, const Target& t, bool& sent) {
  auto self = shared_from_this();
  auto st = std::make_shared<ClientStream>();
  const auto& h = r.Header();
  st->names.reserve(16);
  st->values.reserve(16);
  auto authority = h.find(http::field::host);
  auto add = [&st](std::string name, std::string_view value) {
    st->names.push_back(std::move(name));
    st->values.emplace_back(value);
  };
  // HTTP/2 wants the pseudo-header fields ahead of all others, so these four are added before the
  // loop.
  add(":method", h.method_string());
  add(":scheme", t.scheme);
  add(":authority",
      authority != h.end() ? std::string_view(authority->value()) : std::string_view(t.hostport));
  add(":path", h.target().empty() ? std::string_view("/") : std::string_view(h.target()));
  const auto tokens = connectionTokens(h);
  for (const auto& f : h) {
    const auto name = f.name_string();
    // Already sent as :authority above.
    if (f.name() == http::field::host) continue;
    if (dropped(name, tokens)) {
      // The one TE an HTTP/2 request may carry.
      if (boost::beast::iequals(name, "te") && boost::beast::iequals(f.value(), "trailers")) {
        add("te", "trailers");
      }
      continue;
    }
    // HTTP/2 field names must be lower case.
    add(lower(name), f.value());
  }
  if (bodyKnownEmpty(r)) st->outFinal = true;
  pending_.push_back(st);
  kick();

  if (!st->outFinal) {
    st->outWake = std::make_unique<base::Queue<bool>>(1);
    st->uploadEnded = std::make_unique<base::Queue<bool>>(1);
    // The first read decides whether the request goes out with a body; a body still on its way
    // is read by a task of its own, so that its answer can flow meanwhile.
    std::vector<char> buf(kBodyChunk);
    // The writer may run while this waits. It then submits the stream with an open body and the
    // session defers it. If the read ends first with zero bytes, the request still goes out as a
    // header frame alone; otherwise the resume below leads to an empty final data frame.
    auto n = co_await r.ReadBody(buf);
    if (!n) {
      st->closed = true;
      if (st->submitted) {
        nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
        kick();
      }
      co_return base::Failf("reading the request body: {}", n.error().message());
    }
    if (*n == 0) {
      st->outFinal = true;
      resume(*st);
    } else {
      st->out.append(buf.data(), *n);
      resume(*st);
      // Set before the task is started, so that the wait at the end cannot miss an upload that has
      // not run yet.
      st->uploading = true;
      auto body = [self, st, &r]() { return self->upload(st, r); };
      base::Spawn(ex_, "http2 backend upload", std::move(body));
    }
  }

  Status result;
  while (!st->headersDone && !st->closed) co_await st->inWake.Wait();
  // `sent` is still false here, so the caller can answer with an error page.
  if (!st->headersDone) {
    result = base::Failf("backend stream closed before its answer: {}",
                         nghttp2_http2_strerror(st->errorCode));
  } else {
    const auto answer_tokens = [&st] {
      std::vector<std::string> out;
      for (const auto& [n, v] : st->headers) {
        if (n == "connection") {
          http::fields f;
          f.insert(http::field::connection, v);
          auto more = connectionTokens(f);
          out.insert(out.end(), more.begin(), more.end());
        }
      }
      return out;
    }();
    for (const auto& [n, v] : st->headers) {
      // insert keeps repeated fields such as Set-Cookie apart, where set would leave only the
      // last.
      if (!dropped(n, answer_tokens)) w.Header().insert(n, v);
    }
    w.WriteHeader(st->status);
    // From here on a failure can only cut the answer short, since its status has been written.
    sent = true;
    std::string chunk;
    for (;;) {
      // Buffered bytes come before both end tests below. A stream may have ended or closed while
      // its last bytes were still waiting here.
      if (!st->in.empty()) {
        chunk.clear();
        // Swapped out first, as the reader may append to `in` while the write is suspended.
        std::swap(chunk, st->in);
        auto wr = co_await w.Write({chunk.data(), chunk.size()});
        if (!wr) {
          if (!st->closed) {
            nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
            kick();
          }
          result = base::Failf("writing the answer: {}", wr.error().message());
          break;
        }
        if (!closed_) {
          // Gives the bytes back to the stream's and the session's windows after the client took
          // them. A client that stops reading therefore leaves the backend at most 1 MiB to send
          // on this stream.
          nghttp2_session_consume(s_, st->id, chunk.size());
          if (nghttp2_session_want_write(s_)) kick();
        }
        continue;
      }
      // Tested before `closed`, because a stream that finished normally has both set and is no
      // failure.
      if (st->inEnded) break;
      if (st->closed) {
        result =
            base::Failf("backend stream ended early: {}", nghttp2_http2_strerror(st->errorCode));
        break;
      }
      // What came so far goes to the client before waiting for more.
      (void)co_await w.Flush();
      co_await st->inWake.Wait();
    }
  }
  // Answer bytes nobody will take still count against the session's window.
  if (!st->in.empty() && !closed_) nghttp2_session_consume_connection(s_, st->in.size());
  while (st->uploading) co_await st->uploadEnded->Receive();
  co_return result;
}

// --- HTTP/1.1 over the same kind of connection -------------------------------------------------

class H1Client {
 public:
  // The single value in the queue is the right to use the connection. It is put in here, taken by
  // RoundTrip and put back when that is done.
  explicit H1Client(proxy::ConnPtr conn) : conn_(std::move(conn)) { turn_.TrySend(true); }
  bool Usable() const { return !broken_; }
  void Close() {
    broken_ = true;
    (void)conn_->Close();
  }
  // `unsent`: the connection had ended before this request's turn, so nothing was written.
  Task<Status> RoundTrip(ResponseWriter& w, Request& r, bool& sent, bool& unsent);

 private:
  Task<Status> exchange(ResponseWriter& w, Request& r, bool& sent);
  Task<Result<size_t>> readMore() {
    const size_t old = buf_.size();
    // Grows the buffer by one chunk, reads behind the bytes already there and trims it to what
    // came. With 100 bytes held and 40 read, the size goes 100, 16484, 140; a failed read leaves
    // 100.
    buf_.resize(old + kReadChunk);
    auto n = co_await conn_->Read({buf_.data() + old, kReadChunk});
    buf_.resize(old + (n ? *n : 0));
    co_return n;
  }

  proxy::ConnPtr conn_;
  // Kept between requests' reads and between an interim answer and the final one, since one read
  // may bring the end of one message and the start of the next.
  std::string buf_;  // read from the backend, not parsed yet
  bool broken_ = false;
  base::Queue<bool> turn_{1};
};

Task<Status> H1Client::RoundTrip(ResponseWriter& w, Request& r, bool& sent, bool& unsent) {
  // One request at a time on the connection.
  co_await turn_.Receive();
  Status st = base::Fail("backend connection closed");
  // Looked at after the turn came, since the request before may have ended the connection. Neither
  // the request's body nor the answer has been touched, so the caller may repeat it elsewhere.
  unsent = broken_;
  if (!broken_) st = co_await exchange(w, r, sent);
  // After a failure, part of a request or answer may be left on the connection, and the next
  // request could not tell where its own answer starts.
  if (!st) Close();
  // Returned on failure too; otherwise the requests waiting behind this one would never wake.
  turn_.TrySend(true);
  co_return st;
}

// Writes the whole request, then reads the answer, so unlike HTTP/2 no answer flows while the body
// is still being sent.
Task<Status> H1Client::exchange(ResponseWriter& w, Request& r, bool& sent) {
  const auto& h = r.Header();
  http::request<http::empty_body> req;
  req.method_string(h.method_string());
  req.target(h.target());
  // Always HTTP/1.1 towards the backend, whatever version the client used.
  req.version(11);
  const auto tokens = connectionTokens(h);
  for (const auto& f : h) {
    // The body's length is described anew below, so the client's own field is not copied along
    // with the rest.
    if (dropped(f.name_string(), tokens) || f.name() == http::field::content_length) continue;
    req.insert(f.name_string(), f.value());
  }
  const bool empty = bodyKnownEmpty(r);
  auto cl = h.find(http::field::content_length);
  // A body of unknown length needs chunks, because the connection stays open and its end would not
  // be seen otherwise. An HTTP/2 client can send such a body.
  const bool chunked = !empty && cl == h.end();
  if (cl != h.end()) {
    req.set(http::field::content_length, cl->value());
  } else if (chunked) {
    req.set(http::field::transfer_encoding, "chunked");
  }
  std::ostringstream head;
  head << req.base();
  // The head stays in the same buffer as the first body bytes, so a small request goes out in one
  // write.
  std::string out = head.str();
  std::vector<char> buf(kBodyChunk);
  if (!empty) {
    for (;;) {
      auto n = co_await r.ReadBody(buf);
      if (!n) co_return base::Failf("reading the request body: {}", n.error().message());
      if (*n == 0) {
        if (chunked) out += "0\r\n\r\n";
        break;
      }
      // The size is in hexadecimal: "hello" becomes "5\r\nhello\r\n", and a full buffer of 16384
      // bytes starts with "4000". The zero-sized chunk above ends the body.
      if (chunked) out += fmt::format("{:x}\r\n", *n);
      out.append(buf.data(), *n);
      if (chunked) out += "\r\n";
      if (out.size() >= kBodyChunk) {
        auto wr = co_await conn_->Write({out.data(), out.size()});
        if (!wr) co_return std::unexpected(wr.error());
        out.clear();
      }
    }
  }
  if (!out.empty()) {
    auto wr = co_await conn_->Write({out.data(), out.size()});
    if (!wr) co_return std::unexpected(wr.error());
  }

  for (;;) {
    // A new parser for each answer, as one parser reads one message. An interim answer brings the
    // loop back here with buf_ keeping what followed it.
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    // An answer to HEAD may state a length but has no body; without this the parser would wait for
    // one.
    if (h.method() == http::verb::head) parser.skip(true);
    while (!parser.is_header_done()) {
      boost::system::error_code ec;
      size_t used = 0;
      if (!buf_.empty()) {
        used = parser.put(asio::buffer(buf_.data(), buf_.size()), ec);
        buf_.erase(0, used);
      }
      if (parser.is_header_done()) break;
      // need_more only says that the header is incomplete; other errors mean the answer cannot be
      // read.
      if (ec && ec != http::error::need_more) co_return base::Fail(ec.message());
      auto n = co_await readMore();
      if (!n) co_return std::unexpected(n.error());
    }
    const auto& res = parser.get();
    // 100 and 103 are skipped and the next answer is read. 101 is taken as the final one.
    if (res.result_int() / 100 == 1 && res.result_int() != 101) continue;  // interim answer
    const auto answer_tokens = connectionTokens(res.base());
    for (const auto& f : res.base()) {
      if (!dropped(f.name_string(), answer_tokens)) w.Header().insert(f.name_string(), f.value());
    }
    w.WriteHeader(res.result_int());
    sent = true;
    for (;;) {
      if (parser.is_done()) break;
      auto& body = parser.get().body();
      // The parser writes body bytes straight into buf and lowers body.size by what it used, so
      // both are set again on each pass. If 12384 remain of 16384, 4000 bytes were produced.
      body.data = buf.data();
      body.size = buf.size();
      boost::system::error_code ec;
      size_t used = 0;
      if (!buf_.empty()) used = parser.put(asio::buffer(buf_.data(), buf_.size()), ec);
      buf_.erase(0, used);
      const size_t got = buf.size() - body.size;
      body.data = nullptr;
      if (got > 0) {
        auto wr = co_await w.Write({buf.data(), got});
        if (!wr) co_return std::unexpected(wr.error());
        continue;
      }
      // The last input may hold no body bytes, just the end mark of a chunked body.
      if (parser.is_done()) break;
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
        co_return base::Fail(ec.message());
      }
      // Something such as a chunk's size line was used up and more input is at hand, so parsing
      // goes on without a read that might wait in vain.
      if (!buf_.empty() && used > 0) continue;
      (void)co_await w.Flush();
      auto n = co_await readMore();
      if (!n) {
        // Any other read error cuts the answer short. At the end of the connection the parser
        // decides: a body without a stated length is complete, one that falls short of its length
        // is an error.
        if (!n.error().Is(base::ErrorKind::kEOF)) co_return std::unexpected(n.error());
        // A body that runs to the end of the connection ends here.
        parser.put_eof(ec);
        if (ec) co_return base::Fail(ec.message());
        broken_ = true;
      }
    }
    // Closing also marks the connection broken, so the next request in line gets `unsent` and
    // moves to a new one.
    if (!parser.keep_alive()) Close();
    co_return Status{};
  }
}

}  // namespace

// --- the reverse proxy ---------------------------------------------------------------------------

// The backend connection in use: an HTTP/2 session, or HTTP/1.1 when the backend did not choose
// "h2".
struct BackendLink {
  // dial() fills exactly one of the two, and Usable() relies on that.
  std::shared_ptr<H2Client> h2;
  std::shared_ptr<H1Client> h1;
  bool Usable() const { return h2 ? h2->Usable() : h1->Usable(); }
  void Close() {
    if (h2) h2->Close();
    if (h1) h1->Close();
  }
};

}  // namespace h2road

using h2road::BackendLink;
using h2road::Target;

// Keeps one backend link for all requests of a client connection and replaces it when it is no
// longer usable. A request holds its own share of the link, so a replacement does not destroy it
// in mid-use.
class H2ReverseProxy {
 public:
  H2ReverseProxy(std::string id, Target target, proxy::BackendDialer dialer, proxy::SslCtxPtr ctx,
                 proxy::BackendTLSSettings tls)
      : id_(std::move(id)),
        target_(std::move(target)),
        dialer_(std::move(dialer)),
        ctx_(std::move(ctx)),
        tls_(std::move(tls)) {}

  Task<Status> Serve(ResponseWriter& w, Request& r, bool& sent) {
    for (;;) {
      auto link = co_await acquire();
      if (!link) co_return std::unexpected(link.error());
      // HTTP/2 requests run side by side on the link and are not repeated on failure.
      if ((*link)->h2) co_return co_await (*link)->h2->RoundTrip(w, r, target_, sent);
      bool unsent = false;
      auto st = co_await (*link)->h1->RoundTrip(w, r, sent, unsent);
      // A request that waited behind one whose answer ended the connection goes on a new one.
      if (st || !unsent) co_return st;
    }
  }

  void Close() {
    if (link_) link_->Close();
    link_.reset();
  }
  size_t Dials() const { return dials_; }

 private:
  // The link in use, or a new one. Requests that find a dial under way wait for it rather than
  // dial a second connection.
  Task<Result<std::shared_ptr<BackendLink>>> acquire() {
    for (;;) {
      // If three requests arrive with no link, the first dials and the other two wait; one dial
      // serves all three. After a successful dial they come back here and test the link again.
      if (link_ && link_->Usable()) co_return link_;
      if (!dialing_) break;
      auto waiting = dialing_;
      (void)co_await waiting->Receive();
      // Those that waited share the error of the failed dial instead of each trying one more.
      if (!link_) co_return base::Fail(lastError_);
    }
    if (link_) link_->Close();
    link_.reset();
    auto done = std::make_shared<base::Queue<bool>>(1);
    dialing_ = done;
    auto link = co_await dial();
    // The link or the error is stored before `done` is closed, so those who wake find the outcome.
    // Closing lets all of them go on, where one value would reach a single one.
    dialing_.reset();
    if (link) {
      link_ = *link;
    } else {
      lastError_ = link.error();
    }
    done->Close();
    co_return link;
  }

  Task<Result<std::shared_ptr<BackendLink>>> dial() {
    // Counted before the attempt, so failed dials are included.
    ++dials_;
    auto ex = co_await asio::this_coro::executor;
    auto tcp = co_await proxy::DialBackend(dialer_, id_);
    if (!tcp) co_return std::unexpected(tcp.error());
    auto link = std::make_shared<BackendLink>();
    // Without TLS there is no ALPN to agree on HTTP/2, so a plain backend gets HTTP/1.1.
    if (target_.scheme != "https") {
      link->h1 = std::make_shared<h2road::H1Client>(*tcp);
      co_return link;
    }
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(tls_.serverName, ec);
    auto session = std::make_shared<proxy::TlsConn>(ex, ctx_, *tcp, proxy::TlsConn::Role::kClient,
                                                    ec ? tls_.serverName : std::string());
    // An address is checked against the certificate's IP names and is never sent as SNI.
    if (!ec && !tls_.insecure) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session->ssl()), ip.to_string().c_str());
    }
    SSL_set_alpn_protos(session->ssl(), h2road::kAlpn, sizeof(h2road::kAlpn) - 1);
    auto handshake = session->Handshake();
    auto [hs, expired] = co_await proxy::WithDeadline(*tcp, proxy::kBackendTLSHandshakeTimeout,
                                                      std::move(handshake));
    if (expired || !hs) {
      (void)session->Close();
      // The time-out is tested first, so it is reported as such whatever the handshake returned.
      if (expired) co_return base::Fail("TLS handshake timeout", base::ErrorKind::kTimeout);
      co_return std::unexpected(hs.error());
    }
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(session->ssl(), &proto, &len);
    // When the backend chose nothing the length is zero, the comparison fails and HTTP/1.1 is
    // used.
    if (std::string_view(reinterpret_cast<const char*>(proto), len) == "h2") {
      link->h2 = std::make_shared<h2road::H2Client>(session, id_);
      if (auto st = link->h2->Start(ex); !st) {
        (void)session->Close();
        co_return std::unexpected(st.error());
      }
    } else {
      link->h1 = std::make_shared<h2road::H1Client>(session);
    }
    co_return link;
  }

  std::string id_;
  Target target_;
  proxy::BackendDialer dialer_;
  proxy::SslCtxPtr ctx_;
  proxy::BackendTLSSettings tls_;
  std::shared_ptr<BackendLink> link_;
  std::shared_ptr<base::Queue<bool>> dialing_;
  base::Error lastError_;
  size_t dials_ = 0;
};

// The connection must not be null. When no TLS contexts are supplied, the road makes and owns a
// set, and options_ then points into it.
H2BackendRoad::H2BackendRoad(proxy::L7ConnPtr conn, H2BackendOptions options)
    : conn_(std::move(conn)), id_(conn_->GetConnectionID()), options_(std::move(options)) {
  if (options_.contexts == nullptr) {
    ownContexts_ = std::make_unique<proxy::BackendTLSContexts>(nullptr);
    options_.contexts = ownContexts_.get();
  }
}

H2BackendRoad::~H2BackendRoad() { Close(); }

void H2BackendRoad::Close() {
  std::shared_ptr<H2ReverseProxy> p;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and closed outside it. proxy_ stays set, so a later request can still
    // use it and dial again.
    p = proxy_;
  }
  if (p) p->Close();
}

size_t H2BackendRoad::Dials() const {
  std::lock_guard lock(mu_);
  return proxy_ ? proxy_->Dials() : 0;
}

Task<Status> H2BackendRoad::ProxyHTTP2Request(ResponseWriter& w, Request& r) {
  log::Info("PROXY [{}] proxying request for conn={}", id_, static_cast<void*>(conn_.get()));
  bool sent = false;
  bool setup_failed = false;
  auto st = co_await forward(w, r, sent, setup_failed);
  // Once an answer has begun there is no room for an error page, so its status goes back as it is.
  if (st || sent) co_return st;
  co_await endStep(w, r);
  // A backend that cannot be reached or went away has had its answer; the client connection
  // stays usable and the next request dials again. A road that cannot be set up is an error.
  if (!setup_failed) co_return Status{};
  co_return st;
}

// URL, TLS settings and dialer are fetched for each request, so trouble with them fails it even
// when the proxy exists. Their values are used only by the request that makes the proxy; later
// changes do not reach it.
Task<Status> H2BackendRoad::forward(ResponseWriter& w, Request& r, bool& sent, bool& setup_failed) {
  auto setup_error = [&setup_failed](std::string text) {
    setup_failed = true;
    log::Error("{}", text);
    return base::Fail(std::move(text));
  };
  const std::string url = conn_->GetBackendURL();
  auto target = h2road::parseURL(url);
  if (url.empty() || !target) {
    co_return setup_error(fmt::format("PROXY [{}] could not derive backend URL", id_));
  }
  log::Info("PROXY [{}] backend url is: {}", id_, url);
  auto tls = conn_->GetBackendTLSConfig(target->host);
  if (!tls) {
    co_return setup_error(fmt::format("PROXY [{}] could not retrieve backend TLS config", id_));
  }
  auto dialer = co_await conn_->GetBackendAddrDialer();
  if (!dialer) co_return setup_error(dialer.error().message());

  // The reverse proxy is made with no suspension between looking for it and keeping it, so of
  // several streams that arrive together exactly one makes it; the others take that one. Its one
  // backend connection is dialled by the first request that needs it, and requests that come
  // meanwhile wait for that dial.
  std::shared_ptr<H2ReverseProxy> p;
  {
    std::lock_guard lock(mu_);
    p = proxy_;
  }
  if (!p) {
    auto ctx = options_.contexts->Get(*tls);
    if (!ctx) co_return setup_error(ctx.error().message());
    std::lock_guard lock(mu_);
    // Tested again under the lock, so that a proxy stored since the first look is taken and not
    // replaced.
    if (!proxy_) {
      proxy_ = std::make_shared<H2ReverseProxy>(id_, std::move(*target), std::move(*dialer),
                                                std::move(*ctx), std::move(*tls));
    }
    p = proxy_;
  }
  auto st = co_await p->Serve(w, r, sent);
  if (!st) log::Warn("PROXY [{}] http2 backend: {}", id_, st.error().message());
  co_return st;
}

// Answers a request the backend did not: an asset from the installed pages, a plain 503 when there
// are no pages, or else the rendered 503 page. It must run only while nothing has been sent.
Task<void> H2BackendRoad::endStep(ResponseWriter& w, Request& r) {
  const std::string path = proxy::EscapedPath(r.Header().target());
  // The error page's own assets are requested over this same connection, so they have to be served
  // here while the backend is away.
  if (webHTMLFSAndHandler::IsAssetPath(path) && options_.pages) {
    auto asset = options_.pages->ServeAsset(path);
    w.Header().set(http::field::content_type, asset.content_type);
    w.WriteHeader(static_cast<unsigned>(asset.status));
    (void)co_await w.Write({asset.body.data(), asset.body.size()});
    co_return;
  }
  if (!options_.pages) {
    w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
    w.WriteHeader(503);
    const std::string text = std::string(kUnavailableTitle) + "\n";
    (void)co_await w.Write({text.data(), text.size()});
    co_return;
  }
  auto page = options_.pages->RenderError(kUnavailableMessage, kUnavailableTitle, id_,
                                          std::chrono::system_clock::now());
  w.Header().set(http::field::content_type, "text/html; charset=utf-8");
  w.WriteHeader(503);
  // The status is already written, so a page that fails to render leaves a 503 with an empty body.
  if (!page) {
    log::Error("error rendering template {}", page.error().message());
    co_return;
  }
  (void)co_await w.Write({page->data(), page->size()});
}

}  // namespace tollgate::web
