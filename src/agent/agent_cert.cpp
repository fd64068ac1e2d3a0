#include "agent/agent_cert.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/log.h"

namespace tollgate::agent {

namespace log = base::log;
using base::Fail;
using base::Failf;
using base::Result;
using base::Status;

namespace {

// The system's error text in the lower-case form the rest of the agent's errors use.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.ends_with('/')) return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string_view trimZeros(const base::Bytes& b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  size_t first = s.find_first_not_of('\0');
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of('\0');
  return s.substr(first, last - first + 1);
}

Result<std::string> newUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof(b)) != 1) return Fail("random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("write {}: {}", path, errnoText(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Written beside the final name and renamed over it, so that a crash leaves either the old file
// or the whole new one, never a torn key or certificate.
Status replaceFile(const std::string& dir, const FileToPersist& file) {
  std::string path = joinPath(dir, file.name);
  constexpr mode_t mode = 0600;

  std::string tmp = joinPath(dir, "." + file.name + ".XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600 and exclusively
  if (fd < 0) return Failf("open {}: {}", path, errnoText(errno));
  auto fail = [&](base::Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0)
    return fail(base::Error::Format("chmod {}: {}", path, errnoText(errno)));
  if (auto st = writeAll(fd, file.contents, path); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(base::Error::Format("sync {}: {}", path, errnoText(errno)));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Failf("close {}: {}", path, errnoText(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Failf("rename {}: {}", path, errnoText(err));
  }
  // The rename itself reaches the disk with the directory.
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace

std::vector<std::string> AgentCertFiles() {
  return {std::string(kCACertFile), std::string(kTollgateCertFile), std::string(kTollgateKeyFile)};
}

std::string TollgateCertRequestResponse::CACertBytes() const {
  std::string out(trimZeros(root_ca_certs));
  out += '\n';
  out += trimZeros(intermediate_ca_certs);
  return out;
}

bool AllFilesPresentNonEmpty(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    struct stat st {};
    if (::stat(joinPath(dir, name).c_str(), &st) != 0 || st.st_size <= 0) return false;
  }
  return true;
}

Status PersistFiles(const std::string& dir, const std::vector<FileToPersist>& files) {
  for (const FileToPersist& file : files) {
    if (auto st = replaceFile(dir, file); !st) return st;
    log::Info("saved {} to {}", file.name, dir);
  }
  return {};
}

Status RetrieveCertFromRESTAPI(const BaseConfig& cfg, const std::string& dir,
                               const HelmdeckClient& helmdeck, base::keypair::KeyKind kind) {
  base::HttpRequest req = HelmdeckClient::NewRequest(cfg, "POST", "cert_request");

  auto made = base::keypair::ClientTollgate(kind);
  if (!made) return Fail(made.error());

  auto id = newUUID();
  if (!id) return Fail(id.error());
  TollgateCertRequest body;
  body.csr.ID = *id;
  body.csr.Profile = "default";
  body.csr.ReqPEM = made->csr;
  req.body = base::json::Marshal(body);
  req.headers.emplace_back("Content-Type", "application/json");

  auto resp = helmdeck.DoWithBackoff(req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Fail(FailingStatus(resp->status, resp->body));
  }

  CertRequestV2Resp reply;
  if (auto st = base::json::Unmarshal(resp->body, reply); !st) return Fail(st.error());
  const TollgateCertRequestResponse& data = reply.data;
  if (data.root_ca_certs.empty() && data.intermediate_ca_certs.empty()) {
    return Fail("empty CA cert");
  }
  std::string bundle = data.CACertBytes();
  std::string issued(trimZeros(data.issued_cert));
  if (issued.empty()) return Fail("empty issued cert");
  if (made->key.empty()) return Fail("empty private key");

  return PersistFiles(dir, {
                               {std::string(kCACertFile), std::move(bundle)},
                               {std::string(kTollgateCertFile), std::move(issued)},
                               {std::string(kTollgateKeyFile), made->key},
                           });
}

}  // namespace tollgate::agent
