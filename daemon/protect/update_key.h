// The verification key of update signatures: a DER RSAPublicKey block fixed
// when the daemon is built (CMake cache variable APPCLASS_UPDATE_KEY).
#pragma once

#include <cstddef>

const unsigned char *update_key_der();
size_t update_key_der_len();
