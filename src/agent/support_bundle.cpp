/*
 * Gathers diagnostics into one tar archive and uploads it. processOneClickBundle waits its turn on
 * bundle_mu, makes a locked PrivateDir, lets OneClickBundleCommands write the report and profiles
 * there, packs the log, install and work directories with createTarball and sends the result by
 * PUT. A failed command, profile or source file is logged and the order goes on, while an archive
 * that cannot be written ends it. current_private_dir has its own mutex, so RemoveBundleWorkFiles
 * can delete a running order's files without waiting for its turn, and the directory's flock tells
 * RemoveBundleLeftovers which directories are still in use.
 */
#include "agent/support_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/record_text.h"
#include "base/task.h"

namespace tollgate::agent {

namespace {

// Upload addresses are usually pre-signed: their query carries the credential, so the logged
// copy of an order keeps only scheme, host and path.
model::OneClickBundleInfo withoutURLQueries(model::OneClickBundleInfo order) {
  // Edits the by-value copy in place; the caller's order keeps its queries, which the upload still
  // needs. For example "host/a?k=1" becomes "host/a".
  auto strip = [](model::OneClickBundleEntry& e) {
    if (auto q = e.URL.find_first_of("?#"); q != std::string::npos) e.URL.erase(q);
  };
  strip(order.StavikEntry);
  for (auto& e : order.TollgateEntries) strip(e);
  return order;
}

}  // namespace

namespace log = base::log;
namespace fs = std::filesystem;
using base::Fail;
using base::Failf;
using base::Result;
using base::Status;

namespace {

constexpr std::chrono::milliseconds kIpsetTimeout{5'000};

// Two orders at once would work on each other's files; they take turns.
std::mutex bundle_mu;

std::string errnoText(int err) { return std::strerror(err); }

// A new file only this user can read: never an existing file, never through a link.
Result<int> createPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", path, errnoText(errno));
  return fd;
}

// write may take only part of the data, so each pass drops what went out and offers the rest; a
// call interrupted by a signal is simply repeated.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write: {}", errnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status writePrivateFile(const std::string& path, std::string_view data) {
  auto fd = createPrivate(path);
  if (!fd) return Fail(fd.error());
  Status st = writeAll(*fd, data);
  // The descriptor is closed whether or not the write worked. A close error is reported only after
  // a good write, so the first cause is not overwritten.
  if (::close(*fd) != 0 && st) st = Failf("close {}: {}", path, errnoText(errno));
  return st;
}

// Files go into the archive through a buffer of this size, so that memory use does not grow
// with the size of the logs.
constexpr size_t kCopyChunk = 256 << 10;

std::string archiveError(struct archive* a) {
  const char* e = archive_error_string(a);
  return e != nullptr ? e : "unknown error";
}

// Copies exactly `size` bytes of `fd` into the archive's current member. What the file no
// longer holds (it shrank, or a read failed) is written as zeros and returned as `problem`; an
// archive that cannot be written is an error.
struct Copied {
  std::string problem;
};
// With a 256 KiB buffer and a size of 600 KiB, a file that ends after 300 KiB moves `done` through
// 256, 300, 556 and 600: two reads, then a read of 0 sets the problem and two blocks of zeros fill
// the rest. The member's header has already promised `size` bytes, so stopping early would leave
// the member short.
Result<Copied> copyMember(struct archive* a, int fd, uint64_t size, std::vector<char>& buf) {
  Copied out;
  uint64_t done = 0;
  while (done < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, buf.size()));
    size_t got = 0;
    // Once a problem is recorded the file is not read again, so data can never follow the zeros.
    if (out.problem.empty()) {
      ssize_t n = ::read(fd, buf.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.problem = fmt::format("read failed after {} of {} bytes: {}", done, size,
                                  errnoText(errno));
      } else if (n == 0) {
        out.problem = fmt::format("file shrank: {} of {} bytes", done, size);
      } else {
        got = static_cast<size_t>(n);
      }
    }
    // Also runs in the pass that found the problem, since `got` is still 0 there and the loop
    // would otherwise write nothing.
    if (!out.problem.empty()) {
      std::memset(buf.data(), 0, want);
      got = want;
    }
    if (archive_write_data(a, buf.data(), got) != static_cast<la_ssize_t>(got)) {
      return Fail(archiveError(a));
    }
    done += got;
  }
  return out;
}

