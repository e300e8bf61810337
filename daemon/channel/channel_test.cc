/*
 * Checks EngineChannel against a scripted NetlinkSys that records every system call and returns
 * the results each test sets. The tests cover the order of open steps, the bytes of the
 * registration, header stamping in the caller's buffer, sequence numbering, which lines reach
 * stdout, and opening on demand. The channel state is process-wide globals, so the fixture resets
 * the descriptor and counter around every test. Printed lines are compared exactly, because log
 * readers depend on their text.
 */
#include "channel/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A scripted kernel: records every call the channel makes and answers as
// the test says.
class FakeKernel final : public NetlinkSys {
 public:
  // One recorded send, with the bytes copied at call time so later changes to the caller's buffer
  // do not alter the record.
  struct Sent {
    int fd;
    std::vector<unsigned char> bytes;
    int flags;
    sockaddr_nl dest;
    socklen_t dest_len;
  };

  // The descriptor a successful open hands out; the expected output quotes it as socket 7.
  int socket_result = 7;
  // Only set when socket_result is negative, e.g. EPROTONOSUPPORT gives errno 93 in the expected
  // line.
  int socket_errno = 0;
  int setfd_result = 0;
  int setfl_result = 0;
  int bind_result = 0;
  // errno for every failing fcntl, bind or send. EACCES is 13, as in the expected open-failure
  // lines.
  int fail_errno = EACCES;
  // Results of successive sends; once used up, sends succeed in full.
  std::vector<ssize_t> send_results;

  // Each call is recorded before its result is chosen, so failed calls also show up.
  std::vector<std::vector<int>> socket_calls;
  std::vector<std::pair<int, int>> setfd_calls, setfl_calls;
  std::vector<std::vector<unsigned char>> bind_addrs;
  std::vector<Sent> sent;
  std::vector<int> closed;

  int open_socket(int domain, int type, int protocol) override {
    socket_calls.push_back({domain, type, protocol});
    // errno is set only on failure, as the real call would do.
    if (socket_result < 0) errno = socket_errno;
    return socket_result;
  }
  int set_fd_flags(int fd, int flags) override {
    setfd_calls.emplace_back(fd, flags);
    if (setfd_result < 0) errno = fail_errno;
    return setfd_result;
  }
  int set_status_flags(int fd, int flags) override {
    setfl_calls.emplace_back(fd, flags);
    if (setfl_result < 0) errno = fail_errno;
    return setfl_result;
  }
  int bind_to(int, const sockaddr *addr, socklen_t len) override {
    auto p = reinterpret_cast<const unsigned char *>(addr);
    // The address is kept as raw bytes, so its length (12) can be checked as well as its fields.
    bind_addrs.emplace_back(p, p + len);
    if (bind_result < 0) errno = fail_errno;
    return bind_result;
  }
  ssize_t send_to(int fd, const void *buf, size_t len, int flags, const sockaddr *addr,
                  socklen_t addr_len) override {
    Sent s{fd, {}, flags, {}, addr_len};
    auto p = static_cast<const unsigned char *>(buf);
    s.bytes.assign(p, p + len);
    // Copies a whole sockaddr_nl, which assumes the channel always passes a netlink address.
    memcpy(&s.dest, addr, sizeof(s.dest));
    sent.push_back(s);
    // With no scripted result left, each send reports the full length as sent.
    if (send_results.empty()) return static_cast<ssize_t>(len);
    ssize_t r = send_results.front();
    send_results.erase(send_results.begin());
    // A short positive result sets no errno; tests that need a particular errno set it themselves.
    if (r < 0) errno = fail_errno;
    return r;
  }
  int close_fd(int fd) override {
    closed.push_back(fd);
    // Closing always succeeds, so only the list of closed descriptors matters.
    return 0;
  }
  // 4242 is 0x1092, which shows up in the registration bytes as 0x92, 0x10.
  pid_t own_pid() override { return 4242; }
};

