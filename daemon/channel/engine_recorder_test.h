// A stand-in kernel for in-process tests of the start-up and the replay:
// the channel's system calls succeed and every message sent is kept, so a
// test sees the exact bytes and order the engine would get.
#pragma once

#include <linux/netlink.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel/channel.h"

class EngineRecorder final : public NetlinkSys {
 public:
  struct Message {
    std::vector<unsigned char> bytes;
    nlmsghdr header() const {
      nlmsghdr h;
      memcpy(&h, bytes.data(), sizeof(h));
      return h;
    }
    int type() const { return header().nlmsg_type; }
  };

  // Starts from a closed channel with the first sequence number, as a fresh
  // process would.  `events`, when given, gets "send <type>" per message.
  explicit EngineRecorder(std::vector<std::string> *events = nullptr) : events_(events) {
    g_appclassd_netlink_fd = -1;
    g_netlink_seq = 1;
  }
  ~EngineRecorder() override {
    g_appclassd_netlink_fd = -1;
    g_netlink_seq = 1;
  }

  // The channel the code under test sends through, on this kernel.
  EngineChannel channel{*this};
  std::vector<Message> sent;
  int sockets_opened = 0;
  bool engine_present = true;

  // Types of everything sent, registration included.
  std::vector<int> types() const {
    std::vector<int> t;
    for (const Message &m : sent) t.push_back(m.type());
    return t;
  }

  int open_socket(int, int, int) override {
    sockets_opened++;
    if (!engine_present) {
      errno = EPROTONOSUPPORT;
      return -1;
    }
    return kFd;
  }
  int set_fd_flags(int, int) override { return 0; }
  int set_status_flags(int, int) override { return 0; }
  int bind_to(int, const sockaddr *, socklen_t) override { return 0; }
  ssize_t send_to(int, const void *buf, size_t len, int, const sockaddr *, socklen_t) override {
    const auto *p = static_cast<const unsigned char *>(buf);
    sent.push_back(Message{{p, p + len}});
    if (events_) events_->push_back("send " + std::to_string(sent.back().type()));
    return static_cast<ssize_t>(len);
  }
  int close_fd(int) override { return 0; }
  pid_t own_pid() override { return 4242; }

  static constexpr int kFd = 9;

 private:
  std::vector<std::string> *events_;
};

// The channel as the replay finds it after a load: already open, with some
// messages numbered.  Sequence numbers away from 1 mod 100 keep the
// channel's own success lines out of the output under test.
inline void channel_open_after_load(uint32_t next_seq = 5) {
  g_appclassd_netlink_fd = EngineRecorder::kFd;
  g_netlink_seq = next_seq;
}
