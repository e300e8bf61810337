// Feature start-up: service groups, load list, main and custom library into
// the engine, and the application map file.
//
// No command-line form of appclassd runs the two reloads: appclassd ends
// after its load.  The long-lived appupdated serves them on signals
// (SIGUSR1: custom_library_reload, SIGUSR2: feature_library_reload); the
// load list they filter by must already be read in that process.
#pragma once

inline constexpr const char *kFeatureLibraryPath = "/etc/pattern.pat";
inline constexpr const char *kCustomLibraryPath = "/etc/pattern_custom.pat";
inline constexpr const char *kLoadListPath = "/etc/pattern.ld";
inline constexpr const char *kAppMapPath = "/tmp/.app_map_table";

// Builds the group table and map, clears the application table and, when
// the main library exists, reads the load list and runs a full load.
void service_feature_init();
// Begin, pause, main library, custom library, pause, end, application map.
int feature_library_load(const char *path);
// A full load of the installed main library; -1 when there is none.
int feature_library_reload();
// Custom begin, pause, custom library, pause, custom end.
int custom_library_reload();

// Where the sequence finds its files.  Tests point them into a scratch dir;
// nullptr restores the fixed paths above.
struct LoadPaths {
  const char *library;
  const char *custom;
  const char *load_list;
  const char *app_map;
};
void set_load_paths(const LoadPaths *paths);

// The pauses and the library parser.  The program uses the real ones; tests
// record the order of the steps instead.
class LoadSys {
 public:
  virtual ~LoadSys() = default;
  virtual void sleep_seconds(unsigned seconds) = 0;
  virtual int parse_library(const char *path, int mode) = 0;
};
// nullptr restores the real ones.
void set_load_sys(LoadSys *sys);
