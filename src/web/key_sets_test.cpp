/*
 * Runs the key-set cache against a scripted provider on a hand-moved clock, so that every download
 * and every elapsed second is under the test's control. A bed ties the two together: it passes the
 * provider in as the cache's download function and runs one presentation at a time on its own
 * io_context. The tests compare the answer and the running count of downloads, since a right
 * answer fetched once too often is also a failure. A separate table covers reading the key ID from
 * a token's header.
 */
#include "web/key_sets.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

#include "base/queue.h"
#include "model/jwks.h"

namespace tollgate::web {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using model::service::JWKSet;

constexpr std::string_view kURL = "https://issuer.example.com/.well-known/jwks.json";

// A provider whose answers the test scripts: each download takes the next answer (a set of the
// given key IDs, or a failure) and, while `gate` is set, waits until the test lets it go.
struct ScriptedProvider {
  // Taken in order, one per download. A nullopt, or running past the end, is a failed download.
  std::vector<std::optional<std::vector<std::string>>> answers;
  size_t asked = 0;
  base::Queue<bool>* gate = nullptr;

  base::Task<base::Result<JWKSet>> Download(std::string url) {
    EXPECT_EQ(url, kURL);
    // The place in the script is taken before the wait, so a download held at the gate keeps its
    // own answer even if another starts meanwhile.
    const size_t n = asked++;
    // What is received does not matter, only that the wait ends; closing the queue is therefore
    // enough to let the download go.
    if (gate != nullptr) (void)co_await gate->Receive();
    if (n >= answers.size() || !answers[n]) co_return base::Fail("provider down");
    JWKSet set;
    for (const auto& kid : *answers[n]) set.keys.push_back({kid, "RSA", "RS256", nullptr});
    co_return set;
  }
};

// The options point at this object's clock and the download refers to the provider, so a bed must
// stay where it was made and the provider must outlive it.
struct KeySetBed {
  explicit KeySetBed(ScriptedProvider& p) {
    options.clock = &clock;
    options.download = [&p](std::string url) { return p.Download(std::move(url)); };
  }
  // One presentation's answer: its key IDs, or its error text.
  std::string Get(std::optional<std::string> kid) {
    std::string out;
    asio::co_spawn(
        io,
        [&]() -> base::Task<void> {
          auto got = co_await cache().Get(std::string(kURL), kid);
          if (!got) {
            out = "error: " + got.error().message();
            co_return;
          }
          for (const auto& k : (*got)->keys) out += k.kid + ";";
        },
        asio::detached);
    // An io_context that has run out of work stays stopped, and run() would then return at once
    // with the new coroutine untouched.
    io.restart();
    // Returns when no work is left, so the coroutine has finished with `out` and `kid`, which it
    // holds by reference, before this function returns.
    io.run();
    return out;
  }
  // Made on first use, because the cache takes its options by value: a test may adjust them after
  // making the bed, but changes after the first Get have no effect.
  KeySetCache& cache() {
    if (!made) made.emplace(options);
    return *made;
  }

