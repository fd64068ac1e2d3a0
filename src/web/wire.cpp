#include "web/wire.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tollgate::web {

namespace asio = boost::asio;
using proxy::IoStep;

base::Task<base::Status> WriteAll(proxy::Conn& conn, std::string_view data) {
  if (!data.empty() && conn.Steppable()) {
    IoStep step;
    while (!data.empty()) {
      step = conn.TryWrite({data.data(), data.size()});
      if (step.kind != IoStep::Kind::kMoved) break;
      data.remove_prefix(step.n);
    }
    if (step.kind == IoStep::Kind::kFailed) co_return std::unexpected(*step.error);
    while (data.empty()) {
      step = conn.TryFlush();
      if (step.kind == IoStep::Kind::kMoved) co_return base::Status{};
      if (step.kind == IoStep::Kind::kFailed) co_return std::unexpected(*step.error);
      if (step.kind != IoStep::Kind::kWaitWrite || step.sock == nullptr) break;
      auto [ec] = co_await step.sock->async_wait(proxy::tcp::socket::wait_write,
                                                 asio::as_tuple(asio::use_awaitable));
      if (!ec) continue;
      // The session tells a time-out or a failed send itself; otherwise the wait's own error.
      step = conn.TryFlush();
      if (step.kind == IoStep::Kind::kMoved) co_return base::Status{};
      if (step.kind == IoStep::Kind::kFailed) co_return std::unexpected(*step.error);
      co_return std::unexpected(proxy::SocketError(ec));
    }
  }
  if (data.empty()) co_return base::Status{};
  auto w = co_await conn.Write({data.data(), data.size()});
  if (!w) co_return std::unexpected(w.error());
  co_return base::Status{};
}

}  // namespace tollgate::web
