#include "groups/load_list.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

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

// What a character of the list text does to the line being read.
enum char_class : uint8_t { OTHER, DIGIT, DASH, CR, LINE_END };
constexpr std::array<char_class, 256> CHAR_CLASS = [] {
  std::array<char_class, 256> t{};
  for (int c = '0'; c <= '9'; c++) t[c] = DIGIT;
  t['-'] = DASH;
  t['\r'] = CR;
  t['\n'] = LINE_END;
  t['\0'] = LINE_END;
  return t;
}();

// Above every 32-bit id: a number that reaches it is no id.
constexpr uint64_t NOT_AN_ID = uint64_t{UINT32_MAX} + 1;

uint64_t add_digit(uint64_t value, char c) {
  value = value * 10 + static_cast<uint64_t>(c - '0');
  return value < NOT_AN_ID ? value : NOT_AN_ID;
}

// The token of one line (its digits and dashes), read as it goes: the
// number before the first dash and the run of digits right after it (the
// end of a range; anything behind that run is ignored).
struct token {
  int len = 0;
  int dash_at = -1;  // first dash, -1 while there is none
  bool end_open = false;  // still in the digits right after the first dash
  int end_digits = 0;
  uint64_t start = 0;
  uint64_t end = 0;

  // A dashless token is one id.  "A-B" needs A and B; an end written with
  // a second dash ("5--3") would read as a negative number, i.e. an id
  // above all real ids: it is treated like any other malformed range.
  bool to_range(uint32_t *first, uint32_t *last) const {
    if (dash_at < 0) {
      if (start == NOT_AN_ID) return false;
      *first = *last = static_cast<uint32_t>(start);
      return true;
    }
    if (dash_at == 0 || dash_at == len - 1 || end_digits == 0) return false;
    if (start == NOT_AN_ID || end == NOT_AN_ID || start > end) return false;
    *first = static_cast<uint32_t>(start);
    *last = static_cast<uint32_t>(end);
    return true;
  }
};

// The parse's messages for standard output, gathered and handed to stdio
// in one piece: a long list can draw hundreds of them in one parse, and
// printf's format scanning and a write per few lines were most of the
// parse's time.  Nothing else writes to standard output during a parse,
// so the bytes and their order are those of one printf per line.
class Messages {
 public:
  explicit Messages(const char *path) : path_(path), path_len_(strlen(path)) {}
  Messages(const Messages &) = delete;
  Messages &operator=(const Messages &) = delete;
  ~Messages() { flush(); }

  // "File %s Line%d too long\r\n"
  void too_long(int line) {
    put("File ");
    put(path_, path_len_);
    put(" Line");
    put_number(line);
    put(" too long\r\n");
  }
  // "File %s Line%d is wrong\r\n"
  void wrong(int line) {
    put("File ");
    put(path_, path_len_);
    put(" Line");
    put_number(line);
    put(" is wrong\r\n");
  }
  // "Too much line, skip the lines after Line%d of File %s\r\n"
  void too_many(int line) {
    put("Too much line, skip the lines after Line");
    put_number(line);
    put(" of File ");
    put(path_, path_len_);
    put("\r\n");
  }

 private:
  static constexpr size_t CAPACITY = 65536;  // the messages of a whole 8191-byte list

  template <size_t N>
  void put(const char (&literal)[N]) {
    put(literal, N - 1);
  }
  void put(const char *text, size_t n) {
    if (!buf_) buf_.reset(new char[CAPACITY]);
    while (n > CAPACITY - used_) {
      const size_t part = CAPACITY - used_;
      memcpy(buf_.get() + used_, text, part);
      used_ = CAPACITY;
      flush();
      text += part;
      n -= part;
    }
    memcpy(buf_.get() + used_, text, n);
    used_ += n;
  }
  // Line numbers are positive.
  void put_number(int value) {
    char digits[12];
    size_t at = sizeof(digits);
    unsigned v = static_cast<unsigned>(value);
    do {
      digits[--at] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    put(digits + at, sizeof(digits) - at);
  }
  void flush() {
    if (used_ != 0) fwrite(buf_.get(), 1, used_, stdout);
    used_ = 0;
  }

  const char *path_;
  size_t path_len_;
  std::unique_ptr<char[]> buf_;  // only once there is something to say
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
  Messages out(path);
  int j = 0;
  int line = 1;
  token t;
  // One pass: each character is classified once and the numbers are read
  // as their digits go by.
  for (const char *p = id_string;; p++) {
    const char c = *p;
    switch (CHAR_CLASS[static_cast<unsigned char>(c)]) {
      case DIGIT:
        if (++t.len == TOKEN_MAX) {
          out.too_long(line);
          return -1;
        }
        if (t.dash_at < 0) {
          t.start = add_digit(t.start, c);
        } else if (t.end_open) {
          t.end = add_digit(t.end, c);
          t.end_digits++;
        }
        break;
      case DASH:
        if (++t.len == TOKEN_MAX) {
          out.too_long(line);
          return -1;
        }
        if (t.dash_at < 0) {
          t.dash_at = t.len - 1;
          t.end_open = true;
        } else {
          t.end_open = false;
        }
        break;
      case CR:
        break;  // ignored wherever it stands
      case LINE_END:
        if (t.len > 0) {
          uint32_t start = 0;
          uint32_t end = 0;
          if (!t.to_range(&start, &end))
            out.wrong(line);
          else if (j >= max_number)
            out.too_many(line);
          else
            j = insert_range(table, j, start, end);
          t = token();
        }
        line++;
        if (c == '\0') {
          *pair_number = j;
          return 0;
        }
        break;
      case OTHER:
        if (t.len > 0) {
          out.wrong(line);
          return -1;
        }
        break;
    }
  }
}

int id_pair_load(const char *path) {
  // Opened before anything else is asked of the file system: a list that
  // opens exists.  Only where the open failed must "missing" (the default
  // below) be told from "there but not for us" (keep what we have).
  FdHandle fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    struct stat st;
    if (errno != ENOENT && errno != ENOTDIR && stat(path, &st) == 0) return 0;
  } else {
    char text[ID_PAIR_FILE_MAX + 1];  // terminated behind what is read
    bool failed = false;
    const size_t got = read_full(fd.get(), text, sizeof(text), &failed);
    fd.reset();
    // A file that cannot be read (a directory, an I/O error) is treated
    // like one that cannot be opened, not like an empty one.
    if (failed) return 0;
    const size_t kept = std::min(got, static_cast<size_t>(ID_PAIR_FILE_MAX));
    text[kept] = '\0';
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
