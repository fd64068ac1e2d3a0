// The agent's certificate step alone: with cacert.crt, tollgate.crt or tollgate.key missing or
// empty in --dir, a new key's request is signed by Helmdeck and the three files are written.
//
//   certs_driver --dir DIR --helmdeck-url URL --access-tier NAME --api-key KEY [--use-rsa]
#include <cstdio>
#include <map>
#include <string>

#include "../common/driver_main.h"
#include "agent/agent_cert.h"
#include "agent/helmdeck.h"
#include "base/keypair.h"
#include "base/log.h"

namespace tollgate::drivers::certs_driver {

namespace agent = tollgate::agent;
using tollgate::base::log::Error;
using tollgate::base::log::Global;

int Main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  bool use_rsa = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--use-rsa") {
      use_rsa = true;
    } else if (arg.starts_with("--") && i + 1 < argc) {
      opts[arg.substr(2)] = argv[++i];
    } else {
      std::fprintf(stderr, "unexpected argument %s\n", arg.c_str());
      return 2;
    }
  }

  if (use_rsa) tollgate::base::keypair::SetUseRSA(true);

  agent::BaseConfig cfg;
  cfg.HelmdeckURL = opts["helmdeck-url"];
  cfg.AccessTierName = opts["access-tier"];
  cfg.APIKey = opts["api-key"];
  const std::string dir = opts["dir"];

  int status = 0;
  if (!agent::AllFilesPresentNonEmpty(dir, agent::AgentCertFiles())) {
    agent::HelmdeckClient helmdeck;
    if (auto st = agent::RetrieveCertFromRESTAPI(cfg, dir, helmdeck); !st) {
      Error("failed to retrieve certificate from stavik: {}", st.error());
      status = 1;
    }
  }
  Global().Close();
  return status;
}

const bool registered = RegisterDriver("certs_driver", &Main);

}  // namespace tollgate::drivers::certs_driver
