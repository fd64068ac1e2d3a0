// The port-80 responder alone, with challenges fed the way the controller sends them: one
// challenge document (JSON) per line on standard input. Prints "listening <port>" once serving
// and "inserted <id>" after each challenge; logs go to standard error (the standard filter is
// moved there). Ends when standard input closes.
//
//   port80_driver [--address ADDR] [--port PORT]
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "../common/driver_main.h"
#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"
#include "stavik/acme.h"
#include "stavik/redirect_to_https.h"

namespace tollgate::drivers::port80_driver {

namespace tlog = tollgate::base::log;
namespace base = tollgate::base;
namespace stavik = tollgate::stavik;

int Main(int argc, char** argv) {
  stavik::RedirectListenOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--address") {
      options.address = argv[i + 1];
    } else if (arg == "--port") {
      options.port = static_cast<uint16_t>(std::stoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "unexpected argument %s\n", arg.c_str());
      return 2;
    }
  }
  tlog::Global().AddFilter("stdout", tlog::Level::kFine,
                           std::make_unique<tlog::ConsoleWriter>("%T %L %M", false, 2));

  stavik::AcmeChallengeHttp01MapInfo challenges;
  stavik::SendRedirectToHTTPS handler(challenges);
  base::Runtime rt(2);
  auto port = stavik::StartRedirectToHTTPS(rt.executor(), handler, options);
  if (!port) {
    tlog::Error("Failed to start HTTP listener on port:80, err:{}", port.error());
    tlog::Global().Close();
    return 1;
  }
  std::printf("listening %u\n", static_cast<unsigned>(*port));
  std::fflush(stdout);

  std::thread feeder([&] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty()) continue;
      auto challenge = std::make_shared<tollgate::model::externalcert::Challenge>();
      if (auto st = base::json::Unmarshal(line, *challenge); !st) {
        std::printf("error %s\n", st.error().message().c_str());
      } else {
        challenges.Insert(challenge);
        std::printf("inserted %s\n", challenge->ID.c_str());
      }
      std::fflush(stdout);
    }
    rt.Stop();
  });
  rt.Run();
  feeder.join();
  tlog::Global().Close();
  return 0;
}

const bool registered = RegisterDriver("port80_driver", &Main);

}  // namespace tollgate::drivers::port80_driver
