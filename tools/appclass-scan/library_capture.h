// Catches the pattern messages the daemon's library parser sends, instead
// of letting them go to the kernel engine.
#pragma once

#include <functional>
#include <string>

namespace scan {

class PatternCollector {
 public:
  // Called with each whole DIP_MSG_PATTERN message and its pattern kind.
  using Handler = std::function<void(const unsigned char *message, int length, int kind)>;
  explicit PatternCollector(Handler handler) : handler_(std::move(handler)) {}

  // Runs parse with every engine message routed to send().  Returns what
  // the parser printed on standard output meanwhile, without the lines of
  // the engine channel.
  std::string run(const std::function<void()> &parse);

  // One engine message as the parser hands it out.
  int send(int type, unsigned char *message, int length);

 private:
  Handler handler_;
};

}  // namespace scan