// --- the command report ----------------------------------------------------------------

std::string runForReport(base::Runner& runner, const base::Command& cmd) {
  // Output of a program that timed out or exited with an error is still returned, so the report
  // keeps whatever it printed; only a run without a result gives an empty string.
  auto out = runner.Run(cmd);
  if (!out) {
    log::Error("{}", out.error());
    return {};
  }
  if (out->timed_out) {
    log::Error("{}", base::TimeoutError(cmd));
  } else if (out->exit_code != 0) {
    log::Error("{}: exit status {}", cmd.Text(), out->exit_code);
  }
  return out->output;
}

// Names appear in table order, joined by '|': up, loopback and running set together give
// "up|loopback|running". Bits outside the table are dropped, and no known bit gives an empty
// string.
std::string flagsText(unsigned flags) {
  std::string out;
  for (auto [bit, name] :
       std::array<std::pair<unsigned, const char*>, 6>{{{IFF_UP, "up"},
                                                        {IFF_BROADCAST, "broadcast"},
                                                        {IFF_LOOPBACK, "loopback"},
                                                        {IFF_POINTOPOINT, "pointtopoint"},
                                                        {IFF_MULTICAST, "multicast"},
                                                        {IFF_RUNNING, "running"}}}) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

// A file that is missing or cannot be read leaves the string empty, so the interface line shows a
// gap instead of the report failing.
std::string sysNet(const std::string& ifname, const char* what) {
  std::ifstream in("/sys/class/net/" + ifname + "/" + what);
  std::string v;
  std::getline(in, v);
  return v;
}

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

// Returns nothing for a null address or a family other than IPv4 and IPv6, such as the link-layer
// entries getifaddrs also lists; writeInterfaces skips those.
std::optional<std::string> addressText(const sockaddr* sa) {
  namespace ip = boost::asio::ip;
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // address_v4 takes its integer in host order, while the socket structure holds network order.
    return ip::address_v4(ntohl(in->sin_addr.s_addr)).to_string();
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type bytes;
    // Only the 16 address bytes are taken, not the scope id, so the text carries no "%interface"
    // suffix.
    std::memcpy(bytes.data(), &in6->sin6_addr, 16);
    return ip::address_v6(bytes).to_string();
  }
  return std::nullopt;
}

// The address classes the report lists, for one parsed address.
void writeAddressClasses(std::string& out, const std::string& text) {
  namespace ip = boost::asio::ip;
  constexpr const char* kIndent = "       ";
  boost::system::error_code ec;
  ip::address a = ip::make_address(text, ec);
  if (ec) {
    out += fmt::format("{} ip is nil\n", kIndent);
    return;
  }
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  bool v4 = a.is_v4();
  // The array of the family not in use is zero-filled; the tests below check `v4` before they look
  // at either one.
  auto b4 = v4 ? a.to_v4().to_bytes() : ip::address_v4::bytes_type{};
  auto b6 = v4 ? ip::address_v6::bytes_type{} : a.to_v6().to_bytes();
  bool multicast = a.is_multicast();
  bool loopback = a.is_loopback();
  // The low four bits of the second byte are the multicast scope: ff01::1 is interface-local and
  // ff02::1 link-local, whatever the flag bits above them hold.
  bool if_local_mc = !v4 && b6[0] == 0xff && (b6[1] & 0x0f) == 0x01;
  bool ll_mc =
      v4 ? (b4[0] == 224 && b4[1] == 0 && b4[2] == 0) : (b6[0] == 0xff && (b6[1] & 0x0f) == 0x02);
  // The mask 0xc0 compares only the top two bits of the second byte, which gives the range
  // fe80::/10: febf:: still matches (0xbf & 0xc0 is 0x80), fec0:: does not.
  bool ll_uc = v4 ? (b4[0] == 169 && b4[1] == 254) : (b6[0] == 0xfe && (b6[1] & 0xc0) == 0x80);
  bool bcast = v4 && a.to_v4() == ip::address_v4::broadcast();
  bool global = !a.is_unspecified() && !loopback && !multicast && !ll_uc && !bcast;
  std::string s = a.to_string();
  out += fmt::format("{} {} {}\n", kIndent, s, v4 ? "is ipv4" : "is ipv6");
  for (auto [label, value] : std::array<std::pair<const char*, bool>, 6>{{
           {"is interface-local multicast :", if_local_mc},
           {"is link-local multicast      :", ll_mc},
           {"is link-local unicast        :", ll_uc},
           {"is global unicast            :", global},
           {"is multicast                 :", multicast},
           {"is loopback                  :", loopback},
       }}) {
    out += fmt::format("{} {} {} {}\n", kIndent, s, label, value);
  }
}

