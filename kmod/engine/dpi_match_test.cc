// The matcher end to end: pattern messages made by the daemon's parser,
// compiled, and matched against the payloads of captured connections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dpi_test_support.h"

namespace {

using namespace dpi_test;

// Feeds the packets of one connection until the matcher decides.
struct FlowRun {
  int result = 0;   // last dpi_match result
  // Stays -1 when every packet returned 0, so the failure message in DecidesOnCapturedTraffic
  // shows -1 for a flow that was never decided.
  int packet = -1;  // index of the deciding packet
  dpi_verdict v{};
};

// Runs one connection through dpi_match in capture order with a fresh flow and stops at the first
// result other than 0. Every run starts from a zeroed flow, so the same packet vector can be
// replayed against other tables. The flow is always released before returning, so the allocation
// count in al reflects only what the tables hold.
FlowRun run_flow(const dpi_table *main, const dpi_table *custom, const std::vector<Packet> &pkts,
                 CountingAlloc &al) {
  // All-zero is how dpi_match recognises a new connection.
  dpi_flow f{};
  FlowRun r;
  for (size_t i = 0; i < pkts.size(); i++) {
    dpi_pkt p = pkts[i].pkt();
    // The same verdict object is passed on every call; its fields are checked only where the test
    // expects a result of 1.
    r.result = dpi_match(main, custom, &f, &p, &r.v, &al.a);
    // Both 1 (known) and -1 (gave up) end the flow, because dpi_match has nothing more to say
    // after either one.
    if (r.result != 0) {
      r.packet = static_cast<int>(i);
      break;
    }
  }
  // Release runs even after a break, so a ClientHello reassembly buffer still held by the flow
  // goes back to al. Without it, the al.live check in DecidesOnCapturedTraffic would count that
  // buffer as a leak.
  dpi_flow_release(&f, &al.a);
  return r;
}

// One pattern block, one capture and the expected outcome: either a decision with appid 7 and the
// block's kind, or no decision at all.
struct FieldCase {
  const char *name;
  // Pattern kind 0..10. Kinds 6 and 7 are custom patterns and are compiled into the custom slot
  // instead of the main one.
  int kind;
  const char *pattern;  // lines of one block, mark=7 added
  // Capture path, resolved through fixture() and read packet by packet with read_capture().
  const char *capture;
  // True means the flow must reach 1 with appid 7. False accepts both 0 and -1.
  bool matches;
};

// Every interpreted field, one capture each: a pattern that must decide
// and near misses that must not.
const FieldCase kFieldCases[] = {
    // host names: whole labels from the right, any case
    {"host suffix", 1, "host=example.com", "webfence/http_get.pcap", true},
    {"host whole name", 1, "host=news.example.com", "webfence/http_get.pcap", true},
    {"host partial label", 1, "host=ews.example.com", "webfence/http_get.pcap", false},
    {"host other case", 1, "host=NEWS.Example.COM", "webfence/http_get.pcap", true},
    {"host leading dot", 1, "host=.example.com", "webfence/http_get.pcap", true},
    {"host exact", 1, "host=^news.example.com", "webfence/http_get.pcap", true},
    {"host exact parent", 1, "host=^example.com", "webfence/http_get.pcap", false},
    {"host label prefix", 1, "host=^news.", "webfence/http_get.pcap", true},
    {"host label prefix miss", 1, "host=^new.", "webfence/http_get.pcap", false},
    {"host longer than name", 1, "host=www.news.example.com", "webfence/http_get.pcap", false},
    {"host alternatives", 1, "host=other.test\nhost=example.com", "webfence/http_get.pcap", true},
    // other HTTP fields: substring, "^" at the start, any case
    {"url substring", 1, "url=index.htm", "webfence/http_get.pcap", true},
    {"url anchored", 1, "url=^/index", "webfence/http_get.pcap", true},
    {"url anchored miss", 1, "url=^index", "webfence/http_get.pcap", false},
    {"url and host", 1, "url=/index.html\nhost=example.com", "webfence/http_get.pcap", true},
    {"url and wrong host", 1, "url=/index.html\nhost=example.org", "webfence/http_get.pcap", false},
    {"referer", 1, "referer=/cart/view", "webfence/http_post.pcap", true},
    {"referer missing", 1, "referer=/cart/view", "webfence/http_get.pcap", false},
    {"useragent anchored", 1, "useragent=^ExamplePlayer/", "engine/http_agent.pcap", true},
    {"useragent anchored miss", 1, "useragent=^Player/", "engine/http_agent.pcap", false},
    {"cookie", 1, "cookie=lang=en", "engine/http_agent.pcap", true},
    {"server in reply", 3, "server=simplehttp/", "engine/http_agent.pcap", true},
    {"content type in reply", 3, "contenttype=application/octet-stream", "engine/http_agent.pcap",
     true},
    {"type is the content type", 1, "type=octet-stream", "engine/http_agent.pcap", true},
    {"range missing", 1, "range=bytes=", "engine/http_agent.pcap", false},
    {"content length within", 3, "contentlength=0-1\nserver=SimpleHTTP", "engine/http_agent.pcap",
     true},
    {"content length above", 3, "contentlength=1-2\nserver=SimpleHTTP", "engine/http_agent.pcap",
     false},
    {"content length open end", 3, "contentlength=0-0\nserver=SimpleHTTP", "engine/http_agent.pcap",
     true},
    {"method get", 1, "method=get\nurl=/", "webfence/http_get.pcap", true},
    {"method post on a get", 1, "method=post\nurl=/", "webfence/http_get.pcap", false},
    {"method post", 1, "method=post\nurl=/", "webfence/http_post.pcap", true},
    {"method reply_head", 3, "method=reply_head\nserver=SimpleHTTP", "engine/http_agent.pcap",
     true},
    {"method reply_head on requests", 0, "method=reply_head\nstr_pattern=GET",
     "webfence/http_get.pcap", false},
    // TLS server name (kind 8), also split over two segments
    {"sni tls12", 8, "host=example.org", "webfence/tls12_sni.pcap", true},
    {"sni tls13", 8, "host=www.bank.example", "webfence/tls13_sni.pcap", true},
    {"sni label", 8, "host=ank.example", "webfence/tls13_sni.pcap", false},
    {"sni split hello", 8, "host=video.example.com", "engine/tls13_split.pcap", true},
    {"sni is not the Host header", 8, "host=example.com", "webfence/http_get.pcap", false},
    {"Host header is not sni", 1, "host=example.org", "webfence/tls12_sni.pcap", false},
    // DNS query name (kind 5)
    {"dns suffix", 5, "dnsreq=video.example.com", "webfence/dns_a.pcap", true},
    {"dns exact", 5, "dnsreq=^www.video.example.com", "webfence/dns_a.pcap", true},
    {"dns with edns", 5, "dnsreq=example.com", "webfence/dns_a_edns.pcap", true},
    {"dns partial label", 5, "dnsreq=ideo.example.com", "webfence/dns_a.pcap", false},
    // transport fields
    {"proto udp", 5, "proto=17\ndnsreq=example.com", "webfence/dns_a.pcap", true},
    {"proto tcp on udp", 5, "proto=6\ndnsreq=example.com", "webfence/dns_a.pcap", false},
    {"dport", 0, "dport=18080-18080\nstr_pattern=^GET ", "webfence/http_get.pcap", true},
    {"dport miss", 0, "dport=80-80\nstr_pattern=^GET ", "webfence/http_get.pcap", false},
    {"sport of a reply", 0, "sport=18080-18080\ndir=1\nstr_pattern=^HTTP/1.0 200",
     "webfence/http_get.pcap", true},
    {"ip is the destination", 1, "ip=127.0.0.1\nurl=/", "webfence/http_get.pcap", true},
    {"ip prefix miss", 1, "ip=10.0.0.0/8\nurl=/", "webfence/http_get.pcap", false},
    {"sip range", 1, "sip=127.0.0.0-127.0.0.9\nurl=/", "webfence/http_get.pcap", true},
    {"len within", 0, "len=90-100\nstr_pattern=^GET", "webfence/http_get.pcap", true},
    {"len above", 0, "len=100-200\nstr_pattern=^GET", "webfence/http_get.pcap", false},
    {"dir reply", 0, "dir=1\nstr_pattern=HTTP/1.0", "webfence/http_get.pcap", true},
    {"dir originator", 0, "dir=2\nstr_pattern=HTTP/1.0", "webfence/http_get.pcap", false},
    {"max_pkts reached", 0, "dir=1\nmax_pkts=2\npos_pattern=0=clip", "engine/http_agent.pcap",
     true},
    {"max_pkts passed", 0, "dir=1\nmax_pkts=1\npos_pattern=0=clip", "engine/http_agent.pcap",
     false},
    // byte patterns: all must hold
    {"str anchored", 0, "str_pattern=^GET /", "webfence/http_get.pcap", true},
    {"str anchored miss", 0, "str_pattern=^ET /", "webfence/http_get.pcap", false},
    {"str anywhere", 0, "str_pattern=ET /", "webfence/http_get.pcap", true},
    {"str all of them", 0, "str_pattern=GET\nstr_pattern=NOPE", "webfence/http_get.pcap", false},
    {"str hex escapes", 0, "str_pattern=^\\x16\\x03", "webfence/tls12_sni.pcap", true},
    {"pos at offset", 0, "pos_pattern=5=\\x01", "webfence/tls12_sni.pcap", true},
    {"pos at other offset", 0, "pos_pattern=1=\\x16", "webfence/tls12_sni.pcap", false},
    {"pos at the end", 0, "pos_pattern=$=\\x0d\\x0a\\x0d\\x0a\ndir=2", "webfence/http_get.pcap",
     true},
    {"pos at the end miss", 0, "pos_pattern=$=GET\ndir=2", "webfence/http_get.pcap", false},
    // zero positions of the DNS header: 0x01 0x20 0x00 0x01 0x00 0x00 ...
    {"zero positions all", 0, "proto=17\nzeroposition=4,6,7", "webfence/dns_a.pcap", true},
    {"zero positions one not zero", 0, "proto=17\nzeroposition=4,5", "webfence/dns_a.pcap", false},
    {"zero positions counted", 0, "proto=17\nzeroposition=4,5\nzeronum=1-1", "webfence/dns_a.pcap",
     true},
    // length sequences: 39-byte query, 55-byte answer
    {"lenseq both directions", 0, "proto=17\nlenseq1=39\nlenseq2=50:60", "webfence/dns_a.pcap",
     true},
    {"lenseq wrong reply", 0, "proto=17\nlenseq1=39\nlenseq2=56", "webfence/dns_a.pcap", false},
    {"lenseq with content", 5, "dnsreq=example.com\nlenseq1=39\nlenseq2=55", "webfence/dns_a.pcap",
     true},
    // custom patterns
    {"custom host is also sni", 6, "host=example.org", "webfence/tls12_sni.pcap", true},
    {"custom host is the Host header", 7, "host=example.com", "webfence/http_get.pcap", true},
};

class FieldTest : public testing::TestWithParam<FieldCase> {};

TEST_P(FieldTest, DecidesOnCapturedTraffic) {
  const FieldCase &c = GetParam();
  Messages m;
  CountingAlloc al;
  // The mark line is appended to the block, so every case decides appid 7 and the expectation
  // never has to name it.
  Bytes msg = m.block(c.kind, std::string(c.pattern) + "\nmark=7");
  // ASSERT rather than EXPECT: with a null table the run would never decide, and every negative
  // case would pass for the wrong reason.
  TablePtr t = compile(al, {msg});
  ASSERT_NE(t, nullptr);
  // A custom kind goes in the custom slot with main left NULL, and any other kind goes the other
  // way round. dpi_match accepts NULL for either table.
  bool custom = c.kind == 6 || c.kind == 7;
  FlowRun r = run_flow(custom ? nullptr : t.get(), custom ? t.get() : nullptr,
                       read_capture(fixture(c.capture)), al);
  if (c.matches) {
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.v.appid, 7u);
    EXPECT_EQ(r.v.kind, c.kind);
  } else {
    // 0 and -1 both count as no match. On failure the message shows which appid decided, and at
    // which packet.
    EXPECT_NE(r.result, 1) << "decided " << r.v.appid << " at packet " << r.packet;
  }
  // Drops the table before the count is read, so live can only be 0 if both the table's and the
  // flow's allocations have been returned.
  t.reset();
  EXPECT_EQ(al.live, 0);
}

