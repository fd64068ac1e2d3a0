/*
 * Serves a connection once its way is chosen: through the layer-7 front (HTTP by policy, CONNECT,
 * web tunnel, health check) or as a plain relay in permissive mode. ServerHandOffs puts these
 * entries into a table of functions and fills their deps from the connection's helpers. Except for
 * isHealthCheck, each entry runs a periodic re-check beside the serving and stops it before it
 * returns. Bytes read early to classify a connection are not lost: the record's inner connection
 * is replaced by one that hands them out first. Tasks that point into an entry's frame are waited
 * for before that frame ends.
 */
#include "proxy/handoffs.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <limits>

#include "base/gotime.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/record_text.h"
#include "proxy/link_record.h"
#include "proxy/server_mode.h"
#include "proxy/service_directory.h"

namespace tollgate::proxy {

namespace log = base::log;
namespace http = boost::beast::http;

namespace {

// The prefetch reads again while it holds fewer than the minimum, and its reads together stay
// within the maximum: after 2 bytes the next read asks for at most 1022, while a first read of 300
// bytes ends it.
constexpr size_t kHealthPeekMin = 4;
constexpr size_t kHealthPeekMax = 1024;

constexpr std::string_view kAnswer200 = "HTTP/1.1 200 OK\r\n\r\n";
constexpr std::string_view kAnswer400 = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr std::string_view kAnswer401 = "HTTP/1.1 401 Unauthorized\r\n\r\n";
constexpr std::string_view kAnswer500 = "HTTP/1.1 500 Internal Server Error\r\n\r\n";

// tolower is undefined for negative values, which a byte above 127 gives where char is signed;
// hence the step through unsigned char.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Runs `op` beside the caller and waits for it at most `limit`. On time-out `on_timeout` runs
// (it must make `op` end soon, by closing what op waits on) and op's end is still waited for,
// so that nothing op uses is let go while it runs; the result is then none.
template <class T>
Task<std::optional<T>> withinLimit(Task<T> op, std::chrono::nanoseconds limit,
                                   base::ManualClock* clock,
                                   const std::function<Task<void>()>& on_timeout) {
  // Held by this coroutine and by op's completion handler, so the result has a place to go even if
  // this frame is destroyed first.
  struct State {
    std::optional<T> result;
    base::Queue<bool> done{0};
  };
  auto st = std::make_shared<State>();
  // Not within the co_spawn call: a lambda made in the same expression as a co_await may capture
  // a copy that does not outlive the suspension.
  auto ex = co_await asio::this_coro::executor;
  // The result is stored before the queue closes, since the close is what wakes the waiter. An
  // exception skips both and leaves through the executor, so a throwing op is not turned into an
  // empty result.
  asio::co_spawn(ex, std::move(op), [st](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    st->result = std::move(v);
    st->done.Close();
  });
  base::RecvCase<bool> done(st->done);
  base::After timer(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit), clock);
  // Index 1 is the timer. The wait after on_timeout has no limit of its own, so an on_timeout that
  // does not end op would hang here. An op that finishes while on_timeout runs still counts as
  // timed out, and its result is dropped.
  if (co_await base::Select(done, timer) == 1) {
    co_await on_timeout();
    co_await st->done.Receive();
    co_return std::nullopt;
  }
  co_return std::move(st->result);
}

// The first bytes of a connection, read by a task of their own so that a read still under way
// when the classification stops waiting is never cut short: its bytes, like all the others, go
// to whoever reads the connection next.
struct Prefetch {
  explicit Prefetch(ConnPtr c) : inner(std::move(c)) {}
  ConnPtr inner;
  // The bytes from offset on are still to be handed out; PrefetchConn resets both when it has
  // given the last one.
  std::string data;
  size_t offset = 0;
  std::optional<base::Error> err;
  // True just while the task is suspended in its read. No lock guards this or the other fields, so
  // the task and the user of the connection must share an executor that runs one handler at a
  // time.
  bool reading = false;
  // Keeps the task from starting another read; one already under way runs to its end.
  bool stop = false;
  // Room for one wake-up is enough: the waiter looks at data and err again after each, so two that
  // fold into one lose nothing.
  base::Queue<bool> progress{1};
  base::Queue<bool> finished{0};  // closed when the reading task ends
};

Task<void> prefetchFirstBytes(std::shared_ptr<Prefetch> st) {
  std::vector<char> buf(kHealthPeekMax);
  // A task stopped before its first turn reads nothing and leaves reading false, so PrefetchConn
  // then goes straight to the inner connection.
  while (!st->stop && st->data.size() < kHealthPeekMin && !st->err) {
    st->reading = true;
    auto r = co_await st->inner->Read({buf.data(), kHealthPeekMax - st->data.size()});
    st->reading = false;
    if (r) {
      st->data.append(buf.data(), *r);
    } else {
      st->err = r.error();
    }
    st->progress.TrySend(true);
  }
  st->finished.Close();
}

// Hands out the prefetched bytes, then the error that ended the prefetch (if any), then reads
// the inner connection.
class PrefetchConn : public Conn {
 public:
  explicit PrefetchConn(std::shared_ptr<Prefetch> st) : st_(std::move(st)) {}