// Joins two listings by interface name. If getifaddrs fails, the interfaces are still listed, but
// without flags or addresses.
void writeInterfaces(std::string& out) {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) {
    log::Error("route ip+net: netlinkrib: {}", errnoText(errno));
    return;
  }
  struct ifaddrs* addrs = nullptr;
  if (::getifaddrs(&addrs) != 0) {
    log::Error("route ip+net: netlinkrib: {}", errnoText(errno));
    addrs = nullptr;
  }
  // The array ends with an entry whose index is 0.
  for (auto* n = names; n->if_index != 0; ++n) {
    std::string name = n->if_name;
    unsigned flags = 0;
    // getifaddrs gives one entry per address, so a name can occur several times; the entries of
    // one interface carry the same flags, and the last match is as good as the first.
    for (auto* a = addrs; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name != nullptr && name == a->ifa_name) flags = a->ifa_flags;
    }
    out += fmt::format("interface: {{{} {} {} {} {}}}\n", n->if_index, sysNet(name, "mtu"), name,
                       sysNet(name, "address"), flagsText(flags));
    for (auto* a = addrs; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr || name != a->ifa_name) continue;
      auto text = addressText(a->ifa_addr);
      if (!text) continue;
      out += fmt::format("    address: ip+net {}/{}\n", *text, prefixLength(a->ifa_netmask));
      writeAddressClasses(out, *text);
    }
  }
  if (addrs != nullptr) ::freeifaddrs(addrs);
  ::if_freenameindex(names);
}

// One profile from the agent's own profiling endpoint into "<kind>profile.out".
Status pprofProfileTollgate(const std::string& work_dir, const std::string& kind,
                            const BundleEnv& env) {
  base::HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/debug/pprof/{}?seconds={}", env.profiling_port, kind,
                        env.profile_seconds);
  req.proxy = "";
  // The wait has to exceed profile_seconds, because the answer comes only after sampling for that
  // long; the defaults are 120 seconds against 60.
  req.timeout = env.profile_wait;
  auto res = env.http(req);
  if (!res) return Fail(res.error());
  if (res->status != 200) return Failf("profile {}: status {}", kind, res->status);
  return writePrivateFile(work_dir + "/" + kind + "profile.out", res->body);
}

}  // namespace

std::string BundleTmpDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

