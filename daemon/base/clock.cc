/*
 * SystemClock answers the Clock calls with time, localtime_r and sysinfo, and its pauses retry
 * nanosleep until the full time has passed.
 */
#include "base/clock.h"

#include <sys/sysinfo.h>

#include <cerrno>

namespace {

void sleep_for(struct timespec left) {
  // nanosleep writes the unslept rest back into left, so each retry after EINTR sleeps only what
  // remains.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

time_t SystemClock::now() {
  return std::time(nullptr);
}

bool SystemClock::local_time(time_t t, struct tm *out) {
  return localtime_r(&t, out) != nullptr;
}

bool SystemClock::uptime(long *seconds) {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return false;
  *seconds = info.uptime;
  return true;
}

void SystemClock::sleep_seconds(unsigned seconds) {
  sleep_for({static_cast<time_t>(seconds), 0});
}

void SystemClock::sleep_micros(unsigned micros) {
  // Splits micros into seconds and nanoseconds, e.g. 2500000 becomes 2 s and 500000000 ns.
  sleep_for({static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000});
}
