#include "base/blocking.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tollgate::base {

namespace detail {

asio::execution_context::id BlockingJobs::id;

std::exception_ptr AbortedError() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

}  // namespace detail

void FinishBlockingWork(asio::execution_context& ctx) {
  asio::use_service<detail::BlockingJobs>(ctx).state()->Close();
}

asio::thread_pool& BlockingPool() {
  // Sized for many slow calls at once (name lookups, REST requests, program runs), not for CPU.
  static asio::thread_pool* pool = new asio::thread_pool(32);
  return *pool;
}

}  // namespace tollgate::base

namespace tollgate::base {

size_t PendingBlockingWork(asio::execution_context& ctx) {
  return asio::use_service<detail::BlockingJobs>(ctx).state()->Active();
}

}  // namespace tollgate::base
