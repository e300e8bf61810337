/*
 * Formats printf-style messages into one string and writes each one to syslog at user.info.
 */
#include "base/syslog_sink.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <string>

// No openlog(): the lines carry the C library's default identity.
void SyslogSink::line(const char *text) {
  syslog(LOG_USER | LOG_INFO, "%s", text);
}

void info_log(LogSink &sink, const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so the second pass needs its own copy.
  va_copy(again, args);
  const int need = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (need > 0) {
    text.resize(static_cast<size_t>(need));
    // size() + 1 lets vsnprintf write its terminator into the string's own spare character.
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  sink.line(text.c_str());
}
