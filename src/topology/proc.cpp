/*
 * Reads small records under a process file system root and turns them into facts and labels for
 * one process. Each record is read whole and then split, either at white space or at one separator
 * byte. Command combines the boot time, the stat fields, the executable link and the command line.
 * GetLabels passes the environment block through LabelsFromEnviron, which hands scheduler
 * variables to ConvertEnvToLabels and, for a Marathon app, on to fillMarathonLabels. Boot times
 * are kept between calls behind a mutex, and an address look-up may still be running on its own
 * thread after its caller has returned.
 */
#include "topology/proc.h"

#include <fmt/format.h>
#include <netdb.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/netutil.h"

namespace tollgate::topology::proc {

namespace log = base::log;

namespace {

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream out;
  // An empty file sets the fail bit on out, not on in, so the check below passes and the result is
  // an empty string.
  out << in.rdbuf();
  if (in.bad()) return base::Failf("read {}: {}", path, std::strerror(errno));
  return out.str();
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // Trailing blanks leave j equal to i, and this test stops them from adding an empty field.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Keeps empty pieces, unlike splitFields: n separators give n + 1 pieces. "a=b=c" at '=' gives
// three, and an empty text gives one empty piece. Callers count the pieces, so this must hold.
std::vector<std::string> splitAt(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string pidPath(const ProcFS& fs, std::string_view pid, std::string_view file) {
  return fmt::format("{}/{}/{}", fs.root, pid, file);
}

// The offset is the one in force at the given instant, so a start time before a daylight-saving
// change keeps the offset of that day. A failed conversion gives 0, which is UTC.
int32_t localOffsetSeconds(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A match needs at least one dot and admits only letters, digits, '_' and '$' besides dots, so
// "-Xmx1g" and paths with slashes fail. The pattern is compiled once, and a const RE2 can be
// shared between threads.
const RE2& javaClassPattern() {
  // Dotted identifiers: a package path and the class name.
  static const RE2 re(R"(^([a-zA-Z_$](?:[a-zA-Z\d_$]*)\.)+[a-zA-Z_$](?:[a-zA-Z\d_$]*)$)");
  return re;
}

}  // namespace

base::Result<int64_t> BootTimeUnix(const ProcFS& fs) {
  static std::mutex mu;
  static std::map<std::string, int64_t> cache;
  // The lock is held across the file read, so callers that arrive together on a cold cache cause
  // one read. Errors are not cached, and the next call tries again.
  std::lock_guard lock(mu);
  if (auto it = cache.find(fs.root); it != cache.end()) return it->second;
  auto text = readFile(fs.root + "/stat");
  if (!text) return base::Fail(text.error());
  auto fields = splitFields(*text);
  // The bound leaves room for the value after the key, so a "btime" that ends the file is treated
  // as absent.
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    if (fields[i] != "btime") continue;
    int64_t v = 0;
    const auto& f = fields[i + 1];
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    // The whole field must be a number: from_chars alone would accept "12x" as 12.
    if (ec != std::errc() || p != f.data() + f.size()) {
      return base::Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", f);
    }
    cache[fs.root] = v;
    return v;
  }
  return base::Failf("no btime in {}/stat", fs.root);
}

// A zombie keeps its directory until its parent reaps it, so it still counts as existing.
bool Exists(int32_t pid, const ProcFS& fs) {
  if (pid <= 0) return false;
  struct stat st {};
  return ::stat(fmt::format("{}/{}", fs.root, pid).c_str(), &st) == 0;
}

base::Result<std::string> Comm(const std::string& pid, const ProcFS& fs) {
  auto text = readFile(pidPath(fs, pid, "comm"));
  if (!text) return base::Fail(text.error());
  return std::string(trimSpace(*text));
}

base::Result<std::vector<std::string>> Cmdline(const std::string& pid, const ProcFS& fs) {
  auto text = readFile(pidPath(fs, pid, "cmdline"));
  if (!text) return base::Fail(text.error());
  auto words = splitAt(*text, '\0');
  // "sleep\0" followed by "30\0" splits into "sleep", "30" and an empty piece, which goes here. An
  // empty file gives a single empty word, and that one stays.
  if (words.size() >= 2) words.pop_back();
  return words;
}

std::vector<std::string> StatFields(std::string_view record) {
  auto close = record.rfind(')');
  // An empty result stands for a malformed record; getStat turns it into an error.
  if (close == std::string_view::npos) return {};
  record.remove_prefix(close + 1);
  return splitFields(record);
}

base::Result<std::vector<std::string>> getStat(const std::string& pid, const ProcFS& fs) {
  auto text = readFile(pidPath(fs, pid, "stat"));
  if (!text) return base::Fail(text.error());
  auto fields = StatFields(*text);
  if (fields.empty()) {
    return base::Fail("failed to get process starttime: no fields in /proc/tgid/status");
  }
  return fields;
}

base::Result<StartTime> getStartTime(const std::vector<std::string>& fields, int64_t boot_unix) {
  // Index 19 is read below, so at least 20 fields are needed.
  if (fields.size() < 20) {
    return base::Fail("failed to get process starttime: not enough fields in /proc/tgid/status");
  }
  const auto& f = fields[19];
  int64_t ticks = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), ticks);
  if (ec != std::errc() || p != f.data() + f.size() || f.empty()) {
    return base::Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", f);
  }
  // Counts 100 ticks to the second and drops the remainder: boot time 1000 with 250 ticks gives
  // 1000 + 2 = 1002.
  int64_t unix_sec = boot_unix + ticks / 100;
  StartTime st;
  st.time = base::Time::FromUnix(unix_sec).In(localOffsetSeconds(unix_sec));
  st.ticks = ticks;
  return st;
}

