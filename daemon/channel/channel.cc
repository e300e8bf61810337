/*
 * Opens one netlink socket to the kernel engine, registers the process on it, and sends numbered
 * messages over it. EngineChannel makes every system call through a NetlinkSys, and the real one
 * keeps no state. The socket descriptor and the sequence counter are process globals. update opens
 * the socket on demand, then exchange stamps length, type, pid and the next sequence number into
 * the caller's header and sends to the kernel at pid 0. Failures are printed with errno, and only
 * a missing socket makes a call return -1.
 */
#include "channel/channel.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// init sets the descriptor and fail_open clears it; update tests for exactly -1 to decide whether
// to open.
int g_appclassd_netlink_fd = -1;
// Only exchange advances the counter; the registration goes out with sequence 0.
uint32_t g_netlink_seq = 1;

namespace {

class RealNetlinkSys final : public NetlinkSys {
 public:
  int open_socket(int domain, int type, int protocol) override {
    return ::socket(domain, type, protocol);
  }
  int set_fd_flags(int fd, int flags) override { return ::fcntl(fd, F_SETFD, flags); }
  int set_status_flags(int fd, int flags) override { return ::fcntl(fd, F_SETFL, flags); }
  int bind_to(int fd, const sockaddr *addr, socklen_t len) override {
    return ::bind(fd, addr, len);
  }
  ssize_t send_to(int fd, const void *buf, size_t len, int flags, const sockaddr *addr,
                  socklen_t addr_len) override {
    return ::sendto(fd, buf, len, flags, addr, addr_len);
  }
  int close_fd(int fd) override { return ::close(fd); }
  pid_t own_pid() override { return ::getpid(); }
};

// pid 0 addresses the kernel as destination, and the process's own pid is the bind address. Groups
// stay 0, so no multicast.
sockaddr_nl netlink_address(uint32_t pid) {
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = pid;
  addr.nl_groups = 0;
  return addr;
}

// sizeof(local) and sizeof(kernel) are passed as the address length, which the tests expect to be
// 12.
static_assert(sizeof(sockaddr_nl) == 12, "netlink socket address is 12 bytes");

}  // namespace

// The real calls keep no state: one instance serves every channel of the
// process.
NetlinkSys &system_netlink() {
  static RealNetlinkSys real;
  return real;
}

// The two "... fail" lines print the source line of their check, and log
// readers match on the numbers: the checks stay on lines 114 and 142.

// Steps 2-4 of the open share one failure path: log, close, forget.
int EngineChannel::fail_open(const char *step) {
  // errno is saved first, because printf may change it.
  int err = errno;
  printf("PF_NETLINK %s failed --- errno %d(%s)\r\n", step, err, strerror(err));
  // Closes the socket opened in the first step, so a failed open leaves no descriptor behind.
  sys_.close_fd(g_appclassd_netlink_fd);
  g_appclassd_netlink_fd = -1;
  return -1;
}

