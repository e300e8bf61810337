/*
 * Loads small plain and packed libraries from a scratch directory and checks the counters,
 * application names and classification results. block builds one plain-text entry whose mark
 * becomes the application id. classify sends one HTTP GET for a host through a fresh FlowTable and
 * reads result, appid and kind of the first flow.
 */
#include "library.h"

#include <gtest/gtest.h>

#include "pack.h"
#include "protect/settings.h"
#include "scan.h"
#include "scan_test_support.h"

namespace scan {
namespace {

using namespace scan_test;

// Every entry gets group_id=16, which the tests expect to resolve to the group named WebMail.
std::string block(int mark, const std::string &name, const std::string &lines) {
  return "begin\nname=" + name + "\nchn_name=" + name + " CN\ntw_name=" + name + " TW\nmark=" +
         std::to_string(mark) + "\ngroup_id=16\n" + lines + "end\n";
}

const std::string kMain = block(7, "Example Mail", "class=http_request\nhost=a.example\n");

// The application the table gives one HTTP request for host.
struct Outcome {
  int result;
  uint32_t appid;
  int kind;
};
// A new table per call keeps earlier calls' flows out; flows().at(0) throws if the packet opened
// no flow.
Outcome classify(const Library &lib, const std::string &host) {
  FlowTable table(lib.main_table(), lib.custom_table());
  const Bytes frame = ipv4(6, {10, 0, 0, 1}, {10, 0, 0, 2},
                           tcp(40000, 80, kAck | kPsh,
                               text("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n")));
  table.packet(kLinkRaw, frame.data(), frame.size(), frame.size(), 0);
  const Flow &f = table.flows().at(0);
  return {f.result, f.verdict.appid, f.verdict.kind};
}

class LibraryTest : public ::testing::Test {
 protected:
  bool load(Library *lib, const LibraryFiles &files) {
    return lib->load(files, &error, &diagnostics);
  }
  ScratchDir dir;
  std::string error, diagnostics;
};

// The same text is loaded once as plain text, which load packs in memory, and once as a container
// packed here with the same phrases. Both must yield one message and one application, and must
// match a subdomain of a.example but not a.example.org.
TEST_F(LibraryTest, PlainTextAndItsContainerLoadAlike) {
  std::string container, why;
  ASSERT_TRUE(pack_library(kMain, container_fixed_phrase(), container_library_phrase(), container,
                           why))
      << why;
  for (const std::string &path : {dir.write("plain.txt", kMain), dir.write("pattern.pat", container)}) {
    SCOPED_TRACE(path);
    Library lib;
    ASSERT_TRUE(load(&lib, {path, "", ""})) << error;
    EXPECT_EQ(lib.messages, 1u);
    EXPECT_EQ(lib.entered, 1u);
    EXPECT_EQ(lib.applications, 1u);
    const AppInfo &a = lib.app(7);
    EXPECT_TRUE(a.known);
    EXPECT_EQ(a.name, "Example Mail");
    EXPECT_EQ(a.chn_name, "Example Mail CN");
    EXPECT_EQ(a.tw_name, "Example Mail TW");
    EXPECT_EQ(a.group_id, 16);
    EXPECT_EQ(a.group_name, "WebMail");
    Outcome o = classify(lib, "www.a.example");
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.appid, 7u);
    EXPECT_NE(classify(lib, "a.example.org").result, 1);
  }
}

TEST_F(LibraryTest, CustomPatternsGoBeforeOrAfterTheMainLibrary) {
  const std::string custom = block(3001, "Before", "pri=1\nhost=first.a.example\n") +
                             block(3002, "After", "host=a.example\n") +
                             block(3003, "Only custom", "host=intranet.test\n");
  Library lib;
  ASSERT_TRUE(load(&lib, {dir.write("main.txt", kMain), dir.write("custom.txt", custom), ""}))
      << error;
  struct {
    const char *host;
    uint32_t appid;
    int kind;
  } cases[] = {{"first.a.example", 3001, 6}, {"www.a.example", 7, 1}, {"intranet.test", 3003, 7}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    Outcome o = classify(lib, c.host);
    ASSERT_EQ(o.result, 1);
    EXPECT_EQ(o.appid, c.appid);
    EXPECT_EQ(o.kind, c.kind);
  }
}

TEST_F(LibraryTest, LoadListKeepsOtherApplicationsOut) {
  // The list allows only id 8, so the parser sends one message and id 7 gets neither a name nor a
  // pattern.
  const std::string main = kMain + block(8, "Other", "class=http_request\nhost=b.example\n");
  Library lib;
  ASSERT_TRUE(load(&lib, {dir.write("main.txt", main), "", dir.write("pattern.ld", "8\n")}))
      << error;
  EXPECT_EQ(lib.messages, 1u);
  EXPECT_FALSE(lib.app(7).known);
  EXPECT_TRUE(lib.app(8).known);
  EXPECT_NE(classify(lib, "a.example").result, 1);
  EXPECT_EQ(classify(lib, "b.example").appid, 8u);
}

TEST_F(LibraryTest, ParserNotesReachTheDiagnosticsWithoutChannelLines) {
  Library lib;
  // An unknown keyword ahead of a valid entry is reported but does not fail the load. The
  // diagnostics must carry no parser channel lines and no path of the in-memory packed copy.
  ASSERT_TRUE(load(&lib, {dir.write("main.txt", "bogus=1\n" + kMain), "", ""})) << error;
  EXPECT_NE(diagnostics.find("unknown keyword!!! bogus=1"), std::string::npos) << diagnostics;
  EXPECT_EQ(diagnostics.find("PF_NETLINK"), std::string::npos) << diagnostics;
  EXPECT_EQ(diagnostics.find("/proc/self/fd"), std::string::npos) << diagnostics;
}

TEST_F(LibraryTest, FilesThatCannotBeUsed) {
  const std::string main = dir.write("main.txt", kMain);
  std::string container, why;
  ASSERT_TRUE(pack_library(kMain, container_fixed_phrase(), container_library_phrase(), container,
                           why));
  container[40] = container[40] == '0' ? '1' : '0';  // ciphertext no longer matches its digest
  const std::string missing = dir.path() + "/missing";
  // Each row must fail with an error containing message; for the 300-character name line the
  // reason is expected to cite 255.
  struct {
    const char *name;
    LibraryFiles files;
    const char *message;
  } cases[] = {
      {"missing library", {missing, "", ""}, "cannot read"},
      {"missing custom library", {main, missing, ""}, "cannot read"},
      {"missing load list", {main, "", missing}, "cannot read"},
      {"damaged container", {dir.write("bad.pat", container), "", ""}, "not an intact library"},
      {"line too long for the daemon",
       {dir.write("long.txt", kMain + "name=" + std::string(300, 'x') + "\n"), "", ""},
       "255"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    EXPECT_FALSE(load(&lib, c.files));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace scan
