// The load list: which application ids of the feature library may be
// loaded, held as sorted, disjoint, non-touching ranges.
#pragma once

#include <cstdint>

struct id_pair {
  uint32_t start;
  uint32_t end;  // inclusive
};

constexpr int ID_PAIR_MAX = 512;
constexpr int ID_PAIR_FILE_MAX = 8191;  // bytes of the list file that are read

extern id_pair g_id_pairs[ID_PAIR_MAX];
extern int g_pair_number;

// Reads the list file into the load list; always 0.  A missing, empty or
// refused file allows every id (when the list is empty); a file that exists
// but cannot be opened leaves the list as it is.
int id_pair_load(const char *path);

// Parses list text into table (capacity max_number); path names the file in
// messages.  0 when the text was read to its end, -1 when it was refused.
int id_pair_parse(const char *path, const char *id_string, id_pair *table, int max_number,
                  int *pair_number);

// Index of the range holding id, or -1.
int id_pair_search(uint32_t id);
