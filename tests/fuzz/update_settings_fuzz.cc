// The two update settings files, /etc/upgrade.conf and /etc/feature-lib-ver,
// read into the settings record.  Every text field must come out
// zero-terminated within its capacity, whatever the files hold.
//
// Input: the settings file, then after the separator "\n@@\n" the version
// file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "update/update_settings.h"

namespace {

template <size_t N>
bool terminated(const char (&field)[N]) {
  return std::memchr(field, '\0', N) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view conf, version;
  fuzz::split(std::string_view(reinterpret_cast<const char *>(data), size), "\n@@\n", &conf,
              &version);
  const std::string conf_path = fuzz::scratch_path("upgrade.conf");
  const std::string version_path = fuzz::scratch_path("feature-lib-ver");
  fuzz::write_file(conf_path, conf);
  fuzz::write_file(version_path, version);
  const update_settings_files files{conf_path.c_str(), version_path.c_str()};

  // Start from a record full of junk: the reader must not rely on zeroes.
  update_settings s;
  std::memset(&s, 0x7f, sizeof s);
  FUZZ_CHECK(update_settings_load(&s, files) == 0);
  FUZZ_CHECK(terminated(s.current_version));
  FUZZ_CHECK(terminated(s.remote_host));
  FUZZ_CHECK(terminated(s.remote_port));
  FUZZ_CHECK(terminated(s.proxy_ip));
  FUZZ_CHECK(terminated(s.proxy_port));
  FUZZ_CHECK(terminated(s.proxy_usr));
  FUZZ_CHECK(terminated(s.proxy_pwd));

  // The process-wide instance reads the same files the same way.
  const int enabled = auto_upgrade_enabled(files);
  FUZZ_CHECK(enabled == s.auto_upgrade);
  FUZZ_CHECK(std::memcmp(g_update_settings.remote_host, s.remote_host, sizeof s.remote_host) == 0);
  return 0;
}
