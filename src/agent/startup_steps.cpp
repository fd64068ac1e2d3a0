#include "agent/startup_steps.h"

#include "agent/agent_cert.h"
#include "agent/cgroup.h"
#include "agent/host_identity.h"
#include "agent/host_tags.h"
#include "base/log.h"
#include "netfilter/hostnet.h"
#include "stavik/keypair.h"

namespace tollgate::agent {

namespace {

namespace log = base::log;

netfilter::NetOptions netOptions(const Agent& agent) {
  netfilter::NetOptions net;
  net.log_dir = LogDir();
  net.enable_service_tunnel_log = agent.settings.logging->enable_service_tunnel_log;
  return net;
}

// A fatal step: logged, and the process ends with status 1 (the caller closes logging).
int fatal(const std::string& text) {
  log::Error("{}", text);
  return 1;
}

}  // namespace

base::Status AgentSteps::StopNet(Agent& agent) {
  netfilter::StopNet(netOptions(agent));
  return {};
}

int AgentSteps::Continue(Agent& agent) {
  const auto& settings = agent.settings;
  if (settings.debugging->use_rsa) stavik::SetUseRSA(true);

  if (auto st = netfilter::StartNet(netOptions(agent)); !st) {
    return fatal(fmt::format("network configuration failed: {}", st.error()));
  }

  HostTags host_tags;
  HostTagsInput tags_in;
  tags_in.host_tags = settings.miscellaneous->host_tags;
  tags_in.access_tier_name = agent.base_config.AccessTierName;
  tags_in.access_tier_public_address = agent.base_config.AccessTierPublicAddress;
  if (auto st = populateHostTags(tags_in, host_tags); !st) return fatal(st.error().message());

  CgroupOptions cg;
  cg.cpu_limit = settings.miscellaneous->cpu_limit;
  CgroupSetup cgroup = setupCgroup(cg);
  // The agent's cgroup goes with it, whatever way start-up ends.
  struct CgroupCleanup {
    CgroupSetup& setup;
    ~CgroupCleanup() {
      if (setup.cgroup && setup.status) (void)setup.cgroup->Delete();
    }
  } cleanup{cgroup};

  auto host_id = setHostname(agent.config_dir);
  if (!host_id) return fatal(fmt::format("exiting -- failed to lookup hostname: {}\n", host_id.error()));

  if (!AllFilesPresentNonEmpty(agent.config_dir, AgentCertFiles())) {
    if (auto st = RetrieveCertFromRESTAPI(agent.base_config, agent.config_dir, env_.helmdeck); !st) {
      return fatal(fmt::format("failed to retrieve certificate from stavik: {}", st.error()));
    }
  }

  log::Warn("start-up stops here: the Stavik link, access proxy, service tunnel and topology are "
            "not part of this build");
  return 0;
}

}  // namespace tollgate::agent