// Builds the report as one string, section by section, and writes it once. lsmod acts as a gate:
// if it cannot run or exits with an error, the packet-filter section and both profiles are
// skipped, but the sections gathered so far are still written.
void OneClickBundleCommands(const std::string& work_dir, const std::string& report_name,
                            const BundleEnv& env) {
  std::shared_ptr<base::Runner> runner = env.runner ? env.runner : base::DefaultRunner();
  auto run = [&](std::vector<std::string> argv, std::chrono::milliseconds limit) {
    return runForReport(*runner, base::Command(std::move(argv), limit));
  };
  std::string out = "==== Commands====\n";
  struct Row {
    const char* heading;
    std::vector<std::string> argv;
  };
  for (const Row& row : std::vector<Row>{
           {"==== wg ====", {"wg"}},
           {"==== dmesg ====", {"dmesg"}},
           {"==== netstat -natp ====", {"netstat", "-natp"}},
           {"==== ss -ntp ====", {"ss", "-ntp"}},
           {"==== ps -ef====", {"ps", "-ef"}},
       }) {
    out += row.heading;
    out += '\n';
    out += " " + run(row.argv, env.command_timeout) + "\n";
  }
  out += "==== ipset list ====\n";
  out += " " + run({"ipset", "list"}, kIpsetTimeout) + "\n";

  out += "==== ifconfig -a====\n=== interfaces ===\n";
  writeInterfaces(out);

  out += "==== lsmod====\n";
  // Run directly instead of through `run`, because the exit status is needed here and runForReport
  // returns only the output.
  auto lsmod = runner->Run(base::Command({"lsmod"}, env.command_timeout));
  bool lsmod_ok = lsmod && lsmod->exit_code == 0;
  if (!lsmod_ok) {
    log::Error("{}", lsmod ? fmt::format("lsmod: exit status {}", lsmod->exit_code)
                           : lsmod.error().message());
  } else {
    out += " " + lsmod->output + "\n";
    out += "==== iptables-save -c====\n";
    out += " " + run({"iptables-save", "-c"}, env.command_timeout) + "\n";
  }
  // The report is on disk before profiling starts, so a slow or failed profile cannot cost it. If
  // it cannot be written, the profiles are not tried either.
  if (auto st = writePrivateFile(work_dir + "/" + report_name, out); !st) {
    log::Error("{}", st.error());
    return;
  }
  if (!lsmod_ok) return;

  // Both profiles run at once; their requests end by the wait's bound, so nothing outlives
  // this order.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<Status>> profiles;
  for (const char* kind : {"mutex", "block"}) {
    // `kind` is captured by value because the loop variable changes while the task runs. The
    // references stay valid since the futures are waited for before this function returns.
    profiles.push_back(std::async(std::launch::async,
                                  [&, kind] { return pprofProfileTollgate(work_dir, kind, env); }));
  }
  for (auto& p : profiles) {
    // get() waits for the task and rethrows what it threw; such an exception travels on to the
    // handler in processOneClickBundle.
    if (auto st = p.get(); !st) log::Error("{}", st.error());
  }
  if (std::chrono::steady_clock::now() - start >= env.profile_wait) {
    log::Error("pprof: tollgate profiling timed out");
  }
}