  Task<Result<size_t>> Read(std::span<char> buf) override {
    // Goes round at most twice: with nothing held and the prefetch's read still out, it waits for
    // the task to end. By then reading is false, so the second turn either hands out bytes or
    // leaves the loop.
    for (;;) {
      if (st_->offset < st_->data.size()) {
        // Gives what is held without topping up from the inner connection: 10 held bytes and a
        // 4-byte buffer come out as 4, 4 and 2.
        size_t n = std::min(buf.size(), st_->data.size() - st_->offset);
        std::copy_n(st_->data.data() + st_->offset, n, buf.data());
        st_->offset += n;
        if (st_->offset == st_->data.size()) {
          st_->data.clear();
          st_->data.shrink_to_fit();
          // A read still under way may append to data after this point. With 2 bytes handed out
          // and 5 more arriving, an offset left at 2 would skip the first 2 of the new ones.
          st_->offset = 0;
        }
        co_return n;
      }
      // The read the prefetch left under way comes next; its bytes or its error are ours.
      if (!st_->reading) break;
      co_await st_->finished.Receive();
    }
    // The error stays set, so every later read ends the same way and does not reach the inner
    // connection.
    if (st_->err) co_return std::unexpected(*st_->err);
    co_return co_await st_->inner->Read(buf);
  }
  Task<Result<size_t>> Write(std::span<const char> buf) override { return st_->inner->Write(buf); }
  Status Close() override { return st_->inner->Close(); }
  std::string LocalAddr() const override { return st_->inner->LocalAddr(); }
  std::string RemoteAddr() const override { return st_->inner->RemoteAddr(); }
  bool Tls() const override { return st_->inner->Tls(); }
  bool Plain() const override { return st_->inner->Plain(); }
  // No socket is given out while anything is held: a caller reading it directly would pass over
  // the held bytes or compete with the read still under way.
  tcp::socket* RawSocket() override { return held() ? nullptr : st_->inner->RawSocket(); }
  void CountRead(uint64_t n) override { st_->inner->CountRead(n); }
  void CountWritten(uint64_t n) override { st_->inner->CountWritten(n); }
  void FlushCounters() override { st_->inner->FlushCounters(); }
  Task<void> Drain() override { return st_->inner->Drain(); }
  Task<Status> WaitReadable() override {
    // Held bytes give no signal on the socket, so a wait on the inner connection might not end.
    // While the prefetch's read is still out, the caller's next Read does the waiting instead.
    if (held()) return ReadyNow();
    return st_->inner->WaitReadable();
  }
  std::string CloseWrite() override { return st_->inner->CloseWrite(); }
  std::string CloseRead() override { return st_->inner->CloseRead(); }

 private:
  bool held() const {
    return st_->reading || st_->offset < st_->data.size() || st_->err.has_value();
  }
  std::shared_ptr<Prefetch> st_;
};

// An empty path counts as switched off: a search for it succeeds at position 0 of any bytes, so in
// permissive mode it would match whatever a client sends.
bool usable(const HealthCheckSettings& hc) { return hc && hc->Enabled && !hc->Path.empty(); }

OZKProxiedState& stateOf(const HandoffDeps& deps) {
  return deps.state != nullptr ? *deps.state : ProxiedState();
}

// The re-check beside a relay, and the means to stop it and wait for its end.
class RecheckBeside {
 public:
  // Starts the task at once. It holds the address of stop_ and the decision, so the owner must not
  // leave its scope before Stop has been awaited.
  RecheckBeside(const asio::any_io_executor& ex, OZKConnPtr conn, ConnDecision* decision,
                const RecheckDeps& deps) {
    asio::co_spawn(ex, ozkServerPeriodicAuthEvent(std::move(conn), decision, deps, &stop_),
                   [this](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                     done_.Close();
                   });
  }
  // Sends the one stop value and waits for the task, which uses this object, to end.
  Task<void> Stop() {
    // The value waits in the queue if the task is busy. If the task has already ended by itself,
    // done_ is closed and the wait below returns at once.
    stop_.TrySend(true);
    co_await done_.Receive();
  }

 private:
  base::Queue<bool> stop_{1};
  base::Queue<bool> done_{0};
};

// Closes the client side of a relay that outlives the maximum session time, after the tarpit.
Task<void> sessionWatchdog(OZKConnPtr conn, std::string client, std::chrono::nanoseconds limit,
                           base::ManualClock* clock, base::Queue<bool>* relay_done, Tarpit* tarpit,
                           OZKProxiedState* state) {
  base::RecvCase<bool> done(*relay_done);
  base::After timer(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit), clock);
  // Index 0 means the relay ended in time and nothing is left to do. Otherwise the tarpit holds
  // the client first, and only then is the connection taken from under the relay.
  if (co_await base::Select(done, timer) == 0) co_return;
  const std::string& id = conn->GetConnectionID();
  log::Info("PROXY [{}] maximum session timeout exceeded", id);
  co_await tarpit->Hold(id, client);
  // The hand-off that started this watchdog marks the same client closed once more when its relay
  // has returned.
  state->ClientClosed(client);
  (void)conn->Close();
  log::Info("PROXY [{}] closed connection", id);
}

// What the layer-7 connection adapter needs of the connection's helpers.
L7ConnDeps l7DepsOf(const OzkConnHelpers& helpers, const HandoffDeps& deps) {
  L7ConnDeps l7deps;
  l7deps.record.dstTrack = helpers.dstTrack;
  l7deps.record.proxied = &stateOf(deps);
  // Set only when the helpers carry a cb, so code that uses deleteConn has to allow for an empty
  // function.
  if (helpers.cb != nullptr) {
    l7deps.record.deleteConn = [cb = helpers.cb](const std::string& tuple) {
      cb->DeleteConn(tuple);
    };
  }
  l7deps.record.contexts = helpers.backendTLS;
  l7deps.clientRegistry = helpers.backendTLS ? helpers.backendTLS->registry() : nullptr;
  l7deps.httpBackendLog = helpers.httpBackendLog;
  l7deps.now = deps.recheck.now;
  return l7deps;
}

