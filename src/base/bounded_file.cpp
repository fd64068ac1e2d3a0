#include "base/bounded_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tollgate::base {

Result<std::string> ReadBoundedRegularFile(const std::string& path, size_t cap) {
  auto too_large = [&] { return Fail(fmt::format("{} is larger than {} bytes", path, cap)); };
  // A device is refused before it is opened (opening some has effects of their own); a pipe put
  // in place meanwhile is opened without blocking and refused by the second look.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Fail(fmt::format("{} is not a regular file", path));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  if (::fstat(fd, &st) != 0) return Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} is not a regular file", path));
  if (static_cast<size_t>(st.st_size) > cap) return too_large();
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // It may have grown since it was looked at.
    if (text.size() > cap) return too_large();
  }
  return text;
}

}  // namespace tollgate::base