// The boot time and the stat record are required, and a failure in either ends the call. The
// executable link and the command line are optional: a failure there leaves exe empty or fills
// cmdline_status, and the rest is still returned.
base::Result<CommandFacts> Command(int32_t pid, const ProcFS& fs) {
  std::string pid_text = std::to_string(pid);
  auto boot = BootTimeUnix(fs);
  if (!boot) return base::Fail(boot.error());
  auto fields = getStat(pid_text, fs);
  if (!fields) return base::Fail(fields.error());
  auto start = getStartTime(*fields, *boot);
  if (!start) return base::Fail(start.error());

  CommandFacts out;
  // The start ticks tell apart two processes that held the same pid at different times. Pid 42
  // with 250 ticks gives "2afa".
  out.identity = fmt::format("{:x}{:x}", pid, start->ticks);
  out.start = start->time;
  char buf[4096];
  auto link = pidPath(fs, pid_text, "exe");
  if (ssize_t n = ::readlink(link.c_str(), buf, sizeof buf); n > 0) {
    // readlink writes no terminating zero, so the text is bounded by the returned length.
    out.exe = std::string(trimSpace(std::string_view(buf, static_cast<size_t>(n))));
  }
  auto words = Cmdline(pid_text, fs);
  if (words) {
    for (size_t i = 0; i < words->size(); ++i) {
      if (i) out.cmdline += ' ';
      out.cmdline += (*words)[i];
    }
  } else {
    out.cmdline_status = base::Fail(words.error());
  }
  return out;
}

std::string JavaClass(std::string_view cmdline) {
  auto words = splitFields(cmdline);
  if (words.empty()) return {};
  // This comes before the path is cut, so a lone "/usr/bin/java" keeps its directories while
  // "/usr/bin/java -Xmx1g" becomes "java".
  if (words.size() == 1) return words[0];
  std::string fallback = words[0];
  if (auto slash = fallback.rfind('/'); slash != std::string::npos) {
    fallback = fallback.substr(slash + 1);
  }
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    if (RE2::FullMatch(*it, javaClassPattern())) {
      return "java-" + it->substr(it->rfind('.') + 1);
    }
  }
  return fallback;
}

HostResolver SystemResolver() {
  return [](const std::string& name) -> base::Result<std::vector<std::string>> {
    addrinfo hints{};
    // Without a socket type getaddrinfo may list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) return base::Failf("lookup {}: {}", name, gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* a = res; a; a = a->ai_next) {
      char host[NI_MAXHOST];
      if (::getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0,
                        NI_NUMERICHOST) != 0) {
        continue;
      }
      // Keeps the resolver's order and drops repeated addresses.
      if (std::find(out.begin(), out.end(), host) == out.end()) out.emplace_back(host);
    }
    ::freeaddrinfo(res);
    return out;
  };
}

// Looks for the words anywhere in the upper-cased key, so "AUTHTOKEN" counts as well.
std::string redactIfSensitive(std::string_view key, std::string value) {
  std::string upper(key);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (std::string_view word : {"PASSWORD", "PASSWD", "SECRET", "TOKEN"}) {
    if (upper.find(word) != std::string::npos) return std::string(kRedacted);
  }
  return value;
}

