#include "library_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/channel.h"
#include "dip_msg.h"

namespace scan {
namespace {

// The parser reaches the engine through the channel's system calls; this
// stands in for the socket and passes every numbered message on.
class ChannelStandIn final : public NetlinkSys {
 public:
  explicit ChannelStandIn(PatternCollector *to) : to_(to) {}
  int open_socket(int, int, int) override { return kFakeFd; }
  int set_fd_flags(int, int) override { return 0; }
  int set_status_flags(int, int) override { return 0; }
  int bind_to(int, const sockaddr *, socklen_t) override { return 0; }
  ssize_t send_to(int, const void *buf, size_t len, int, const sockaddr *, socklen_t) override {
    if (len >= DIP_HDR_LEN) {
      uint16_t type;
      memcpy(&type, static_cast<const unsigned char *>(buf) + 4, sizeof(type));
      // The channel hands over a buffer it stamped; the collector only reads it.
      to_->send(type, static_cast<unsigned char *>(const_cast<void *>(buf)), static_cast<int>(len));
    }
    return static_cast<ssize_t>(len);
  }
  int close_fd(int) override { return 0; }
  pid_t own_pid() override { return getpid(); }

 private:
  static constexpr int kFakeFd = 1000;
  PatternCollector *to_;
};

// Points standard output at an in-memory file for the life of the object.
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    mem_ = memfd_create("appclass-scan-parser", MFD_CLOEXEC);
    saved_ = dup(STDOUT_FILENO);
    if (mem_ >= 0 && saved_ >= 0) dup2(mem_, STDOUT_FILENO);
  }
  ~StdoutCapture() { restore(); }
  std::string take() {
    restore();
    std::string out;
    if (mem_ < 0) return out;
    char buf[4096];
    ssize_t n;
    lseek(mem_, 0, SEEK_SET);
    while ((n = read(mem_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(mem_);
    mem_ = -1;
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  int mem_ = -1;
  int saved_ = -1;
};

}  // namespace

int PatternCollector::send(int type, unsigned char *message, int length) {
  if (type == DIP_MSG_PATTERN && length >= DIP_PATTERN_MSG_LEN) {
    int32_t kind;
    memcpy(&kind, message + DIP_HDR_LEN, sizeof(kind));
    handler_(message, length, kind);
  }
  return 0;
}

std::string PatternCollector::run(const std::function<void()> &parse) {
  ChannelStandIn channel(this);
  set_netlink_sys(&channel);
  g_appclassd_netlink_fd = -1;
  g_netlink_seq = 1;
  StdoutCapture capture;
  parse();
  std::string printed = capture.take();
  set_netlink_sys(nullptr);
  g_appclassd_netlink_fd = -1;

  std::string kept;
  size_t pos = 0;
  while (pos < printed.size()) {
    size_t nl = printed.find('\n', pos);
    size_t end = nl == std::string::npos ? printed.size() : nl + 1;
    std::string line = printed.substr(pos, end - pos);
    pos = end;
    if (line.rfind("PF_NETLINK", 0) == 0 || line.rfind("feature load complete", 0) == 0) continue;
    kept += line;
  }
  return kept;
}

}  // namespace scan