// The backend fields of a connection whose own dial server mode did not prepare.
void fillBackendFields(BackendConnFields& f, OZKConn& c, const ConnDecision& decision) {
  f.ConnectionID = c.GetConnectionID();
  f.ClientAddr = c.ClientAddress();
  f.ServerAddress = c.ServerAddress();
  f.ServiceID = c.ServiceID;
  f.FullServerName = c.FullServerName();
  if (const auto& dev = decision.OwnIdentity().UserDeviceInfo) f.Emails = dev->Email;
  // Holds the connection by reference, so it must not be called after the connection record is
  // gone. The message is edited as a copy and set back whole.
  f.ReplaceInDecision = [&c](const std::string& from, const std::string& to) {
    // An empty text is found at every position, and the loop below would not end.
    if (from.empty()) return;
    std::string msg = c.PolicyAuthMsg();
    // The search goes on behind the inserted text, so a replacement that contains what it replaces
    // is not replaced again. With "a" to "aa" in "a b a", the first step gives "aa b a", the
    // search from 2 finds position 5, and the result is "aa b aa".
    for (size_t at = msg.find(from); at != std::string::npos; at = msg.find(from, at + to.size())) {
      msg.replace(at, from.size(), to);
    }
    c.SetPolicyAuthMsg(std::move(msg));
  };
}

// The health check's way to the backend; it owns the fields its dials read, since the relay's
// server may outlive the hand-off that made it.
class healthCheckDialer : public Dialer {
 public:
  healthCheckDialer(asio::any_io_executor ex, Intake& in, ConnDecision& decision,
                    const HandoffDeps& deps)
      : fields_(std::make_unique<BackendConnFields>()) {
    // A plain connection meets the health check before server mode looked its service up.
    const auto& helpers = in.conn->GetHelper();
    // The service is put on the connection record rather than kept here: isHealthCheck takes the
    // service's headers from the record, so this object must be built before that call.
    if (!in.conn->SvcInfo && helpers->svcInfoer != nullptr && !in.conn->ServiceID.empty()) {
      in.conn->SvcInfo = helpers->svcInfoer->GetSvcOIDC(in.conn->ServiceID).first;
    }
    fillBackendFields(*fields_, *in.conn, decision);
    // Comes after the look-up because it reads its result. A failure is logged and the object is
    // built all the same.
    if (auto st = SetServerBackAddress(*fields_, in.conn->SvcInfo.get()); !st) {
      log::Warn("PROXY [{}] failed to set service backend address: {}", in.conn->GetConnectionID(),
                st.error().message());
    }
    conn_ = std::make_shared<OZKConnL7>(std::move(ex), in, decision, *fields_,
                                        l7DepsOf(*in.conn->GetHelper(), deps));
  }
  Task<Result<ConnPtr>> Dial() override { return conn_->DialBackend(); }

 private:
  // Declared before conn_ and so destroyed after it, since the adapter was built on a reference to
  // these fields. The heap keeps their address fixed.
  std::unique_ptr<BackendConnFields> fields_;
  std::shared_ptr<OZKConnL7> conn_;
};

enum class FrontEntry { kHTTPConnect, kWebTunnel };

// Builds the adapter and the auth handler for one connection, starts the re-check, awaits the
// front and then takes everything down in order. The intake and the decision are borrowed and must
// outlive the returned task.
Task<void> serveThroughFront(Intake& in, ConnDecision* decision, HandoffDeps deps,
                             FrontEntry entry) {
  OZKConnPtr conn = in.conn;
  if (!conn || !conn->GetHelper() || !conn->Inner() || decision == nullptr ||
      deps.recheck.events == nullptr || deps.recheck.trustScores == nullptr ||
      deps.recheck.accessEvents == nullptr || deps.front == nullptr) {
    log::Error("PROXY invalid nil arg");
    co_return;
  }
  const std::string& id = conn->GetConnectionID();
  // A copy, as the address is still needed for the state and the log once the connection is
  // closed.
  const std::string client = conn->ClientAddress();
  auto ex = co_await asio::this_coro::executor;
  BackendConnFields fields;
  fillBackendFields(fields, *conn, *decision);
  auto l7 =
      std::make_shared<OZKConnL7>(ex, in, *decision, fields, l7DepsOf(*conn->GetHelper(), deps));
  // From here to Stop there must be no early return, which is why a failure of the front is logged
  // and both branches run on to the end.
  RecheckBeside recheck(ex, conn, decision, deps.recheck);
  auto handler = std::make_shared<AuthHandler>(*deps.recheck.accessEvents, deps.recheck.events,
                                               conn, decision, true, true);
  const bool request_events = conn->GetHelper()->requestLevelEvents;
  if (entry == FrontEntry::kHTTPConnect) {
    auto st = co_await deps.front->HandleHTTPConnect(l7, request_events, handler, deps.roles,
                                                     deps.recheck.trustScores);
    if (!st) log::Warn("PROXY [{}] l7http.HandleTunnel {}", id, st.error().message());
  } else {
    auto st = co_await deps.front->HandleWebTunnel(l7, request_events, handler, deps.roles,
                                                   deps.recheck.trustScores);
    if (!st) {
      log::Warn("PROXY [{}] failed to handle websocket connection {}", id, st.error().message());
    }
  }
  // The re-check is ended first, so that none runs on a connection already closed.
  co_await recheck.Stop();
  (void)conn->Close();
  stateOf(deps).ClientClosed(client);
  log::Info("PROXY [{}] closed HTTP connection {}", id, client);
}