// gtest accepts only letters, digits and underscores in parameter names, so every other character
// becomes '_'. For example, "host suffix" becomes host_suffix. Names must stay distinct after this
// mapping, because gtest rejects duplicates. The cast avoids passing a negative char to isalnum.
INSTANTIATE_TEST_SUITE_P(Fields, FieldTest, testing::ValuesIn(kFieldCases),
                         [](const testing::TestParamInfo<FieldCase> &info) {
                           std::string n;
                           for (const char *p = info.param.name; *p; p++)
                             n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// ---- which pattern decides ------------------------------------------------

struct RankCase {
  const char *name;
  std::vector<std::pair<int, std::string>> patterns;  // kind, block (mark inside)
  std::vector<int32_t> priorities;                    // per pattern, empty = all 0
  // The capture that all the patterns of the case see, as one run of run_flow.
  const char *capture;
  // The mark of the pattern that must win; each block carries its own mark line.
  uint32_t appid;
};

// Each case loads competing patterns that all hold on the capture and names the one that must win.
// The cases cover a longer host over a shorter one, an exact host over a suffix, load order and
// priority between equal hosts, a host over a URL, and content over ports.
const RankCase kRankCases[] = {
    {"longest host first",
     {{1, "host=example.com\nmark=1"}, {1, "host=news.example.com\nmark=2"}},
     {},
     "webfence/http_get.pcap",
     2},
    {"longest host first whatever the order",
     {{1, "host=news.example.com\nmark=2"}, {1, "host=example.com\nmark=1"}},
     {},
     "webfence/http_get.pcap",
     2},
    {"exact before suffix of the same name",
     {{1, "host=news.example.com\nmark=1"}, {1, "host=^news.example.com\nmark=2"}},
     {},
     "webfence/http_get.pcap",
     2},
    {"same host: load order",
     {{1, "host=example.com\nmark=1"}, {1, "host=example.com\nmark=2"}},
     {},
     "webfence/http_get.pcap",
     1},
    {"same host: priority",
     {{1, "host=example.com\nmark=1"}, {1, "host=example.com\nmark=2"}},
     {0, 5},
     "webfence/http_get.pcap",
     2},
    {"host before url",
     {{1, "url=/index.html\nmark=1"}, {1, "host=example.com\nmark=2"}},
     {},
     "webfence/http_get.pcap",
     2},
    {"content before ports only",
     {{0, "proto=6\ndport=18443-18443\nmark=1"}, {8, "host=mail.example.org\nmark=2"}},
     {},
     "webfence/tls12_sni.pcap",
     2},
    {"ports only when nothing else holds",
     {{0, "proto=6\ndport=18443-18443\nmark=1"}, {8, "host=other.example\nmark=2"}},
     {},
     "webfence/tls12_sni.pcap",
     1},
};

class RankTest : public testing::TestWithParam<RankCase> {};

TEST_P(RankTest, BestPatternDecides) {
  const RankCase &c = GetParam();
  Messages m;
  CountingAlloc al;
  std::vector<Bytes> msgs;
  // One message per pattern, in the order listed, so the "load order" case depends on this order.
  for (size_t i = 0; i < c.patterns.size(); i++) {
    msgs.push_back(m.block(c.patterns[i].first, c.patterns[i].second));
    if (!c.priorities.empty())
      set_i32(msgs.back(), offsetof(dip_pattern_msg, priority), c.priorities[i]);
  }
  TablePtr t = compile(al, msgs);
  // Every rank case uses kinds that belong in the main table, so custom is NULL.
  FlowRun r = run_flow(t.get(), nullptr, read_capture(fixture(c.capture)), al);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.v.appid, c.appid);
}

INSTANTIATE_TEST_SUITE_P(Rank, RankTest, testing::ValuesIn(kRankCases),
                         [](const testing::TestParamInfo<RankCase> &info) {
                           std::string n;
                           for (const char *p = info.param.name; *p; p++)
                             n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// Custom kind 6 is consulted before the main table, kind 7 after it.
TEST(CustomTable, SixBeforeMainSevenAfter) {
  Messages m;
  CountingAlloc al;
  // All three tables match the same Host header but carry the marks 10, 20 and 30, so the appid
  // alone tells which table decided.
  TablePtr main = compile(al, {m.block(1, "host=example.com\nmark=10")});
  TablePtr pre = compile(al, {m.block(6, "host=example.com\nmark=20")});
  TablePtr post = compile(al, {m.block(7, "host=example.com\nmark=30")});
  // Only the first of these two matches the capture: the URL of the second is not in the request.
  TablePtr post_only = compile(
      al, {m.block(7, "host=news.example.com\nmark=30"), m.block(7, "url=/nothing-here\nmark=31")});
  auto pkts = read_capture(fixture("webfence/http_get.pcap"));
  // Kind 6 in the custom table is tried before main, so 20 beats 10.
  EXPECT_EQ(run_flow(main.get(), pre.get(), pkts, al).v.appid, 20u);
  // Main decides with 10 before the kind-7 custom pattern gets its turn.
  EXPECT_EQ(run_flow(main.get(), post.get(), pkts, al).v.appid, 10u);
  // With no main table, the kind-7 custom table decides on its own.
  EXPECT_EQ(run_flow(nullptr, post_only.get(), pkts, al).v.appid, 30u);
  TablePtr main_miss = compile(al, {m.block(1, "host=example.org\nmark=10")});
  // Main misses on example.org, so the kind-7 pattern decides after it with 30.
  EXPECT_EQ(run_flow(main_miss.get(), post.get(), pkts, al).v.appid, 30u);
}

// ---- the life of a flow ----------------------------------------------------

TEST(Flow, KnownFlowKeepsItsVerdict) {
  Messages m;
  CountingAlloc al;
  TablePtr t = compile(al, {m.block(1, "host=example.com\nmark=9")});
  auto pkts = read_capture(fixture("webfence/http_get.pcap"));
  dpi_flow f{};
  dpi_verdict v{};
  dpi_pkt p = pkts[0].pkt();
  // The first packet of the capture is the request carrying the Host header, so the flow is
  // decided at once.
  ASSERT_EQ(dpi_match(t.get(), nullptr, &f, &p, &v, &al.a), 1);
  EXPECT_EQ(v.field, DPI_FIELD_HOST);
  dpi_verdict later{};
  dpi_pkt q = pkts[1].pkt();
  // The flow is already known, so the second packet returns 1 again with the stored appid, even
  // though that packet would not match by itself.
  EXPECT_EQ(dpi_match(t.get(), nullptr, &f, &q, &later, &al.a), 1);
  EXPECT_EQ(later.appid, 9u);
  // even without tables (a reload in progress)
  EXPECT_EQ(dpi_match(nullptr, nullptr, &f, &q, &later, &al.a), 1);
}

TEST(Flow, GivesUpAfterTheWindow) {
  Messages m;
  CountingAlloc al;
  // max_pkts=3 with a string that never occurs, so the flow can only run out its window.
  TablePtr t = compile(al, {m.block(0, "str_pattern=never-there\nmax_pkts=3\nmark=9")});
  dpi_flow f{};
  dpi_verdict v{};
  // Two 5-byte payloads, one in each direction, with the ports swapped to fit each direction.
  Packet a = make_packet(bytes_of("hello"), 6, 0, 4000, 80);
  Packet b = make_packet(bytes_of("world"), 6, 1, 80, 4000);
  std::vector<int> results;
  // Alternates the directions: a, b, a, b and so on, four packets each way.
  for (int i = 0; i < 4; i++) {
    dpi_pkt pa = a.pkt(), pb = b.pkt();
    results.push_back(dpi_match(t.get(), nullptr, &f, &pa, &v, &al.a));
    results.push_back(dpi_match(t.get(), nullptr, &f, &pb, &v, &al.a));
  }
  // three packets each way are worth a look, then the flow is given up
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, -1, -1, -1}));
}

