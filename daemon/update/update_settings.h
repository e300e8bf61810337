// Settings of the online feature-library update: /etc/upgrade.conf (server,
// proxy, automatic-update switch) and /etc/feature-lib-ver (installed
// version).  The daemon only reads these files; other firmware writes them.
#pragma once

struct update_settings {
  char current_version[16];
  unsigned char http_mode : 2;  // 0 direct, 1 through the HTTP proxy
  unsigned char auto_upgrade : 1;
  char remote_host[128];
  char remote_port[8];
  char proxy_ip[20];
  char proxy_port[8];
  char proxy_usr[32];
  char proxy_pwd[32];  // never logged or shown
};

// The process-wide instance the update job works from.
extern update_settings g_update_settings;

// Where the two files are.
struct update_settings_files {
  const char *conf_path;     // /etc/upgrade.conf
  const char *version_path;  // /etc/feature-lib-ver
};

// Fills *s from both files, starting from an all-zero record.  Always 0.
int update_settings_load(update_settings *s, const update_settings_files &files);
// Loads the process-wide instance.
void update_settings_reload(const update_settings_files &files);
// Reloads the process-wide instance and returns its auto_upgrade flag.
int auto_upgrade_enabled(const update_settings_files &files);
