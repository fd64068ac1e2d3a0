#include "web/wire.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tollgate::web {

namespace asio = boost::asio;
using proxy::IoStep;

namespace {

// The steps of a write to a connection that can step, as far as they go without a wait: the
// outcome when they went all the way, otherwise nothing, with `data` at what did not go and
// `step` the last step (a flush that waits for room when all of `data` went).
std::optional<base::Status> writeSteps(proxy::Conn& conn, std::string_view& data, IoStep& step) {
  while (!data.empty()) {
    step = conn.TryWrite({data.data(), data.size()});
    if (step.kind != IoStep::Kind::kMoved) break;
    data.remove_prefix(step.n);
  }
  if (step.kind == IoStep::Kind::kFailed) return std::unexpected(*step.error);
  if (!data.empty()) return std::nullopt;
  step = conn.TryFlush();
  if (step.kind == IoStep::Kind::kFailed) return std::unexpected(*step.error);
  if (step.kind == IoStep::Kind::kWaitWrite && step.sock != nullptr) return std::nullopt;
  return base::Status{};
}

}  // namespace

std::optional<base::Status> WriteAllNow(proxy::Conn& conn, std::string_view& data) {
  if (data.empty()) return base::Status{};
  if (!conn.Steppable()) return std::nullopt;
  IoStep step;
  return writeSteps(conn, data, step);
}

base::Task<base::Status> WriteAll(proxy::Conn& conn, std::string_view data) {
  if (conn.Steppable()) {
    IoStep step;
    if (auto done = writeSteps(conn, data, step)) co_return std::move(*done);
    while (data.empty()) {
      auto [ec] = co_await step.sock->async_wait(proxy::tcp::socket::wait_write,
                                                 asio::as_tuple(asio::use_awaitable));
      step = conn.TryFlush();
      if (step.kind == IoStep::Kind::kMoved) co_return base::Status{};
      if (step.kind == IoStep::Kind::kFailed) co_return std::unexpected(*step.error);
      // The session tells a time-out or a failed send itself; otherwise the wait's own error.
      if (ec) co_return std::unexpected(proxy::SocketError(ec));
      if (step.kind != IoStep::Kind::kWaitWrite || step.sock == nullptr) co_return base::Status{};
    }
  }
  if (data.empty()) co_return base::Status{};
  auto w = co_await conn.Write({data.data(), data.size()});
  if (!w) co_return std::unexpected(w.error());
  co_return base::Status{};
}

}  // namespace tollgate::web
