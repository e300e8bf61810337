// Capture replay test mode: feeds a capture file's IPv4 TCP/UDP packets to
// the engine and prints the engine's reports.
#pragma once

#include <pcap/pcap.h>
#include <sys/types.h>

#include <cstddef>

constexpr std::size_t kCapturePathSize = 256;

extern int verdict_print_enabled;
extern int replay_enabled;
extern char capture_path[kCapturePathSize];
extern int replay_pace_count;

[[noreturn]] void capture_replay_run();
void replay_packet_handler(u_char *user, const pcap_pkthdr *header, const u_char *bytes);
void *verdict_receiver(void *arg);

// Prints one message the receiver got, if it is a whole engine report and
// printing is on.  Returns 1 when a line was printed, else 0.
int verdict_print(const unsigned char *message, ssize_t length);

// The pauses of the replay and the end of the process.  The program uses
// the real sleeps and exit; in-process tests record them instead.
class ReplaySys {
 public:
  virtual ~ReplaySys() = default;
  virtual void sleep_seconds(unsigned seconds) = 0;
  virtual void sleep_micros(unsigned micros) = 0;
  [[noreturn]] virtual void end_process(int status) = 0;
};

// nullptr restores the real ones.
void set_replay_sys(ReplaySys *sys);
