// appclass-scan: classifies the flows of a capture file offline with the
// same library files, parser and matcher the router uses.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "library.h"
#include "report.h"
#include "scan.h"

namespace {

// Printed to standard output on --help, and to standard error after every usage error.
constexpr const char *kUsage =
    "usage: appclass-scan [options] CAPTURE\n"
    "\n"
    "Classifies every flow of CAPTURE (pcap or pcapng; Ethernet, Linux cooked,\n"
    "raw IP or loopback frames, VLAN tags, IPv4 and IPv6) with a feature\n"
    "library, and prints per flow its endpoints, protocol, packets and bytes\n"
    "each way, application and service group and what decided it, then a\n"
    "summary by application and by group.\n"
    "\n"
    "  --library FILE    main feature library: a container (pattern.pat) or\n"
    "                    plain text; default: the starter library\n"
    "  --custom FILE     custom feature library (plain text)\n"
    "  --load-list FILE  application ids that may be loaded (pattern.ld);\n"
    "                    default: the starter library's list with the starter\n"
    "                    library, every id with --library\n"
    "  --json            JSON instead of text\n"
    "  --progress        progress bar on standard error (default: for files\n"
    "                    of 64 MiB or more when standard error is a terminal)\n"
    "  --no-progress     no progress bar\n"
    "  --help            show this text\n"
    "\n"
    "Exit status: 0 done, 1 the capture or a library file could not be read\n"
    "(a capture damaged partway is reported up to the damage), 2 usage error.\n";

constexpr uint64_t kProgressFrom = 64ull << 20;

int usage_error(const std::string &what) {
  fprintf(stderr, "appclass-scan: %s\n%s", what.c_str(), kUsage);
  return 2;
}

// One line of the form "[#####.....]  42%  123/300 MiB", redrawn in place.
class ProgressBar {
 public:
  // Redraws only when the whole percentage changes, so a scan draws at most 101 times. For
  // example, 96 MiB done of 300 gives 32% and 12 of the 40 cells filled.
  void draw(uint64_t done, uint64_t total) {
    // A zero total would divide by zero, so nothing is drawn.
    if (total == 0) return;
    const int pct = static_cast<int>(done * 100 / total);
    if (pct == last_) return;
    last_ = pct;
    char bar[41];
    const int fill = pct * 40 / 100;
    memset(bar, '#', static_cast<size_t>(fill));
    memset(bar + fill, '.', static_cast<size_t>(40 - fill));
    bar[40] = '\0';
    // The leading carriage return writes over the previous bar on the same line.
    fprintf(stderr, "\r[%s] %3d%%  %llu/%llu MiB", bar, pct,
            static_cast<unsigned long long>(done >> 20),
            static_cast<unsigned long long>(total >> 20));
    shown_ = true;
  }
  ~ProgressBar() {
    // Clears the bar line only if one was drawn, so later messages start on an empty line.
    if (shown_) fputs("\r\033[K", stderr);
  }

 private:
  int last_ = -1;
  bool shown_ = false;
};

}  // namespace

int main(int argc, char **argv) {
  scan::LibraryFiles files;
  std::string capture;
  bool json = false;
  // --progress sets 1 and --no-progress sets 0; -1 is resolved after the library loads.
  int progress = -1;  // -1 automatic
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it; false when the option is
    // the last argument.
    auto value = [&](std::string *to) {
      if (i + 1 >= argc) return false;
      *to = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--library") {
      if (!value(&files.library)) return usage_error("--library needs a file");
    } else if (a == "--custom") {
      if (!value(&files.custom)) return usage_error("--custom needs a file");
    } else if (a == "--load-list") {
      if (!value(&files.load_list)) return usage_error("--load-list needs a file");
    } else if (a == "--json") {
      json = true;
    } else if (a == "--progress") {
      progress = 1;
    } else if (a == "--no-progress") {
      progress = 0;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error("unknown option " + a);
    } else if (capture.empty()) {
      capture = a;
    } else {
      return usage_error("one capture file at a time");
    }
  }
  if (capture.empty()) return usage_error("no capture file given");
  // The starter load list applies only with the starter library; --library without --load-list
  // allows every id.
  if (files.library.empty()) {
    files.library = APPCLASS_STARTER_LIBRARY;
    if (files.load_list.empty()) files.load_list = APPCLASS_STARTER_LOAD_LIST;
  }

  scan::Library library;
  std::string error, diagnostics;
  // Diagnostics are printed before the result is checked, so parser notes appear even when the
  // load fails.
  const bool loaded = library.load(files, &error, &diagnostics);
  size_t pos = 0;
  // Splits on newlines, drops trailing carriage returns and empty lines, and prefixes each
  // remaining line.
  while (pos < diagnostics.size()) {
    size_t nl = diagnostics.find('\n', pos);
    std::string line = diagnostics.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? diagnostics.size() : nl + 1;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) fprintf(stderr, "appclass-scan: library: %s\n", line.c_str());
  }
  if (!loaded) {
    fprintf(stderr, "appclass-scan: %s\n", error.c_str());
    return 1;
  }
  // A container sealed with other phrases, or a list that allows none of
  // its ids, loads nothing: every flow would be unknown, so say why.
  if (library.entered == 0)
    fprintf(stderr, "appclass-scan: warning: no pattern was loaded from the library files\n");

  // Automatic mode shows a bar only when standard error is a terminal and stat succeeds on a
  // capture of at least 64 MiB.
  if (progress < 0) {
    struct stat st{};
    progress = isatty(STDERR_FILENO) && stat(capture.c_str(), &st) == 0 &&
               static_cast<uint64_t>(st.st_size) >= kProgressFrom;
  }
  scan::FlowTable table(library.main_table(), library.custom_table());
  scan::ReadResult read;
  {
    ProgressBar bar;
    scan::ProgressFn fn;
    if (progress == 1) fn = [&bar](uint64_t done, uint64_t total) { bar.draw(done, total); };
    read = scan::read_capture(capture, &table, fn);
  }
  // A damaged capture is still reported up to the damage; only other failures stop here.
  if (read.status != scan::ReadStatus::kOk && read.status != scan::ReadStatus::kDamaged) {
    fprintf(stderr, "appclass-scan: %s\n", read.error.c_str());
    return 1;
  }
  scan::ReportInput in{capture, &files, &library, &table, &read};
  if (json)
    scan::print_json(in, stdout);
  else
    scan::print_text(in, stdout);
  // The damage message comes after the report and turns the exit status into 1.
  if (read.status == scan::ReadStatus::kDamaged) {
    fprintf(stderr, "appclass-scan: %s\n", read.error.c_str());
    return 1;
  }
  return 0;
}
