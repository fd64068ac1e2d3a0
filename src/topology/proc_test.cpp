#include "topology/proc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/log_capture.h"
#include "topology/tgid_map.h"

namespace tollgate::topology::proc {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Every captured line; ends the capture.
std::string text(testsupport::LogCapture& logs) {
  // Stop ends the capture, so a test takes the text once, keeps it, and makes all its checks on
  // that copy.
  std::string out;
  for (const auto& l : logs.Stop()) out += l.message + "\n";
  return out;
}

// A child process that lives until killed. With a name it stays a fork of the test (its name
// set by PR_SET_NAME); otherwise it execs /bin/sleep with the given argv and environment.
class Child {
 public:
  // The fork shares the parent's name until prctl runs, so the loop waits for the new one. It
  // accepts a prefix because the kernel cuts names to 15 bytes, and rejects an empty name, which
  // is a prefix of everything. After 20000 tries it goes on regardless, and the caller's own
  // checks decide.
  static Child Named(const char* name) {
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_NAME, name);
      // pause returns after a handled signal, so the loop keeps the child alive until it is
      // killed.
      for (;;) pause();
    }
    for (int i = 0; i < 20000; ++i) {
      auto comm = Comm(std::to_string(pid));
      if (comm && std::string_view(name).starts_with(*comm) && !comm->empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Child(pid);
  }
  static Child Exec(std::vector<std::string> argv, std::vector<std::string> env) {
    // The pointer arrays are filled before the fork, which leaves the child nothing but execve to
    // call. They point into argv and env, so those vectors must not change until then.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : env) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      execve("/bin/sleep", a.data(), e.data());
      // Reached only when execve fails. _exit skips the exit handlers and stream flushing
      // inherited from the test process.
      _exit(127);
    }
    // Owns the pid before the wait begins, so the child is killed and reaped on any way out.
    Child c(pid);
    // Wait for the exec to finish: the command name changes before the new argument list is
    // in place, so wait for the arguments themselves.
    for (int i = 0; i < 20000; ++i) {
      auto args = Cmdline(std::to_string(pid));
      if (args && *args == argv) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return c;
  }
  // Clears the source's pid; otherwise the destructor of the moved-from object would kill the
  // child that the new object owns.
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = 0; }
  ~Child() { Stop(); }
  // Kills and reaps the child, so that its /proc entry is gone.
  void Stop() {
    // Guards against more than a second call: kill with 0 signals the whole process group, and
    // with -1, the result of a failed fork, every process it may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // Once reaped, the pid may be given to another process, so it must not be signalled again.
    pid_ = 0;
  }
  int32_t pid() const { return pid_; }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

TEST(ProcTest, ChildWithParenthesesInItsNameKeepsItsStatFields) {
  // The last two names hold closing parentheses. A reader that stopped at the first one would take
  // part of the name for fields and shift all the indexes below.
  for (const char* name : {"plain", "a) b) c", ") 1 2 3 ("}) {
    SCOPED_TRACE(name);
    auto child = Child::Named(name);
    // The name is set by the child itself: wait until it shows.
    for (int i = 0; i < 2000 && Comm(std::to_string(child.pid())).value_or("") != name; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(Comm(std::to_string(child.pid())).value_or(""), name);
    auto facts = Command(child.pid());
    ASSERT_TRUE(facts.has_value()) << facts.error().message();
    auto fields = getStat(std::to_string(child.pid()));
    ASSERT_TRUE(fields.has_value());
    // The state follows the name: sleeping, or still running towards its sleep.
    EXPECT_THAT((*fields)[0], ::testing::AnyOf("S", "R"));
    EXPECT_EQ((*fields)[1], std::to_string(getpid()));  // then the parent
    int64_t ticks = std::stoll((*fields)[19]);
    // Rebuilds the identity from the raw stat record, so this also checks that Command and getStat
    // agree on the start ticks.
    EXPECT_EQ(facts->identity, fmt::format("{:x}{:x}", child.pid(), ticks));
    // Started just now, to the second.
    auto now = std::chrono::system_clock::now();
    auto started = facts->start.ToSystem();
    // The start time is cut to whole seconds, so the bound leaves several seconds of slack.
    EXPECT_LT(std::chrono::abs(now - started), std::chrono::seconds(5));
  }
}

TEST(ProcTest, StatFieldsBeginAfterTheLastParenthesis) {
  // "S" is index 0 and the numbers 1 to 18 fill indexes 1 to 18, which puts 250 at index 19, where
  // the start ticks are read.
  std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 250 20";
  for (std::string name : {"sh", "a) b", ") ) )"}) {
    auto fields = StatFields("42 (" + name + ")" + tail);
    ASSERT_GE(fields.size(), 20u) << name;
    EXPECT_EQ(fields[0], "S");
    EXPECT_EQ(fields[19], "250");
  }
  auto st = getStartTime(StatFields("42 (x)" + tail), 1000);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->ticks, 250);
  // 1000 + 250 / 100 in whole numbers is 1002.
  EXPECT_EQ(st->time.Unix(), 1002);
  EXPECT_EQ(fmt::format("{:x}", st->ticks), "fa");
  EXPECT_THAT(getStartTime({"S", "1"}, 0).error().message(), HasSubstr("not enough fields"));
  EXPECT_THAT(StatFields("no parenthesis"), IsEmpty());
}

TEST(ProcTest, ChildArgvAndEnvironmentBecomeItsFacts) {
  // The block mixes kept and dropped entries. PATH has no known prefix, and "com.vorevivov.x=a=b"
  // has two '=' signs, so neither may appear among the labels below.
  auto child = Child::Exec({"sleep", "30"},
                           {"com.vorevivov.servicename=shop", "com_vorevivov_tier=web",
                            "orwick_app=payments", "PATH=/bin", "com.vorevivov.x=a=b",
                            "MESOS_DB_PASSWORD=hunter2", "MESOS_TASK_ID=t1"});
  auto pid = std::to_string(child.pid());
  EXPECT_EQ(Comm(pid).value_or(""), "sleep");
  EXPECT_THAT(Cmdline(pid).value_or(std::vector<std::string>{}), ElementsAre("sleep", "30"));
  auto facts = Command(child.pid());
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->cmdline, "sleep 30");
  EXPECT_THAT(facts->exe, HasSubstr("sleep"));
  // The default options bring the system resolver, but without MARATHON_APP_ID no look-up is
  // started.
  auto labels = GetLabels(pid);
  ASSERT_TRUE(labels.has_value());
  EXPECT_EQ(*labels, (Labels{{"com.vorevivov.servicename", "shop"},
                             {"com.vorevivov.tier", "web"},
                             {"orwick.app", "payments"},
                             {"ENV:MESOS_DB_PASSWORD", "<REDACTED>"},
                             {"ENV:MESOS_TASK_ID", "t1"}}));
  // Stop also reaps the child. A killed but unreaped one would keep its /proc directory, and
  // Exists would still be true.
  child.Stop();
  EXPECT_FALSE(Exists(std::stoi(pid)));
  EXPECT_FALSE(GetLabels(pid).has_value());
  EXPECT_FALSE(Command(std::stoi(pid)).has_value());
}