// Must run after the scheduler variables are stored, because it looks for their "ENV:" labels. The
// service name is always set to the app ID, whatever was there before.
void fillMarathonLabels(Labels& labels, const std::string& app_id, const LabelOptions& opt) {
  static const std::string kServiceName = "com.vorevivov.servicename";
  static const std::string kApp = "com.vorevivov.app";
  static const std::string kEnvServiceName = "ENV:MARATHON_APP_LABEL_COM_VOREVIVOV_SERVICE_NAME";
  static const std::string kEnvApp = "ENV:MARATHON_APP_LABEL_COM_VOREVIVOV_APP";

  if (auto it = labels.find(kEnvServiceName); it != labels.end()) {
    log::Warn("Label: {} exists with value: {}; overwriting it with {}", kServiceName, it->second,
              app_id);
  }
  if (auto it = labels.find(kServiceName); it != labels.end()) {
    log::Warn("Label: {} exists with value: {}; overwriting it with {}", kServiceName, it->second,
              app_id);
  }
  labels[kServiceName] = app_id;

  // Order of preference for the app label: the environment's app label, then an existing app
  // label, then the app ID.
  if (auto it = labels.find(kEnvApp); it != labels.end()) {
    log::Warn("Label: set ozk app label {} to env var: {} rather than {};", kApp, it->second,
              app_id);
    labels[kApp] = it->second;
  } else if (auto app = labels.find(kApp); app != labels.end()) {
    log::Warn("Label: set ozk app label {} to docker label: {} rather than {}", kApp, app->second,
              app_id);
  } else {
    labels[kApp] = app_id;
  }

  std::string name = app_id;
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  // "/shop" becomes "shop.marathon.vip.local". Only one leading slash is removed.
  name += kMarathonVIPSuffix;

  // The look-up runs on its own thread so that a slow resolver never holds the caller past
  // the limit; a late answer lands in the shared slot and is dropped with it.
  auto slot = std::make_shared<std::promise<std::string>>();
  auto answer = slot->get_future();
  // Everything is captured by value because the thread may outlive this call and its arguments. It
  // never touches the labels; only the caller writes them.
  std::thread([slot, name, resolve = opt.resolver] {
    std::string joined;
    auto addrs = resolve ? resolve(name) : base::Result<std::vector<std::string>>(
                                               base::Fail("no resolver"));
    if (!addrs) {
      log::Warn("Couldn't find host/svcVIP: {} :: err: {}", name, addrs.error().message());
    } else {
      for (size_t i = 0; i < addrs->size(); ++i) {
        if (i) joined += ',';
        joined += (*addrs)[i];
      }
    }
    // Set on failure too, so a failed look-up ends the wait at once. An empty text means no
    // address.
    slot->set_value(std::move(joined));
  }).detach();
  if (answer.wait_for(opt.lookup_limit) != std::future_status::ready) {
    log::Info("marathon LookupHost timed out");
    return;
  }
  auto ips = answer.get();
  if (!ips.empty()) labels["com.vorevivov.serviceip"] = ips;
}

void ConvertEnvToLabels(Labels& labels, const std::vector<std::string>& entries,
                        const LabelOptions& opt) {
  std::string app_id;
  for (const auto& entry : entries) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    if (!hasPrefix(name, "MARATHON_") && !hasPrefix(name, "MESOS_")) continue;
    std::string key = "ENV:" + name;
    // The first value wins: a label already present, or an earlier entry of the same name, is
    // kept.
    if (auto it = labels.find(key); it != labels.end()) {
      log::Warn(
          "Weird...Both env and labels have the same key: {} -- keeping the label val: {} "
          "instead of env val: {}",
          key, redactIfSensitive(key, it->second), redactIfSensitive(key, value));
      continue;
    }
    std::string stored = redactIfSensitive(key, std::move(value));
    if (name == "MARATHON_APP_ID") app_id = stored;
    labels[key] = std::move(stored);
  }
  // Waits until the loop is done so that every "ENV:" label is in place, wherever the app ID stood
  // in the list.
  if (!app_id.empty()) fillMarathonLabels(labels, app_id, opt);
}

Labels LabelsFromEnviron(std::string_view environ, const LabelOptions& opt) {
  Labels labels;
  std::vector<std::string> scheduler;
  for (const auto& entry : splitAt(environ, '\0')) {
    auto parts = splitAt(entry, '=');
    // Exactly one '=' is required. This skips the empty piece after the final zero byte, and also
    // entries whose value contains '='.
    if (parts.size() != 2) continue;
    const auto& name = parts[0];
    if (hasPrefix(name, "com.vorevivov.")) {
      labels[name] = parts[1];
    } else if (hasPrefix(name, "com_vorevivov_") || name == "orwick_app") {
      std::string key = name;
      std::replace(key.begin(), key.end(), '_', '.');
      labels[key] = parts[1];
    } else if (hasPrefix(name, "MARATHON_") || hasPrefix(name, "MESOS_")) {
      scheduler.push_back(entry);
    }
  }
  static const std::string kServiceName = "com.vorevivov.servicename";
  std::string own_service;
  if (auto it = labels.find(kServiceName); it != labels.end()) own_service = it->second;
  if (!scheduler.empty()) {
    // The conversion overwrites the service name with the app ID, so the process's own name is
    // saved before and put back after.
    ConvertEnvToLabels(labels, scheduler, opt);
    if (!own_service.empty()) labels[kServiceName] = own_service;
  }
  return labels;
}

base::Result<Labels> GetLabels(const std::string& pid, const ProcFS& fs, const LabelOptions& opt) {
  auto text = readFile(pidPath(fs, pid, "environ"));
  if (!text) return base::Fail(text.error());
  log::Fine("labels({}):", pid);
  auto labels = LabelsFromEnviron(*text, opt);
  for (const auto& [k, v] : labels) log::Fine("label[{}] = {}", k, v);
  return labels;
}

}  // namespace tollgate::topology::proc
