/*
 * Turns plain name lists and user lists into the byte images that the catlookup device accepts.
 * read_table and read_lists go through each_line and content, hand each name to Builder::add, and
 * tally the results into InputStats through count. Builder keeps names_ (normalized name to
 * category) and order_, pointers to names_ keys in the order they were first added, so build()
 * lays out the same image for the same inputs: header, Robin Hood slot table, filter words and
 * name pool, sealed by put_checksum. read_users builds the user table image directly, and
 * read_file loads whole files for the tool.
 */
#include "sitedb.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>

namespace sitedb {

// The images are made by memcpy of these structs, so their sizes and the filter_offset position
// are pinned here.
static_assert(sizeof(catdb_header) == 64);
static_assert(offsetof(catdb_header, filter_offset) == 44);
static_assert(sizeof(catdb_slot) == 8);
static_assert(sizeof(catdb_users_header) == 32);
static_assert(sizeof(catdb_user) == 36);

namespace {

// Trailing '\r' is removed as well, so files with CRLF line endings parse the same.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The line without its comment and surrounding blanks.
std::string_view content(std::string_view line) {
  // A '#' anywhere starts a comment, so a name can never contain one.
  size_t hash = line.find('#');
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  return trim(line);
}

// The whole string must be a decimal number in 0..CATDB_CATEGORIES-1: "7x" fails on the end
// pointer, and "-1" and "" are refused.
bool parse_index(std::string_view s, int &out) {
  int v = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v >= CATDB_CATEGORIES) return false;
  out = v;
  return true;
}

// Only the first five malformed lines are kept as notes, in their raw form; the others are only
// counted.
void count(Builder::Added r, std::string_view line, InputStats &st) {
  switch (r) {
    case Builder::Added::kNew:
      st.added++;
      break;
    case Builder::Added::kRepeated:
      st.repeated++;
      break;
    case Builder::Added::kConflict:
      st.conflicts++;
      break;
    case Builder::Added::kMalformed:
      st.skipped++;
      if (st.notes.size() < 5) st.notes.emplace_back(line);
      break;
  }
}

// Lines are numbered from 1; the walk stops at the first false from fn, which sets error itself.
// bad() separates a read error from the normal end of the file.
template <typename Fn>
bool each_line(const std::string &path, std::string &error, Fn fn) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!fn(std::string_view(line), number)) return false;
  }
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

// The checksum field is zeroed before the CRC is taken, so the CRC covers the image with its own
// field set to zero.
void put_checksum(std::vector<uint8_t> &image, size_t field) {
  std::memset(image.data() + field, 0, 4);
  uint32_t crc = catdb_crc32(0, image.data(), image.size());
  std::memcpy(image.data() + field, &crc, 4);
}

}  // namespace

Builder::Added Builder::add(std::string_view name, int category) {
  char norm[CATDB_NAME_MAX];
  unsigned int labels = 0;
  // The category is checked before the name, so a bad category is reported as malformed.
  if (category < 0 || category >= CATDB_CATEGORIES) return Added::kMalformed;
  int n = catdb_normalize(name.data(), name.size(), norm, &labels);
  if (n < 0) return Added::kMalformed;
  // emplace leaves an existing entry untouched, which is how the first category given to a name
  // stays.
  auto [it, inserted] = names_.emplace(std::string(norm, n), static_cast<uint8_t>(category));
  if (inserted) {
    // The pointer to the map key stays valid when names_ rehashes, because unordered_map never
    // moves its elements.
    order_.push_back(&it->first);
    return Added::kNew;
  }
  return it->second == category ? Added::kRepeated : Added::kConflict;
}

