#include "core/system_load.h"

#include <iconv.h>
#include <openssl/crypto.h>

#include "library/pattern_parser.h"

namespace {

// The library container needs MD5 and AES-128 from OpenSSL's built-in
// provider and nothing else, and the process ends soon after its loads.
// So the machine's OpenSSL configuration is not read (parsing it costs
// half a megabyte, and one that activates other providers only would leave
// the container unreadable), and there is no clean-up at exit, which would
// touch most of the library once more.  Done before the first container is
// read, so that a run without one pays nothing; where something else has
// started OpenSSL already, this changes nothing.
void start_crypto() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace

SystemLoad::SystemLoad(const DaemonSettings &settings)
    : channel_(system_netlink()),
      sequence_(
          settings, channel_, clock_,
          [this](const char *path, int mode) {
            if (mode == PATTERN_MODE_MAIN) start_crypto();
            return parse_pattern_file(path, mode, channel_, log_);
          },
          ::iconv_open) {}
