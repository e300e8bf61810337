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

#include "base/clock.h"
#include "base/daemon_settings.h"
#include "base/syslog_sink.h"
#include "core/load_sequence.h"
#include "core/system_load.h"
#include "groups/load_list.h"
#include "protect/update_key.h"
#include "update/process_starter.h"
#include "update/update_job.h"
#include "update/update_settings.h"

namespace {

// How often the settings are read again while automatic update is off.
constexpr unsigned kOffRecheckSeconds = 60;

double monotonic_seconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The job's clock: its waits serve the reload requests (blocked signals,
// taken with sigtimedwait) as they come.  Only the job waits on it; the
// loads pause on the plain clock, so a reload never starts inside a load.
class ServingClock final : public SystemClock {
 public:
  ServingClock(LoadSequence &load, const sigset_t &reload_signals)
      : load_(load), reload_signals_(reload_signals) {}

  void sleep_seconds(unsigned seconds) override {
    const double deadline = monotonic_seconds() + seconds;
    for (;;) {
      const double left = deadline - monotonic_seconds();
      if (left <= 0) return;
      struct timespec ts {};
      ts.tv_sec = static_cast<time_t>(left);
      ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
      siginfo_t info{};
      const int signo = sigtimedwait(&reload_signals_, &info, &ts);
      if (signo > 0) {
        serve(signo);
      } else if (errno == EAGAIN) {
        return;
      }
    }
  }

 private:
  void serve(int signo) {
    if (signo == SIGUSR1) load_.custom_library_reload();
    if (signo == SIGUSR2) load_.feature_library_reload();
  }

  LoadSequence &load_;
  const sigset_t &reload_signals_;
};

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  sigset_t reload_signals;
  sigemptyset(&reload_signals);
  sigaddset(&reload_signals, SIGUSR1);
  sigaddset(&reload_signals, SIGUSR2);
  sigprocmask(SIG_BLOCK, &reload_signals, nullptr);

  DaemonSettings settings;
  settings.verification_key = built_in_update_key();
  SystemLoad load(settings);
  ServingClock clock(load.sequence(), reload_signals);
  SystemRandomness random;
  SyslogSink log;
  UpdateJob job(settings, clock, random, system_process_starter(), log,
                [&load] { load.sequence().service_feature_init(); });

  if (argc == 2 && std::strcmp(argv[1], "--now") == 0) return job.update_attempt();
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--now]\n", argv[0]);
    return 2;
  }
  // The reloads consult the load list but never read it themselves; without
  // this, a reload before the first update would refuse every pattern.
  id_pair_load(settings.load_list_path.c_str());
  for (;;) {
    if (auto_upgrade_enabled(job.settings_files()) != 0)
      job.update_job();
    else
      clock.sleep_seconds(kOffRecheckSeconds);
  }
}
