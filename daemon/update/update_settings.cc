#include "update/update_settings.h"

#include <cstdio>
#include <cstring>

update_settings g_update_settings;

namespace {

// Only the first line of either file counts, and at most 511 characters of it.
constexpr int kLineCapacity = 512;
// The version sits between the first hyphen and a comma at most this far on.
constexpr int kVersionSpan = 16;

// Reads the first line of path into line.  false when the file cannot be
// opened or has no first line.
bool read_first_line(const char *path, char (&line)[kLineCapacity]) {
  std::memset(line, 0, sizeof line);
  FILE *fp = std::fopen(path, "r");
  if (fp == nullptr) return false;
  const bool got = std::fgets(line, sizeof line, fp) != nullptr;
  std::fclose(fp);
  return got;
}

// Copies the value of "key" into field (capacity cap bytes).  The value
// starts two characters after the key's closing quote (the writer's colon and
// opening quote, not looked at) and ends at the next double quote, which must
// come within cap characters so that the value fits with its zero byte.
// true when the value was taken; field is left untouched otherwise.
bool take_value(const char *line, const char *key, char *field, size_t cap) {
  char quoted[40];
  std::snprintf(quoted, sizeof quoted, "\"%s\"", key);
  const char *at = std::strstr(line, quoted);
  if (at == nullptr) return false;
  const char *value = at + std::strlen(quoted);
  // The two skipped characters must exist: a key at the very end of the line
  // has no value at all.
  for (int skip = 0; skip < 2; ++skip) {
    if (*value == '\0') return false;
    ++value;
  }
  const char *end = std::strchr(value, '"');
  if (end == nullptr) return false;
  const size_t len = static_cast<size_t>(end - value);
  if (len >= cap) return false;
  std::memcpy(field, value, len);
  field[len] = '\0';
  return true;
}

void load_version(update_settings *s, const char *path) {
  char line[kLineCapacity];
  if (!read_first_line(path, line)) return;
  const char *hyphen = std::strchr(line, '-');
  if (hyphen == nullptr) return;
  char span[kVersionSpan + 1] = {};
  std::strncpy(span, hyphen + 1, kVersionSpan);
  char *comma = std::strchr(span, ',');
  if (comma == nullptr) return;  // left empty, so the default applies
  *comma = '\0';
  static_assert(sizeof s->current_version == kVersionSpan);
  std::memcpy(s->current_version, span, std::strlen(span) + 1);
}

void load_conf(update_settings *s, const char *path) {
  char line[kLineCapacity];
  if (!read_first_line(path, line)) return;
  if (take_value(line, "remote_host", s->remote_host, sizeof s->remote_host)) s->auto_upgrade = 1;
  take_value(line, "remote_port", s->remote_port, sizeof s->remote_port);
  take_value(line, "proxy_ip", s->proxy_ip, sizeof s->proxy_ip);
  take_value(line, "proxy_port", s->proxy_port, sizeof s->proxy_port);
  take_value(line, "proxy_usr", s->proxy_usr, sizeof s->proxy_usr);
  take_value(line, "proxy_pwd", s->proxy_pwd, sizeof s->proxy_pwd);
  char mode[32] = {};
  take_value(line, "http_mode", mode, sizeof mode);
  if (std::strstr(line, "\"auto_upgrade\":\"disable\"") != nullptr) s->auto_upgrade = 0;
  if (std::strcmp(mode, "proxy") == 0) s->http_mode = 1;
}

}  // namespace

int update_settings_load(update_settings *s, const update_settings_files &files) {
  std::memset(s, 0, sizeof *s);
  load_version(s, files.version_path);
  if (s->current_version[0] == '\0') std::strcpy(s->current_version, "0.0.0.0");
  load_conf(s, files.conf_path);
  if (s->remote_port[0] == '\0') std::strcpy(s->remote_port, "80");
  if (s->http_mode != 0 && s->proxy_port[0] == '\0') std::strcpy(s->proxy_port, "80");
  return 0;
}

void update_settings_reload(const update_settings_files &files) {
  update_settings_load(&g_update_settings, files);
}

int auto_upgrade_enabled(const update_settings_files &files) {
  update_settings_reload(files);
  return g_update_settings.auto_upgrade;
}
