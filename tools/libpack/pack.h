// Builds a library container from plain feature library text.
#pragma once

#include <string>
#include <string_view>

// Room the daemon gives the plain text, and the longest line it accepts
// (line feed included).
constexpr size_t kDaemonTextBuffer = 1048576;
constexpr size_t kDaemonMaxLine = 255;

// Checks that the daemon can read plain back (size and line lengths).
// false with a message in error when it cannot.
bool plain_fits_daemon(std::string_view plain, std::string &error);

// container = hex(MD5(ciphertext)) || hex(ciphertext), where ciphertext is
// AES-128-ECB under MD5(fixed || pass) of the zlib stream of plain followed
// by zero filler up to a whole block.  false with a message in error.
bool pack_library(std::string_view plain, std::string_view fixed, std::string_view pass,
                  std::string &container, std::string &error);
