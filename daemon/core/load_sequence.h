// Feature start-up: service groups, load list, main and custom library into
// the engine, and the application map file.
#pragma once

void service_feature_init();
int feature_library_load(const char *path);
int feature_library_reload();
int custom_library_reload();
