// Catches the pattern messages the daemon's library parser sends, instead
// of letting them go to the kernel engine, and what it says meanwhile.
#pragma once

#include <functional>
#include <string>

#include "base/syslog_sink.h"
#include "library/message_sink.h"

namespace scan {

class PatternCollector final : public MessageSink, public LogSink {
 public:
  // Called with each whole DIP_MSG_PATTERN message and its pattern kind.
  using Handler = std::function<void(const unsigned char *message, int length, int kind)>;
  explicit PatternCollector(Handler handler) : handler_(std::move(handler)) {}

  // Runs parse, which sends its messages and log lines here.  Returns what
  // was printed on standard output and logged meanwhile, one line each.
  std::string run(const std::function<void()> &parse);

  int send(int type, unsigned char *message, int length) override;
  void line(const char *text) override;

 private:
  Handler handler_;
  std::string logged_;
};

}  // namespace scan