// The one server context of every inner CORS session; each session sets its own certificate.
SslCtxPtr corsServerContext() {
  // Built by the first caller while concurrent ones wait. If SSL_CTX_new fails, the null stays for
  // the life of the process, and performTLSHandshake answers each call with "no TLS settings".
  static const SslCtxPtr ctx = [] {
    SslCtxPtr c(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (c) {
      SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
      // On a server this means that no client certificate is asked for; the client brings tokens
      // in its CONNECT instead.
      SSL_CTX_set_verify(c.get(), SSL_VERIFY_NONE, nullptr);
      SSL_CTX_set_options(c.get(), SSL_OP_NO_TICKET);
    }
    return c;
  }();
  return ctx;
}

Status useCertificate(SSL* ssl, const model::TLSCertificate& cert) {
  if (cert.chain.empty() || !cert.key) return base::Fail("certificate without key pair");
  // The certificate goes first: OpenSSL then refuses a key that does not match it. In the other
  // order it would drop the mismatched key without an error.
  if (SSL_use_certificate(ssl, cert.chain.front().get()) != 1 ||
      SSL_use_PrivateKey(ssl, cert.key.get()) != 1) {
    return base::Fail("certificate does not fit its key");
  }
  // Entry 0 is the server's own certificate, set above, so the chain starts at 1: of three
  // entries, 1 and 2 are added here. The add1 call takes its own reference, and cert keeps its
  // own.
  for (size_t i = 1; i < cert.chain.size(); ++i) {
    if (SSL_add1_chain_cert(ssl, cert.chain[i].get()) != 1) {
      return base::Fail("certificate chain not accepted");
    }
  }
  return {};
}

// The answers are constants, so the view stays valid while the write is suspended. Callers that
// are giving up on the client drop the result; the one that sends the 200 must look at it, because
// the handshake follows.
Task<Status> writeAnswer(Conn& c, std::string_view answer) {
  auto w = co_await c.Write({answer.data(), answer.size()});
  if (!w) co_return std::unexpected(w.error());
  co_return Status{};
}

// Reads one request head; bytes behind it are not kept.
Task<Result<http::request<http::empty_body>>> readRequest(BufferedReader& reader) {
  http::request_parser<http::empty_body> parser;
  // Has the parser stop behind the head instead of going on into what follows it.
  parser.eager(false);
  char buf[1024];
  for (;;) {
    auto n = co_await reader.Read(buf);
    if (!n) co_return std::unexpected(n.error());
    boost::system::error_code ec;
    parser.put(asio::buffer(buf, *n), ec);
    if (ec && ec != http::error::need_more) co_return base::Fail(ec.message());
    if (parser.is_header_done()) co_return parser.release();
  }
}

}  // namespace

// Gives false for an empty list. Both health checks take an empty FromAddress as no restriction,
// so they test for that before they call this.
bool AddrContainedInList(const base::IP& ip, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& entry) { return base::IsMatchIPorCIDR(ip, entry); });
}

// Unusable settings make both this and the HTTP variant false, so one is not the negation of the
// other.
bool isHealthCheckHTTPS(const HealthCheckSettings& hc) { return usable(hc) && hc->HTTPS; }
bool isHealthCheckHTTP(const HealthCheckSettings& hc) { return usable(hc) && !hc->HTTPS; }

// Judges the connection by serving it: once settings and sender fit, the front gets the connection
// with the path, the user agent and the dialer. The returns before that leave the connection
// unread, so another hand-off can still take it. hc and deps are references and must live until
// the task has ended.
Task<bool> isHealthCheck(OZKConnPtr conn, const HealthCheckSettings& hc, bool https,
                         std::shared_ptr<Dialer> dialer, const ConnDecision* decision,
                         const HandoffDeps& deps) {
  if (!conn || !usable(hc) || hc->HTTPS != https) co_return false;
  auto hp = base::ExtractHostnamePort(conn->ClientAddress());
  if (!hp) co_return false;
  const base::IP ip = base::ParseIP(hp->host);
  if (!hc->FromAddress.empty() && !AddrContainedInList(ip, hc->FromAddress)) co_return false;
  if (deps.front == nullptr || deps.recheck.accessEvents == nullptr) {
    log::Error("PROXY [{}] health check cannot be served: no layer-7 front",
               conn->GetConnectionID());
    co_return false;
  }
  auto handler = std::make_shared<AuthHandler>(*deps.recheck.accessEvents, deps.recheck.events,
                                               conn, decision, false, true);
  std::vector<std::string> paths{hc->Path};
  std::string description = fmt::format("{}->{}", conn->ClientAddress(), conn->ServerAddress());
  // The service was looked up by now (by the dialer, for a plain connection); without it there is
  // no backend to reach either.
  std::map<std::string, std::string> service_headers;
  if (conn->SvcInfo) service_headers = conn->SvcInfo->Spec.HTTPSettings.Headers;
  auto res = co_await deps.front->HandlePaths(conn, std::move(paths), hc->UserAgent,
                                              std::move(dialer), std::move(handler),
                                              std::move(description), std::move(service_headers));
  // Counts as a health check when the front refused nothing and forwarded at least one request;
  // nothing refused but 0 forwarded is not enough.
  co_return res.refused.empty() && res.forwarded > 0;
}

