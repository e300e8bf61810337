// Feature start-up: service groups, load list, main and custom library into
// the engine, and the application map file.
//
// No command-line form of appclassd runs the two reloads: appclassd ends
// after its load.  The long-lived appupdated serves them on signals
// (SIGUSR1: custom_library_reload, SIGUSR2: feature_library_reload); the
// load list they filter by must already be read in that process.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/daemon_settings.h"
#include "groups/service_group.h"
#include "library/message_sink.h"

// Parses one library file (mode PATTERN_MODE_MAIN or PATTERN_MODE_CUSTOM)
// into the engine: parse_pattern_file in the programs, a recorder in tests.
using LibraryParser = std::function<int(const char *path, int mode)>;

class LoadSequence {
 public:
  // Files come from settings (kept by reference), the begin and end
  // messages go to engine, the pauses to clock.
  LoadSequence(const DaemonSettings &settings, MessageSink &engine, Clock &clock,
               LibraryParser parse_library, IconvOpenFn open_converter)
      : settings_(settings),
        engine_(engine),
        clock_(clock),
        parse_library_(std::move(parse_library)),
        open_converter_(open_converter) {}

  // Builds the group table and map, clears the application table and, when
  // the main library exists, reads the load list and runs a full load.
  void service_feature_init();
  // Begin, pause, main library, custom library, pause, end, application map.
  int feature_library_load(const char *path);
  // A full load of the installed main library; -1 when there is none.
  int feature_library_reload();
  // Custom begin, pause, custom library, pause, custom end.
  int custom_library_reload();

 private:
  void write_app_map();

  const DaemonSettings &settings_;
  MessageSink &engine_;
  Clock &clock_;
  LibraryParser parse_library_;
  IconvOpenFn open_converter_;
};