std::vector<uint8_t> Builder::build() const {
  const size_t n = order_.size();
  uint32_t bits = CATDB_SLOT_BITS_MIN;
  while ((size_t{1} << bits) * 3 < n * 4 + 4) ++bits;

  struct Placed {
    const std::string *name;
    uint32_t hash;
  };
  std::vector<Placed> table;
  uint32_t max_probe = 0;
  // Each pass inserts every name again at the current size; if any probe goes past the limit, the
  // size doubles and the pass repeats.
  for (;; ++bits) {
    if (bits > CATDB_SLOT_BITS_MAX) return {};
    const uint32_t slots = 1u << bits, mask = slots - 1;
    table.assign(slots, Placed{nullptr, 0});
    max_probe = 0;
    bool fits = true;
    // Robin Hood insertion: the entry farther from home keeps the slot,
    // which keeps the longest probe short at this load.
    for (const std::string *name : order_) {
      Placed cur{name, catdb_hash(name->data(), name->size())};
      uint32_t i = catdb_home(cur.hash, bits), dist = 0;
      for (;;) {
        Placed &slot = table[i];
        if (slot.name == nullptr) {
          slot = cur;
          max_probe = std::max(max_probe, dist);
          break;
        }
        // The resident's distance from its own home, wrapped by the mask: with 8 slots, position 1
        // and home 6 give (1-6)&7 = 3.
        uint32_t theirs = (i - catdb_home(slot.hash, bits)) & mask;
        // A resident closer to its home than cur gives up the slot; cur settles here at distance
        // dist, and the displaced entry carries on probing from its own distance.
        if (theirs < dist) {
          std::swap(slot, cur);
          max_probe = std::max(max_probe, dist);
          dist = theirs;
        }
        i = (i + 1) & mask;
        ++dist;
      }
      // Checked after each name, so a failing size is dropped early.
      if (max_probe > CATDB_PROBE_LIMIT) {
        fits = false;
        break;
      }
    }
    if (fits) break;
  }

  const uint32_t slots = 1u << bits;
  size_t pool_size = 0;
  for (const std::string *name : order_) pool_size += name->size();
  // Layout: header, then 8-byte slots, then one filter byte per slot, then the pool. With 32 slots
  // that is slots at 64, the filter at 320 and the pool at 352.
  const uint64_t slots_offset = sizeof(catdb_header);
  const uint64_t filter_offset = slots_offset + uint64_t{slots} * sizeof(catdb_slot);
  const uint64_t pool_offset = filter_offset + slots;
  const uint64_t total = pool_offset + pool_size;
  // Every offset and size is stored as 32 bits.
  if (total > UINT32_MAX) return {};

  std::vector<uint8_t> image(total, 0);
  catdb_header h{};
  std::memcpy(h.magic, "SCDB", 4);
  h.byte_order = CATDB_BYTE_ORDER;
  h.version = CATDB_VERSION;
  h.header_size = sizeof h;
  h.total_size = static_cast<uint32_t>(total);
  h.names = static_cast<uint32_t>(n);
  h.slot_bits = bits;
  h.max_probe = max_probe;
  h.pool_size = static_cast<uint32_t>(pool_size);
  // The bounds start inverted, so the first name sets both of them.
  h.min_labels = CATDB_LABELS_MAX;
  h.max_labels = 1;
  h.slots_offset = static_cast<uint32_t>(slots_offset);
  h.filter_offset = static_cast<uint32_t>(filter_offset);
  h.pool_offset = static_cast<uint32_t>(pool_offset);

  // Names go into the pool in slot order, so neighbouring probes read
  // neighbouring names.
  size_t off = 0;
  for (uint32_t i = 0; i < slots; ++i) {
    const Placed &p = table[i];
    if (p.name == nullptr) continue;
    catdb_slot s{};
    s.name_off = static_cast<uint32_t>(off);
    s.len = static_cast<uint8_t>(p.name->size());
    s.category = names_.at(*p.name);
    s.tag = catdb_tag(p.hash);
    std::memcpy(image.data() + slots_offset + i * sizeof s, &s, sizeof s);
    // The filter is read and written as 4-byte words with memcpy, because the word address need
    // not be aligned.
    uint8_t *word = image.data() + filter_offset + 4 * catdb_filter_word(p.hash, bits);
    uint32_t w;
    std::memcpy(&w, word, 4);
    w |= catdb_filter_bits(p.hash);
    std::memcpy(word, &w, 4);
    std::memcpy(image.data() + pool_offset + off, p.name->data(), p.name->size());
    off += p.name->size();
    uint16_t labels = static_cast<uint16_t>(std::count(p.name->begin(), p.name->end(), '.') + 1);
    h.min_labels = std::min(h.min_labels, labels);
    h.max_labels = std::max(h.max_labels, labels);
  }
  // With no names the loop never runs, so min_labels is set to 1 to stay no larger than
  // max_labels.
  if (n == 0) h.min_labels = 1;
  // The header is copied in only after the loop has set the label bounds, and the checksum comes
  // last because it covers the header.
  std::memcpy(image.data(), &h, sizeof h);
  put_checksum(image, offsetof(catdb_header, checksum));
  return image;
}

