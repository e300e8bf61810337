// What the netlink redirect library puts in front of every message it
// forwards to the stand-in engine, so the engine sees exactly what the
// daemon asked of the kernel: destination address, bound pid and the bytes.
#pragma once

#include <cstdint>

namespace dipstandin {

constexpr char kEnvelopeMagic[4] = {'D', 'I', 'P', 'R'};

struct Envelope {
  char magic[4];
  uint16_t dest_family;  // sockaddr_nl given to sendto
  uint16_t pad;
  uint32_t dest_pid;
  uint32_t dest_groups;
  uint32_t dest_len;   // address length given to sendto
  uint32_t bound_pid;  // nl_pid the socket was bound to (0 if unbound)
  int32_t send_flags;  // flags given to sendto
};
static_assert(sizeof(Envelope) == 28, "envelope layout is shared with the test harness");

// Environment: the engine's socket path.  Unset or missing means "engine
// absent": the kernel offers no protocol 25, socket() fails.
constexpr const char *kEngineSocketEnv = "DIP_ENGINE_SOCKET";

}  // namespace dipstandin