  asio::io_context io;
  base::ManualClock clock;
  KeySetCacheOptions options;
  std::optional<KeySetCache> made;
};

TEST(KeySetCache, PresentationsMissingTogetherShareOneDownload) {
  base::Queue<bool> gate{0};
  ScriptedProvider p{{std::vector<std::string>{"k1"}}, 0, &gate};
  KeySetBed bed(p);
  std::vector<std::string> got(50);
  for (size_t i = 0; i < got.size(); ++i) {
    asio::co_spawn(
        bed.io,
        [&, i]() -> base::Task<void> {
          // Half of them name a key nobody published.
          std::optional<std::string> kid =
              i % 2 ? std::optional<std::string>("forged-" + std::to_string(i)) : std::nullopt;
          auto set = co_await bed.cache().Get(std::string(kURL), kid);
          got[i] = set ? (*set)->keys.at(0).kid : set.error().message();
        },
        asio::detached);
  }
  // Everybody is waiting: one download, not yet answered.
  bed.io.poll();
  // The first presentation started the download and the other 49 joined it, those naming a forged
  // key included.
  EXPECT_EQ(p.asked, 1u);
  EXPECT_EQ(bed.cache().Downloads(), 1u);
  gate.Close();
  // poll() leaves the context stopped if it found no work outstanding; restarting covers that
  // case.
  bed.io.restart();
  bed.io.run();
  // The forged keys also get the set, not an error: the cache hands over what the provider
  // published, and finding the key missing is left to the caller.
  for (const auto& g : got) EXPECT_EQ(g, "k1");
  EXPECT_EQ(p.asked, 1u);
}

TEST(KeySetCache, KeptForAWhileAndRefreshedForUnknownKeysAtMostSoOften) {
  ScriptedProvider p{{std::vector<std::string>{"k1"}, std::vector<std::string>{"k1", "k2"},
                      std::vector<std::string>{"k2"}, std::vector<std::string>{"k3"}}};
  KeySetBed bed(p);
  bed.options.keep = 60s;
  bed.options.refreshAtMost = 5s;
  // Each step moves the clock first and then presents once, on the state the earlier steps left,
  // so their order matters. `downloads` is the total so far. Here the downloads fall at 0, 6, 12
  // and 72 seconds: at 10 s the last attempt is 4 s old and a forged key gets the kept set, at 12
  // s it is 6 s old and one more is allowed. At 72 s the set is exactly 60 s old, which already
  // counts as lapsed.
  struct Step {
    const char* what;
    std::chrono::seconds advance;
    std::optional<std::string> kid;
    std::string want;
    size_t downloads;
  } steps[] = {
      {"first presentation downloads", 0s, "k1", "k1;", 1},
      {"kept", 1s, "k1", "k1;", 1},
      {"no key ID: the kept set", 0s, std::nullopt, "k1;", 1},
      {"unknown key right after a download: the kept set", 1s, "k2", "k1;", 1},
      {"unknown key once the refresh period passed: downloaded again", 4s, "k2", "k1;k2;", 2},
      {"another unknown key at once: no download", 1s, "forged", "k1;k2;", 2},
      {"a stream of them: still none", 3s, "forged-2", "k1;k2;", 2},
      {"past the refresh period: one more", 2s, "forged-3", "k2;", 3},
      {"a known key within the keep", 50s, "k2", "k2;", 3},
      {"past the keep: downloaded again though the key is known", 10s, "k2", "k3;", 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    bed.clock.Advance(s.advance);
    EXPECT_EQ(bed.Get(s.kid), s.want);
    EXPECT_EQ(p.asked, s.downloads);
  }
}

TEST(KeySetCache, FailuresAnswerForAWhile) {
  // Down, down again later, then up; then a failed refresh, which leaves the kept set answering.
  ScriptedProvider p{{std::nullopt, std::nullopt, std::vector<std::string>{"k1"}, std::nullopt}};
  KeySetBed bed(p);
  bed.options.keep = 60s;
  bed.options.refreshAtMost = 5s;
  bed.options.failureKeep = 5s;
  // The attempts fall at 0, 5, 10 and 15 seconds; a failure exactly 5 s old no longer answers. The
  // failed refresh at 15 s counts towards the refresh period as well, so the unknown key at 17 s,
  // 2 s later, starts nothing.
  struct Step {
    const char* what;
    std::chrono::seconds advance;
    std::optional<std::string> kid;
    std::string want;
    size_t downloads;
  } steps[] = {
      {"down", 0s, "k1", "error: provider down", 1},
      {"the failure answers", 4s, "k1", "error: provider down", 1},
      {"tried again once it lapsed", 1s, "k1", "error: provider down", 2},
      {"and again", 5s, "k1", "k1;", 3},
      {"a refresh that fails keeps the set", 5s, "k9", "k1;", 4},
      {"which answers while it is kept", 1s, "k1", "k1;", 4},
      {"unknown keys wait for the refresh period", 1s, "k9", "k1;", 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    bed.clock.Advance(s.advance);
    EXPECT_EQ(bed.Get(s.kid), s.want);
    EXPECT_EQ(p.asked, s.downloads);
  }
}

TEST(TokenKeyID, ReadFromTheHeader) {
  // A key ID that is not a string counts as none, and so does a header that cannot be read: the
  // caller gets nullopt in each case, never an error.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      // {"alg":"RS256","kid":"idp-1"}
      {"eyJhbGciOiJSUzI1NiIsImtpZCI6ImlkcC0xIn0.e30.c2ln", "idp-1"},
      // {"alg":"RS256"}
      {"eyJhbGciOiJSUzI1NiJ9.e30.c2ln", std::nullopt},
      // {"kid":7}
      {"eyJraWQiOjd9.e30.c2ln", std::nullopt},
      {"not base64!.e30.c2ln", std::nullopt},
      {"no-dots", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(TokenKeyID(token), want) << token;
}

}  // namespace
}  // namespace tollgate::web
