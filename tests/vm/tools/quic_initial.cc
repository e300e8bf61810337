// quic_initial HOST OUT [DCID]: writes to OUT the UDP payload a QUIC
// version 1 client sends first to HOST: one Initial packet carrying its
// whole ClientHello, padded to 1,200 bytes. DCID (hex, default 8 bytes)
// is the destination connection ID the keys come from. For the test VM,
// which has no QUIC client.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "quic_test_support.h"

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: quic_initial HOST OUT [DCID]\n");
    return 2;
  }
  try {
    const quic_gen::Bytes hello = quic_gen::client_hello(argv[1]);
    quic_gen::Initial in;
    in.dcid = quic_gen::from_hex(argc == 4 ? argv[3] : "5fa0c1d2e3f40516");
    in.scid = quic_gen::from_hex("c0ffee01");
    in.frames = quic_gen::crypto_frames(hello, 0, hello.size());
    in.pad_to = 1200;
    const quic_gen::Bytes pkt = quic_gen::protect(in);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(pkt.data()), static_cast<std::streamsize>(pkt.size()));
    out.close();
    if (!out) {
      std::perror(argv[2]);
      return 1;
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "quic_initial: %s\n", e.what());
    return 1;
  }
  return 0;
}
