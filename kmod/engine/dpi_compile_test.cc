// Pattern sets and compiled tables: what is entered, what is skipped and
// why, limits, allocation failures, and the sample libraries.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dpi_test_support.h"

namespace {

using namespace dpi_test;

// Byte offset of a message field, used to patch messages after they are built.
#define OFF(field) offsetof(dip_pattern_msg, field)

struct SkipCase {
  const char *name;
  int kind;
  const char *pattern;
  std::function<void(Bytes &)> change;  // applied to the daemon's message
  // The only skip counter that may rise for this case.
  dpi_skip_reason reason;
};

// Leaves the message as built.
void none(Bytes &) {}

const std::vector<SkipCase> &skip_cases() {
  // Each row builds a message from its pattern, patches it with change, and expects refusal
  // counted under reason.
  static const std::vector<SkipCase> cases = {
      {"short message", 1, "host=a.example", [](Bytes &m) { m.pop_back(); }, DPI_SKIP_SHORT},
      {"kind above 10", 1, "host=a.example", [](Bytes &m) { set_i32(m, OFF(kind), 11); },
       DPI_SKIP_KIND},
      {"negative kind", 1, "host=a.example", [](Bytes &m) { set_i32(m, OFF(kind), -1); },
       DPI_SKIP_KIND},
      {"kind without reader", 2, "host=a.example", none, DPI_SKIP_KIND},
      {"kind 10", 10, "host=a.example", none, DPI_SKIP_KIND},
      {"mark 0", 1, "host=a.example", [](Bytes &m) { set_i32(m, OFF(mark), 0); },
       DPI_SKIP_BAD_FIELD},
      {"negative mark", 1, "host=a.example", [](Bytes &m) { set_i32(m, OFF(mark), -4); },
       DPI_SKIP_BAD_FIELD},
      {"header value cut by the message", 1,
       "url=/a-path-that-is-much-longer-than-the-sixty-three-bytes-the-message-can-hold", none,
       DPI_SKIP_BAD_FIELD},
      {"header text without terminator", 1, "url=/x",
       [](Bytes &m) {
         memset(m.data() + OFF(new_get_pattern_string), 'a', DIP_GET_STRING_LEN);
         set_i32(m, OFF(new_get_pattern_string_len), DIP_GET_STRING_LEN);
       },
       DPI_SKIP_BAD_FIELD},
      {"header count above 4", 1, "url=/x",
       [](Bytes &m) { set_i32(m, OFF(new_get_pattern_string_num), 5); }, DPI_SKIP_BAD_FIELD},
      {"unknown method code", 1, "url=/x", [](Bytes &m) { set_i32(m, OFF(method), 7); },
       DPI_SKIP_BAD_FIELD},
      {"len range reversed", 0, "str_pattern=x\nlen=50-40", none, DPI_SKIP_BAD_FIELD},
      {"port above 65535", 0, "str_pattern=x", [](Bytes &m) { set_i32(m, OFF(dport_end), 70000); },
       DPI_SKIP_BAD_FIELD},
      {"address range reversed", 0, "str_pattern=x\nip=10.0.0.9-10.0.0.1", none,
       DPI_SKIP_BAD_FIELD},
      {"dir 3", 0, "str_pattern=x\ndir=3", none, DPI_SKIP_BAD_FIELD},
      {"byte pattern count above 4", 0, "str_pattern=x",
       [](Bytes &m) { set_i32(m, OFF(new_pre_pattern_num), 5); }, DPI_SKIP_BAD_FIELD},
      {"byte pattern longer than its field", 0, "str_pattern=x",
       [](Bytes &m) { set_i32(m, OFF(new_pre_pattern_str_len), 129); }, DPI_SKIP_BAD_FIELD},
      {"position before the payload", 0, "pos_pattern=0=x",
       [](Bytes &m) { set_i32(m, OFF(new_pos_pattern_pos), -2); }, DPI_SKIP_BAD_FIELD},
      {"length sequence over 10", 0, "str_pattern=x",
       [](Bytes &m) { set_i32(m, OFF(lennum1), 11); }, DPI_SKIP_BAD_FIELD},
      {"length sequence reversed", 0, "proto=17\nlenseq1=90:80", none, DPI_SKIP_BAD_FIELD},
      {"zero position 0", 0, "str_pattern=x\nzeroposition=3",
       [](Bytes &m) { set_i32(m, OFF(zeroposition), 0); }, DPI_SKIP_BAD_FIELD},
      {"zero count reversed", 0, "str_pattern=x\nzeroposition=3,4\nzeronum=2-1", none,
       DPI_SKIP_BAD_FIELD},
      {"host in a byte pattern kind", 0, "host=a.example", none, DPI_SKIP_BAD_FIELD},
      {"host of a server reply", 9, "host=a.example", none, DPI_SKIP_BAD_FIELD},
      {"empty exact host", 1, "host=^", none, DPI_SKIP_BAD_FIELD},
      {"open name without anchor", 1, "host=video.", none, DPI_SKIP_BAD_FIELD},
      {"query name and url", 1, "url=/x\ndnsreq=a.example", none, DPI_SKIP_BAD_FIELD},
      {"header kind without keyword", 1, "url=/x",
       [](Bytes &m) { set_i32(m, OFF(new_get_pattern_string_num) + 5 * 4, 1); },
       DPI_SKIP_BAD_FIELD},
      {"reply_head with a url", 3, "method=reply_head\nurl=/x", none, DPI_SKIP_BAD_FIELD},
      {"nothing to match", 0, "group_id=3", none, DPI_SKIP_EMPTY},
  };
  return cases;
}

TEST(Compile, SkipsWithItsReasonAndEntersNothing) {
  Messages msgs;
  Bytes good = msgs.block(1, "host=good.example\nmark=2");
  for (const SkipCase &c : skip_cases()) {
    SCOPED_TRACE(c.name);
    CountingAlloc al;
    // mark=9 is appended so the mark is valid unless the case itself changes it.
    Bytes m = msgs.block(c.kind, std::string(c.pattern) + "\nmark=9");
    c.change(m);
    dpi_set *s = dpi_set_new(&al.a, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dpi_set_add(s, m.data(), m.size()), -1);
    // A good pattern added afterwards shows that the refusal left the set usable.
    ASSERT_EQ(dpi_set_add(s, good.data(), good.size()), 0);
    dpi_stats st{};
    dpi_set_stats(s, &st);
    // Exactly one skip is counted, and only under the expected reason.
    for (int r = 0; r < DPI_SKIP_COUNT; r++) EXPECT_EQ(st.skipped[r], r == c.reason ? 1u : 0u) << r;
    uint32_t entered = 0;
    for (uint32_t n : st.patterns) entered += n;
    EXPECT_EQ(entered, 1u);
    // the skipped pattern left nothing behind: only the good one matches
    dpi_table *t = dpi_compile(s);
    ASSERT_NE(t, nullptr);
    // The request carries url /x and Host a.example, as many refused patterns ask, while the good
    // pattern names good.example, so any match would come from data a refused pattern left behind.
    Packet p = make_packet(bytes_of("GET /x HTTP/1.1\r\nHost: a.example\r\n\r\n"), 6, 0, 999, 80);
    dpi_flow f{};
    dpi_verdict v{};
    dpi_pkt pk = p.pkt();
    EXPECT_NE(dpi_match(t, nullptr, &f, &pk, &v, &al.a), 1);
    dpi_table_free(t);
    dpi_set_free(s);
    // live counts allocations not yet freed; 0 means set and table released everything.
    EXPECT_EQ(al.live, 0);
  }
}

TEST(Compile, MaxPatternsCountsTheRest) {
  Messages msgs;
  CountingAlloc al;
  // max_patterns 2 and a table byte limit of 0, which dpi_set_new replaces with the default.
  dpi_limits lim{2, 0};
  dpi_set *s = dpi_set_new(&al.a, &lim);
  Bytes m = msgs.block(1, "host=a.example\nmark=3");
  EXPECT_EQ(dpi_set_add(s, m.data(), m.size()), 0);
  EXPECT_EQ(dpi_set_add(s, m.data(), m.size()), 0);
  // The third identical add is refused under LIMIT and not entered.
  EXPECT_EQ(dpi_set_add(s, m.data(), m.size()), -1);
  dpi_stats st{};
  dpi_set_stats(s, &st);
  EXPECT_EQ(st.patterns[1], 2u);
  EXPECT_EQ(st.skipped[DPI_SKIP_LIMIT], 1u);
  dpi_set_free(s);
  EXPECT_EQ(al.live, 0);
}

TEST(Compile, TableOverItsByteLimitIsRefused) {
  Messages msgs;
  CountingAlloc al;
  Bytes m = msgs.block(1, "host=a.example\nmark=3");
  dpi_set *s = dpi_set_new(&al.a, nullptr);
  ASSERT_EQ(dpi_set_add(s, m.data(), m.size()), 0);
  dpi_table *t = dpi_compile(s);
  ASSERT_NE(t, nullptr);
  dpi_stats st{};
  dpi_table_stats(t, &st);
  EXPECT_GT(st.table_bytes, 0u);
  EXPECT_EQ(st.patterns[1], 1u);
  dpi_table_free(t);
  dpi_set_free(s);

  // The limit is one byte below what the same table took; the add still passes, but the compile
  // must refuse the table.
  dpi_limits lim{0, st.table_bytes - 1};
  s = dpi_set_new(&al.a, &lim);
  ASSERT_EQ(dpi_set_add(s, m.data(), m.size()), 0);
  EXPECT_EQ(dpi_compile(s), nullptr);
  dpi_set_free(s);
  EXPECT_EQ(al.live, 0);
}

// Every allocation of a load fails once in turn: nothing leaks, a failed
// add is counted as NOMEM, a failed compile leaves the set usable.
TEST(Compile, EveryAllocationFailureUnwinds) {
  Messages msgs;
  std::vector<Bytes> lib = {msgs.block(1, "host=a.example\nurl=/v\nmark=3"),
                            msgs.block(0, "str_pattern=^abc\npos_pattern=4=d\nmark=4"),
                            msgs.block(0, "proto=6\ndport=20-21\nmark=5"),
                            msgs.block(3, "server=nginx\nmark=6"),
                            msgs.block(0, "proto=17\nlenseq1=10,20\nmark=7")};
  bool completed = false;
  // fail_at n makes the n-th allocation fail; the loop stops at the first run where all five
  // patterns enter and the compile succeeds, meaning the failure point lay past every allocation.
  for (long fail = 1; !completed && fail < 500; fail++) {
    CountingAlloc al;
    al.fail_at = fail;
    dpi_set *s = dpi_set_new(&al.a, nullptr);
    if (!s) {
      EXPECT_EQ(al.live, 0);
      continue;
    }
    int entered = 0;
    for (const auto &m : lib) entered += dpi_set_add(s, m.data(), m.size()) == 0;
    dpi_stats st{};
    dpi_set_stats(s, &st);
    // Each add either enters its pattern or is counted as NOMEM; nothing is lost or counted twice.
    EXPECT_EQ(entered + static_cast<int>(st.skipped[DPI_SKIP_NOMEM]), 5);
    dpi_table *t = dpi_compile(s);
    if (t && entered == 5) completed = true;
    if (!t) {
      al.fail_at = 0;  // the same set compiles once memory is back
      t = dpi_compile(s);
      EXPECT_NE(t, nullptr);
    }
    dpi_table_free(t);
    dpi_set_free(s);
    EXPECT_EQ(al.live, 0) << "failure at allocation " << fail;
  }
  EXPECT_TRUE(completed);
}

// The sample libraries as the daemon sends them load whole, and a table
// of them decides the captured connections.
TEST(Compile, SampleLibrariesLoadWhole) {
  Messages msgs;
  CountingAlloc al;
  auto main_msgs = msgs.library(fixture("library/pattern.txt"), 0);
  auto custom_msgs = msgs.library(fixture("library/pattern_custom.pat"), 1);
  ASSERT_GT(main_msgs.size(), 400u);
  dpi_set *s = dpi_set_new(&al.a, nullptr);
  dpi_set *c = dpi_set_new(&al.a, nullptr);
  std::vector<std::string> skipped;
  // Names of refused patterns are collected so a failure lists them.
  for (const auto &m : main_msgs)
    if (dpi_set_add(s, m.data(), m.size()))
      skipped.push_back(reinterpret_cast<const char *>(m.data() + OFF(name)));
  for (const auto &m : custom_msgs)
    if (dpi_set_add(c, m.data(), m.size()))
      skipped.push_back(reinterpret_cast<const char *>(m.data() + OFF(name)));
  EXPECT_EQ(skipped, std::vector<std::string>{});
  TablePtr main(dpi_compile(s)), custom(dpi_compile(c));
  ASSERT_NE(main, nullptr);
  ASSERT_NE(custom, nullptr);
  dpi_stats st{};
  dpi_table_stats(main.get(), &st);
  // Patterns of kinds 8 and 5 are present in the main library.
  EXPECT_GT(st.patterns[8], 0u);
  EXPECT_GT(st.patterns[5], 0u);
  dpi_set_free(s);
  dpi_set_free(c);

  // requests for sites the samples name
  Bytes dns = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Builds a DNS query for 2.pool.ntp.org from length-prefixed labels, then appends the root label
  // and the question's type and class.
  for (const char *label : {"2", "pool", "ntp", "org"}) {
    dns.push_back(static_cast<uint8_t>(strlen(label)));
    dns.insert(dns.end(), label, label + strlen(label));
  }
  dns.insert(dns.end(), {0, 0, 1, 0, 1});
  struct Req {
    Packet pkt;
    uint32_t appid;
  } reqs[] = {
      {make_packet(bytes_of("GET /wiki/Main_Page HTTP/1.1\r\nHost: en.wikipedia.org\r\n\r\n"), 6, 0,
                   40000, 80),
       300},
      {make_packet(dns, 17, 0, 40000, 53), 401},
      {make_packet(bytes_of("GET /webman/index.cgi HTTP/1.1\r\nHost: nas.home.arpa\r\n\r\n"), 6, 0,
                   40000, 5000),
       3001},
  };
  for (const Req &r : reqs) {
    dpi_flow f{};
    dpi_verdict v{};
    dpi_pkt pk = r.pkt.pkt();
    // Each request is matched against the main table with the custom table as second argument, and
    // must match with the listed appid.
    EXPECT_EQ(dpi_match(main.get(), custom.get(), &f, &pk, &v, &al.a), 1);
    EXPECT_EQ(v.appid, r.appid);
  }
}

}  // namespace
