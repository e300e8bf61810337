// Process entry of appclassd: argument forms, signals, exit status.
#pragma once

inline constexpr const char *kAppclassdVersion = "1.0.0.0";

// Installs the SIGINT/SIGTERM handler.
void install_signal_handlers();
// Runs the form the arguments select; returns the exit status of the forms
// that return (the replay run never does).
int appclassd_main(int argc, char **argv);
