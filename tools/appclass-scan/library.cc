#include "library.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "groups/load_list.h"
#include "groups/service_group.h"
#include "library/pattern_message.h"
#include "library/pattern_parser.h"
#include "library_capture.h"
#include "pack.h"
#include "protect/container.h"
#include "protect/settings.h"

namespace scan {
namespace {

void *heap_get(void *, unsigned long size) { return malloc(size); }
void heap_put(void *, void *ptr) { free(ptr); }
const dpi_alloc kHeap = {heap_get, heap_put, nullptr};

// The container's own check logs why it failed; the scanner says it in
// one line of its own instead.
LogSink &null_log() {
  struct Null final : LogSink {
    void line(const char *) override {}
  };
  static Null sink;
  return sink;
}

const char *const kSkipNames[DPI_SKIP_COUNT] = {"short", "kind", "empty", "bad field", "limit",
                                                "no memory"};

bool read_file(const std::string &path, std::string *out, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// A container is hex text from its first byte on (a 32-digit digest, then
// the ciphertext); a plain library starts with keywords or comments.
bool looks_like_container(const std::string &head) {
  if (head.size() < 32) return false;
  for (size_t i = 0; i < 32; i++)
    if (!isxdigit(static_cast<unsigned char>(head[i]))) return false;
  return true;
}

// An anonymous in-memory file, so a plain library can be handed to the
// parser as the container it reads without touching the file system.
class MemFile {
 public:
  ~MemFile() {
    if (fd_ >= 0) close(fd_);
  }
  bool write(const std::string &content, std::string *error) {
    fd_ = memfd_create("appclass-scan-library", MFD_CLOEXEC);
    if (fd_ < 0) {
      *error = std::string("memfd_create: ") + strerror(errno);
      return false;
    }
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
      if (n <= 0) {
        *error = std::string("writing the packed library: ") + strerror(errno);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

}  // namespace

const dpi_alloc &heap_alloc() { return kHeap; }

Library::~Library() {
  if (main_ != nullptr) dpi_table_free(main_);
  if (custom_ != nullptr) dpi_table_free(custom_);
}

const AppInfo &Library::app(uint32_t id) const {
  static const AppInfo unknown;
  return id < apps_.size() ? apps_[id] : unknown;
}

bool Library::load(const LibraryFiles &files, std::string *error, std::string *diagnostics) {
  // The main library: the parser reads only containers in main mode, so a
  // plain one is packed in memory first, with the daemon's own phrases.
  std::string text;
  if (!read_file(files.library, &text, error)) return false;
  MemFile packed;
  std::string main_path = files.library;
  if (looks_like_container(text)) {
    LogSink &quiet = null_log();
    if (container_check(quiet, files.library.c_str()) != 0) {
      *error = files.library + " is not an intact library container (digest or hex text wrong)";
      return false;
    }
  } else {
    std::string container, why;
    if (!plain_fits_daemon(text, why) ||
        !pack_library(text, container_fixed_phrase(), container_library_phrase(), container, why)) {
      *error = files.library + ": " + why;
      return false;
    }
    if (!packed.write(container, error)) return false;
    main_path = packed.path();
  }
  if (!files.custom.empty()) {
    std::string ignored;
    if (!read_file(files.custom, &ignored, error)) return false;
  }
  if (!files.load_list.empty()) {
    std::string ignored;
    if (!read_file(files.load_list, &ignored, error)) return false;
  }

  // Group names come from the built-in table; its map file is not ours to write.
  service_group_init("/dev/null", ::iconv_open);
  app_table_clear();
  g_pair_number = 0;
  if (files.load_list.empty()) {
    g_id_pairs[0] = {0, UINT32_MAX};
    g_pair_number = 1;
  } else {
    id_pair_load(files.load_list.c_str());
  }

  std::unique_ptr<dpi_set, void (*)(dpi_set *)> main_set(dpi_set_new(&kHeap, nullptr), dpi_set_free);
  std::unique_ptr<dpi_set, void (*)(dpi_set *)> custom_set(dpi_set_new(&kHeap, nullptr),
                                                          dpi_set_free);
  if (!main_set || !custom_set) {
    *error = "out of memory for the pattern sets";
    return false;
  }
  PatternCollector collector([&](const unsigned char *msg, int len, int kind) {
    messages++;
    dpi_set *to = kind == 6 || kind == 7 ? custom_set.get() : main_set.get();
    if (dpi_set_add(to, msg, static_cast<unsigned long>(len)) == 0) entered++;
  });
  *diagnostics = collector.run([&] {
    parse_pattern_file(main_path.c_str(), PATTERN_MODE_MAIN, collector, collector);
    if (!files.custom.empty())
      parse_pattern_file(files.custom.c_str(), PATTERN_MODE_CUSTOM, collector, collector);
  });
  // The parser names the in-memory copy; say which file it was.
  if (main_path != files.library) {
    for (size_t at; (at = diagnostics->find(main_path)) != std::string::npos;)
      diagnostics->replace(at, main_path.size(), files.library);
  }

  for (dpi_set *s : {main_set.get(), custom_set.get()}) {
    dpi_stats st{};
    dpi_set_stats(s, &st);
    for (int i = 0; i < DPI_SKIP_COUNT; i++) skipped[i] += st.skipped[i];
  }
  main_ = dpi_compile(main_set.get());
  custom_ = dpi_compile(custom_set.get());
  if (main_ == nullptr || custom_ == nullptr) {
    *error = "the matcher could not compile the patterns (out of memory)";
    return false;
  }
  for (const dpi_table *t : {main_, custom_}) {
    dpi_stats st{};
    dpi_table_stats(t, &st);
    table_bytes += st.table_bytes;
  }

  for (uint32_t id = 0; id < apps_.size(); id++) {
    const app_table_entry &e = g_app_table[id];
    if (e.name[0] == '\0' && e.chn_name[0] == '\0') continue;
    AppInfo &a = apps_[id];
    a.known = true;
    a.group_id = e.group_id;
    a.name = e.name[0] != '\0' ? e.name : e.chn_name;
    a.chn_name = e.chn_name;
    a.tw_name = e.tw_name;
    for (int g = 0; g < g_service_group_count; g++)
      if (g_service_group_table[g].id == e.group_id) a.group_name = g_service_group_table[g].name;
    applications++;
  }
  return true;
}

const char *skip_reason_name(int reason) {
  return reason >= 0 && reason < DPI_SKIP_COUNT ? kSkipNames[reason] : "?";
}

}  // namespace scan
