// Shared pieces of the fuzz targets and benchmarks: a scratch dir for the
// files the code under test reads, a null kernel engine that checks each
// message it is handed, a quiet system log, and a container sealer so
// fuzzed plain text reaches the parser through the real reader.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "channel/channel.h"
#include "base/clock.h"
#include "base/syslog_sink.h"

namespace fuzz {

// Stops the program with a message: a broken invariant is a finding.
[[noreturn]] void fail(const char *what);
#define FUZZ_CHECK(cond)                            \
  do {                                              \
    if (!(cond)) ::fuzz::fail(__FILE__ ": " #cond); \
  } while (0)

// A private dir made once per process (mkdtemp), removed at exit.
const std::string &scratch_dir();
// scratch_dir()/name
std::string scratch_path(const char *name);
// Writes the bytes as the whole file; aborts when it cannot.
void write_file(const std::string &path, const void *data, size_t size);
inline void write_file(const std::string &path, std::string_view text) {
  write_file(path, text.data(), text.size());
}

// Splits at the first occurrence of sep: head before it, tail after it (or
// everything in head and an empty tail).
void split(std::string_view in, std::string_view sep, std::string_view *head,
           std::string_view *tail);

// Stand-in for the kernel engine: every send succeeds and is counted; the
// last message is kept (up to its first 4712 bytes) for the target to look
// at; a hook checks every message as it comes.
class NullEngine final : public NetlinkSys {
 public:
  int open_socket(int, int, int) override { return 5; }
  int set_fd_flags(int, int) override { return 0; }
  int set_status_flags(int, int) override { return 0; }
  int bind_to(int, const sockaddr *, socklen_t) override { return 0; }
  ssize_t send_to(int, const void *buf, size_t len, int, const sockaddr *, socklen_t) override;
  int close_fd(int) override { return 0; }
  pid_t own_pid() override { return 4242; }

  using Check = void (*)(const unsigned char *msg, size_t len);
  Check check = nullptr;
  unsigned long sends = 0;
  size_t last_len = 0;
  unsigned char last[4712] = {};
};

// The channel on a NullEngine, and a reset of the channel globals
// (descriptor, sequence) so every input starts from a closed channel.
NullEngine &null_engine();
EngineChannel &null_channel();
void reset_channel();

// A clock that never waits.
class NoWaitClock final : public Clock {
 public:
  time_t now() override { return 0; }
  bool local_time(time_t, struct tm *) override { return false; }
  bool uptime(long *) override { return false; }
  void sleep_seconds(unsigned) override {}
  void sleep_micros(unsigned) override {}
};

// Counts log lines and drops them.
class QuietLog final : public LogSink {
 public:
  void line(const char *) override { ++lines; }
  unsigned long lines = 0;
};
QuietLog &quiet_log();

// Container text (hex digest || hex ciphertext) of an arbitrary payload:
// zero-filled to whole AES blocks, encrypted with the daemon's built-in
// phrases, digested.  No compression: the payload is the zlib stream.
std::string seal_container(std::string_view payload);
// The zlib stream (level 9) of plain text.
std::string deflate_text(std::string_view plain);

// Points the standard output at /dev/null (the code under test prints a
// line per block or packet) unless FUZZ_VERBOSE is set.
void quiet_stdout();

}  // namespace fuzz
