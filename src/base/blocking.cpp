#include "base/blocking.h"

namespace tollgate::base {

asio::thread_pool& BlockingPool() {
  // Sized for many slow calls at once (name lookups, REST requests, program runs), not for CPU.
  static asio::thread_pool* pool = new asio::thread_pool(32);
  return *pool;
}

}  // namespace tollgate::base