bool read_table(const std::string &path, Builder &b, InputStats &st, std::string &error) {
  // Blank and comment lines still count in st.lines. A bad index stops the whole read with the
  // file name and line number, while a bad name is only counted as skipped.
  return each_line(path, error, [&](std::string_view raw, size_t number) {
    ++st.lines;
    std::string_view line = content(raw);
    if (line.empty()) return true;
    // The name ends at the first tab or space, so names cannot contain blanks.
    size_t tab = line.find_first_of("\t ");
    int index = -1;
    if (tab == std::string_view::npos || !parse_index(trim(line.substr(tab + 1)), index)) {
      error = path + ":" + std::to_string(number) + ": want NAME<TAB>INDEX (0..32)";
      return false;
    }
    count(b.add(line.substr(0, tab), index), raw, st);
    return true;
  });
}

bool read_lists(const std::string &dir, const std::string &map_path, Builder &b, InputStats &st,
                std::string &error) {
  std::vector<std::pair<std::string, int>> mapping;
  // The whole map is read before any list, so an error in the map leaves the Builder untouched.
  bool ok = each_line(map_path, error, [&](std::string_view raw, size_t number) {
    std::string_view line = content(raw);
    if (line.empty()) return true;
    size_t sep = line.find_first_of("\t ");
    int index = -1;
    std::string name(line.substr(0, sep));
    if (sep == std::string_view::npos || !parse_index(trim(line.substr(sep + 1)), index) ||
        name.find('/') != std::string::npos || name == "." || name == "..") {
      error = map_path + ":" + std::to_string(number) + ": want LIST-CATEGORY INDEX (0..32)";
      return false;
    }
    mapping.emplace_back(name, index);
    return true;
  });
  if (!ok) return false;
  for (const auto &[name, index] : mapping) {
    const std::string file = dir + "/" + name + "/domains";
    int cat = index;
    ok = each_line(file, error, [&](std::string_view raw, size_t) {
      ++st.lines;
      std::string_view line = content(raw);
      // Lines of a domains file never fail the read; only failing to open or read the file does.
      if (!line.empty()) count(b.add(line, cat), raw, st);
      return true;
    });
    if (!ok) return false;
  }
  return true;
}

bool read_users(const std::string &path, std::vector<uint8_t> &image, size_t &count,
                std::string &error) {
  // Keyed by s_addr as stored (network byte order), so the entries come out sorted by that value
  // and a second line for the same address is caught.
  std::map<uint32_t, std::string> users;  // ordered by the address as stored
  bool ok = each_line(path, error, [&](std::string_view raw, size_t number) {
    std::string_view line = content(raw);
    if (line.empty()) return true;
    size_t sep = line.find_first_of("\t ");
    std::string addr(line.substr(0, sep));
    // A line with only an address gets an empty name and is refused below.
    std::string_view name = sep == std::string_view::npos ? "" : trim(line.substr(sep + 1));
    in_addr a{};
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1) {
      error = where + "not an IPv4 address: " + addr;
      return false;
    }
    if (name.empty() || name.size() > CATDB_USERNAME_MAX ||
        name.find_first_of(" \t") != std::string_view::npos) {
      error = where + "want a user name of 1 to 32 characters without blanks";
      return false;
    }
    if (!users.emplace(a.s_addr, std::string(name)).second) {
      error = where + "address given twice: " + addr;
      return false;
    }
    return true;
  });
  if (!ok) return false;

  catdb_users_header h{};
  std::memcpy(h.magic, "SCUS", 4);
  h.byte_order = CATDB_BYTE_ORDER;
  h.version = CATDB_VERSION;
  h.header_size = sizeof h;
  h.count = static_cast<uint32_t>(users.size());
  // The size is 32 bytes plus 36 per user, for example 68 bytes for one user.
  h.total_size = static_cast<uint32_t>(sizeof h + users.size() * sizeof(catdb_user));
  image.assign(h.total_size, 0);
  std::memcpy(image.data(), &h, sizeof h);
  size_t off = sizeof h;
  for (const auto &[addr, name] : users) {
    catdb_user u{};
    u.addr = addr;
    std::memcpy(u.name, name.data(), name.size());
    std::memcpy(image.data() + off, &u, sizeof u);
    off += sizeof u;
  }
  put_checksum(image, offsetof(catdb_users_header, checksum));
  count = users.size();
  return true;
}

bool read_file(const std::string &path, std::vector<uint8_t> &out, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // Reads to the end of the file in one pass; sitecat also uses this for the device's stats text.
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

}  // namespace sitedb
