// What every handler of a layer-7 entry point holds: its connection, the connection's event sink
// and queues, the tables it was handed, and the one-shot server that runs it.
#pragma once

#include <memory>
#include <string>

#include "proxy/access_events.h"
#include "proxy/l7_conn.h"
#include "web/server.h"
#include "web/stats.h"

namespace tollgate::model {
class TrustScoreMap;
}
namespace tollgate::model::role {
class Records;
}

namespace tollgate::web {

class EntryHandler : public Handler {
 public:
  EntryHandler(std::shared_ptr<EntryQueues> queues, proxy::L7ConnPtr conn,
               std::shared_ptr<proxy::AuthHandler> auth, const model::role::Records* roles,
               bool verbose, L7HttpStatsMap* stats, const model::TrustScoreMap* trust_scores);

  void SetServer(std::shared_ptr<Server> server) { server_ = server; }
  std::shared_ptr<Server> GetServer() const { return server_.lock(); }

 protected:
  // Ends serving at once (a handler whose connection was taken over is done with it).
  void shutdownServer();

  std::shared_ptr<EntryQueues> queues_;
  proxy::L7ConnPtr conn_;
  std::string connectionID_;
  std::shared_ptr<proxy::AuthHandler> auth_;
  const model::role::Records* roles_;
  bool verbose_;
  L7HttpStatsMap* stats_;
  const model::TrustScoreMap* trustScores_;
  std::weak_ptr<Server> server_;
};

}  // namespace tollgate::web