TEST(ProcTest, JavaClassNamesTheMainClass) {
  struct Case {
    std::string cmdline, want;
  } cases[] = {
      {"java -cp /opt/app/lib/* com.example.server.Main start", "java-Main"},
      {"java -jar app.jar", "java-jar"},
      {"java -jar /opt/app/app.jar", "java"},
      {"/usr/bin/java", "/usr/bin/java"},
      {"/usr/bin/java -Xmx1g", "java"},
      {"java -Xmx1g", "java"},
      {"java $x.Y_1 1a.b", "java-Y_1"},
      {"   ", ""},
  };
  // In "java $x.Y_1 1a.b" the last word fails because it starts with a digit, so the search moves
  // back to "$x.Y_1" and gives "java-Y_1". "app.jar" passes for a dotted name and gives
  // "java-jar", while "/opt/app/app.jar" fails on its slashes and falls back to "java".
  for (const auto& c : cases) EXPECT_EQ(JavaClass(c.cmdline), c.want) << c.cmdline;
}

// Ends each entry with a zero byte, as in a real environment block, so the empty last piece is
// covered too.
std::string env(std::initializer_list<std::string> entries) {
  std::string out;
  for (const auto& e : entries) out += e + '\0';
  return out;
}

// A resolver that answers from a table and counts its calls.
LabelOptions answering(std::vector<std::string> addrs, std::string* asked = nullptr) {
  LabelOptions o;
  // Fails when the table is empty. The name is written through asked on the look-up thread, before
  // the answer is delivered; the caller reads it after taking that answer, so no lock is needed.
  o.resolver = [addrs, asked](const std::string& name) -> base::Result<std::vector<std::string>> {
    if (asked) *asked = name;
    if (addrs.empty()) return base::Fail("no such host");
    return addrs;
  };
  o.lookup_limit = std::chrono::seconds(30);  // answers come at once; the limit never ends them
  return o;
}

