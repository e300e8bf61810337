// Where the daemon finds and puts its files, and the key it checks update
// signatures with.  Built once by each program and handed down to every
// layer that touches a file; tests point the paths into a scratch dir and
// hand in keys of their own.
#pragma once

#include <span>
#include <string>

struct DaemonSettings {
  // Feature load.
  std::string library_path = "/etc/pattern.pat";
  std::string custom_path = "/etc/pattern_custom.pat";
  std::string load_list_path = "/etc/pattern.ld";
  std::string app_map_path = "/tmp/.app_map_table";
  std::string group_map_path = "/tmp/.grp_map_table";
  // Online update.
  std::string update_conf_path = "/etc/upgrade.conf";
  std::string feature_version_path = "/etc/feature-lib-ver";
  std::string update_local_dir = "/tmp";    // downloads
  std::string update_install_dir = "/etc";  // where the archive is unpacked
  std::string key_staging_path = "/tmp/.rsa_public.key";
  // Bounds of the update's children: a slow or endless server must not hold
  // the job (and the reloads it serves) or fill the RAM-backed download dir.
  // appupdated takes the build's values (APPCLASS_UPDATE_* in
  // daemon/update/CMakeLists.txt); these are their defaults.
  unsigned sig_download_seconds = 60;        // whole download of the .sig
  unsigned archive_download_seconds = 300;   // whole download of the archive
  unsigned install_seconds = 120;            // each tar run of the installation
  long long archive_max_bytes = 16LL << 20;  // largest archive fetched
  // DER RSAPublicKey block update signatures are opened with; the programs
  // set the one built into the daemon.
  std::span<const unsigned char> verification_key;
};
