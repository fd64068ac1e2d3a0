#include "agent/dumper.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/log_capture.h"

namespace tollgate::agent {
namespace {

namespace log = base::log;

struct DumpRun {
  std::vector<std::string> lines;
  std::vector<std::string> requests;  // side of each dump request, in order

  void Run(const DumpSources& src, std::vector<DumpLines> server_replies,
           std::vector<DumpLines> client_replies) {
    base::Queue<DumpLines> server_q(100), client_q(100);
    for (auto& r : server_replies) ASSERT_TRUE(server_q.TrySend(std::move(r)));
    for (auto& r : client_replies) ASSERT_TRUE(client_q.TrySend(std::move(r)));
    ProxyDumpPort server{[this]() -> base::Task<void> {
                           requests.push_back("server");
                           co_return;
                         },
                         &server_q};
    ProxyDumpPort client{[this]() -> base::Task<void> {
                           requests.push_back("client");
                           co_return;
                         },
                         &client_q};
    {
      log::Logger out;
      testsupport::LogCapture capture(out, log::Level::kInfo);
      boost::asio::io_context io;
      base::Spawn(io.get_executor(), "dump", [&]() -> base::Task<void> {
        return writeCtrlDump(out, src, nullptr, client, server);
      });
      io.run();
      lines = capture.Messages();
    }
  }
};

TEST(CtrlDumper, FullDumpInOrder) {
  stavik::StavikLinkStatus link;
  model::CertMap certs;
  certs.AddIP("c1", "10.0.0.1");
  DumpSources src;
  src.version = "1.2.3";
  src.link_status = &link;
  src.certs = &certs;
  src.server_listen_status = [] { return std::string("OPEN"); };
  src.cidrs = [] { return std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}; };
  src.dump_roles = [](log::Logger& out) {
    log::Info(out, " Container ID c1 has roles: [web]");
    return std::vector<std::string>{"c1", "unknown"};
  };
  src.container =
      [](const std::string& id) -> std::optional<std::pair<std::string, std::vector<std::string>>> {
    if (id != "c1") return std::nullopt;
    return std::pair{std::string("nginx"), std::vector<std::string>{"10.0.0.1"}};
  };
  src.dump_attachments = [](log::Logger& out) {
    log::Info(out, " service ID s1 is attached to policy IDs:");
  };

  DumpRun run;
  run.Run(src, {{"tls a", "tls b"}, {}, {}, {"old conn"}}, {{}});
  ASSERT_GE(run.lines.size(), 3u);
  EXPECT_TRUE(run.lines[0].starts_with("Orwick Tollgate 1.2.3 started at "));
  EXPECT_NE(run.lines[0].find(" m=+"), std::string::npos);
  std::vector<std::string> rest(run.lines.begin() + 1, run.lines.end());
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "Tollgate connection to Stavik is DISCONNECTED",
                      "Client-side listen port is CLOSED",
                      "Server-side listen port is OPEN",
                      "CIDRs: [10.0.0.0/8 fd00::/8]",
                      "No exceptions",
                      " Container ID c1 has roles: [web]",
                      "Container ID c1 nginx has IPs [10.0.0.1]",
                      " service ID s1 is attached to policy IDs:",
                      "Container ID c1 has IPs [10.0.0.1]",
                      "Server proxy has TLS configs for IPs:",
                      "     tls a",
                      "     tls b",
                      "Server proxy has no decoded policy objects",
                      "Server proxy has no active connections",
                      "Server proxy has recently terminated connections:",
                      "     old conn",
                      "Client proxy has no TLS configs for IPs",
                      "End\n",
                  }));
  EXPECT_EQ(run.requests, (std::vector<std::string>{"server", "client"}));
}

TEST(CtrlDumper, ConnectedLinkShowsSince) {
  stavik::StavikLinkStatus link;
  link.SetConnected(std::chrono::system_clock::now());
  DumpSources src;
  src.link_status = &link;
  DumpRun run;
  run.Run(src, {{}, {}, {}, {}}, {{}});
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_TRUE(run.lines[1].starts_with("Tollgate connection to Stavik is CONNECTED since "))
      << run.lines[1];
  EXPECT_EQ(run.lines[2], "Client-side listen port is CLOSED");
  EXPECT_EQ(run.lines[3], "Server-side listen port is CLOSED");
  EXPECT_EQ(run.lines[4], "No CIDRs");
}

TEST(CtrlDumper, DumpLogFileFormat) {
  auto dir = std::filesystem::temp_directory_path() / ("dumper_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  LogPaths paths = LogPaths::InDir(dir.string());
  {
    auto [out, status] = dumperInit(paths);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(std::filesystem::exists(paths.ctrl_log));
    EXPECT_EQ(std::filesystem::file_size(paths.ctrl_log), 0u);
    log::Info(*out, "End\n");
    out->Close();
  }
  std::ifstream in(paths.ctrl_log);
  std::stringstream text;
  text << in.rdbuf();
  // "[15:04:05 01/02/06] [INFO] End" and then an empty line.
  EXPECT_TRUE(text.str().ends_with("] [INFO] End\n\n")) << text.str();
  EXPECT_EQ(text.str().front(), '[');
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tollgate::agent
