// appupdated: the long-lived companion of appclassd.
//
//   appupdated         runs the weekly update job while automatic update is
//                      on in /etc/upgrade.conf, looks again every minute
//                      while it is off, and serves reload requests:
//                        SIGUSR1  reload the custom library
//                        SIGUSR2  reload the main feature library
//   appupdated --now   makes one update attempt at once (fetch, verify,
//                      install, load) and exits with its result: 0 installed
//                      and loaded, 1..10 the attempt's failure code, 11 the
//                      extraction failed.
//
// SIGTERM and SIGINT end it.  Everything runs in one flow of control: the
// reload signals stay blocked and are taken only while the program waits,
// so a reload never overlaps an update's own load of the engine.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/load_sequence.h"
#include "groups/id_pair.h"
#include "update/update_job.h"
#include "update/update_settings.h"

namespace {

// How often the settings are read again while automatic update is off.
constexpr unsigned kOffRecheckSeconds = 60;

sigset_t g_reload_signals;

void serve(int signo) {
  if (signo == SIGUSR1) custom_library_reload();
  if (signo == SIGUSR2) feature_library_reload();
}

double monotonic_seconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Waits the given time, serving reload requests as they come.
void wait_serving(unsigned seconds) {
  const double deadline = monotonic_seconds() + seconds;
  for (;;) {
    const double left = deadline - monotonic_seconds();
    if (left <= 0) return;
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(left);
    ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
    siginfo_t info{};
    const int signo = sigtimedwait(&g_reload_signals, &info, &ts);
    if (signo > 0) {
      serve(signo);
    } else if (errno == EAGAIN) {
      return;
    }
  }
}

class DaemonSystem final : public RealUpdateSystem {
 public:
  void sleep_seconds(unsigned seconds) override { wait_serving(seconds); }
};

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  sigemptyset(&g_reload_signals);
  sigaddset(&g_reload_signals, SIGUSR1);
  sigaddset(&g_reload_signals, SIGUSR2);
  sigprocmask(SIG_BLOCK, &g_reload_signals, nullptr);

  if (argc == 2 && std::strcmp(argv[1], "--now") == 0) return update_attempt();
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--now]\n", argv[0]);
    return 2;
  }
  // The reloads consult the load list but never read it themselves; without
  // this, a reload before the first update would refuse every pattern.
  id_pair_load(kLoadListPath);
  static DaemonSystem system;
  set_update_system(&system);
  for (;;) {
    if (auto_upgrade_enabled() != 0)
      update_job();
    else
      wait_serving(kOffRecheckSeconds);
  }
}
