#include "core/system_load.h"

#include <iconv.h>

#include "library/pattern_parser.h"

SystemLoad::SystemLoad(const DaemonSettings &settings)
    : channel_(system_netlink()),
      sequence_(
          settings, channel_, clock_,
          [this](const char *path, int mode) {
            return parse_pattern_file(path, mode, channel_, log_);
          },
          ::iconv_open) {}