// Keeps two kinds of failure apart: trouble with a source file is collected in `failures` and
// packing goes on, while trouble with the archive goes into `status` and stops both loops.
Status createTarball(const std::string& archive_path, const std::vector<BundleSource>& dirs) {
  auto fd = createPrivate(archive_path);
  if (!fd) return Fail(fd.error());
  struct archive* a = archive_write_new();
  // Restricted pax writes plain ustar headers and adds extended ones only for entries that need
  // them, such as very long names.
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_fd(a, *fd) != ARCHIVE_OK) {
    std::string err = archiveError(a);
    // Freeing the archive does not close a descriptor passed to archive_write_open_fd, so it is
    // closed by hand here and at the end. The error text was copied first because it belongs to
    // the archive object.
    archive_write_free(a);
    ::close(*fd);
    return Fail(err);
  }
  std::vector<char> buf(kCopyChunk);
  std::string failures;
  // Starts a member. The size is fixed here, before any data, so the caller must then write
  // exactly that many bytes.
  auto header = [&](const std::string& name, uint64_t size, mode_t mode, time_t mtime) -> Status {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    // Drops the file-type bits of st_mode and keeps the permissions: 0100640 becomes 0640.
    archive_entry_set_perm(e, mode & 07777);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(e, mtime, 0);
    bool ok = archive_write_header(a, e) == ARCHIVE_OK;
    archive_entry_free(e);
    if (!ok) return Failf("writing {} into {}: {}", name, archive_path, archiveError(a));
    return {};
  };
  // Adds one file of the open directory; an error is the archive's own.
  auto addFile = [&](int dir_fd, const std::string& name, const std::string& member) -> Status {
    // Not blocking: a file that turned into a pipe since it was listed must not hold the order.
    int file = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
      std::string why = errnoText(errno);
      log::Error("leaving {} out of the support bundle: open: {}", member, why);
      failures += fmt::format("{}: open: {}\n", member, why);
      return {};
    }
    struct stat st {};
    Status status;
    // Checked again on the open descriptor, because the name may have been given to something else
    // since the directory scan looked at it. The header's size, mode and time come from this
    // result as well, so they describe the file actually read. A file emptied meanwhile is passed
    // over without a note.
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
      failures += fmt::format("{}: not a regular file any more\n", member);
    } else if (st.st_size > 0) {
      // A file that grows meanwhile is cut at this size.
      const auto size = static_cast<uint64_t>(st.st_size);
      status = header(member, size, st.st_mode, st.st_mtime);
      if (status) {
        auto copied = copyMember(a, file, size, buf);
        if (!copied) {
          status = Failf("writing {} into {}: {}", member, archive_path, copied.error());
        } else if (!copied->problem.empty()) {
          log::Error("support bundle member {} is incomplete: {}", member, copied->problem);
          failures += fmt::format("{}: {}; the rest is zeros\n", member, copied->problem);
        }
      }
    }
    ::close(file);
    return status;
  };

  Status status;
  for (const BundleSource& src : dirs) {
    int dir_fd = ::open(src.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // On success the DIR owns dir_fd and closedir closes it; only when fdopendir fails must it be
    // closed separately.
    DIR* d = dir_fd < 0 ? nullptr : ::fdopendir(dir_fd);
    if (d == nullptr) {
      log::Info("open {}: {}", src.dir, errnoText(errno));
      if (dir_fd >= 0) ::close(dir_fd);
      // A directory that cannot be opened does not fail the bundle; the remaining ones are still
      // packed.
      continue;
    }
    while (struct dirent* ent = ::readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      // The comparison is by exact file name and applies to each source directory, not just the
      // install directory.
      if (std::find(std::begin(kBundleSecretFiles), std::end(kBundleSecretFiles), name) !=
          std::end(kBundleSecretFiles)) {
        continue;
      }
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Links, directories, devices and executables are not the agent's logs or settings.
      if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) != 0 || st.st_size == 0) continue;
      status = addFile(dir_fd, name, src.member_dir + "/" + name);
      if (!status) break;
    }
    ::closedir(d);
    if (!status) break;
  }
  // Written last because the list is complete only after the scan. After an archive error it is
  // skipped, since nothing more can be added.
  if (status && !failures.empty() && !dirs.empty()) {
    std::string member = dirs.back().member_dir + "/bundle-errors.txt";
    status = header(member, failures.size(), 0600, ::time(nullptr));
    if (status && archive_write_data(a, failures.data(), failures.size()) !=
                      static_cast<la_ssize_t>(failures.size())) {
      status = Failf("writing {} into {}: {}", member, archive_path, archiveError(a));
    }
  }
  // Closing writes the end of the archive and can fail by itself. It is called even after an
  // earlier error, but that error is the one kept.
  if (archive_write_close(a) != ARCHIVE_OK && status) {
    status = Failf("closing {}: {}", archive_path, archiveError(a));
  }
  archive_write_free(a);
  if (::close(*fd) != 0 && status) status = Failf("close {}: {}", archive_path, errnoText(errno));
  return status;
}

