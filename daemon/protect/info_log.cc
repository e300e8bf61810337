/*
 * Formats a printf-style message into a string and hands it to the current sink, the syslog-backed
 * default until set_log_sink installs another.
 */
#include "protect/info_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

class SystemLog final : public LogSink {
 public:
  // No openlog(): the lines carry the C library's default identity.
  void line(const char *text) override { syslog(LOG_USER | LOG_INFO, "%s", text); }
};

SystemLog g_system_log;
LogSink *g_log_sink = &g_system_log;

}  // namespace

void set_log_sink(LogSink *sink) {
  g_log_sink = sink != nullptr ? sink : &g_system_log;
}

void info_log(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // The measuring call consumes args, so the copy feeds the second call, which writes need
  // characters plus the terminator std::string already reserves.
  const int need = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (need > 0) {
    text.resize(static_cast<size_t>(need));
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  g_log_sink->line(text.c_str());
}
