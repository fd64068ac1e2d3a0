// The token checks' own pieces: the userinfo endpoint, its groups and the roles record. The
// checks on presented tokens run on the assembled agent (tests/e2e/test_web_identity.py).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/run_task.h"
#include "web/oidc_handler.h"
#include "web/oidc_userinfo.h"

namespace tollgate::web {
namespace {

using namespace std::chrono_literals;
using testsupport::RunTask;

TEST(DeriveUserInfoEndPoint, CutsTheLastFourCharacters) {
  struct Case {
    std::string trust_auth;
    std::string want;  // empty: the error
  } cases[] = {
      {"https://login.example.com/oidc/auth", "https://login.example.com/oidc/userinfo"},
      {"https://x/auth", "https://x/userinfo"},
      {"auth", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    OIDCHandler h;
    auto client = std::make_shared<model::service::OIDCClientInfo>();
    client->TrustAuth = c.trust_auth;
    h.OIDCClientInfo = client;
    auto got = h.DeriveUserInfoEndPoint();
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.trust_auth;
      EXPECT_EQ(got.error().message(), "failed to derive userinfo endpoint");
    } else {
      ASSERT_TRUE(got) << c.trust_auth;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// One HTTP answer per connection, as scripted; or no answer at all.
class UserInfoServer {
 public:
  // Listens on a loopback port of the kernel's choosing: the zeroed address leaves sin_port at 0,
  // and getsockname reads back the number that URL() then prints. Test runs side by side therefore
  // don't compete for one port.
  UserInfoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(pipe(stop_), 0);
    // Started last, because serve() polls fd_ and stop_[0] at once and both must be open by then.
    thread_ = std::thread([this] { serve(); });
  }
  // The byte in the pipe wakes the poll in serve(), which has no timeout of its own. The
  // descriptors are closed only after the join, since until then the thread may still poll them or
  // add to held_.
  ~UserInfoServer() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : held_) close(fd);
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
  }
  // status 0: hold the connection without answering.
  void Answer(int status, std::string body) {
    // Set this before the request is started: serve() reads the status and body once the request's
    // headers are in, and they stay in force for later connections until the next call.
    status_ = status;
    body_ = std::move(body);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/userinfo"; }
  // The value from the last request that carried the header; a request without one leaves the
  // earlier value in place.
  std::string LastAuthorization() const { return auth_; }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      // Looked at before the listener, so a connection still waiting to be accepted doesn't delay
      // the stop.
      if (fds[1].revents) return;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // A read may bring only part of the headers, so it repeats until the blank line that ends
      // them. If the client closes early, the loop ends and the scripted answer is still
      // attempted.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      if (auto at = req.find("Authorization: "); at != std::string::npos) {
        // 15 is the length of "Authorization: ". With the field at offset 40 and its line ending
        // at 67, the value starts at 55 and has 67 - 40 - 15 = 12 characters: "Bearer acc-1".
        auth_ = req.substr(at + 15, req.find("\r\n", at) - at - 15);
      }
      if (status_ == 0) {
        // Kept open so that the client sees neither an answer nor a close, and only its own
        // timeout can end the wait. The destructor closes these connections.
        held_.push_back(c);
        continue;
      }
      const std::string out = "HTTP/1.1 " + std::to_string(status_) +
                              " X\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                              body_;
      (void)!write(c, out.data(), out.size());
      close(c);
    }
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<int> held_;
  int status_ = 200;
  std::string body_;
  std::string auth_;
};

TEST(GetGroupsByUserInfo, GroupsOfTheAnswer) {
  UserInfoServer s;
  KeySetFetch fetch;
  // Long enough for a loopback answer, and short enough that the case without an answer at the end
  // costs little time.
  fetch.timeout = 300ms;
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::string> want;
    std::string error;  // empty: success
  } cases[] = {
      {"texts kept, other types skipped", 200, R"({"groups":["a",1,"b",null]})", {"a", "b"}, ""},
      {"empty list", 200, R"({"groups":[]})", {}, ""},
      {"text instead of a list", 200, R"({"groups":"a"})", {}, "key is not present in claims"},
      {"no groups", 200, R"({"sub":"x"})", {}, "key is not present in claims"},
      {"down", 503, "{}", {}, "bad status code"},
      {"access token refused", 401, "{}", {}, "userinfo refused the access token: status 401"},
      {"not JSON", 200, "<html>", {}, "userinfo answer is not a JSON object"},
  };
  for (const auto& c : cases) {
    s.Answer(c.status, c.body);
    auto got = RunTask(getGroupsByUserInfo(s.URL(), "acc-1", fetch));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  EXPECT_EQ(s.LastAuthorization(), "Bearer acc-1");

  // Both the URL and the token are required. The server is still running for the second call, so
  // what makes that one fail is the empty token.
  auto missing = RunTask(getGroupsByUserInfo("", "acc-1", fetch));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid params");
  EXPECT_FALSE(RunTask(getGroupsByUserInfo(s.URL(), "", fetch)));

  // A provider that never answers is given up after the bound.
  s.Answer(0, "");
  auto hung = RunTask(getGroupsByUserInfo(s.URL(), "acc-1", fetch));
  ASSERT_FALSE(hung);
  // The kind is compared, not the text, because callers can tell a timeout from other failures by
  // it.
  EXPECT_TRUE(hung.error().Is(base::ErrorKind::kTimeout)) << hung.error().message();
}

// Calls userInfo itself, since its result carries the failure's class, which getGroupsByUserInfo's
// error doesn't show as a value.
TEST(UserInfo, OnlyAnErrorStatusFallsBackToRememberedGroups) {
  // An error status says the provider is down; no answer at all, a refusal of the token or an
  // unreadable answer say nothing of the user's groups, and the sign-on fails on them.
  UserInfoServer s;
  KeySetFetch fetch;
  fetch.timeout = 300ms;
  struct Case {
    const char* name;
    int status;  // 0: no answer
    UserInfoFailure want;
  } cases[] = {
      {"down", 503, UserInfoFailure::kUnavailable},
      {"teapot", 418, UserInfoFailure::kUnavailable},
      {"token refused", 403, UserInfoFailure::kRefused},
      {"no answer in time", 0, UserInfoFailure::kOther},
  };
  for (const auto& c : cases) {
    s.Answer(c.status, "{}");
    auto got = RunTask(userInfo(s.URL(), "acc-1", fetch));
    EXPECT_EQ(got.failure, c.want) << c.name;
    // On failure the groups stay unset, which is different from a set but empty list: a user in no
    // groups.
    EXPECT_FALSE(got.groups) << c.name;
  }
  // Nobody listening: a transport error.
  std::string closed;
  {
    // Binding a real server and letting it go out of scope gives a port that was free a moment ago
    // and has no listener now, so the connection itself fails.
    UserInfoServer gone;
    closed = gone.URL();
  }
  EXPECT_EQ(RunTask(userInfo(closed, "acc-1", fetch)).failure, UserInfoFailure::kOther);
}

// The roles' expiry is the earlier of now + 300 s and the token's own expiry. A token good for an
// hour gives 300 s; one good for 10 s gives 10 s.
TEST(GenerateTokenRoles, RolesExpireWithTheTokenAtTheLatest) {
  model::role::Records records;
  model::role::Info eng;
  eng.Metadata.Name = "eng";
  eng.Spec.UserGroup = {"eng"};
  ASSERT_TRUE(records.AddInfo(eng, "r-eng", 4));
  model::role::UserClaims user;
  user.Email = "ann@x";
  user.Groups = {"eng"};
  // One instant is passed to each call, so the expected expiries can be compared exactly instead
  // of within a tolerance.
  const SystemTime now = std::chrono::system_clock::now();
  auto later = generateTokenRoles("aud", &records, "st", "cv", user, {}, now + 1h, now);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->RoleNames, std::vector<std::string>{"eng"});
  EXPECT_EQ(later->RoleIDs, std::vector<std::string>{"r-eng"});
  EXPECT_EQ(later->RoleVersions, std::vector<int64_t>{4});
  EXPECT_EQ(later->RolesExpire, now + 300s);
  EXPECT_EQ(later->TokenExpires, now + 1h);
  EXPECT_EQ(later->state, "st");
  EXPECT_EQ(later->checkVal, "cv");
  auto soon = generateTokenRoles("aud", &records, "", "", user, {}, now + 10s, now);
  EXPECT_EQ(soon->RolesExpire, now + 10s);
  EXPECT_FALSE(generateTokenRoles("aud", nullptr, "", "", user, {}, now, now));
}

