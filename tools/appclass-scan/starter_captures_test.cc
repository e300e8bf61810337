// The starter library, packed as shipped, on captures of real clients
// (curl, openssl s_client, dig; recorded by record_clients.py): every flow
// gets the application its host name belongs to, and every application of
// the library is among them.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "library.h"
#include "scan.h"

namespace scan {
namespace {

struct Expected {
  std::string form, host;
  long appid;  // -1: no application
};

std::vector<Expected> manifest(const std::string &path) {
  std::vector<Expected> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    Expected e;
    std::string id;
    s >> e.form >> e.host >> id;
    e.appid = id == "-" ? -1 : std::stol(id);
    out.push_back(e);
  }
  return out;
}

class StarterCaptures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib = new Library;
    std::string error, diagnostics;
    ASSERT_TRUE(lib->load({STARTER_BUILD_DIR "/pattern.pat", "", STARTER_BUILD_DIR "/pattern.ld"},
                          &error, &diagnostics))
        << error;
    EXPECT_EQ(diagnostics, "");
  }
  static void TearDownTestSuite() {
    delete lib;
    lib = nullptr;
  }

  // Checks each flow of the capture against its manifest line; returns the
  // application ids seen.
  std::set<uint32_t> check(const std::string &name) {
    const std::vector<Expected> want = manifest(SCANNER_FIXTURES "/" + name + ".flows");
    FlowTable table(lib->main_table(), lib->custom_table());
    ReadResult r = read_capture(SCANNER_FIXTURES "/" + name + ".pcap", &table, nullptr);
    EXPECT_EQ(r.status, ReadStatus::kOk) << r.error;
    EXPECT_EQ(table.flows().size(), want.size());
    std::set<uint32_t> seen;
    for (size_t i = 0; i < want.size() && i < table.flows().size(); i++) {
      const Flow &f = table.flows()[i];
      const Expected &e = want[i];
      SCOPED_TRACE("flow " + std::to_string(i + 1) + ": " + e.form + " " + e.host);
      if (e.appid < 0) {
        EXPECT_NE(f.result, 1) << "named " << f.verdict.appid;
        continue;
      }
      EXPECT_EQ(f.result, 1);
      if (f.result != 1) continue;
      EXPECT_EQ(f.verdict.appid, static_cast<uint32_t>(e.appid));
      const bool dns = e.form.rfind("dns", 0) == 0, http = e.form.rfind("http", 0) == 0;
      EXPECT_EQ(f.verdict.field, dns ? DPI_FIELD_DNS : http ? DPI_FIELD_HOST : DPI_FIELD_SNI);
      seen.insert(f.verdict.appid);
    }
    return seen;
  }

  static Library *lib;
};
Library *StarterCaptures::lib = nullptr;

TEST_F(StarterCaptures, EveryApplicationOfTheLibraryIsNamed) {
  std::set<uint32_t> in_library;
  for (uint32_t id = 0; id < 4096; id++)
    if (lib->app(id).known) in_library.insert(id);
  ASSERT_GE(in_library.size(), 150u);
  EXPECT_EQ(check("starter_apps"), in_library);
}

TEST_F(StarterCaptures, ComparisonAndDemoCapturesWithUnknownAndLookAlikeHosts) {
  std::set<uint32_t> seen = check("compare");
  EXPECT_GE(seen.size(), 30u);
  check("demo");
}

}  // namespace
}  // namespace scan
