#include "groups/load_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/file.h"

id_pair g_id_pairs[ID_PAIR_MAX];
int g_pair_number = 0;

namespace {

constexpr int TOKEN_MAX = 32;  // a token of this many characters is refused

void set_whole_space(id_pair *table, int *count) {
  table[0].start = 0;
  table[0].end = UINT32_MAX;
  *count = 1;
}

// Decimal digits at text[*pos] into an unsigned 32-bit id.  A number that
// does not fit 32 bits is no id: false.
bool read_id(const char *text, size_t *pos, uint32_t *out) {
  size_t i = *pos;
  if (text[i] < '0' || text[i] > '9') return false;
  uint64_t value = 0;
  for (; text[i] >= '0' && text[i] <= '9'; i++) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(value);
  *pos = i;
  return true;
}

// Token (len characters of digits and dashes, the first dash at dash_at or
// none when negative) to range.  "A-B": A before
// the first dash, B the number right after it (anything behind B is
// ignored).  An end written with a second dash ("5--3") would read as a
// negative number, i.e. an id above all real ids: it is treated like any
// other malformed range.
bool token_to_range(const char *token, int len, int dash_at, uint32_t *start, uint32_t *end) {
  const char *dash = dash_at < 0 ? nullptr : token + dash_at;
  size_t pos = 0;
  if (dash == nullptr) {
    if (!read_id(token, &pos, start)) return false;
    *end = *start;
    return true;
  }
  if (dash == token || dash + 1 == token + len) return false;
  if (!read_id(token, &pos, start)) return false;
  size_t end_pos = static_cast<size_t>(dash - token) + 1;
  if (!read_id(token, &end_pos, end)) return false;
  return *start <= *end;
}

// The parse's messages for standard output, gathered and written in large
// pieces: a long list can draw hundreds of them in one parse, and printf's
// format scanning and one locked write per line were most of the parse's
// time.  Nothing else writes to standard output during a parse, so the
// bytes and their order are those of one printf per line.
class Messages {
 public:
  Messages() = default;
  Messages(const Messages &) = delete;
  Messages &operator=(const Messages &) = delete;
  ~Messages() { flush(); }

  Messages &operator<<(std::string_view text) {
    while (!text.empty()) {
      if (used_ == buf_.size()) flush();
      const size_t n = std::min(text.size(), buf_.size() - used_);
      std::memcpy(buf_.data() + used_, text.data(), n);
      used_ += n;
      text.remove_prefix(n);
    }
    return *this;
  }
  Messages &operator<<(int value) {
    std::array<char, 12> digits;
    size_t at = digits.size();
    unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
      digits[--at] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (value < 0) digits[--at] = '-';
    return *this << std::string_view(digits.data() + at, digits.size() - at);
  }

 private:
  void flush() {
    if (used_ != 0) std::fwrite(buf_.data(), 1, used_, stdout);
    used_ = 0;
  }
  std::array<char, 8192> buf_;
  size_t used_ = 0;
};

// Adds [start, end] to the j ranges held; returns the new count.  The two
// columns are kept sorted separately; since the ranges held are disjoint and
// do not touch, merging with the neighbours afterwards keeps them so.
int insert_range(id_pair *t, int j, uint32_t start, uint32_t end) {
  int s = j;
  while (s > 0 && t[s - 1].start >= start) {
    t[s].start = t[s - 1].start;
    s--;
  }
  t[s].start = start;
  int e = j;
  while (e > 0 && t[e - 1].end > end) {
    t[e].end = t[e - 1].end;
    e--;
  }
  t[e].end = end;
  // Touching counts as overlapping: n and n+1 join.  The + 1 is done in 64
  // bits so a range ending at the top id does not wrap to 0.
  if (s > 0 && static_cast<uint64_t>(t[s].start) <= static_cast<uint64_t>(t[s - 1].end) + 1) s--;
  if (e < j && static_cast<uint64_t>(t[e].end) + 1 >= static_cast<uint64_t>(t[e + 1].start)) e++;
  if (s < e) {
    t[s].end = t[e].end;
    int after = j - e;
    memmove(&t[s + 1], &t[e + 1], static_cast<size_t>(after) * sizeof(id_pair));
    return s + after + 1;
  }
  return j + 1;
}

}  // namespace

int id_pair_parse(const char *path, const char *id_string, id_pair *table, int max_number,
                  int *pair_number) {
  if (id_string == nullptr || table == nullptr || pair_number == nullptr || max_number == 0) {
    printf("id_string 0x%8.8x id_pair 0x%8.8x max_number %d pair_number 0x%8.8x\n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(id_string)),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(table)), max_number,
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(pair_number)));
    return -1;
  }
  if (id_string[0] == '\0') {
    set_whole_space(table, pair_number);
    return 0;
  }
  *pair_number = 0;
  if (path == nullptr) path = "(null)";  // as printf has always shown it
  Messages out;
  int j = 0;
  int line = 1;
  char token[TOKEN_MAX + 1] = {};
  int token_len = 0;
  int dash_at = -1;
  for (const char *p = id_string;; p++) {
    char c = *p;
    if ((c >= '0' && c <= '9') || c == '-') {
      if (c == '-' && dash_at < 0) dash_at = token_len;
      token[token_len++] = c;
      if (token_len == TOKEN_MAX) {
        out << "File " << path << " Line" << line << " too long\r\n";
        return -1;
      }
    } else if (c == '\r') {
      // ignored wherever it stands
    } else if (c == '\n' || c == '\0') {
      if (token_len > 0) {
        token[token_len] = '\0';
        uint32_t start = 0;
        uint32_t end = 0;
        if (!token_to_range(token, token_len, dash_at, &start, &end)) {
          out << "File " << path << " Line" << line << " is wrong\r\n";
        } else if (j >= max_number) {
          out << "Too much line, skip the lines after Line" << line << " of File " << path
              << "\r\n";
        } else {
          j = insert_range(table, j, start, end);
        }
      }
      token_len = 0;
      dash_at = -1;
      line++;
      if (c == '\0') break;
    } else if (token_len > 0) {
      out << "File " << path << " Line" << line << " is wrong\r\n";
      return -1;
    }
  }
  *pair_number = j;
  return 0;
}

int id_pair_load(const char *path) {
  struct stat st;
  if (stat(path, &st) == 0) {
    char text[ID_PAIR_FILE_MAX + 1];  // terminated behind what is read
    FileHandle fp(fopen(path, "rb"));
    if (!fp) return 0;  // exists but unreadable: keep what we have
    size_t got = fread(text, 1, sizeof(text), fp.get());
    // A file that cannot be read (a directory, an I/O error) is treated
    // like one that cannot be opened, not like an empty one.
    if (ferror(fp.get())) return 0;
    fp.reset();
    if (got > ID_PAIR_FILE_MAX) got = ID_PAIR_FILE_MAX;
    text[got] = '\0';
    if (id_pair_parse(path, text, g_id_pairs, ID_PAIR_MAX, &g_pair_number) == 0) return 0;
  }
  if (g_pair_number == 0) set_whole_space(g_id_pairs, &g_pair_number);
  return 0;
}

int id_pair_search(uint32_t id) {
  if (g_pair_number <= 0 || id < g_id_pairs[0].start || id > g_id_pairs[g_pair_number - 1].end)
    return -1;
  int lo = 0;
  int hi = g_pair_number - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    if (g_id_pairs[mid].start <= id && id <= g_id_pairs[mid].end) return mid;
    if (g_id_pairs[mid].end < id)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}
