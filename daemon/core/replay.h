// Capture replay test mode: feeds a capture file's IPv4 TCP/UDP packets to
// the engine and prints the engine's reports.
#pragma once

#include <pcap/pcap.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>

#include "base/clock.h"
#include "library/message_sink.h"

constexpr std::size_t kCapturePathSize = 256;

extern int verdict_print_enabled;
extern int replay_enabled;
extern char capture_path[kCapturePathSize];
extern int replay_pace_count;

// Ends the process with a status: exit in the program; tests pass one that
// throws.  Should it return, the process ends anyway.
using ProcessEnd = std::function<void(int status)>;

// Sends the capture at capture_path to engine, pausing on clock, and ends
// the process through end_process.
[[noreturn]] void capture_replay_run(MessageSink &engine, Clock &clock,
                                     const ProcessEnd &end_process);
// The libpcap packet handler: user is the MessageSink the packet goes to.
void replay_packet_handler(u_char *user, const pcap_pkthdr *header, const u_char *bytes);
void *verdict_receiver(void *arg);

// Prints one message the receiver got, if it is a whole engine report and
// printing is on.  Returns 1 when a line was printed, else 0.
int verdict_print(const unsigned char *message, ssize_t length);
