// The feature library as the scanner uses it: the daemon's own parser turns
// the library files into pattern messages, the matcher compiles them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "dpi_match.h"

namespace scan {

struct LibraryFiles {
  std::string library;    // main library: container, or plain text
  std::string custom;     // custom library (plain text); empty = none
  std::string load_list;  // empty = every id may be loaded
};

struct AppInfo {
  bool known = false;
  int32_t group_id = 0;
  std::string name, chn_name, tw_name;
  std::string group_name;  // English name of the service group
};

// Allocator of the matcher in user space.
const dpi_alloc &heap_alloc();
// Short name of a dpi_skip_reason.
const char *skip_reason_name(int reason);

class Library {
 public:
  Library() = default;
  ~Library();
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;

  // Reads the files through the daemon's parser and compiles both tables.
  // false with a one-line reason in error; what the parser printed about
  // the files (unknown keywords and the like) goes to diagnostics.
  bool load(const LibraryFiles &files, std::string *error, std::string *diagnostics);

  const dpi_table *main_table() const { return main_; }
  const dpi_table *custom_table() const { return custom_; }
  const AppInfo &app(uint32_t id) const;

  // Pattern messages the parser produced, those the matcher entered, and
  // the ones it skipped, by reason.
  uint32_t messages = 0;
  uint32_t entered = 0;
  std::array<uint32_t, DPI_SKIP_COUNT> skipped{};
  uint64_t table_bytes = 0;
  uint32_t applications = 0;  // distinct ids with a name

 private:
  dpi_table *main_ = nullptr;
  dpi_table *custom_ = nullptr;
  std::array<AppInfo, 4096> apps_{};
};

}  // namespace scan
