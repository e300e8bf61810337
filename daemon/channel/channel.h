// Engine channel: the one netlink socket (protocol 25) between appclassd and
// the in-kernel inspection engine.  Wire layouts live in include/dip_msg.h.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "dip_msg.h"
#include "library/message_sink.h"

// The process has one channel: its socket and numbering are process-wide
// (the replay's receiver thread reads the descriptor).
extern int g_appclassd_netlink_fd;  // -1 while no socket is open
extern uint32_t g_netlink_seq;      // next sequence number, starts at 1

// The system calls the channel makes.  Production uses the real ones; tests
// put a scripted kernel in their place to see exactly what is asked of it.
class NetlinkSys {
 public:
  virtual ~NetlinkSys() = default;
  virtual int open_socket(int domain, int type, int protocol) = 0;
  virtual int set_fd_flags(int fd, int flags) = 0;      // fcntl F_SETFD
  virtual int set_status_flags(int fd, int flags) = 0;  // fcntl F_SETFL
  virtual int bind_to(int fd, const sockaddr *addr, socklen_t len) = 0;
  virtual ssize_t send_to(int fd, const void *buf, size_t len, int flags, const sockaddr *addr,
                          socklen_t addr_len) = 0;
  virtual int close_fd(int fd) = 0;
  virtual pid_t own_pid() = 0;
};

// The real system calls.
NetlinkSys &system_netlink();

// The channel as every sender sees it: sends go through the given system
// calls on the process-wide socket.
class EngineChannel final : public MessageSink {
 public:
  explicit EngineChannel(NetlinkSys &sys) : sys_(sys) {}

  // Opens, binds and registers the socket.  0 when the socket is open (also
  // when the registration could not be sent), -1 when it did not open.
  int vexo_appclassd_netlink_init();
  // Stamps the header into the caller's buffer and sends length bytes.
  // -1 when no socket is open, 0 otherwise (also when the send failed).
  int vexo_appclassd_netlink_exchange(int type, unsigned char *message, int length);
  // The send every caller uses: opens the channel on demand first.
  int vexo_appclassd_netlink_update(int type, unsigned char *message, int length);

  int send(int type, unsigned char *message, int length) override {
    return vexo_appclassd_netlink_update(type, message, length);
  }

 private:
  int fail_open(const char *step);

  NetlinkSys &sys_;
};