nlmsghdr header_of(const std::vector<unsigned char> &bytes) {
  nlmsghdr h;
  // memcpy reads the header without relying on the alignment of the vector's bytes.
  memcpy(&h, bytes.data(), sizeof(h));
  return h;
}

class ChannelTest : public ::testing::Test {
 protected:
  // The globals outlive each test, so each one starts at no socket and sequence 1.
  void SetUp() override {
    g_appclassd_netlink_fd = -1;
    g_netlink_seq = 1;
  }
  void TearDown() override {
    g_appclassd_netlink_fd = -1;
    g_netlink_seq = 1;
  }
  // Runs fn with stdout captured and returns what it printed.
  template <typename Fn>
  std::string output_of(Fn fn) {
    // The flush keeps text printed earlier out of the capture, and the later flush pushes fn's
    // buffered printf output into it.
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  FakeKernel kernel;
  // The channel holds a reference to kernel, so assigning a fresh FakeKernel later resets the
  // script without rebuilding the channel.
  EngineChannel channel{kernel};
};

TEST_F(ChannelTest, OpenBindsRegistersAndLogs) {
  int rc = -2;
  std::string out = output_of([&] { rc = channel.vexo_appclassd_netlink_init(); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(g_appclassd_netlink_fd, 7);
  ASSERT_EQ(kernel.socket_calls.size(), 1u);
  // 16, 3 and 25 are PF_NETLINK, SOCK_RAW and protocol 25.
  EXPECT_EQ(kernel.socket_calls[0], (std::vector<int>{16, 3, 25}));
  EXPECT_EQ(kernel.setfd_calls, (std::vector<std::pair<int, int>>{{7, FD_CLOEXEC}}));
  // The status flags are replaced by exactly O_NONBLOCK, not or-ed in.
  EXPECT_EQ(kernel.setfl_calls, (std::vector<std::pair<int, int>>{{7, O_NONBLOCK}}));

  ASSERT_EQ(kernel.bind_addrs.size(), 1u);
  ASSERT_EQ(kernel.bind_addrs[0].size(), 12u);
  sockaddr_nl local;
  memcpy(&local, kernel.bind_addrs[0].data(), sizeof(local));
  EXPECT_EQ(local.nl_family, 16);
  EXPECT_EQ(local.nl_pid, 4242u);
  EXPECT_EQ(local.nl_groups, 0u);

  ASSERT_EQ(kernel.sent.size(), 1u);
  const auto &reg = kernel.sent[0];
  // Little-endian header: length 20, type 7, flags 0, sequence 0, and pid 4242, followed by four
  // zero bytes.
  EXPECT_EQ(reg.bytes, (std::vector<unsigned char>{20, 0, 0,    0,    7, 0, 0, 0, 0, 0,
                                                   0,  0, 0x92, 0x10, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(reg.flags, 0);
  EXPECT_EQ(reg.dest_len, 12u);
  EXPECT_EQ(reg.dest.nl_family, 16);
  EXPECT_EQ(reg.dest.nl_pid, 0u);
  EXPECT_EQ(reg.dest.nl_groups, 0u);
  EXPECT_EQ(g_netlink_seq, 1u) << "the registration must not use a sequence number";
  EXPECT_EQ(out,
            "PF_NETLINK NETLINK_OSTREL_DIP 25 socket 7 success\r\n"
            "PF_NETLINK NETLINK_OSTREL_DIP 25 socket 7 nlmsg_type 7 success\r\n");
}

TEST_F(ChannelTest, FailedRegistrationKeepsSocketOpen) {
  for (ssize_t result : {ssize_t{-1}, ssize_t{12}}) {
    // SetUp is called by hand because each pass is a fresh open; the fd check would fail if the
    // previous pass's socket were still recorded.
    SetUp();
    kernel.send_results = {result};
    kernel.fail_errno = ECONNREFUSED;
    // The fake sets errno only for the -1 result, so both the refused send and the 12-byte short
    // send print errno 111.
    errno = ECONNREFUSED;  // a short send leaves errno as the kernel had it
    int rc = -2;
    std::string out = output_of([&] { rc = channel.vexo_appclassd_netlink_init(); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(g_appclassd_netlink_fd, 7);
    EXPECT_TRUE(kernel.closed.empty());
    EXPECT_EQ(out,
              "PF_NETLINK NETLINK_OSTREL_DIP 25 socket 7 success\r\n"
              "PF_NETLINK sendto failed --- errno 111(Connection refused)\r\n");
    // The fake is reset at the end so the second pass does not inherit the first pass's recorded
    // sends.
    kernel = FakeKernel{};
  }
}

TEST_F(ChannelTest, EachOpenStepFailureClosesAndReports) {
  struct Case {
    const char *name;
    void (*arm)(FakeKernel &);
    const char *line;
  };
  const Case cases[] = {
      {"cloexec", [](FakeKernel &k) { k.setfd_result = -1; },
       "PF_NETLINK fcntl FD_CLOEXEC failed --- errno 13(Permission denied)\r\n"},
      {"bind", [](FakeKernel &k) { k.bind_result = -1; },
       "PF_NETLINK bind pid failed --- errno 13(Permission denied)\r\n"},
      {"nonblock", [](FakeKernel &k) { k.setfl_result = -1; },
       "PF_NETLINK fcntl O_NDELAY failed --- errno 13(Permission denied)\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kernel = FakeKernel{};
    c.arm(kernel);
    // Each case must start with no socket; the case before left the descriptor at -1 after its
    // failure, but the reset here does not depend on that.
    g_appclassd_netlink_fd = -1;
    int rc = 0;
    std::string out = output_of([&] { rc = channel.vexo_appclassd_netlink_init(); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(g_appclassd_netlink_fd, -1);
    // Descriptor 7 is closed exactly once, by the failure path.
    EXPECT_EQ(kernel.closed, std::vector<int>{7});
    EXPECT_TRUE(kernel.sent.empty()) << "no registration after a failed open";
    EXPECT_EQ(out, c.line);
  }
}

TEST_F(ChannelTest, SocketRefusedReportsAndLeavesChannelClosed) {
  kernel.socket_result = -1;
  kernel.socket_errno = EPROTONOSUPPORT;
  int rc = 0;
  std::string out = output_of([&] { rc = channel.vexo_appclassd_netlink_init(); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(g_appclassd_netlink_fd, -1);
  // Nothing was opened, so nothing is closed.
  EXPECT_TRUE(kernel.closed.empty());
  EXPECT_EQ(out,
            "PF_NETLINK NETLINK_OSTREL_DIP 25 socket failed --- errno 93(Protocol not "
            "supported)\r\n");
}

TEST_F(ChannelTest, ExchangeStampsHeaderInCallersBuffer) {
  g_appclassd_netlink_fd = 9;
  g_netlink_seq = 57;
  std::vector<unsigned char> msg(DIP_PATTERN_MSG_LEN, 0);
  // Body bytes after the 16-byte header must pass through unchanged.
  msg[16] = 0xAB;  // body byte, must stay
  msg[DIP_PATTERN_MSG_LEN - 1] = 0xCD;
  int rc = -2;
  std::string out = output_of([&] {
    rc = channel.vexo_appclassd_netlink_exchange(DIP_MSG_PATTERN, msg.data(), DIP_PATTERN_MSG_LEN);
  });
  EXPECT_EQ(rc, 0);
  // 57 % 100 is 57, not 1, so a successful send prints nothing.
  EXPECT_EQ(out, "") << "sequence 57 is not one that is logged";
  nlmsghdr h = header_of(msg);
  // 4712 is the pattern message length passed in, and type 0 is the pattern message type.
  EXPECT_EQ(h.nlmsg_len, 4712u);
  EXPECT_EQ(h.nlmsg_type, 0);
  EXPECT_EQ(h.nlmsg_flags, 0);
  EXPECT_EQ(h.nlmsg_seq, 57u);
  EXPECT_EQ(h.nlmsg_pid, 4242u);
  EXPECT_EQ(msg[16], 0xAB);
  EXPECT_EQ(msg[DIP_PATTERN_MSG_LEN - 1], 0xCD);
  EXPECT_EQ(g_netlink_seq, 58u);
  ASSERT_EQ(kernel.sent.size(), 1u);
  // The stamped header is written into the caller's buffer itself, so the bytes sent equal msg
  // after the call.
  EXPECT_EQ(kernel.sent[0].bytes, msg) << "exactly the caller's buffer goes out";
  EXPECT_EQ(kernel.sent[0].fd, 9);
  EXPECT_EQ(kernel.sent[0].dest.nl_pid, 0u);
  EXPECT_EQ(kernel.sent[0].dest_len, 12u);
}

TEST_F(ChannelTest, SuccessLinesOnlyForOneAndEveryHundredthAfter) {
  g_appclassd_netlink_fd = 3;
  std::string expected;
  std::string out = output_of([&] {
    // 202 sends use sequences 1 to 202, and only 1, 101 and 201 satisfy seq % 100 == 1.
    for (int i = 1; i <= 202; ++i) {
      unsigned char msg[DIP_REPLAY_END_MSG_LEN] = {};
      channel.vexo_appclassd_netlink_exchange(DIP_MSG_REPLAY_END, msg, sizeof(msg));
    }
  });
  EXPECT_EQ(out,
            "PF_NETLINK sendto type 8 seq 1 success\r\n"
            "PF_NETLINK sendto type 8 seq 101 success\r\n"
            "PF_NETLINK sendto type 8 seq 201 success\r\n");
}

TEST_F(ChannelTest, FailedSendUsesUpItsNumberAndLogsOnlyTheFailure) {
  g_appclassd_netlink_fd = 3;
  kernel.fail_errno = EAGAIN;
  // Third send has no scripted result, so it goes out in full and is the only one to print the
  // load-complete line.
  kernel.send_results = {-1, 100};  // a refused send, then a short one
  std::vector<unsigned char> msg(DIP_PATTERN_MSG_LEN, 0);
  std::string out = output_of([&] {
    EXPECT_EQ(
        channel.vexo_appclassd_netlink_exchange(DIP_MSG_LOAD_END, msg.data(), DIP_PATTERN_MSG_LEN),
        0);
    EXPECT_EQ(
        channel.vexo_appclassd_netlink_exchange(DIP_MSG_LOAD_END, msg.data(), DIP_PATTERN_MSG_LEN),
        0);
    EXPECT_EQ(
        channel.vexo_appclassd_netlink_exchange(DIP_MSG_LOAD_END, msg.data(), DIP_PATTERN_MSG_LEN),
        0);
  });
  // The short send of 100 bytes sets no errno in the fake, so its line repeats the errno 11 left
  // by the refused send.
  EXPECT_EQ(out,
            "PF_NETLINK sendto type 2 failed --- errno 11(Resource temporarily unavailable)\r\n"
            "PF_NETLINK sendto type 2 failed --- errno 11(Resource temporarily unavailable)\r\n"
            "feature load complete\n");
  // Failed sends still used sequences 1 and 2, so the third send carries 3 and the counter ends at
  // 4.
  EXPECT_EQ(header_of(kernel.sent[2].bytes).nlmsg_seq, 3u);
  EXPECT_EQ(g_netlink_seq, 4u);
}

TEST_F(ChannelTest, ExchangeWithoutSocketRefuses) {
  int rc = 0;
  std::string out = output_of([&] {
    unsigned char msg[DIP_REPLAY_END_MSG_LEN] = {};
    rc = channel.vexo_appclassd_netlink_exchange(DIP_MSG_REPLAY_END, msg, sizeof(msg));
  });
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(kernel.sent.empty());
  // The refusal happens before stamping, so no sequence number is used.
  EXPECT_EQ(g_netlink_seq, 1u);
  EXPECT_TRUE(out.starts_with("vexo_appclassd_netlink_exchange "));
  // The source line number in between is not checked.
  EXPECT_TRUE(out.ends_with(" g_appclassd_netlink_fd fail\n"));
}

TEST_F(ChannelTest, UpdateOpensOnceThenReusesTheSocket) {
  std::string out = output_of([&] {
    for (int i = 0; i < 3; ++i) {
      unsigned char msg[DIP_REPLAY_END_MSG_LEN] = {};
      EXPECT_EQ(channel.vexo_appclassd_netlink_update(DIP_MSG_REPLAY_END, msg, sizeof(msg)), 0);
    }
  });
  EXPECT_EQ(kernel.socket_calls.size(), 1u);
  // One registration plus three numbered sends: the first update opens, and the other two find
  // descriptor 7 already set.
  ASSERT_EQ(kernel.sent.size(), 4u);  // registration + three numbered
  EXPECT_EQ(header_of(kernel.sent[0].bytes).nlmsg_seq, 0u);
  EXPECT_EQ(header_of(kernel.sent[1].bytes).nlmsg_seq, 1u);
  // The registration's 0 does not use a number, so the numbered sends run 1, 2, 3, and only 1 is
  // printed.
  EXPECT_EQ(header_of(kernel.sent[3].bytes).nlmsg_seq, 3u);
  EXPECT_EQ(out,
            "PF_NETLINK NETLINK_OSTREL_DIP 25 socket 7 success\r\n"
            "PF_NETLINK NETLINK_OSTREL_DIP 25 socket 7 nlmsg_type 7 success\r\n"
            "PF_NETLINK sendto type 8 seq 1 success\r\n");
}

TEST_F(ChannelTest, EngineAbsentEverySendRetriesTheOpen) {
  kernel.socket_result = -1;
  kernel.socket_errno = EPROTONOSUPPORT;
  constexpr int kSends = 4;
  std::string out = output_of([&] {
    for (int i = 0; i < kSends; ++i) {
      std::vector<unsigned char> msg(DIP_PATTERN_MSG_LEN, 0);
      EXPECT_EQ(
          channel.vexo_appclassd_netlink_update(DIP_MSG_PATTERN, msg.data(), DIP_PATTERN_MSG_LEN),
          -1);
    }
  });
  // The descriptor stays -1 after each refused open, so every update tries again.
  EXPECT_EQ(kernel.socket_calls.size(), static_cast<size_t>(kSends));
  EXPECT_TRUE(kernel.sent.empty());
  // No message is stamped when the open fails, so the counter stays at 1.
  EXPECT_EQ(g_netlink_seq, 1u);
  // Each attempt: the socket failure line, then the init failure line.
  std::string socket_line =
      "PF_NETLINK NETLINK_OSTREL_DIP 25 socket failed --- errno 93(Protocol not supported)\r\n";
  size_t pos = 0;
  for (int i = 0; i < kSends; ++i) {
    // Both lines of each attempt are matched in order, from the position where the previous
    // attempt's lines ended.
    ASSERT_EQ(out.compare(pos, socket_line.size(), socket_line), 0) << out;
    pos += socket_line.size();
    size_t eol = out.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    std::string init_line = out.substr(pos, eol + 1 - pos);
    EXPECT_TRUE(init_line.starts_with("vexo_appclassd_netlink_update "));
    EXPECT_TRUE(init_line.ends_with(" vexo_appclassd_netlink_init fail\n"));
    pos = eol + 1;
  }
  // The four attempts account for all of the output, with nothing printed in between.
  EXPECT_EQ(pos, out.size());
}

}  // namespace
