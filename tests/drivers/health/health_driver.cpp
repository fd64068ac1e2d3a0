// Serves the health endpoint with the agent's own and system-resources components and a Stavik
// connection component whose status word is read from a file on each question (no file: no
// component), so that a test can move it.
//
//   health_driver PORT STATUS_FILE
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "../common/driver_main.h"
#include "agent/health.h"
#include "base/log.h"
#include "base/runtime.h"

namespace tollgate::drivers::health_driver {

namespace {

using tollgate::agent::Component;

class FileStatus : public tollgate::agent::Getter {
 public:
  explicit FileStatus(std::string path) : path_(std::move(path)) {}
  std::optional<Component> Get() const override {
    std::ifstream in(path_);
    std::string word;
    if (!(in >> word)) return std::nullopt;
    return Component{word, tollgate::base::Time::Now(), tollgate::base::RawJSON{"{}"}};
  }

 private:
  std::string path_;
};

class NoTunnel : public tollgate::agent::Getter {
 public:
  std::optional<Component> Get() const override {
    return Component{"down", tollgate::base::Time::Now(),
                     tollgate::base::RawJSON{R"({"error":"tunnel provider was not created"})"}};
  }
};

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: health_driver PORT STATUS_FILE\n";
    return 2;
  }
  namespace agent = tollgate::agent;
  tollgate::base::Runtime rt(2);
  agent::Handler handler;
  handler.SetGetter(agent::Handler::kTollgate,
                    std::make_shared<agent::HealthReport>("driver-host", "0.0.0-test", "site-a"));
  handler.SetGetter(agent::Handler::kStavik, std::make_shared<FileStatus>(argv[2]));
  handler.SetGetter(agent::Handler::kServiceTunnels, std::make_shared<NoTunnel>());
  handler.SetGetter(agent::Handler::kSystemResources, agent::newSystemResources());
  if (auto st = handler.Start(rt.executor(), static_cast<uint16_t>(std::stoi(argv[1]))); !st) {
    tollgate::base::log::Error("failed to start health checker: {}", st.error());
    tollgate::base::log::Global().Close();
    return 1;
  }
  std::cout << "listening" << std::endl;
  rt.Run();
  return 0;
}

const bool registered = RegisterDriver("health_driver", &Main);

}  // namespace tollgate::drivers::health_driver
