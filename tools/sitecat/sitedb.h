// sitedb: builds the binary category database and user table that the
// kernel module catlookup loads (layout: kmod/catlookup/catdb.h), from the
// plain list forms firmware builders and administrators keep.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catdb.h"

namespace sitedb {

// Counts of what an input gave, for the tool's summary line.
struct InputStats {
  size_t lines = 0;
  size_t added = 0;
  size_t repeated = 0;   // the same name again (first category kept)
  size_t conflicts = 0;  // the same name in another category (first kept)
  size_t skipped = 0;    // not a host name (URL, wildcard, too long, ...)
  std::vector<std::string> notes;  // first few skipped lines, for messages
};

class Builder {
 public:
  enum class Added { kNew, kRepeated, kConflict, kMalformed };

  // Adds a name in category 0..32; the first category given for a name
  // stays. A name is stored the way lookups see it (lower case, no
  // trailing dot, no port).
  Added add(std::string_view name, int category);
  size_t size() const { return names_.size(); }

  // The database image. Slots hold at most 3/4 of their count; the table
  // doubles while an entry would lie more than the probe limit from home.
  std::vector<uint8_t> build() const;

 private:
  std::unordered_map<std::string, uint8_t> names_;
  std::vector<const std::string *> order_;  // insertion order, for a stable image
};

// Reads "name<TAB>index" lines ('#' starts a comment; blank lines are
// ignored). Returns false with a message on an unreadable file or a line
// whose index is not 0..32.
bool read_table(const std::string &path, Builder &b, InputStats &st, std::string &error);

// Reads the mapping "list-category index" (one per line, '#' comments) and
// then DIR/<list-category>/domains for each mapped category, in the order
// of the mapping file: a name listed in two categories keeps the one mapped
// first. Categories of DIR that are not mapped are left out.
bool read_lists(const std::string &dir, const std::string &map_path, Builder &b, InputStats &st,
                std::string &error);

// User table from "a.b.c.d name" lines ('#' comments): names of at most 32
// characters without blanks, one name per address.
bool read_users(const std::string &path, std::vector<uint8_t> &image, size_t &count,
                std::string &error);

// A whole file into memory.
bool read_file(const std::string &path, std::vector<uint8_t> &out, std::string &error);

}  // namespace sitedb