// A payload-less packet such as a bare ACK must not use up the one-packet window set by
// max_pkts=1. Otherwise the "x" that follows would come after the flow had given up.
TEST(Flow, EmptyPayloadsAreNotCounted) {
  Messages m;
  CountingAlloc al;
  TablePtr t = compile(al, {m.block(0, "str_pattern=^x\nmax_pkts=1\nmark=9")});
  dpi_flow f{};
  dpi_verdict v{};
  // An empty payload, as a TCP acknowledgement carries.
  Packet ack = make_packet({}, 6, 0, 4000, 80);
  Packet x = make_packet(bytes_of("x"), 6, 0, 4000, 80);
  for (int i = 0; i < 5; i++) {
    dpi_pkt p = ack.pkt();
    EXPECT_EQ(dpi_match(t.get(), nullptr, &f, &p, &v, &al.a), 0);
  }
  dpi_pkt p = x.pkt();
  EXPECT_EQ(dpi_match(t.get(), nullptr, &f, &p, &v, &al.a), 1);
}

// A table replaced while a length sequence is pending does not decide
// with a pattern of the old table.
TEST(Flow, PendingPatternDroppedWithItsTable) {
  Messages m;
  CountingAlloc al;
  // The 39-byte query satisfies lenseq1, so the pattern waits in the flow for the 55-byte answer.
  TablePtr old_t = compile(al, {m.block(0, "proto=17\nlenseq1=39\nlenseq2=55\nmark=5")});
  TablePtr new_t = compile(al, {m.block(0, "proto=17\nstr_pattern=never\nmark=6")});
  auto pkts = read_capture(fixture("webfence/dns_a.pcap"));
  dpi_flow f{};
  dpi_verdict v{};
  dpi_pkt q = pkts[0].pkt(), a = pkts[1].pkt();
  EXPECT_EQ(dpi_match(old_t.get(), nullptr, &f, &q, &v, &al.a), 0);
  // 1 means the pending pattern lives in the main table.
  EXPECT_EQ(f.pend, 1);
  // The answer would complete mark 5 under old_t. With new_t passed in, the pattern remembered by
  // the flow belongs to a table that is no longer in use, so it must not decide; the new table's
  // own pattern cannot match either.
  EXPECT_EQ(dpi_match(new_t.get(), nullptr, &f, &a, &v, &al.a), 0);
}

