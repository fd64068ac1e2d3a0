#include "proxy/exact_allocator.h"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/detail/reactive_wait_op.hpp>
#include <memory>

namespace tollgate::proxy {
namespace {

namespace asio = boost::asio;

// What a relay's pending wait holds (its one-time flush timer's, say): the handler's blocks come
// from the exact allocator, and the pending operation is no larger than one for the bare handler
// (asio's allocator binder would add a second executor copy).
TEST(ExactHandler, IdleWaitKeepsOneExecutorCopy) {
  auto bare = [self = std::shared_ptr<int>(), at = static_cast<int*>(nullptr)](
                  const boost::system::error_code&) { (void)self, (void)at; };
  using Exact = decltype(WithExactBlocks(bare));
  static_assert(std::is_same_v<asio::associated_allocator_t<Exact>, ExactAllocator<void>>);
  using Op = asio::detail::reactive_wait_op<Exact, asio::any_io_executor>;
  using BareOp = asio::detail::reactive_wait_op<decltype(bare), asio::any_io_executor>;
  using BoundOp =
      asio::detail::reactive_wait_op<decltype(asio::bind_allocator(ExactAllocator<void>(), bare)),
                                     asio::any_io_executor>;
  EXPECT_EQ(sizeof(Op), sizeof(BareOp));
  EXPECT_LT(sizeof(Op), sizeof(BoundOp));

  int calls = 0;
  auto h = WithExactBlocks([&calls](int n) { calls += n; });
  h(2);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tollgate::proxy