// Tells a health check by its first bytes: the sender's address, then the path, then the user
// agent. Unlike isHealthCheck it sends no answer and forwards nothing. Once the read-ahead has
// begun, the record's inner connection is wrapped whatever the verdict; the returns before that
// leave it as it was.
Task<bool> isPermissiveHealthCheck(OZKConn& conn, const HealthCheckSettings& hc,
                                   const HandoffDeps& deps) {
  const std::string client = conn.ClientAddress();
  const std::string& server = conn.ServerAddress();
  if (!usable(hc) || client.empty() || !conn.Inner()) co_return false;
  auto hp = base::ExtractHostnamePort(client);
  if (!hp) {
    log::Info("{}", hp.error().message());
    co_return false;
  }
  const base::IP ip = base::ParseIP(hp->host);
  if (!hc->FromAddress.empty() && !AddrContainedInList(ip, hc->FromAddress)) {
    log::Info("Not health check FromAddress: {}->{}", client, server);
    co_return false;
  }

  // Shared with the detached task and the PrefetchConn below, as either may outlast this call.
  auto st = std::make_shared<Prefetch>(conn.Inner());
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, prefetchFirstBytes(st), asio::detached);
  // Made once, outside the loop, so the limit covers the whole wait: a client that sends one byte
  // at a time does not renew it.
  base::After timer(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(deps.healthCheckPeekTimeout),
      deps.recheck.clock);
  bool timed_out = false;
  while (st->data.size() < kHealthPeekMin && !st->err) {
    base::RecvCase<bool> progress(st->progress);
    if (co_await base::Select(progress, timer) == 1) {
      timed_out = true;
      break;
    }
  }
  // Must be set before anyone reads the PrefetchConn: that read may wait for the task to end, and
  // without the stop the task could go on to another read first.
  st->stop = true;
  const std::string bytes = st->data;
  // An end without bytes is not logged as an error; it falls through to the path test, which empty
  // bytes fail. Three bytes followed by the end do count as failed.
  const bool ended_empty = bytes.empty() && st->err && st->err->Is(base::ErrorKind::kEOF);
  const bool failed = !timed_out && st->err && !ended_empty;
  // Whatever came is handed out again, also after an error, so that the relay sees every byte.
  conn.SetInner(std::make_shared<PrefetchConn>(st));

  if (timed_out) log::Info("PROXY Read timed out {}->{}", client, server);
  if (failed) {
    log::Info("PROXY error {}->{}: {}", client, server, st->err->message());
    co_return false;
  }
  // After a time-out, the fewer than 4 bytes that came are searched all the same. The path must
  // match in letter case; the user agent, tested below, need not. Either may stand anywhere in the
  // bytes.
  if (bytes.find(hc->Path) == std::string::npos) {
    log::Info("No {}: {}->{}", hc->Path, client, server);
    co_return false;
  }
  if (hc->UserAgent.empty()) co_return true;
  if (lower(bytes).find(lower(hc->UserAgent)) != std::string::npos) co_return true;
  log::Info("No UserAgent: {}: {}->{}", hc->UserAgent, client, server);
  co_return false;
}

// The verdict of the check changes only what is reported: a health check is logged, anything else
// goes to EventUnauth, and both are then relayed to the backend. The relay is bounded by the
// watchdog if a session limit is set.
Task<void> ozkServerHandlePermissiveHealthCheck(OZKConnPtr conn, ConnPtr backend,
                                                std::string client_addr,
                                                std::shared_ptr<const OzkConnHelpers> helpers,
                                                ConnDecision* decision, HealthCheckSettings hc,
                                                HandoffDeps deps) {
  // The limiter is required only when deps brings no tarpit, since one is then built from it
  // below.
  if (!helpers || !conn || !conn->Inner() || !backend || decision == nullptr ||
      deps.recheck.events == nullptr || deps.recheck.trustScores == nullptr ||
      deps.recheck.accessEvents == nullptr || (deps.tarpit == nullptr && !helpers->limiter)) {
    log::Error("PROXY invalid nil arg");
    co_return;
  }
  const std::string& id = conn->GetConnectionID();
  OZKProxiedState& state = stateOf(deps);
  auto ex = co_await asio::this_coro::executor;

  if (co_await isPermissiveHealthCheck(*conn, hc, deps)) {
    log::Info("PROXY [{}] health check detected {}->{}", id, client_addr, conn->ServerAddress());
  } else {
    const ClientIdentity who = decision->Identity();
    deps.recheck.accessEvents->EventUnauth(
        deps.recheck.events, conn.get(), who, conn->PolicyAuthMsg(), nullptr,
        GetTrustScores(*conn, who, *deps.recheck.trustScores, deps.recheck.now));
  }

  RecheckBeside recheck(ex, conn, decision, deps.recheck);

  // Lives in this frame while the watchdog holds a pointer to it; the wait for the watchdog after
  // the relay keeps that pointer valid.
  std::optional<Tarpit> own_tarpit;
  Tarpit* tarpit = deps.tarpit;
  if (tarpit == nullptr) {
    tarpit = &own_tarpit.emplace(*helpers->limiter, std::numeric_limits<size_t>::max());
  }
  // Capacity 1 lets the end of the relay be posted even while the watchdog sits in the tarpit, or
  // when there is no watchdog to receive it.
  base::Queue<bool> relay_done{1};
  base::Queue<bool> watchdog_done{0};
  // Zero or a negative limit means no limit. No watchdog is started then, and none may be waited
  // for, because nothing would close watchdog_done.
  const bool bounded = deps.maximumSessionTimeout > std::chrono::nanoseconds::zero();
  if (bounded) {
    asio::co_spawn(ex,
                   sessionWatchdog(conn, client_addr, deps.maximumSessionTimeout,
                                   deps.recheck.clock, &relay_done, tarpit, &state),
                   [&watchdog_done](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                     watchdog_done.Close();
                   });
  }

  log::Info("PROXY [{}] calling fuse {}", id, client_addr);
  // If the check read ahead, the relay passes on those bytes first, as conn now has a PrefetchConn
  // inside.
  co_await fuse(conn, backend, deps.relay);
  relay_done.TrySend(true);
  // The watchdog points at relay_done, the tarpit and the state, so it must end before this frame
  // does. A relay that ends while the client is being held waits here until the hold is over.
  if (bounded) co_await watchdog_done.Receive();
  co_await recheck.Stop();
  state.ClientClosed(client_addr);
  state.BackendClosed(client_addr);
}

// Not a coroutine itself: it passes the task on, so the intake and the decision must live until
// the caller has awaited it.
Task<void> ServerHandleHTTPConnect(Intake& in, ConnDecision* decision, HandoffDeps deps) {
  return serveThroughFront(in, decision, std::move(deps), FrontEntry::kHTTPConnect);
}

Task<void> ServerHandleWebTunnel(Intake& in, ConnDecision* decision, HandoffDeps deps) {
  return serveThroughFront(in, decision, std::move(deps), FrontEntry::kWebTunnel);
}

// The config gets its own copy of the certificate record rather than a share in the caller's. A
// null certificate is an error that names the host.
Result<CORSTLSConfig> NewTLSConfig(const std::string& host, model::TLSCertificatePtr cert,
                                   CertPoolPtr roots) {
  if (!cert) return base::Failf("certificate is nil, for host: {}", host);
  return CORSTLSConfig{std::make_shared<const model::TLSCertificate>(*cert), std::move(roots),
                       host};
}

