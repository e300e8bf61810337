// Where engine messages go: the engine channel in appclassd, a collector in
// tools and tests.
#pragma once

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // message is a caller-owned buffer of length bytes whose first 16 bytes are
  // left for the netlink header; the sink may write the header into it.
  virtual int send(int type, unsigned char *message, int length) = 0;
};
