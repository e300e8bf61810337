// Online update of the feature library: one download-and-verify attempt
// (feature_update) and the weekly scheduling loop around it (update_job).
#pragma once

#include <ctime>

#include "update/process_starter.h"

// Fixed names of the job.
inline constexpr const char *kUpdateLocalDir = "/tmp";
inline constexpr const char *kUpdateArchiveName = "QUILLET-FEATURE-LIB0.tgz";
inline constexpr const char *kUpdateInstallDir = "/etc";

// Longest archive name: its signature file name (".sig" added) must fit 63
// characters.
inline constexpr int kRemoteFileMax = 59;

// One attempt: fetches <remote_file>.sig and, when it vouches for a later
// version, the archive; checks the archive against the signed digest.
// Returns 0 (archive in local_dir and verified, signature file removed) or a
// failure code 1..10; every outcome is logged.
int feature_update(const char *local_dir, int proxy_mode, const char *remote_file,
                   const char *current_version, const char *remote_host, const char *remote_port,
                   const char *proxy_ip, const char *proxy_port, const char *proxy_usr,
                   const char *proxy_pwd);

// Unpacks the fetched archive into the installation dir and removes it.
// 0 when the extraction succeeded; -1 otherwise ("failed to %s" logged).
int update_install_archive();

// One scheduled attempt as the job makes it: reload the settings, fetch and
// verify, install, load the new library.  Returns feature_update's result,
// or 11 when the installation failed.
int update_attempt();

struct update_slot {
  int weekday;  // 0 = Sunday .. 6
  int hour;     // 0..7
  int minute;   // 0..59
};

// Draws the weekly slot (and reloads the settings), as the job does when it
// starts.
update_slot update_slot_draw();

// Waits for the weekly slot every 30 seconds and makes an attempt in it.
// Returns when the loaded settings say automatic update is off.
void update_job();

// What the job needs from the system.  Tests replace it to run the schedule
// without waiting and without touching the engine.
class UpdateSystem {
 public:
  virtual ~UpdateSystem() = default;
  virtual time_t now() = 0;
  virtual bool local_time(time_t t, struct tm *out) = 0;  // localtime_r
  virtual bool uptime(long *seconds) = 0;                 // sysinfo
  virtual void seed_random(unsigned seed) = 0;            // srandom
  virtual long next_random() = 0;                         // random
  virtual void sleep_seconds(unsigned seconds) = 0;
  virtual void load_library() = 0;  // service_feature_init
};

// The real system; the long-lived program derives from it to serve its
// signals while asleep.
class RealUpdateSystem : public UpdateSystem {
 public:
  time_t now() override;
  bool local_time(time_t t, struct tm *out) override;
  bool uptime(long *seconds) override;
  void seed_random(unsigned seed) override;
  long next_random() override;
  void sleep_seconds(unsigned seconds) override;
  void load_library() override;
};

// nullptr restores the real ones.
void set_update_system(UpdateSystem *sys);
void set_update_process_starter(ProcessStarter *starter);
// Local (download) and installation dirs of the job; tests use scratch
// dirs.  nullptr restores /tmp and /etc.
void set_update_dirs(const char *local_dir, const char *install_dir);
