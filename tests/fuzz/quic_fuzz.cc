// The QUIC Initial reader on the datagrams of one connection.  Input: a
// sequence of records, each a flags byte and a 2-byte length followed by
// that many bytes.  Flags bit 0 clear: the bytes are a datagram as
// received.  Set: they are the plaintext payload (frames) of an Initial
// packet this target protects itself (bit 1: version 2, bit 2: a second
// Destination Connection ID, bits 3-4: packet number length - 1), so the
// frame walk and the hello assembly see authenticated input.  Results stay
// within -1..1; a name found lies within the collected hello, which never
// passes its bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "quic.h"
#include "quic_crypto_evp.h"
#include "quic_test_support.h"

namespace {

struct Ciphers {
  dpi_quic_evp *evp = dpi_quic_evp_new();
  ~Ciphers() { dpi_quic_evp_free(evp); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Ciphers c;
  FUZZ_CHECK(c.evp != nullptr);
  const dpi_quic_crypto *ops = dpi_quic_evp_ops(c.evp);
  auto st = std::make_unique<dpi_quic_state>();
  std::memset(st.get(), 0, sizeof(*st));
  uint64_t pn = 0;
  size_t pos = 0;
  while (size - pos >= 3) {
    const uint8_t flags = data[pos];
    size_t n = static_cast<size_t>(data[pos + 1]) << 8 | data[pos + 2];
    pos += 3;
    if (n > size - pos) n = size - pos;
    quic_gen::Bytes d(data + pos, data + pos + n);
    pos += n;
    if (flags & 1) {
      if (d.size() > 1500) d.resize(1500);
      quic_gen::Initial in;
      in.version = (flags & 2) ? DPI_QUIC_V2 : DPI_QUIC_V1;
      in.dcid = (flags & 4) ? quic_gen::from_hex("0badc0de") : quic_gen::from_hex("8394c8f03e515708");
      in.pn = pn++;
      in.pn_len = ((flags >> 3) & 3) + 1;
      in.frames = d;
      in.pad_to = 1200;
      d = quic_gen::protect(in);
    }
    const __u8 *name = nullptr;
    __u32 name_len = 0;
    int r = dpi_quic_read(ops, st.get(), d.data(), static_cast<__u32>(d.size()), &name, &name_len);
    FUZZ_CHECK(r >= -1 && r <= 1);
    FUZZ_CHECK(st->filled <= DPI_QUIC_HELLO_MAX && st->hello_len <= DPI_QUIC_HELLO_MAX);
    if (r == 1) {
      FUZZ_CHECK(name >= st->hello && name + name_len <= st->hello + st->hello_len);
      FUZZ_CHECK(st->hello_len <= st->filled);
    }
  }
  return 0;
}
