// LD_PRELOAD library: turns the daemon's netlink protocol-25 socket into a
// local datagram socket talking to the stand-in engine.  No kernel here
// offers protocol 25; the daemon itself runs unmodified.
//
// - socket(PF_NETLINK, SOCK_RAW, 25): an AF_UNIX datagram socket when the
//   engine socket named by $DIP_ENGINE_SOCKET exists, else -1 with
//   EPROTONOSUPPORT, which is what a kernel without the engine answers.
// - bind(sockaddr_nl{pid}): binds to "<engine dir>/client-<pid>".
// - sendto(sockaddr_nl): forwards envelope + bytes to the engine.  A real
//   netlink send to the kernel is delivered synchronously, so a full queue
//   here is waited out (bounded) instead of failing with EAGAIN.
// - recvfrom: reports arrive from the engine; the source reads as the
//   kernel (family 16, pid 0).
#include <dlfcn.h>
#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dip_msg.h"
#include "redirect_envelope.h"

namespace {

std::atomic<int> g_fd{-1};
std::atomic<uint32_t> g_bound_pid{0};

template <typename Fn>
Fn next_symbol(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using socket_fn = int (*)(int, int, int);
using bind_fn = int (*)(int, const sockaddr *, socklen_t);
using sendto_fn = ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t);
using recvfrom_fn = ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *);
using close_fn = int (*)(int);

const char *engine_path() {
  const char *p = getenv(dipstandin::kEngineSocketEnv);
  return (p && *p) ? p : nullptr;
}

bool unix_address(const std::string &path, sockaddr_un *addr) {
  if (path.size() >= sizeof(addr->sun_path)) return false;
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string client_path(uint32_t pid) {
  std::string dir = engine_path();
  auto slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  return dir + "/client-" + std::to_string(pid);
}

}  // namespace

extern "C" {

int socket(int domain, int type, int protocol) {
  static socket_fn real = next_symbol<socket_fn>("socket");
  if (domain != AF_NETLINK || (type & 0xf) != SOCK_RAW || protocol != NETLINK_OSTREL_DIP)
    return real(domain, type, protocol);
  const char *engine = engine_path();
  if (!engine || access(engine, F_OK) != 0) {
    errno = EPROTONOSUPPORT;
    return -1;
  }
  int fd = real(AF_UNIX, SOCK_DGRAM | (type & (SOCK_CLOEXEC | SOCK_NONBLOCK)), 0);
  if (fd >= 0) g_fd = fd;
  return fd;
}

int bind(int fd, const sockaddr *addr, socklen_t len) {
  static bind_fn real = next_symbol<bind_fn>("bind");
  if (fd != g_fd || !addr || addr->sa_family != AF_NETLINK) return real(fd, addr, len);
  if (len < sizeof(sockaddr_nl)) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_nl nl;
  memcpy(&nl, addr, sizeof(nl));
  sockaddr_un un;
  std::string path = client_path(nl.nl_pid);
  if (!unix_address(path, &un)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  unlink(path.c_str());
  int rc = real(fd, reinterpret_cast<sockaddr *>(&un), sizeof(un));
  if (rc == 0) g_bound_pid = nl.nl_pid;
  return rc;
}

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *dest,
               socklen_t dest_len) {
  static sendto_fn real = next_symbol<sendto_fn>("sendto");
  if (fd != g_fd) return real(fd, buf, len, flags, dest, dest_len);
  dipstandin::Envelope env{};
  memcpy(env.magic, dipstandin::kEnvelopeMagic, sizeof(env.magic));
  if (dest && dest_len >= sizeof(sockaddr_nl)) {
    sockaddr_nl nl;
    memcpy(&nl, dest, sizeof(nl));
    env.dest_family = nl.nl_family;
    env.dest_pid = nl.nl_pid;
    env.dest_groups = nl.nl_groups;
  }
  env.dest_len = dest_len;
  env.bound_pid = g_bound_pid;
  env.send_flags = flags;

  sockaddr_un un;
  if (!unix_address(engine_path() ? engine_path() : "", &un)) {
    errno = ECONNREFUSED;
    return -1;
  }
  iovec iov[2] = {{&env, sizeof(env)}, {const_cast<void *>(buf), len}};
  msghdr msg{};
  msg.msg_name = &un;
  msg.msg_namelen = sizeof(un);
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  // A full engine queue is waited out (up to 5 s): the kernel takes a
  // netlink message synchronously, so the daemon never sees EAGAIN there.
  for (int attempt = 0;; ++attempt) {
    ssize_t n = sendmsg(fd, &msg, flags);
    if (n >= 0) return n - static_cast<ssize_t>(sizeof(env));
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || attempt >= 5000) return -1;
    usleep(1000);
  }
}

ssize_t recvfrom(int fd, void *buf, size_t len, int flags, sockaddr *src, socklen_t *src_len) {
  static recvfrom_fn real = next_symbol<recvfrom_fn>("recvfrom");
  if (fd != g_fd) return real(fd, buf, len, flags, src, src_len);
  ssize_t n = real(fd, buf, len, flags, nullptr, nullptr);
  if (n >= 0 && src && src_len) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    socklen_t give = *src_len < sizeof(kernel) ? *src_len : sizeof(kernel);
    memcpy(src, &kernel, give);
    *src_len = sizeof(kernel);
  }
  return n;
}

int close(int fd) {
  static close_fn real = next_symbol<close_fn>("close");
  if (fd >= 0 && fd == g_fd) g_fd = -1;
  return real(fd);
}

}  // extern "C"
