// Builds protected QUIC Initial packets the way a client does, with
// OpenSSL alone (its own HKDF, AES-GCM and AES-ECB): the tests, the fuzz
// seeds and the benchmark read what this writes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quic_gen {

using Bytes = std::vector<uint8_t>;

struct Keys {
  Bytes secret, key, iv, hp;
};
Keys client_initial_keys(uint32_t version, const Bytes &dcid);

Bytes varint(uint64_t v);
// one CRYPTO frame
Bytes crypto_frame(uint64_t offset, const Bytes &data);
// a handshake message cut into CRYPTO frames at the given offsets
Bytes crypto_frames(const Bytes &hello, uint64_t from, uint64_t to);

struct Initial {
  uint32_t version = 1;
  Bytes dcid, scid, token;
  uint64_t pn = 0;
  int pn_len = 4;
  Bytes frames;      // plaintext payload
  size_t pad_to = 0; // PADDING appended until the packet has this size
  Bytes key_dcid;    // keys from this ID instead of dcid (after a Retry or CID change)
};
// The protected packet; the payload's length field is written in two bytes.
Bytes protect(const Initial &in);

Bytes from_hex(const std::string &hex);

// The CRYPTO frame of the client Initial example of RFC 9001 appendix A.2
// (RFC 9369 appendix A.2 uses it too): the ClientHello for example.com.
Bytes rfc_crypto_frame();

}  // namespace quic_gen
