#include <cstdio>

#include "core/entry.h"

int main(int argc, char **argv) {
  // Line-buffered so every finished line is out before a signal ends the
  // process, whether stdout is a console, a pipe or a file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return appclassd_main(argc, argv);
}
