#include "agent/bundle_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "agent/bundle_testing.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace tollgate::agent {
namespace {

namespace fs = std::filesystem;
using testing::readTar;
using testing::TempDir;
using testing::UploadServer;
using testing::writeFile;
using testsupport::LogCapture;

struct Fixture {
  TempDir logs, install, tmp;
  BundleEnv env;
  Fixture() {
    env = AgentBundleEnv("host-1", install.path.string());
    env.log_dir = logs.path.string();
    env.tmp_dir = tmp.path.string();
    env.runner = std::make_shared<base::RecordingRunner>();
    env.profiling_port = 1;  // nothing listens there: both profiles fail at once
    writeFile(logs.path / "tollgate.log", "started\n");
    writeFile(install.path / "cacert.crt", "CA");
    writeFile(install.path / "tollgate.crt", "CRT");
    writeFile(install.path / "tollgate.key", "KEY");
    writeFile(install.path / "config.yaml", "api_key_secret: s\n");
  }
  void Run(const std::string& url) {
    auto order = std::make_shared<model::OneClickBundleInfo>();
    order->TollgateEntries = {{"host-1", url}};
    BundleRequests requests(env);
    testsupport::RunTask(requests.OneClickBundle(order));
    EXPECT_TRUE(fs::is_empty(tmp.path)) << "the order's files must be gone";
  }
};

TEST(BundleRequest, UploadsTheArchiveByPutWithItsLength) {
  Fixture f;
  UploadServer server(200);
  f.Run(server.URL("/b/host-1"));
  EXPECT_TRUE(server.head.starts_with("PUT /b/host-1 HTTP/1.1\r\n")) << server.head;
  EXPECT_NE(server.head.find("Content-Length: " + std::to_string(server.body.size()) + "\r\n"),
            std::string::npos)
      << server.head;
  for (const char* absent : {"Transfer-Encoding", "Content-Type", "Expect"}) {
    EXPECT_EQ(server.head.find(absent), std::string::npos) << absent;
  }
  auto members = readTar(server.body);
  auto has = [&](const fs::path& p) { return members.contains(p.string()); };
  EXPECT_TRUE(has(f.logs.path / "tollgate.log"));
  EXPECT_TRUE(has(f.install.path / "cacert.crt"));
  EXPECT_TRUE(has(f.install.path / "tollgate.crt"));
  EXPECT_FALSE(has(f.install.path / "tollgate.key"));
  EXPECT_FALSE(has(f.install.path / "config.yaml"));
}

TEST(BundleRequest, RefusedUploadIsLogged) {
  Fixture f;
  UploadServer server(403);
  LogCapture logs;
  f.Run(server.URL());
  EXPECT_TRUE(LogCapture::Has(
      logs.Lines(), "EROR HTTP PUT for tollgate tarball host-1 is unsuccessful with the code 403"));
}

TEST(BundleRequest, PanicEndsOnlyTheOrder) {
  Fixture f;
  f.env.http = [](const base::HttpRequest& r) -> base::Result<base::HttpResponse> {
    if (r.method == "PUT") throw std::runtime_error("upload blew up");
    return base::Fail("connection refused");
  };
  LogCapture logs;
  f.Run("http://127.0.0.1:1/x");
  bool recovered = false;
  for (const auto& l : logs.Lines()) {
    if (l.starts_with("EROR recovered from panic with recover output ") &&
        l.find("upload blew up") != std::string::npos) {
      recovered = true;
    }
  }
  EXPECT_TRUE(recovered);
}

}  // namespace
}  // namespace tollgate::agent