namespace {

// The private directory of the order running now, removed by the stop-signal path.
std::mutex current_mu;
std::string current_private_dir;

void removeTree(const std::string& dir) {
  // At most three passes. remove_all treats a missing directory as success, so it does no harm
  // when RemoveBundleWorkFiles and ~PrivateDir both remove the same tree.
  std::error_code ec;
  // An order still running may add a file while the tree is removed; a second pass takes it.
  for (int i = 0; i < 3; ++i) {
    ec.clear();
    fs::remove_all(dir, ec);
    if (!ec) return;
  }
  log::Error("remove {}: {}", dir, ec.message());
}

// The private directory of one order: made fresh, only this user can enter it, and it stays
// locked while the order runs so that a later start can tell it from a leftover.
class PrivateDir {
 public:
  static Result<std::unique_ptr<PrivateDir>> Make(const std::string& tmp) {
    std::string path = tmp + "/" + kBundlePrivatePrefix + "XXXXXX";
    // mkdtemp replaces the X characters inside `path` itself and creates the directory with mode
    // 0700.
    if (::mkdtemp(path.data()) == nullptr) return Failf("mkdtemp {}: {}", path, errnoText(errno));
    // Owned from here on, so when the lock fails the early return removes the new directory
    // through the destructor.
    auto dir = std::unique_ptr<PrivateDir>(new PrivateDir(path));
    dir->fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir->fd_ < 0 || ::flock(dir->fd_, LOCK_EX | LOCK_NB) != 0) {
      return Failf("lock {}: {}", path, errnoText(errno));
    }
    std::lock_guard l(current_mu);
    // Published only once the lock is held and no step that can fail is left.
    current_private_dir = path;
    return dir;
  }
  ~PrivateDir() {
    {
      std::lock_guard l(current_mu);
      // The comparison matters for an object whose Make failed: it never registered its path and
      // must not clear another one.
      if (current_private_dir == path_) current_private_dir.clear();
    }
    // The tree goes before the descriptor is closed. Closing releases the lock, and a directory
    // still present without it would look like a leftover to another process.
    removeTree(path_);
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& path() const { return path_; }

 private:
  explicit PrivateDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
  int fd_ = -1;
};

// The archive as an upload body, read in pieces.
base::HttpRequest::BodySource fileBody(int fd, uint64_t size) {
  // Captures the descriptor number without owning it, so the caller must keep it open until the
  // request ends. Each read moves the file offset on, and 0 marks the end.
  return {size, [fd](char* buf, size_t n) -> Result<size_t> {
            for (;;) {
              ssize_t got = ::read(fd, buf, n);
              if (got >= 0) return static_cast<size_t>(got);
              if (errno != EINTR) return Failf("read {}: {}", kBundleArchiveName, errnoText(errno));
            }
          }};
}

}  // namespace

void RemoveBundleLeftovers(const std::string& tmp_dir) {
  int dir_fd = ::open(tmp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = dir_fd < 0 ? nullptr : ::fdopendir(dir_fd);
  if (d == nullptr) {
    if (dir_fd >= 0) ::close(dir_fd);
    return;
  }
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (!name.starts_with(kBundlePrivatePrefix)) continue;
    struct stat st {};
    // The entry itself is examined, not a link's target, and only directories owned by the
    // effective user qualify, so a matching name alone is not enough to be removed.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Held by a running order (the lock goes with its process): not a leftover.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::string path = tmp_dir + "/" + name;
      log::Info("removing support bundle files left by an earlier run: {}", path);
      removeTree(path);
    }
    ::close(fd);
  }
  ::closedir(d);
}

// Holds current_mu during the removal, so an order finishing now waits in ~PrivateDir and then
// removes whatever is left. It does not take bundle_mu, which a running order holds to its end.
void RemoveBundleWorkFiles() {
  std::lock_guard l(current_mu);
  if (!current_private_dir.empty()) removeTree(current_private_dir);
}

