// The one clock of the daemon: wall time, local time, uptime and the pauses
// of the load sequence, the capture replay and the update job.  Programs use
// SystemClock; tests hand in a clock that records pauses without waiting.
#pragma once

#include <ctime>

class Clock {
 public:
  virtual ~Clock() = default;
  virtual time_t now() = 0;
  virtual bool local_time(time_t t, struct tm *out) = 0;  // false: no local time
  virtual bool uptime(long *seconds) = 0;                 // false: no uptime
  virtual void sleep_seconds(unsigned seconds) = 0;
  virtual void sleep_micros(unsigned micros) = 0;
};

// time, localtime_r, sysinfo; the pauses wait out the whole time, also when
// a signal handler interrupts them.
class SystemClock : public Clock {
 public:
  time_t now() override;
  bool local_time(time_t t, struct tm *out) override;
  bool uptime(long *seconds) override;
  void sleep_seconds(unsigned seconds) override;
  void sleep_micros(unsigned micros) override;
};
