/*
 * Asks the kernel's generic netlink controller to look up a family by name and turns the answer
 * into yes, no or an error. One buffer holds the request and then each reply.
 */
#include "tunnel/genl.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tollgate::tunnel {

namespace {

struct SocketClose {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

}  // namespace

base::Result<bool> IsKernelModeSupported(const std::string& family) {
  std::unique_ptr<mnl_socket, SocketClose> nl(mnl_socket_open(NETLINK_GENERIC));
  if (!nl) return base::Failf("netlink: open: {}", std::strerror(errno));
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return base::Failf("netlink: bind: {}", std::strerror(errno));
  }
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = GENL_ID_CTRL;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  const unsigned seq = static_cast<unsigned>(::getpid());
  nlh->nlmsg_seq = seq;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  genl->cmd = CTRL_CMD_GETFAMILY;
  genl->version = 1;
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, family.c_str());
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) {
    return base::Failf("netlink: send: {}", std::strerror(errno));
  }
  const unsigned portid = mnl_socket_get_portid(nl.get());
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0) return base::Failf("netlink: receive: {}", std::strerror(errno));
    int ret = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, nullptr, nullptr);
    if (ret < 0) {
      // A refusal arrives as an error message whose code mnl_cb_run puts in errno. ENOENT means
      // the controller knows no such family, which is an answer and not a failure.
      if (errno == ENOENT) return false;
      return base::Failf("netlink: get family {}: {}", family, std::strerror(errno));
    }
    // The family's description comes first and, with no callback given, yields MNL_CB_OK, so the
    // loop reads on. The acknowledgement requested by NLM_F_ACK then yields MNL_CB_STOP.
    if (ret == MNL_CB_STOP) return true;
  }
}

}  // namespace tollgate::tunnel
