// Parser of feature-library files: blocks of keyword=value lines, each
// block ending in one pattern sent to the engine.
#pragma once

#include "base/syslog_sink.h"
#include "library/message_sink.h"

constexpr int PATTERN_MODE_MAIN = 0;    // encrypted container
constexpr int PATTERN_MODE_CUSTOM = 1;  // plain text

// Reads the file at path and sends every block it finds to engine, entering
// its application into the application table.  Always 1; what goes wrong is
// printed (the container's own checks: logged to log) and ends only this
// file.
int parse_pattern_file(const char *path, int mode, MessageSink &engine, LogSink &log);