void processOneClickBundle(const model::OneClickBundleInfo& order, const BundleEnv& env) {
  try {
    // Declared before the private directory and so released after it: the next order starts only
    // when this one's files have been removed.
    std::lock_guard turn(bundle_mu);
    std::string tmp = env.tmp_dir.empty() ? BundleTmpDir() : env.tmp_dir;
    // A fresh directory only this user can enter holds everything this order writes, so no
    // other user can plant or read its files; the archive names them as support tooling expects.
    auto private_dir = PrivateDir::Make(tmp);
    if (!private_dir) {
      log::Error("{}", private_dir.error());
      return;
    }
    const std::string work_dir = (*private_dir)->path() + "/" + kBundleWorkDirName;
    const std::string archive = (*private_dir)->path() + "/" + kBundleArchiveName;
    if (::mkdir(work_dir.c_str(), 0700) != 0) {
      log::Error("mkdir {}: {}", work_dir, errnoText(errno));
      return;
    }
    OneClickBundleCommands(work_dir, kBundleReportName, env);

    // The first two sources keep their own paths as member names. The work directory is renamed:
    // with "/tmp" the report becomes "/tmp/reportcommand/reportcommands.txt". It stands last, so
    // bundle-errors.txt lands beside the report.
    std::vector<BundleSource> sources{
        {env.log_dir}, {env.install_dir}, {work_dir, tmp + "/" + kBundleWorkDirName}};
    if (auto st = createTarball(archive, sources); !st) {
      log::Error("failed creating tollgate log tarball: {}", st.error());
      return;
    }
    if (order.Proxy) {
      log::Info("oneclickbundle support has not yet been implemented for proxy=TRUE");
      return;
    }
    log::Info("The requested info for Ravelkit is {}, hostname:{}",
              base::PlusV(withoutURLQueries(order)), env.host_uuid);
    std::string url;
    for (const auto& e : order.TollgateEntries) {
      // The first entry with this host's name wins; a missing entry and an entry with an empty URL
      // end in the same error below.
      if (e.Name == env.host_uuid) {
        url = e.URL;
        break;
      }
    }
    if (url.empty()) {
      log::Error("The oneclickbundle data url is empty string for the hostname={}", env.host_uuid);
      return;
    }
    int fd = ::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      log::Error("failed opening tollgate {} log tarball for hostname: {}", env.host_uuid,
                 errnoText(errno));
      return;
    }
    // Closes the archive on each way out. Being declared before the request, it outlives the body
    // source that reads from the descriptor.
    struct CloseFd {
      int fd;
      ~CloseFd() { ::close(fd); }
    } close_archive{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      log::Error("failed obtaining tollgate {} log tarball size: {}", env.host_uuid,
                 errnoText(errno));
      return;
    }
    base::HttpRequest req;
    req.method = "PUT";
    req.url = url;
    req.body_source = fileBody(fd, static_cast<uint64_t>(st.st_size));
    // Zero stands for no limit on the whole transfer; the stall time-out alone ends an upload that
    // has stopped moving.
    req.timeout = std::chrono::milliseconds{0};
    req.stall_timeout = env.upload_stall_timeout;
    auto res = env.http(req);
    if (!res) {
      log::Error("failed HTTP PUT for tollgate {} log tarball: {}", env.host_uuid, res.error());
      return;
    }
    if (res->status < 200 || res->status > 299) {
      log::Error("HTTP PUT for tollgate tarball {} is unsuccessful with the code {}", env.host_uuid,
                 res->status);
    }
  } catch (...) {
    // The try block has unwound by now, so the descriptor, the private directory and the turn are
    // already released. The exception ends here and does not reach the caller.
    std::ostringstream stack;
    stack << boost::stacktrace::stacktrace();
    log::Error("recovered from panic with recover output {}: {}",
               base::PanicText(std::current_exception()), stack.str());
  }
}

}  // namespace tollgate::agent