int EngineChannel::vexo_appclassd_netlink_init() {
  NetlinkSys &sys = sys_;
  g_appclassd_netlink_fd = sys.open_socket(PF_NETLINK, SOCK_RAW, NETLINK_OSTREL_DIP);
  if (g_appclassd_netlink_fd < 0) {
    int err = errno;
    g_appclassd_netlink_fd = -1;
    printf("PF_NETLINK NETLINK_OSTREL_DIP %d socket failed --- errno %d(%s)\r\n",
           NETLINK_OSTREL_DIP, err, strerror(err));
    return -1;
  }
  // Order is close-on-exec, bind, then non-blocking; nothing is registered unless all three
  // succeed.
  if (sys.set_fd_flags(g_appclassd_netlink_fd, FD_CLOEXEC) < 0)
    return fail_open("fcntl FD_CLOEXEC");

  // The same pid goes into the bind address and the registration header.
  pid_t pid = sys.own_pid();
  sockaddr_nl local = netlink_address(static_cast<uint32_t>(pid));
  if (sys.bind_to(g_appclassd_netlink_fd, reinterpret_cast<const sockaddr *>(&local),
                  sizeof(local)) < 0)
    return fail_open("bind pid");
  // The flag word is replaced, not or-ed: the socket carries O_NONBLOCK only.
  if (sys.set_status_flags(g_appclassd_netlink_fd, O_NONBLOCK) < 0)
    return fail_open("fcntl O_NDELAY");

  printf("PF_NETLINK NETLINK_OSTREL_DIP %d socket %d success\r\n", NETLINK_OSTREL_DIP,
         g_appclassd_netlink_fd);

  // The 20-byte buffer is zeroed and the 16-byte header is copied to its front, so the last four
  // bytes stay zero.
  unsigned char reg[DIP_REGISTER_MSG_LEN] = {};
  nlmsghdr hdr{};
  hdr.nlmsg_len = DIP_REGISTER_MSG_LEN;
  hdr.nlmsg_type = DIP_MSG_REGISTER;
  hdr.nlmsg_flags = 0;
  hdr.nlmsg_seq = 0;  // the registration never uses the running sequence
  hdr.nlmsg_pid = static_cast<uint32_t>(pid);
  memcpy(reg, &hdr, sizeof(hdr));
  sockaddr_nl kernel = netlink_address(0);
  ssize_t sent = sys.send_to(g_appclassd_netlink_fd, reg, sizeof(reg), 0,
                             reinterpret_cast<const sockaddr *>(&kernel), sizeof(kernel));
  // A short or failed registration is only printed; the socket stays open and the call still
  // returns 0.
  if (sent == DIP_REGISTER_MSG_LEN) {
    printf("PF_NETLINK NETLINK_OSTREL_DIP %d socket %d nlmsg_type %d success\r\n",
           NETLINK_OSTREL_DIP, g_appclassd_netlink_fd, DIP_MSG_REGISTER);
  } else {
    // A short send reads whatever errno holds, which no call here has set.
    int err = errno;
    printf("PF_NETLINK sendto failed --- errno %d(%s)\r\n", err, strerror(err));
  }
  return 0;
}

int EngineChannel::vexo_appclassd_netlink_exchange(int type, unsigned char *message, int length) {
  NetlinkSys &sys = sys_;
  if (g_appclassd_netlink_fd < 0) {
    printf("%s %d g_appclassd_netlink_fd fail\n", __func__, __LINE__);
    return -1;
  }
  nlmsghdr hdr;
  // The caller's buffer must hold at least a header. Its flags are kept, and the other four fields
  // are overwritten.
  memcpy(&hdr, message, sizeof(hdr));
  hdr.nlmsg_len = static_cast<uint32_t>(length);
  hdr.nlmsg_type = static_cast<uint16_t>(type);
  hdr.nlmsg_pid = static_cast<uint32_t>(sys.own_pid());
  hdr.nlmsg_seq = g_netlink_seq;
  g_netlink_seq++;  // used up whether or not the send goes through
  memcpy(message, &hdr, sizeof(hdr));

  sockaddr_nl kernel = netlink_address(0);
  ssize_t sent = sys.send_to(g_appclassd_netlink_fd, message, static_cast<size_t>(length), 0,
                             reinterpret_cast<const sockaddr *>(&kernel), sizeof(kernel));
  if (sent == length) {
    // Prints only sequences 1, 101, 201 and so on, which keeps steady traffic out of the log.
    if (hdr.nlmsg_seq % 100 == 1)
      printf("PF_NETLINK sendto type %d seq %d success\r\n", type, static_cast<int>(hdr.nlmsg_seq));
    // Marks the end of a feature load once its final message has gone out in full.
    if (type == DIP_MSG_LOAD_END) puts("feature load complete");
  } else {
    int err = errno;
    printf("PF_NETLINK sendto type %d failed --- errno %d(%s)\r\n", type, err, strerror(err));
  }
  return 0;
}

int EngineChannel::vexo_appclassd_netlink_update(int type, unsigned char *message, int length) {
  // The open is tried only while no socket exists. If it fails, nothing is sent and the sequence
  // number is not used.
  if (g_appclassd_netlink_fd == -1 && vexo_appclassd_netlink_init() < 0) {
    printf("%s %d vexo_appclassd_netlink_init fail\n", __func__, __LINE__);
    return -1;
  }
  return vexo_appclassd_netlink_exchange(type, message, length);
}