// Runs the server side of TLS on conn within the time limit. Each failure passes through fail,
// which logs it and closes the session if one was built, so callers need do neither.
Task<Result<std::shared_ptr<TlsConn>>> performTLSHandshake(ConnPtr conn,
                                                           const CORSTLSConfig& config,
                                                           const std::string& id,
                                                           std::chrono::nanoseconds timeout,
                                                           base::ManualClock* clock) {
  auto fail = [&](const base::Error& e, const std::shared_ptr<TlsConn>& session) {
    log::Warn("CORS - [{}] error while TLS handshake with client, tls error: {}", id, e.message());
    if (session) (void)session->Close();
    return std::unexpected(e);
  };
  SslCtxPtr ctx = corsServerContext();
  if (!ctx || !config.certificate) co_return fail(base::Error("no TLS settings"), nullptr);
  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<TlsConn>(ex, ctx, conn, TlsConn::Role::kServer);
  // Set on this session alone, because the context is shared by sessions for different hosts, and
  // before the handshake, which sends it to the client.
  if (auto st = useCertificate(session->ssl(), *config.certificate); !st) {
    co_return fail(st.error(), session);
  }
  auto done = co_await withinLimit(session->Handshake(), timeout, clock, [&]() -> Task<void> {
    (void)session->Close();
    co_return;
  });
  // An empty outer optional means the time ran out; the result inside it carries the handshake's
  // own error.
  if (!done)
    co_return fail(base::Error("tls: handshake timed out", base::ErrorKind::kTimeout), session);
  if (!*done) co_return fail(done->error(), session);
  co_return session;
}

// Turns a CONNECT into a TLS session: reads the head, requires both tokens, finds the certificate
// for the named host, answers 200 and shakes hands. A refused request gets 400 for a bad head or
// address, 401 for missing tokens and 500 for a certificate problem. The reader must be the one
// that peeked at the connection, since it holds the first bytes.
Task<Result<CORSTLSHandshakeResult>> HandleCORSHTTPConnect(OZKConnPtr conn, BufferedReader& reader,
                                                           CORSOptions options) {
  if (!conn || !conn->Inner()) co_return base::Fail("invalid nil arg");
  const std::string& id = conn->GetConnectionID();
  ConnPtr inner = conn->Inner();

  // A client that never completes its request is answered like one that sent a bad one; the
  // connection is closed then, which ends the read still waiting on it.
  auto read = co_await withinLimit(readRequest(reader), options.readTimeout, options.clock,
                                   [&]() -> Task<void> {
                                     (void)co_await writeAnswer(*inner, kAnswer400);
                                     (void)inner->Close();
                                   });
  // The time-out action has already sent the 400 and closed the connection, so only the error is
  // left to return.
  if (!read) {
    base::Error e("i/o timeout", base::ErrorKind::kTimeout);
    log::Warn("CORS - [{}] Error reading http connect request: {}", id, e.message());
    co_return std::unexpected(e);
  }
  auto& req = *read;
  if (!req) {
    log::Warn("CORS - [{}] Error reading http connect request: {}", id, req.error().message());
    (void)co_await writeAnswer(*inner, kAnswer400);
    co_return std::unexpected(req.error());
  }

  // A missing field reads as empty, so absent and blank tokens both end in the 401. The values are
  // not examined here but handed back with the session.
  const std::string id_token(req->base()["X-Proxy-Authorization"]);
  const std::string access_token(req->base()["X-Proxy-Authorization-Access"]);
  if (id_token.empty() || access_token.empty()) {
    log::Warn("CORS - [{}] no id token or access token present in http connect request headers",
              id);
    (void)co_await writeAnswer(*inner, kAnswer401);
    co_return base::Fail("missing tokens");
  }

  // A CONNECT names its authority as its target; other requests name it in their Host header.
  std::string authority(req->target());
  if (req->method() != http::verb::connect || authority.empty()) {
    authority = std::string(req->base()[http::field::host]);
  }
  auto hp = base::ExtractHostnamePort(authority);
  // Only the host is used further on, yet a port is required: "app:443" goes on with "app", while
  // "app" alone ends in the 400.
  if (hp && hp->port.empty()) {
    hp = base::Failf("address {}: missing port in address", authority);
  }
  if (!hp) {
    log::Warn("CORS - [{}] error while getting host name from http connect request host, error: {}",
              id, hp.error().message());
    (void)co_await writeAnswer(*inner, kAnswer400);
    co_return std::unexpected(hp.error());
  }
  const std::string host = hp->host;
  log::Debug("CORS - tls config for host: {}", host);

  const ServerConfigMap& store = options.store != nullptr ? *options.store : ozkServerConfigMap();
  // The lookup expects the store's lock to be held. The lock ends with the lambda, so it is not
  // kept across the suspensions below, where a slow client would hold up writers.
  Result<model::TLSCertificatePtr> cert = [&] {
    auto lock = store.LockShared();
    return store.lockedGetCertificate(*conn, host);
  }();
  if (!cert) {
    log::Error("CORS - [{}] error while getting server certificate for host: {}, error: {}", id,
               host, cert.error().message());
    (void)co_await writeAnswer(*inner, kAnswer500);
    co_return std::unexpected(cert.error());
  }
  // Fails when the lookup succeeded but gave a null certificate.
  auto config = NewTLSConfig(host, *cert, options.roots);
  if (!config) {
    log::Warn("CORS - [{}] error while getting tls config for host: {}, error: {}", id, host,
              config.error().message());
    (void)co_await writeAnswer(*inner, kAnswer500);
    co_return std::unexpected(config.error());
  }
  // A CONNECT client begins its handshake on the 200, so a failed write ends the attempt here.
  if (auto w = co_await writeAnswer(*inner, kAnswer200); !w) {
    log::Warn("CORS - [{}] Error while sending http connect response, error: {}", id,
              w.error().message());
    co_return std::unexpected(w.error());
  }
  auto session =
      co_await performTLSHandshake(inner, *config, id, options.handshakeTimeout, options.clock);
  // No HTTP answer is possible any more: the 200 is out and the client now speaks TLS. The failure
  // is already logged.
  if (!session) co_return std::unexpected(session.error());
  log::Info("CORS - [{}] tls handshake is successful, host: {}", id, host);
  co_return CORSTLSHandshakeResult{*session, id_token, access_token};
}