// Two opposite rules for repeats stand side by side: a later own label replaces an earlier one,
// while for scheduler variables the first value stays. In the last case the app ID "/shop" sets
// the app label, but the service name "cart" is put back after the conversion.
TEST(ProcTest, EnvironmentLabelsTranslate) {
  struct Case {
    std::string name;
    std::string environ;
    Labels want;
  } cases[] = {
      {"own prefix kept", env({"com.vorevivov.role=db"}), {{"com.vorevivov.role", "db"}}},
      {"underscores become dots", env({"com_vorevivov_service_name=x"}),
       {{"com.vorevivov.service.name", "x"}}},
      {"orwick_app", env({"orwick_app=payments"}), {{"orwick.app", "payments"}}},
      {"value with = ignored", env({"com.vorevivov.a=b=c"}), {}},
      {"no = ignored", env({"com.vorevivov.a"}), {}},
      {"other variables ignored", env({"HOME=/root", "orwick_apps=x"}), {}},
      {"later wins", env({"com.vorevivov.a=1", "com.vorevivov.a=2"}), {{"com.vorevivov.a", "2"}}},
      {"scheduler", env({"MESOS_TASK_ID=a", "MESOS_TASK_ID=b", "MARATHON_X=y"}),
       {{"ENV:MESOS_TASK_ID", "a"}, {"ENV:MARATHON_X", "y"}}},
      {"empty app ID: no look-up", env({"MARATHON_APP_ID="}), {{"ENV:MARATHON_APP_ID", ""}}},
      {"own service name wins over the app",
       env({"MARATHON_APP_ID=/shop", "com.vorevivov.servicename=cart"}),
       {{"ENV:MARATHON_APP_ID", "/shop"},
        {"com.vorevivov.servicename", "cart"},
        {"com.vorevivov.app", "/shop"},
        {"com.vorevivov.serviceip", "10.0.0.5"}}},
  };
  for (const auto& c : cases) {
    // Every case gets a working resolver, so an address label that appears without an app ID would
    // show as a difference.
    EXPECT_EQ(LabelsFromEnviron(c.environ, answering({"10.0.0.5"})), c.want) << c.name;
  }
}

