// System log lines of the protected-file and update code: facility user,
// level info, no identity of our own (the C library names the program).
// Tests and the command-line tools replace the sink to see each line.
#pragma once

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One formatted message, exactly as it would reach the system log.
  virtual void line(const char *text) = 0;
};

// Formats and hands one message to the current sink.
void info_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// nullptr restores the system log.
void set_log_sink(LogSink *sink);
