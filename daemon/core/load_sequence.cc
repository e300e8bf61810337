#include "core/load_sequence.h"

// Placeholder until the start-up sequence lands: the normal run ends at once.
void service_feature_init() {}
int feature_library_load(const char *) { return 0; }
int feature_library_reload() { return -1; }
int custom_library_reload() { return 0; }