// These claims come with no token expiry argument, so both times are counted from now: 300 s for
// the roles and 4200 s for the record as a whole.
TEST(RecomputeSimpleRolesFromLoginCertClaims, OneEmailAndTheRememberedGroups) {
  model::role::Records records;
  model::role::Info eng;
  eng.Metadata.Name = "eng";
  eng.Spec.UserGroup = {"eng"};
  ASSERT_TRUE(records.AddInfo(eng, "r-eng", 1));
  const SystemTime now = std::chrono::system_clock::now();
  model::DeviceInfo d;
  d.Email = {"ann@x"};
  d.Groups = {"eng"};
  auto got = recomputeSimpleRolesFromLoginCertClaims("claims.e30=", &records, &d, now);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->RoleNames, std::vector<std::string>{"eng"});
  EXPECT_EQ(got->RolesExpire, now + 300s);
  EXPECT_EQ(got->TokenExpires, now + 4200s);
  EXPECT_TRUE(got->Audience.empty());

  struct Case {
    std::string claims;
    std::vector<std::string> emails;
    std::string error;
  } cases[] = {
      {"claims.e30=", {}, "empty email list"},
      {"claims.e30=", {"a@x", "b@x"}, "more than one email"},
      {"token.e30=", {"a@x"}, "invalid claims argument token.e30="},
      {"", {"a@x"}, "invalid argument"},
  };
  for (const auto& c : cases) {
    // Only the email list and the claims text change between cases; the groups and the role table
    // stay those of the successful call above, so the error can come only from these two.
    d.Email = c.emails;
    auto r = recomputeSimpleRolesFromLoginCertClaims(c.claims, &records, &d, now);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tollgate::web
