// appclass-scan's capture reader: a whole capture file (pcap or pcapng,
// any link type) read into the flow table with the starter library's
// patterns, then both reports.
//
// Input: the capture file.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "library.h"
#include "report.h"
#include "scan.h"

namespace {

const scan::Library &starter() {
  static scan::Library *lib = [] {
    auto *l = new scan::Library;
    std::string error, diagnostics;
    FUZZ_CHECK(l->load({STARTER_LIBRARY_TEXT, "", ""}, &error, &diagnostics));
    return l;
  }();
  return *lib;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const scan::Library &lib = starter();
  FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (in == nullptr) return 0;  // fmemopen refuses an empty buffer
  scan::FlowTable table(lib.main_table(), lib.custom_table());
  scan::ReadResult r = scan::read_capture(in, "fuzz", &table, nullptr);

  // Every packet read is either in one flow or counted as not decodable.
  const scan::Counters &c = table.counters();
  uint64_t in_flows = 0;
  for (const scan::Flow &f : table.flows()) {
    in_flows += f.packets[0] + f.packets[1];
    FUZZ_CHECK(f.packets[0] + f.packets[1] > 0);
    FUZZ_CHECK(f.result >= -1 && f.result <= 1);
    FUZZ_CHECK(f.family == 4 || f.family == 6);
    if (f.result == 1) FUZZ_CHECK(f.verdict.kind <= 10);
  }
  FUZZ_CHECK(in_flows + c.not_ip + c.fragments + c.truncated == c.packets);
  if (r.status == scan::ReadStatus::kNotCapture || r.status == scan::ReadStatus::kUnsupportedLink)
    FUZZ_CHECK(c.packets == 0);

  if (r.status == scan::ReadStatus::kOk || r.status == scan::ReadStatus::kDamaged) {
    FILE *out = fopen("/dev/null", "w");
    FUZZ_CHECK(out != nullptr);
    scan::LibraryFiles files{STARTER_LIBRARY_TEXT, "", ""};
    scan::ReportInput report{"fuzz", &files, &lib, &table, &r};
    scan::print_text(report, out);
    scan::print_json(report, out);
    fclose(out);
  }
  return 0;
}