TEST(ProcTest, SchedulerSecretsAreRedactedInLabelsAndLogs) {
  struct Case {
    std::string name;
    bool redacted;
  } cases[] = {
      {"MESOS_DB_PASSWORD", true},  {"MESOS_db_password", true}, {"MARATHON_PASSWD", true},
      {"MESOS_API_Secret", true},   {"MARATHON_TOKEN_X", true},  {"MESOS_AUTHTOKEN", true},
      {"MESOS_TASK_ID", false},     {"MARATHON_APP_PORT", false},
  };
  for (const auto& c : cases) {
    Labels labels;
    // The default resolver is never called, since none of these names is MARATHON_APP_ID.
    ConvertEnvToLabels(labels, {c.name + "=s3cr3t"});
    EXPECT_EQ(labels["ENV:" + c.name], c.redacted ? "<REDACTED>" : "s3cr3t") << c.name;
  }
  // A repeated variable's warning shows neither value of a secret.
  testsupport::LogCapture logs;
  Labels labels;
  // The first entry is stored redacted. The second finds the key taken and logs the warning, in
  // which both the stored and the refused value pass through the redaction.
  ConvertEnvToLabels(labels, {"MESOS_TOKEN=one", "MESOS_TOKEN=two"});
  auto lines = text(logs);
  EXPECT_THAT(lines, HasSubstr("Weird...Both env and labels have the same key"));
  EXPECT_THAT(lines, Not(HasSubstr("one")));
  EXPECT_THAT(lines, Not(HasSubstr("two")));
}

// In the last case the app ID stands between two variables that affect its labels, which shows
// that the list is read to its end first. The service name becomes "/shop" and not "cart", while
// the app label takes "store". With "//shop" one slash goes and the other stays in the name looked
// up.
TEST(ProcTest, MarathonAppLabels) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::vector<std::string> answer;
    std::string looked_up;
    Labels want;
  } cases[] = {
      {"answer",
       {"MARATHON_APP_ID=/shop"},
       {"10.0.0.5", "10.0.0.6"},
       std::string("shop") + std::string(kMarathonVIPSuffix),
       {{"ENV:MARATHON_APP_ID", "/shop"},
        {"com.vorevivov.servicename", "/shop"},
        {"com.vorevivov.app", "/shop"},
        {"com.vorevivov.serviceip", "10.0.0.5,10.0.0.6"}}},
      {"one slash removed",
       {"MARATHON_APP_ID=//shop"},
       {"10.0.0.5"},
       std::string("/shop") + std::string(kMarathonVIPSuffix),
       {{"ENV:MARATHON_APP_ID", "//shop"},
        {"com.vorevivov.servicename", "//shop"},
        {"com.vorevivov.app", "//shop"},
        {"com.vorevivov.serviceip", "10.0.0.5"}}},
      {"failure: no address label",
       {"MARATHON_APP_LABEL_COM_VOREVIVOV_APP=store", "MARATHON_APP_ID=/shop",
        "MARATHON_APP_LABEL_COM_VOREVIVOV_SERVICE_NAME=cart"},
       {},
       std::string("shop") + std::string(kMarathonVIPSuffix),
       {{"ENV:MARATHON_APP_ID", "/shop"},
        {"ENV:MARATHON_APP_LABEL_COM_VOREVIVOV_APP", "store"},
        {"ENV:MARATHON_APP_LABEL_COM_VOREVIVOV_SERVICE_NAME", "cart"},
        {"com.vorevivov.servicename", "/shop"},
        {"com.vorevivov.app", "store"}}},
  };
  for (const auto& c : cases) {
    std::string asked;
    Labels labels;
    ConvertEnvToLabels(labels, c.entries, answering(c.answer, &asked));
    EXPECT_EQ(labels, c.want) << c.name;
    EXPECT_EQ(asked, c.looked_up) << c.name;
  }
}

