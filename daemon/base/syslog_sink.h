// Log lines of the protected-file and update code.  Every function that logs
// takes the sink it logs to: programs hand in the system log, tests and the
// command-line tools a sink of their own that keeps or prints each line.
#pragma once

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One formatted message, exactly as it would reach the system log.
  virtual void line(const char *text) = 0;
};

// The system log: facility user, level info, no identity of our own (the C
// library names the program).
class SyslogSink final : public LogSink {
 public:
  void line(const char *text) override;
};

// Formats one message and hands it to the sink.
void info_log(LogSink &sink, const char *format, ...) __attribute__((format(printf, 2, 3)));
