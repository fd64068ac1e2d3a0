/*
 * Finds the reactor that WaitReady registers with, through the socket's own context.
 */
#include "proxy/socket_wait.h"

namespace tollgate::proxy::socket_wait_detail {

reactor& ReactorOf(boost::asio::ip::tcp::socket& s) {
  return boost::asio::use_service<reactor>(socket_state_detail::Access::Context(s));
}

}  // namespace tollgate::proxy::socket_wait_detail