// The resolver is held at a gate that opens only after ConvertEnvToLabels has returned, so the
// result does not depend on timing. If the conversion waited for the answer, the test would hang
// instead of passing by luck.
TEST(ProcTest, ASlowMarathonLookupIsLeftBehind) {
  // The resolver answers only once the labels are built: the building cannot have waited for it.
  auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  // The flag, like the gate and the promise, is held through a shared pointer copied into the
  // resolver, because the detached thread may still use it when the test's own frame ends.
  auto open = std::make_shared<bool>(false);
  auto answered = std::make_shared<std::promise<void>>();
  LabelOptions o;
  o.lookup_limit = std::chrono::milliseconds(1);
  o.resolver = [gate, open, answered](const std::string&) -> base::Result<std::vector<std::string>> {
    std::unique_lock lock(gate->first);
    // The predicate covers a thread that gets here after notify_all: it sees the flag already set
    // and does not sleep.
    gate->second.wait(lock, [&] { return *open; });
    answered->set_value();
    return std::vector<std::string>{"10.0.0.5"};
  };
  testsupport::LogCapture logs;
  Labels labels;
  ConvertEnvToLabels(labels, {"MARATHON_APP_ID=/shop"}, o);
  EXPECT_FALSE(labels.contains("com.vorevivov.serviceip"));
  // The service name needs no look-up, so it is set even when the limit runs out.
  EXPECT_EQ(labels["com.vorevivov.servicename"], "/shop");
  EXPECT_THAT(text(logs), HasSubstr("marathon LookupHost timed out"));
  auto done = answered->get_future();
  {
    std::lock_guard lock(gate->first);
    *open = true;
  }
  gate->second.notify_all();
  done.wait();  // the late answer finds its slot and is dropped with it
}

TEST(TgidMapTest, ValFollowsTheSuperAndExitedProcessesAreCollected) {
  auto super = Child::Named("super");
  auto child = Child::Named("child");
  TgidMap cache;
  Labels live{{"a", "1"}};
  // The function reads live through a reference, so a later change to live shows in what Val
  // returns.
  cache.Add(child.pid(), super.pid(), "svc", [&live] { return live; });

  auto v = cache.Val(child.pid());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->super, super.pid());
  EXPECT_EQ(v->name, "svc");
  EXPECT_EQ(v->labels, live);
  live["b"] = "2";  // the cache shows the current labels
  EXPECT_EQ(cache.Val(super.pid())->labels, live);

  // Only the super's existence counts.
  int32_t child_pid = child.pid();
  child.Stop();
  // The child has exited and been reaped, yet its entry is still served because its super is
  // running. ExitedProcesses reports it all the same.
  ASSERT_TRUE(cache.Val(child_pid).has_value());
  EXPECT_THAT(cache.ExitedProcesses(), ElementsAre(child_pid));

  // The super gone: the child's entries go, the super's stay until collected.
  int32_t super_pid = super.pid();
  super.Stop();
  // This look-up comes before the next check on purpose: afterwards only the super is reported,
  // and the child no longer is.
  EXPECT_FALSE(cache.Val(child_pid).has_value());
  EXPECT_THAT(cache.ExitedProcesses(), ElementsAre(super_pid));
  // Being reported does not remove an entry; the list is empty only after Del.
  cache.Del(super_pid);
  EXPECT_THAT(cache.ExitedProcesses(), IsEmpty());
}

TEST(TgidMapTest, AddRefusesInvalidIDsAndRefilingMoves) {
  testsupport::LogCapture logs;
  TgidMap cache;
  int32_t self = getpid();
  // Each call has one bad ID, first the process and then the super. Neither may leave an entry for
  // self behind.
  cache.Add(0, self, "x", {});
  cache.Add(self, -1, "x", {});
  EXPECT_FALSE(cache.Val(self).has_value());

  int32_t parent = getppid();
  // Files the test process under itself and then under its parent. Both are running, so the checks
  // below depend on the second Add alone: it must replace the super and the name.
  cache.Add(self, self, "own", [] { return Labels{{"k", "v"}}; });
  cache.Add(self, parent, "parent", {});
  EXPECT_EQ(cache.Val(self)->super, parent);
  EXPECT_EQ(cache.Val(self)->name, "parent");
  EXPECT_EQ(cache.Val(parent)->super, parent);
  auto lines = text(logs);
  EXPECT_THAT(lines, HasSubstr("invalid tgid 0"));
  EXPECT_THAT(lines, HasSubstr("invalid super tgid -1"));
  // The first entry's name and labels appear in the log, although the cache now shows the second.
  EXPECT_THAT(lines, HasSubstr("comm own, labels map[k:v]"));
}

}  // namespace
}  // namespace tollgate::topology::proc
