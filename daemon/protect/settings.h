// Pass phrases of the library container.  Both are fixed when the daemon is
// built (CMake cache variables APPCLASS_FIXED_PHRASE and
// APPCLASS_LIBRARY_PHRASE) and must never be printed, logged or written out.
#pragma once

#include <string_view>

// Phrase shared by every container; first half of the key material.
std::string_view container_fixed_phrase();
// Pass phrase of the main feature library.
std::string_view container_library_phrase();
