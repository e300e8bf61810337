// The load list (/etc/pattern.ld): arbitrary file text through the file
// reader and the text parser.  Whatever is accepted must be a table the
// binary search can rely on (sorted, disjoint, non-touching ranges within
// capacity), and the search must agree with a plain scan of it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "groups/load_list.h"

namespace {

void check_table(const id_pair *table, int count) {
  FUZZ_CHECK(count >= 0 && count <= ID_PAIR_MAX);
  for (int i = 0; i < count; ++i) {
    FUZZ_CHECK(table[i].start <= table[i].end);
    // Ranges that touch would have been merged into one.
    if (i > 0) FUZZ_CHECK(table[i - 1].end < UINT32_MAX && table[i - 1].end + 1 < table[i].start);
  }
}

int scan(uint32_t id) {
  for (int i = 0; i < g_pair_number; ++i)
    if (g_id_pairs[i].start <= id && id <= g_id_pairs[i].end) return i;
  return -1;
}

void check_search(uint32_t id) {
  FUZZ_CHECK(id_pair_search(id) == scan(id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The text parser on exactly these bytes, into a table of its own.
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<id_pair> table(ID_PAIR_MAX);
  int count = 0;
  if (id_pair_parse("fuzz.ld", text.c_str(), table.data(), ID_PAIR_MAX, &count) == 0)
    check_table(table.data(), count);

  // The file reader (first 8191 bytes) into the process-wide list.
  g_pair_number = 0;
  std::memset(g_id_pairs, 0, sizeof g_id_pairs);
  const std::string path = fuzz::scratch_path("pattern.ld");
  fuzz::write_file(path, data, size);
  id_pair_load(path.c_str());
  check_table(g_id_pairs, g_pair_number);

  // Searches at every range edge, and at ids taken from the input itself.
  for (int i = 0; i < g_pair_number; ++i) {
    const id_pair p = g_id_pairs[i];
    check_search(p.start);
    check_search(p.end);
    if (p.start > 0) check_search(p.start - 1);
    if (p.end < UINT32_MAX) check_search(p.end + 1);
  }
  for (size_t off = 0; off + 4 <= size && off < 64; off += 4) {
    uint32_t id;
    std::memcpy(&id, data + off, sizeof id);
    check_search(id);
  }
  check_search(0);
  check_search(UINT32_MAX);
  return 0;
}
