// The verification key of update signatures: a DER RSAPublicKey block fixed
// when the daemon is built (CMake cache variable APPCLASS_UPDATE_KEY).
#pragma once

#include <cstddef>
#include <span>

const unsigned char *update_key_der();
size_t update_key_der_len();

inline std::span<const unsigned char> built_in_update_key() {
  return {update_key_der(), update_key_der_len()};
}
