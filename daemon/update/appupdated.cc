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
// SIGTERM and SIGINT end it; a download or tar it runs ends with it.
//
// Everything runs in one flow of control.  All these signals stay blocked
// and are taken only where the job waits: in its sleeps and, every 100 ms,
// while a download or tar runs.  A reload thus runs between two steps of
// the job, never inside a load of the engine (the loads do not wait on
// children), and never sees a half-installed library: the files are moved
// into /etc by the job itself, with no wait between the first move and the
// end of the job's own load.
#include <signal.h>
#include <sys/stat.h>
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

// The job's clock and the watch of its children: both serve the requests
// (blocked signals, taken with sigtimedwait) as they come.  Only the job
// waits on them; the loads pause on the plain clock, so a reload never
// starts inside a load.
class ServingClock final : public SystemClock, public ChildWatch {
 public:
  ServingClock(LoadSequence &load, const sigset_t &signals) : load_(load), signals_(signals) {}

  void sleep_seconds(unsigned seconds) override {
    end_if_asked();
    const double deadline = monotonic_seconds() + seconds;
    for (;;) {
      const double left = deadline - monotonic_seconds();
      if (left <= 0) return;
      struct timespec ts {};
      ts.tv_sec = static_cast<time_t>(left);
      ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
      siginfo_t info{};
      const int signo = sigtimedwait(&signals_, &info, &ts);
      if (signo > 0) {
        serve(signo);
        end_if_asked();
      } else if (errno == EAGAIN) {
        return;
      }
    }
  }

  // A stop asked for while a child runs ends the child at once; the
  // program itself ends at its next wait, or when --now is done.
  bool keep_waiting() override {
    struct timespec none {};
    siginfo_t info{};
    int signo = 0;
    while (stop_signal_ == 0 && (signo = sigtimedwait(&signals_, &info, &none)) > 0) serve(signo);
    return stop_signal_ == 0;
  }

  // Ends the program by the stop signal it was sent, as an unhandled one
  // would have.
  void end_if_asked() {
    if (stop_signal_ == 0) return;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, stop_signal_);
    signal(stop_signal_, SIG_DFL);
    raise(stop_signal_);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
  }

 private:
  void serve(int signo) {
    if (signo == SIGUSR1) load_.custom_library_reload();
    if (signo == SIGUSR2) load_.feature_library_reload();
    if (signo == SIGTERM || signo == SIGINT) stop_signal_ = signo;
  }

  LoadSequence &load_;
  const sigset_t &signals_;
  int stop_signal_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Files it installs (and tar unpacks) get modes from this mask, not from
  // whatever started the program.
  umask(022);
  sigset_t signals;
  sigemptyset(&signals);
  for (int signo : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) sigaddset(&signals, signo);
  sigprocmask(SIG_BLOCK, &signals, nullptr);

  DaemonSettings settings;
  settings.verification_key = built_in_update_key();
  settings.sig_download_seconds = APPCLASS_UPDATE_SIG_SECONDS;
  settings.archive_download_seconds = APPCLASS_UPDATE_ARCHIVE_SECONDS;
  settings.install_seconds = APPCLASS_UPDATE_INSTALL_SECONDS;
  settings.archive_max_bytes = APPCLASS_UPDATE_ARCHIVE_MAX_BYTES;
  SystemLoad load(settings);
  ServingClock clock(load.sequence(), signals);
  SpawnStarter starter(&clock);
  SystemRandomness random;
  SyslogSink log;
  UpdateJob job(settings, clock, random, starter, log,
                [&load] { load.sequence().service_feature_init(); });

  const bool now = argc == 2 && std::strcmp(argv[1], "--now") == 0;
  if (argc != 1 && !now) {
    std::fprintf(stderr, "usage: %s [--now]\n", argv[0]);
    return 2;
  }
  // The reloads consult the load list but never read it themselves; without
  // this, a reload before the first update would refuse every pattern.
  id_pair_load(settings.load_list_path.c_str());
  if (now) {
    const int result = job.update_attempt();
    clock.end_if_asked();  // stopped while a child ran: end as asked
    return result;
  }
  for (;;) {
    if (auto_upgrade_enabled(job.settings_files()) != 0)
      job.update_job();
    else
      clock.sleep_seconds(kOffRecheckSeconds);
  }
}
