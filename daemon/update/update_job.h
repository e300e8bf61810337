// Online update of the feature library: one download-and-verify attempt
// (feature_update) and the weekly scheduling loop around it (update_job).
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/daemon_settings.h"
#include "base/syslog_sink.h"
#include "update/process_starter.h"
#include "update/update_settings.h"

// Fixed name of the archive on the server and in the download dir.
inline constexpr const char *kUpdateArchiveName = "QUILLET-FEATURE-LIB0.tgz";

// Longest archive name: its signature file name (".sig" added) must fit 63
// characters.
inline constexpr int kRemoteFileMax = 59;

struct update_slot {
  int weekday;  // 0 = Sunday .. 6
  int hour;     // 0..7
  int minute;   // 0..59
};

// The random numbers of the weekly slot.
class Randomness {
 public:
  virtual ~Randomness() = default;
  virtual void seed(unsigned seed) = 0;
  virtual long next() = 0;
};

// srandom and random.
class SystemRandomness final : public Randomness {
 public:
  void seed(unsigned seed) override;
  long next() override;
};

class UpdateJob {
 public:
  // Files, dirs and the verification key come from settings (kept by
  // reference); the job waits on clock, starts wget and tar through starter,
  // logs to log, and calls run_full_load once a new library is installed.
  UpdateJob(const DaemonSettings &settings, Clock &clock, Randomness &random,
            ProcessStarter &starter, LogSink &log, std::function<void()> run_full_load)
      : settings_(settings),
        clock_(clock),
        random_(random),
        starter_(starter),
        log_(log),
        run_full_load_(std::move(run_full_load)) {}

  // One attempt: fetches <remote_file>.sig and, when it vouches for a later
  // version, the archive; checks the archive against the signed digest.
  // Returns 0 (archive in local_dir and verified, signature file removed) or
  // a failure code 1..10; every outcome is logged.
  int feature_update(const char *local_dir, int proxy_mode, const char *remote_file,
                     const char *current_version, const char *remote_host, const char *remote_port,
                     const char *proxy_ip, const char *proxy_port, const char *proxy_usr,
                     const char *proxy_pwd);

  // Unpacks the fetched archive into a private dir inside the installation
  // dir and moves its files into place, then removes the archive.  Only
  // regular files (and the dirs holding them) at plain relative paths are
  // taken; they get the daemon's owner and modes without special bits.
  // 0 when everything is in place; -1 otherwise ("failed to %s" logged).  A
  // refused or failed extraction changes nothing in the installation dir;
  // everything is checked before the first rename, and the version file is
  // renamed last.
  int update_install_archive();

  // One scheduled attempt as the job makes it: reload the settings, fetch
  // and verify, install, load the new library.  Returns feature_update's
  // result, or 11 when the installation failed.
  int update_attempt();

  // Draws the weekly slot (and reloads the settings), as the job does when
  // it starts.
  update_slot update_slot_draw();

  // Waits for the weekly slot every 30 seconds and makes an attempt in it.
  // Returns when the loaded settings say automatic update is off.
  void update_job();

  update_settings_files settings_files() const;

 private:
  bool install_staged(const std::string &archive, const std::string &staging,
                      const ChildCommand &extract);

  const DaemonSettings &settings_;
  Clock &clock_;
  Randomness &random_;
  ProcessStarter &starter_;
  LogSink &log_;
  std::function<void()> run_full_load_;
};
