// A feature load as the programs run it: the real engine channel, parser,
// system log, clock and converters behind one LoadSequence.
#pragma once

#include "base/clock.h"
#include "base/daemon_settings.h"
#include "base/syslog_sink.h"
#include "channel/channel.h"
#include "core/load_sequence.h"

class SystemLoad {
 public:
  explicit SystemLoad(const DaemonSettings &settings);
  SystemLoad(const SystemLoad &) = delete;
  SystemLoad &operator=(const SystemLoad &) = delete;

  LoadSequence &sequence() { return sequence_; }
  EngineChannel &channel() { return channel_; }
  Clock &clock() { return clock_; }

 private:
  SyslogSink log_;
  SystemClock clock_;
  EngineChannel channel_;
  LoadSequence sequence_;
};
