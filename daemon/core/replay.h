// Capture replay test mode: feeds a capture file's IPv4 TCP/UDP packets to
// the engine and prints the engine's reports.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>

constexpr std::size_t kCapturePathSize = 256;

extern int verdict_print_enabled;
extern int replay_enabled;
extern char capture_path[kCapturePathSize];
extern int replay_pace_count;

[[noreturn]] void capture_replay_run();
void replay_packet_handler(u_char *user, const pcap_pkthdr *header, const u_char *bytes);
void *verdict_receiver(void *arg);
