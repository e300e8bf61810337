#include "core/replay.h"

#include <cstdlib>

int verdict_print_enabled = 0;
int replay_enabled = 0;
char capture_path[kCapturePathSize];
int replay_pace_count = 0;

// Placeholder until the replay lands: the replay run ends at once.
void capture_replay_run() { std::exit(0); }
void replay_packet_handler(u_char *, const pcap_pkthdr *, const u_char *) {}
void *verdict_receiver(void *) { return nullptr; }