// ---- transports ------------------------------------------------------------

Bytes dns_query(const char *name) {
  // 12-byte DNS header: ID 0x1234, recursion desired, one question, no answers, authority or
  // additional records.
  Bytes q = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string n = name;
  size_t start = 0;
  while (start <= n.size()) {
    size_t dot = n.find('.', start);
    if (dot == std::string::npos) dot = n.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), n.begin() + static_cast<long>(start), n.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  // Root label, then QTYPE 1 (A) and QCLASS 1 (IN). The DNS reader requires these four bytes after
  // the name.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

TEST(Transport, AddressRangesAreIpv4Only) {
  Messages m;
  CountingAlloc al;
  // Only the second pattern carries an address condition.
  TablePtr t = compile(al, {m.block(1, "url=/x\nmark=3"), m.block(1, "ip=10.0.0.0/8\nurl=/y\nmark=4")});
  for (const char *path : {"/x", "/y"}) {
    Packet p = make_packet(bytes_of(std::string("GET ") + path + " HTTP/1.1\r\n\r\n"), 6, 0,
                           40000, 80);
    // The packet is turned into IPv6 with destination ::1, so any IPv4 range can only fail on it.
    p.family = 6;
    p.daddr6[15] = 1;
    FlowRun r = run_flow(t.get(), nullptr, {p}, al);
    // A result other than 1 is mapped to 0. So /x must decide 3, while /y must not decide at all,
    // because its ip condition never holds on IPv6.
    EXPECT_EQ(r.result == 1 ? r.v.appid : 0u, path[1] == 'x' ? 3u : 0u) << path;
  }
}

TEST(Transport, DnsOverTcpOnPort53) {
  Messages m;
  CountingAlloc al;
  TablePtr t = compile(al, {m.block(5, "dnsreq=example.com\nmark=5")});
  Bytes q = dns_query("www.example.com");
  Bytes framed(q.size() + 2);
  // The two-byte big-endian length the DNS reader expects over TCP. The query is shorter than 256
  // bytes, so the high byte keeps the zero the vector was filled with.
  framed[1] = static_cast<uint8_t>(q.size());  // 2-byte length in front
  std::copy(q.begin(), q.end(), framed.begin() + 2);
  // TCP to port 53 is read as framed DNS.
  EXPECT_EQ(run_flow(t.get(), nullptr, {make_packet(framed, 6, 0, 40000, 53)}, al).v.appid, 5u);
  // The same framed bytes on TCP port 5353 are not read as DNS, so nothing decides.
  EXPECT_NE(run_flow(t.get(), nullptr, {make_packet(framed, 6, 0, 40000, 5353)}, al).result, 1);
  // Unframed UDP is read as DNS even on port 5353.
  EXPECT_EQ(run_flow(t.get(), nullptr, {make_packet(q, 17, 0, 40000, 5353)}, al).v.appid, 5u);
}

// ---- the split ClientHello -------------------------------------------------

TEST(SplitHello, ReassembledWithinTheFlowAndReleased) {
  Messages m;
  CountingAlloc al;
  TablePtr t = compile(al, {m.block(8, "host=cdn.video.example.com\nmark=4")});
  auto pkts = read_capture(fixture("engine/tls13_split.pcap"));
  ASSERT_GE(pkts.size(), 2u);
  // Taken after compiling, so the later comparisons count only what the flow allocates.
  long before = al.live;
  dpi_flow f{};
  dpi_verdict v{};
  dpi_pkt first = pkts[0].pkt();
  // The first segment holds only part of the ClientHello. The flow keeps it in exactly one new
  // buffer and waits.
  EXPECT_EQ(dpi_match(t.get(), nullptr, &f, &first, &v, &al.a), 0);
  EXPECT_NE(f.reasm, nullptr);
  EXPECT_EQ(al.live, before + 1);
  // the first segment sent again changes nothing
  EXPECT_EQ(dpi_match(t.get(), nullptr, &f, &first, &v, &al.a), 0);
  dpi_pkt second = pkts[1].pkt();
  // The second segment completes the hello. dpi_match decides on the server name and frees the
  // buffer itself, which the two checks below confirm.
  EXPECT_EQ(dpi_match(t.get(), nullptr, &f, &second, &v, &al.a), 1);
  EXPECT_EQ(v.appid, 4u);
  EXPECT_EQ(v.field, DPI_FIELD_SNI);
  EXPECT_EQ(f.reasm, nullptr);
  EXPECT_EQ(al.live, before);
}

TEST(SplitHello, ConnectionEndingMidHelloFreesTheBuffer) {
  CountingAlloc al;
  Messages m;
  TablePtr t = compile(al, {m.block(8, "host=example.com\nmark=4")});
  auto pkts = read_capture(fixture("engine/tls13_split.pcap"));
  long before = al.live;
  dpi_flow f{};
  dpi_verdict v{};
  dpi_pkt first = pkts[0].pkt();
  EXPECT_EQ(dpi_match(t.get(), nullptr, &f, &first, &v, &al.a), 0);
  // Release is the only way the buffer goes back when the connection ends before the hello is
  // complete. It also clears the pointer.
  dpi_flow_release(&f, &al.a);
  EXPECT_EQ(al.live, before);
  EXPECT_EQ(f.reasm, nullptr);
}

TEST(SplitHello, WithoutMemoryTheFirstSegmentIsReadAlone) {
  CountingAlloc al;
  Messages m;
  TablePtr t = compile(al, {m.block(8, "host=example.com\nmark=4")});
  auto pkts = read_capture(fixture("engine/tls13_split.pcap"));
  // The flow is given an allocator set through fail_at to refuse, while the table was compiled
  // with al, so only the flow's buffer request is affected.
  CountingAlloc none;
  none.fail_at = 1;
  dpi_flow f{};
  dpi_verdict v{};
  dpi_pkt first = pkts[0].pkt();
  // the server name is cut by the segment's end: not taken, nothing held
  EXPECT_EQ(dpi_match(t.get(), nullptr, &f, &first, &v, &none.a), 0);
  EXPECT_EQ(f.reasm, nullptr);
  EXPECT_EQ(none.live, 0);
}

// The QUIC reader hands in the server name it found.
TEST(ServerName, NameFromAnotherCarrier) {
  Messages m;
  CountingAlloc al;
  TablePtr t = compile(al, {m.block(8, "host=example.net\nproto=17\nmark=3")});
  // The payload bytes do not matter here: the server name is passed in separately, and only
  // conditions such as proto=17 are checked against the packet.
  Packet udp = make_packet(bytes_of("quic initial bytes"), 17, 0, 5000, 443);
  dpi_flow f{};
  dpi_verdict v{};
  dpi_pkt p = udp.pkt();
  // Mixed case and a trailing dot; the test expects the suffix match on example.net to hold
  // anyway.
  const std::string name = "Video.Example.NET.";
  EXPECT_EQ(dpi_match_server_name(t.get(), nullptr, &f, &p,
                                  reinterpret_cast<const uint8_t *>(name.data()),
                                  static_cast<uint32_t>(name.size()), &v),
            1);
  EXPECT_EQ(v.appid, 3u);
}

}  // namespace