Task<Result<ConnPtr>> ozkServerDialer::Dial() { return conn_->DialBackend(); }

// Serves the connection through the front until that ends, then closes it and marks both its sides
// closed. The decision and deps are borrowed until then, and the re-check is the caller's to run.
Task<void> ozkServerFuseHTTP(std::shared_ptr<OZKConnL7> conn, ConnDecision* decision,
                             const HandoffDeps& deps, bool request_level_events,
                             bool persist_cookie) {
  if (!conn || deps.recheck.events == nullptr || deps.recheck.accessEvents == nullptr ||
      deps.front == nullptr) {
    log::Error("Invalid nil arg");
    co_return;
  }
  const std::string& id = conn->GetConnectionID();
  auto handler = std::make_shared<AuthHandler>(*deps.recheck.accessEvents, deps.recheck.events,
                                               conn->Record(), decision, true, true);
  auto serving = deps.front->HandlePolicy(conn, request_level_events, std::move(handler),
                                          deps.roles, deps.recheck.trustScores, persist_cookie);
  auto st = co_await std::move(serving);
  if (!st) log::Warn("PROXY [{}] l7http.HandlePolicy {}", id, st.error().message());
  (void)conn->Close();
  const std::string client = conn->ClientAddress();
  stateOf(deps).ClientClosed(client);
  stateOf(deps).BackendClosed(client);
  log::Info("PROXY [{}] closed HTTP connection {}", id, client);
}

// Serves HTTP under policy: confirms that the record belongs here, installs the rule check made
// for each request, unwraps a CORS CONNECT if the service has it enabled, and runs the front with
// the re-check beside it. The intake, decision and fields are borrowed for the whole task.
Task<void> ozkServerHandleWithPolicyBackendDial(Intake& in, ConnDecision& decision,
                                                BackendConnFields& fields, HandoffDeps deps,
                                                CORSOptions cors) {
  OZKConnPtr record = in.conn;
  const auto helpers = record ? record->GetHelper() : nullptr;
  if (!helpers || !record->Inner()) {
    log::Error("PROXY invalid nil arg");
    co_return;
  }
  const std::string& id = record->GetConnectionID();
  const std::string client = record->ClientAddress();
  const std::string l7 = L7ProtocolOf(*record);
  const bool has_rules = record->HasAuthorizedRules();
  // Needs the protocol to be "http" in any letter case and something to authorize by: rules
  // already granted or an OIDC client.
  if (!(l7.size() == 4 && lower(l7) == "http") ||
      (!has_rules && record->OIDCClientInfo == nullptr)) {
    log::Error("PROXY [{}] should not come here", id);
    co_return;
  }
  std::string rules_text = "[";
  for (const auto& r : record->AuthorizedRules()) {
    // A size of 1 is the opening bracket alone, so a space precedes each rule but the first, as in
    // "[r1 r2]".
    if (rules_text.size() > 1) rules_text += " ";
    rules_text += base::PlusV(r);
  }
  rules_text += "]";
  log::Info("PROXY [{}] PCTRL {} mode http policy {} {}", id,
            record->PolicyEnabled() ? "enforcing" : "permissive", client, rules_text);
  // Done before the front starts, and so before the first request is checked.
  if (record->ServerException()) {
    decision.ComputeAuthorizations();
    log::Info("PROXY [{}] PCTRL source IP exception {}->{} computed authorizations", id, client,
              record->ServerAddress());
  }

  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<OZKConnL7>(ex, in, decision, fields, l7DepsOf(*helpers, deps));
  // The rules are read at each call, so that a re-check's new grant counts from the next
  // request on.
  conn->L7RuleCheck = [record, d = &decision, id,
                       now = deps.recheck.now](const QueryRequestInfo& q) -> RuleCheckResult {
    // Without extra roles the connection's current rules decide. The shared pointer is held
    // through the check, so the list stays alive if a re-check replaces it meanwhile; null counts
    // as no rules.
    if (q.ExtraRoles.empty()) {
      static const std::vector<model::policy::Rules> kNone;
      const auto rules = record->SharedAuthorizedRules();
      return ServerRuleCheck(*record, rules ? *rules : kNone, &q, d->ReasonNotAllowed(),
                             WallClock(now));
    }
    // A copy, so the extra roles count for this request alone: client roles {dev} with extras
    // {dev, ops} are checked as {dev, ops}, and the decision keeps {dev}.
    std::set<std::string> roles = d->Identity().ClientRoleMap;
    for (const auto& extra : q.ExtraRoles) {
      log::Info("PROXY [{}] request has extra role {}", id, extra);
      roles.insert(extra);
    }
    auto granted = d->AuthorizedRolesAndRules(roles).second;
    std::string shown = "[";
    for (const auto& r : granted) {
      if (shown.size() > 1) shown += " ";
      shown += base::PlusV(r);
    }
    log::Info("PROXY [{}] authorized rules {}", id, shown + "]");
    return ServerRuleCheck(*record, granted, &q, d->ReasonNotAllowed(), WallClock(now));
  };

  std::shared_ptr<TlsConn> cors_session;
  if (record->SvcInfo && record->SvcInfo->Spec.Attributes.CorsEnabled) {
    log::Debug("CORS [{}] - Checking service info for cors enabled: {}", id, true);
    ConnPtr inner = record->Inner();
    BufferedReader reader(inner, 4096);
    // 7 is the length of "CONNECT". Peek leaves the bytes in the reader, so HandleCORSHTTPConnect
    // can parse the request from its start.
    auto peeked = co_await reader.Peek(7);
    if (peeked && *peeked == "CONNECT") {
      auto handshake = HandleCORSHTTPConnect(record, reader, cors);
      auto done = co_await std::move(handshake);
      if (!done) co_return;
      conn->IDToken = done->IDToken;
      conn->AccessToken = done->AccessToken;
      cors_session = done->TLSConn;
      // From here on the record reads and writes through the TLS session, so the front gets the
      // requests sent inside the tunnel.
      record->SetInner(cors_session);
      conn->SetTLS(cors_session);
    } else {
      if (!peeked) {
        log::Warn("CORS - [{}] Error while peeking connection for cors http connect check, {}", id,
                  peeked.error().message());
      }
      // Also reached when the peek failed: whatever the reader took in is handed out ahead of the
      // connection's further bytes.
      record->SetInner(NewReaderConn(inner, std::move(reader)));
    }
  }

  {
    // Started only after the CORS step, whose failure returns early and would otherwise leave the
    // task running. The block ends the object's life right after Stop.
    RecheckBeside recheck(ex, record, &decision, deps.recheck);
    auto serving = ozkServerFuseHTTP(conn, &decision, deps, helpers->requestLevelEvents,
                                     helpers->persistCookie);
    co_await std::move(serving);
    co_await recheck.Stop();
  }
  // ozkServerFuseHTTP marks both sides too, but not when it returns early for a missing argument.
  stateOf(deps).ClientClosed(client);
  stateOf(deps).BackendClosed(client);
  if (cors_session) (void)cors_session->Close();
}

