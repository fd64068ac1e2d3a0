/*
 * Gives the host a name that stays the same across restarts: the saved identity is read back, and
 * a new one is made only when the file is absent or its content does not fit the current host
 * name. setHostname starts the chain with the kernel's name, GenerateHostUUID decides between
 * keeping and replacing, and generateAndPersistHostUUID returns a new identity only once it has
 * been written. Nothing is cached in memory, so each call goes back to the file.
 */
#include "agent/host_identity.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/log.h"

namespace tollgate::agent {

namespace log = base::log;
using base::Fail;
using base::Failf;
using base::Result;
using base::Status;

namespace {

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The result is a view into the argument and must not outlive it; text made only of blanks gives
// an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

Status WriteFile0600(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than it was offered, so the loop resumes at `done` until the rest
  // is out.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause of the failed write is kept first.
      int err = errno;
      ::close(fd);
      return Failf("write {}: {}", path, std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Failf("close {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace

Result<std::string> KernelHostname() {
  utsname u{};
  if (::uname(&u) != 0) return Failf("uname: {}", std::strerror(errno));
  return std::string(u.nodename);
}

Result<std::string> NewDecoratedUUID(std::string_view separator,
                                     const std::vector<std::string>& parts) {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Failf("random source: {}", ERR_reason_error_string(ERR_get_error()));
  }
  // Only the high four bits change: 0xc7 becomes 0x47, so the third group starts with 4.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  // The top two bits become 10: 0xff turns into 0xbf and 0x00 into 0x80, so the fourth group
  // starts with 8, 9, a or b.
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  std::string uuid;
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    uuid += fmt::format("{:02x}", b[i]);
  }
  std::string out;
  for (const auto& p : parts) {
    out += p;
    out += separator;
  }
  return out + uuid;
}

Status PersistConfigFile(const std::string& dir,
                         const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, bytes] : files) {
    if (auto s = WriteFile0600(JoinPath(dir, name), bytes); !s) return s;
    log::Info("saved {} to {}", name, dir);
  }
  return {};
}

bool AnyFilesMissing(const std::string& dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    struct stat st {};
    if (::stat(JoinPath(dir, name).c_str(), &st) != 0 && errno == ENOENT) return true;
  }
  return false;
}

Result<std::string> generateAndPersistHostUUID(const std::string& dir,
                                               const std::string& hostname) {
  auto id = NewDecoratedUUID("-", {hostname});
  if (!id) return id;
  if (auto s = PersistConfigFile(dir, {{std::string(kHostIdentityFile), *id}}); !s) {
    return Fail(s.error());
  }
  return id;
}

Result<std::string> GenerateHostUUID(const std::string& dir, const std::string& hostname) {
  // Only a file known to be absent leads straight to a new identity. After another stat error the
  // open below is still tried, and its failure is returned instead of overwriting the file.
  if (AnyFilesMissing(dir, {std::string(kHostIdentityFile)})) {
    return generateAndPersistHostUUID(dir, hostname);
  }
  std::string path = JoinPath(dir, kHostIdentityFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Failf("read {}: {}", path, std::strerror(err));
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  // The UUID part is not checked: an identity of the right length for this host is kept.
  std::string_view saved = TrimSpace(content);
  // 37 is the dash plus the 36 characters of a UUID, so "web1" needs 41 characters. The length
  // also rules out an identity made for "web10", which starts with "web1" but has 42.
  if (saved.size() == hostname.size() + 37 && saved.starts_with(hostname)) {
    return std::string(saved);
  }
  return generateAndPersistHostUUID(dir, hostname);
}

Result<std::string> setHostname(const std::string& dir) {
  auto name = KernelHostname();
  if (!name) return name;
  return GenerateHostUUID(dir, *name);
}

}  // namespace tollgate::agent