// Without a front only the permissive health check is filled in, and the other entries stay as
// HandOffs leaves them. The front is kept as a bare pointer and must outlive the table.
std::shared_ptr<const HandOffs> ServerHandOffs(std::chrono::nanoseconds maximum_session_timeout,
                                               L7Front* front) {
  auto h = std::make_shared<HandOffs>();
  if (front != nullptr) {
    // This lambda and the ones below are coroutines that read their captures from the closure
    // stored in the table, so the table must live until the tasks it returned have ended.
    h->ozkServerHandleWithPolicyBackendDial = [front](Intake& in, ConnDecision& decision,
                                                      BackendConnFields& fields) -> Task<void> {
      auto helpers = in.conn->GetHelper();
      HandoffDeps deps;
      // The helpers' own clock is used if they have one, the system clock otherwise.
      deps.recheck = RecheckDepsOf(
          *helpers, helpers->now ? helpers->now : EventClock(std::chrono::system_clock::now));
      deps.front = front;
      deps.roles = helpers->roleMap;
      deps.state = helpers->proxied;
      deps.relay = helpers->relay;
      auto serving = ozkServerHandleWithPolicyBackendDial(in, decision, fields, std::move(deps));
      co_await std::move(serving);
    };  // The deps of the front's other entry points, from the connection's helpers.
    auto front_deps = [front](const OzkConnHelpers& helpers) {
      HandoffDeps deps;
      deps.recheck = RecheckDepsOf(
          helpers, helpers.now ? helpers.now : EventClock(std::chrono::system_clock::now));
      deps.front = front;
      deps.roles = helpers.roleMap;
      deps.state = helpers.proxied;
      deps.relay = helpers.relay;
      return deps;
    };
    h->ServerHandleHTTPConnect = [front_deps](Intake& in, ConnDecision& decision) -> Task<void> {
      auto serving = ServerHandleHTTPConnect(in, &decision, front_deps(*in.conn->GetHelper()));
      co_await std::move(serving);
    };
    h->ServerHandleWebTunnel = [front_deps](Intake& in, ConnDecision& decision) -> Task<void> {
      auto serving = ServerHandleWebTunnel(in, &decision, front_deps(*in.conn->GetHelper()));
      co_await std::move(serving);
    };
    h->isHealthCheck = [front_deps](Intake& in, ConnDecision& decision, bool https) -> Task<bool> {
      OZKConnPtr conn = in.conn;
      HandoffDeps deps = front_deps(*conn->GetHelper());
      // Without res there are no settings, and isHealthCheck then answers false before it touches
      // the connection.
      HealthCheckSettings hc = in.res ? in.res->HTTPHealthCheck : std::nullopt;
      auto ex = co_await asio::this_coro::executor;
      auto dialer = std::make_shared<healthCheckDialer>(ex, in, decision, deps);
      auto checking = isHealthCheck(conn, hc, https, std::move(dialer), &decision, deps);
      co_return co_await std::move(checking);
    };
  }
  // Set with or without a front, since this hand-off relays the bytes itself. It alone gets the
  // session limit and the helpers' tarpit; if that tarpit is null, the callee builds its own.
  h->ozkServerHandlePermissiveHealthCheck =
      [maximum_session_timeout](Intake& in, ConnDecision& decision, ConnPtr backend) -> Task<void> {
    OZKConnPtr conn = in.conn;
    auto helpers = conn->GetHelper();
    HandoffDeps deps;
    deps.recheck = RecheckDepsOf(
        *helpers, helpers->now ? helpers->now : EventClock(std::chrono::system_clock::now));
    deps.roles = helpers->roleMap;
    deps.state = helpers->proxied;
    deps.relay = helpers->relay;
    deps.tarpit = helpers->tarpit;
    deps.maximumSessionTimeout = maximum_session_timeout;
    HealthCheckSettings hc = in.res ? in.res->HTTPHealthCheck : std::nullopt;
    auto relay =
        ozkServerHandlePermissiveHealthCheck(conn, std::move(backend), conn->ClientAddress(),
                                             helpers, &decision, std::move(hc), std::move(deps));
    co_await std::move(relay);
  };
  return h;
}

}  // namespace tollgate::proxy
