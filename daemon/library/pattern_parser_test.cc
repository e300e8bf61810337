/*
 * Tests of parse_pattern_file, driven through the Parser fixture: each case writes a library text
 * to a scratch file (plain for the custom mode, packed into a container for the main mode), parses
 * it with stdout captured, and checks the pattern messages the engine received and the entries in
 * g_app_table. Message fields are read at the fixed byte offsets listed below, as 32-bit integers
 * or as NUL-padded text. The fixture's helpers share state: engine.sent collects every message
 * across parses until a test or only() clears it, and dir holds the files, reusing one name per
 * mode so each parse overwrites the last.
 */
#include "library/pattern_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "library/library_test_support.h"
#include "protect/settings.h"

namespace {

using library_test::i32_at;
using library_test::text_at;
using library_test::u32_at;
using Message = std::vector<unsigned char>;

// Offsets in the pattern message.
constexpr size_t KIND = 16, PROTOCOL = 24, LEN_START = 32, LEN_END = 36, GROUP_ID = 40,
                 INNER_TYPE = 44, SN_FLAG = 48, MAX_PKTS = 52, IP_START = 60, IP_END = 64,
                 SIP_START = 68, SIP_END = 72, SPORT_START = 76, SPORT_END = 80, DPORT_START = 84,
                 DPORT_END = 88, MARK = 92, RECORD_TIME = 96, JUST_RECORD = 100, CL1 = 104,
                 CL2 = 108, RECENT = 112, STATERECORD = 116, STATEMATCH = 120, IMDETAIL = 124,
                 PRE_NUM = 128, PRE_FLAG = 132, PRE_LEN = 148, POS_NUM = 164, POS_POS = 168,
                 POS_LEN = 184, LENSEQ1_START = 200, LENSEQ2_START = 240, LENSEQ1_END = 280,
                 LENSEQ2_END = 320, ZEROPOSITION = 360, LENNUM1 = 400, LENNUM2 = 404, ZERONUM = 408,
                 CZ1 = 412, CZ2 = 416, DIR = 420, LWDIR = 424, LOW = 428, CHECKPKT = 432,
                 METHOD = 436, NAME = 440, PRE_STR = 472, POS_STR = 984, GET_NUM = 1496,
                 GET_FLAG = 1540, GET_LEN = 1716, GET_STR = 1892, INTERSEQNO = 4708;

// The get strings sit in four 64-byte slots per kind; kind 1, slot 1 gives 1892 + 64 * 5 = 2212.
size_t get_str(int kind, int slot) {
  return GET_STR + 64 * (4 * kind + slot);
}

class Parser : public library_test::EngineTest {
 protected:
  // Parses text as a custom (plain) file; returns the output lines that the
  // channel did not print.
  std::vector<std::string> parse(const std::string &text, int mode = PATTERN_MODE_CUSTOM) {
    // Every custom parse rewrites the same "custom.pat", so earlier text of the test does not
    // linger.
    std::string path = mode == PATTERN_MODE_CUSTOM ? dir.write("custom.pat", text) : pack(text);
    testing::internal::CaptureStdout();
    // The header promises 1 for every file, including missing or corrupt ones, so any other value
    // fails the test here.
    int rc = parse_file(path.c_str(), mode);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 1);
    return library_test::own_lines(out);
  }
  // One block, one message expected.
  Message only(const std::string &text, int mode = PATTERN_MODE_CUSTOM) {
    auto lines = parse(text, mode);
    // The streamed line is only evaluated when the expectation fails, and then lines is non-empty,
    // so front() has an element.
    EXPECT_TRUE(lines.empty()) << lines.front();
    auto msgs = engine.patterns();
    EXPECT_EQ(msgs.size(), 1u) << text;
    // Clearing lets the next only() in the same test see just its own block.
    engine.sent.clear();
    // A filler of 0xcc bytes, sized like a real message, keeps later offset reads in bounds while
    // making their checks fail.
    return msgs.empty() ? Message(4712, 0xcc) : msgs[0];
  }
  // The main library is an encrypted container; the fixture maker shares
  // no code with the reader.
  std::string pack(const std::string &plain) {
    // An empty path means the container could not be built.
    std::string out = protect_test::make_container(dir, "main.pat", plain);
    EXPECT_NE(out, "");
    return out;
  }
  library_test::ScratchDir dir;
};

// Everything except kind, the range ends, mark and the two zero counts must be zero; this is the
// baseline the other tests change one field at a time.
TEST_F(Parser, BeginMarkEndGivesTheDefaultsAndNothingElse) {
  Message m = only("begin\nmark=12\nend\n");
  Message want(4712, 0);
  auto put = [&](size_t off, uint32_t v) { memcpy(want.data() + off, &v, 4); };
  put(KIND, 7);
  put(LEN_END, 65535);
  put(IP_END, 0xffffffff);
  put(SIP_END, 0xffffffff);
  put(SPORT_END, 65535);
  put(DPORT_END, 65535);
  put(MARK, 12);
  put(CZ1, 10000);
  put(CZ2, 10000);
  ASSERT_EQ(m.size(), want.size());
  // The first 16 bytes are left out of the comparison, so only the pattern body from KIND on is
  // fixed.
  EXPECT_TRUE(std::equal(m.begin() + 16, m.end(), want.begin() + 16));
  // The block's mark is the index of its application-table entry.
  EXPECT_EQ(g_app_table[12].app_id, 12);
}

// The last four cases show that a scanned value stops at the first non-digit, so a sign after a
// blank, a comma tail, a CR or a trailing comma all leave the leading number.
TEST_F(Parser, ScalarKeywordsReachTheirOffsets) {
  struct Case {
    const char *line;
    size_t off;
    int32_t want;
  } cases[] = {
      {"low=3", LOW, 3},
      {"dir=1", DIR, 1},
      {"lwdir=2", LWDIR, 2},
      {"checkpkt=4", CHECKPKT, 4},
      {"record=30", RECORD_TIME, 30},
      {"justrecord=1", JUST_RECORD, 1},
      {"recent=5", RECENT, 5},
      {"staterecord=6", STATERECORD, 6},
      {"statematch=7", STATEMATCH, 7},
      {"proto=17", PROTOCOL, 17},
      {"group_id=9", GROUP_ID, 9},
      {"inner_type=2", INNER_TYPE, 2},
      {"sn_flag=1", SN_FLAG, 1},
      {"max_pkts=8", MAX_PKTS, 8},
      {"imdetail=1", IMDETAIL, 1},
      {"interseqno=3", INTERSEQNO, 3},
      {"low= -4x", LOW, -4},
      {"mark=12,13", MARK, 12},
      {"proto=6\r", PROTOCOL, 6},
      {"max_pkts= 5,", MAX_PKTS, 5},
  };
  for (const auto &c : cases) {
    Message m = only(std::string("begin\nmark=1\n") + c.line + "\nend\n");
    EXPECT_EQ(i32_at(m, c.off), c.want) << c.line;
  }
}

TEST_F(Parser, UnreadableNumbers) {
  // A scanned integer keeps its value, an atoi integer becomes 0.
  Message m = only("begin\nlow=3\nlow=abc\nmark=5\nmark=abc\nend\n");
  EXPECT_EQ(i32_at(m, LOW), 3);
  EXPECT_EQ(i32_at(m, MARK), 0);
  // Huge values saturate instead of wrapping unpredictably.
  m = only("begin\nmark=99999999999\ndir=-99999999999\nend\n");
  EXPECT_EQ(i32_at(m, MARK), 2147483647);
  EXPECT_EQ(i32_at(m, DIR), -2147483647 - 1);
  // With the mark saturated there is no usable index, and entry 0 must stay untouched.
  EXPECT_EQ(g_app_table[0].app_id, 0);
}

TEST_F(Parser, ZeronumAndContentLengthPairs) {
  Message m = only("begin\nzeronum=5-6\ncontentlength=2-8\nend\n");
  EXPECT_EQ(i32_at(m, CZ1), 5);
  EXPECT_EQ(i32_at(m, CZ2), 6);
  // contentlength values are scaled by 1024: 2 gives 2048, 8 gives 8192.
  EXPECT_EQ(i32_at(m, CL1), 2048);
  EXPECT_EQ(i32_at(m, CL2), 8192);
  // Half a pair stores half; an unreadable value multiplies again.
  m = only("begin\nzeronum=7\ncontentlength=1-4\ncontentlength=x\nend\n");
  EXPECT_EQ(i32_at(m, CZ1), 7);
  EXPECT_EQ(i32_at(m, CZ2), 10000);
  // The later unreadable line scales the stored 1-4 pair once more: 1 * 1024 * 1024 = 1048576 and
  // 4 * 1024 * 1024 = 4194304.
  EXPECT_EQ(i32_at(m, CL1), 1048576);
  EXPECT_EQ(i32_at(m, CL2), 4194304);
  m = only("begin\ncontentlength=99999999999-3\nend\n");
  EXPECT_EQ(i32_at(m, CL1), -1024);  // 0x7fffffff << 10, in 32 bits
  EXPECT_EQ(i32_at(m, CL2), 3072);
}

// Method names match case-sensitively and in full; a comma ends the name and blanks before it are
// dropped, while a trailing blank at the line end stays and spoils the match. An unknown name
// keeps the earlier code.
TEST_F(Parser, MethodCodesAreExact) {
  struct Case {
    const char *lines;
    int32_t want;
  } cases[] = {
      {"method=get", 1},         {"method=post", 2},
      {"method=head", 3},        {"method=connect", 4},
      {"method=reply_head", 11}, {"method=POST", 0},
      {"method=post ", 0},       {"method=post,x", 2},
      {"method=post  ,x", 2},    {"method=head\nmethod=bogus", 3},
  };
  for (const auto &c : cases) {
    Message m = only(std::string("begin\n") + c.lines + "\nend\n");
    EXPECT_EQ(i32_at(m, METHOD), c.want) << c.lines;
  }
}

// A single number, "40-" or "-40" leave the defaults; a 0-0 port range is widened to 0-65535 while
// a 0-0 len stays as given; a reversed range is stored unchanged.
TEST_F(Parser, IntegerRanges) {
  struct Case {
    const char *line;
    size_t off;
    int32_t start, end;
  } cases[] = {
      {"sport=80", SPORT_START, 0, 65535},
      {"sport=0-0", SPORT_START, 0, 65535},
      {"sport=10-5", SPORT_START, 10, 5},
      {"dport=443-443", DPORT_START, 443, 443},
      {"dport=0-80", DPORT_START, 0, 80},
      {"len=40-", LEN_START, 0, 65535},
      {"len=-40", LEN_START, 0, 65535},
      {"len=40-1500", LEN_START, 40, 1500},
      {"len=0-0", LEN_START, 0, 0},  // len is never widened
      {"dport=53-53,udp", DPORT_START, 53, 53},
  };
  for (const auto &c : cases) {
    Message m = only(std::string("begin\n") + c.line + "\nend\n");
    EXPECT_EQ(i32_at(m, c.off), c.start) << c.line;
    EXPECT_EQ(i32_at(m, c.off + 4), c.end) << c.line;
  }
}

TEST_F(Parser, AddressForms) {
  struct Case {
    const char *line;
    size_t off;
    uint32_t start, end;
  } cases[] = {
      {"ip=192.168.1.0/24", IP_START, 0xc0a80100, 0xc0a801ff},
      {"ip=10.1.2.3/24", IP_START, 0x0a010203, 0x0a0102ff},  // start not masked
      {"ip=10.0.0.1-10.0.0.9", IP_START, 0x0a000001, 0x0a000009},
      {"ip=10.0.0.5", IP_START, 0x0a000005, 0x0a000005},
      {"ip=10.0.0.5/32", IP_START, 0x0a000005, 0x0a000005},
      {"ip=10.0.0.5/0", IP_START, 0x0a000005, 0xffffffff},
      {"ip=10.0.0.5/33", IP_START, 0, 0xffffffff},  // no such prefix: nothing set
      {"ip=10.0.0.5/-1", IP_START, 0, 1},           // a dash makes it the A-B form
      {"ip=10.0.0.0/", IP_START, 0, 0xffffffff},
      {"ip=300.1.1.1", IP_START, 0, 0xffffffff},
      {"ip=10.0.0.1-", IP_START, 0, 0xffffffff},
      {"ip=10.0.0.1-bad", IP_START, 0x0a000001, 0},
      {"ip=bad/24", IP_START, 0, 0xff},  // end from the start as it stands
      {"sip=172.16.0.0/12", SIP_START, 0xac100000, 0xac1fffff},
      {"sip=8.8.8.8,dns", SIP_START, 0x08080808, 0x08080808},
  };
  for (const auto &c : cases) {
    Message m = only(std::string("begin\n") + c.line + "\nend\n");
    EXPECT_EQ(u32_at(m, c.off), c.start) << c.line;
    EXPECT_EQ(u32_at(m, c.off + 4), c.end) << c.line;
  }
}

// lenseq1 without ':' is a list whose end copies the start and whose count stops at the first 0
// (100,200,0 counts 2); lenseq2 with ':' stores start:end pairs.
TEST_F(Parser, LengthSequencesAndZeroPositions) {
  Message m = only("begin\nlenseq1=100,200,0\nlenseq2=60:80,120:1500\nzeroposition=3,7\nend\n");
  EXPECT_EQ(i32_at(m, LENSEQ1_START), 100);
  EXPECT_EQ(i32_at(m, LENSEQ1_START + 4), 200);
  EXPECT_EQ(i32_at(m, LENSEQ1_START + 8), 0);
  EXPECT_EQ(i32_at(m, LENSEQ1_END), 100);
  EXPECT_EQ(i32_at(m, LENSEQ1_END + 4), 200);
  EXPECT_EQ(i32_at(m, LENNUM1), 2);
  EXPECT_EQ(i32_at(m, LENSEQ2_START), 60);
  EXPECT_EQ(i32_at(m, LENSEQ2_START + 4), 120);
  EXPECT_EQ(i32_at(m, LENSEQ2_END), 80);
  EXPECT_EQ(i32_at(m, LENSEQ2_END + 4), 1500);
  EXPECT_EQ(i32_at(m, LENNUM2), 2);
  EXPECT_EQ(i32_at(m, ZEROPOSITION), 3);
  EXPECT_EQ(i32_at(m, ZEROPOSITION + 4), 7);
  EXPECT_EQ(i32_at(m, ZERONUM), 2);

  // Ten non-zero entries leave the count as it was.
  m = only("begin\nlenseq1=1,2,3,4,5,6,7,8,9,10\nzeroposition=1,2,3,4,5,6,7,8,9,10,11\nend\n");
  EXPECT_EQ(i32_at(m, LENSEQ1_START + 36), 10);
  EXPECT_EQ(i32_at(m, LENSEQ1_END + 36), 10);
  EXPECT_EQ(i32_at(m, LENNUM1), 0);
  EXPECT_EQ(i32_at(m, ZERONUM), 0);

  // A ":" anywhere in the line selects the pair form; a mismatch stops it.
  m = only("begin\nlenseq1=5,6 x:y\nend\n");
  EXPECT_EQ(i32_at(m, LENSEQ1_START), 5);
  EXPECT_EQ(i32_at(m, LENSEQ1_END), 0);
  EXPECT_EQ(i32_at(m, LENNUM1), 1);
}

// Trailing blanks are trimmed only in front of a comma; at the line end they stay. The name field
// takes at most 31 characters, so the 40-digit name ends at "...890".
TEST_F(Parser, TextValuesAndTrimming) {
  struct Case {
    const char *line;
    const char *want;
  } cases[] = {
      {"name=Video Player   ", "Video Player   "},
      {"name=Video Player   ,more", "Video Player"},
      {"name=Video Player \t,more", "Video Player"},
      {"name=   ,x", " "},  // never the first character
      {"name=", ""},
      {"name=a,b,c", "a"},
      {"name=0123456789012345678901234567890123456789", "0123456789012345678901234567890"},
  };
  for (const auto &c : cases) {
    Message m = only(std::string("begin\n") + c.line + "\nend\n");
    EXPECT_EQ(text_at(m, NAME, 32), c.want) << c.line;
  }
  // The other two names only reach the application table.
  only(
      "begin\nmark=40\nname=Example\nchn_name=\xe7\xa4\xba\xe4\xbe\x8b\ntw_name="
      "\xe7\xa4\xba\xe4\xbe\x8b tw\nend\n");
  EXPECT_STREQ(g_app_table[40].name, "Example");
  EXPECT_STREQ(g_app_table[40].chn_name, "\xe7\xa4\xba\xe4\xbe\x8b");
  EXPECT_STREQ(g_app_table[40].tw_name, "\xe7\xa4\xba\xe4\xbe\x8b tw");
}

TEST_F(Parser, ValueOf127CharactersIsTrimmedEvenAtTheLineEnd) {
  // Only the compared texts show it: 127 characters are taken and trimmed.
  Message m = only("begin\nmethod=post" + std::string(130, ' ') + "\nend\n");
  EXPECT_EQ(i32_at(m, METHOD), 2);
  m = only("begin\nmethod=post" + std::string(100, ' ') + "\nend\n");
  EXPECT_EQ(i32_at(m, METHOD), 0);
}

// Comment lines, empty lines and lines of only blanks are skipped without a message. "begin 17"
// and "endblock" still act as begin and end, while leading whitespace or another case makes a
// keyword unknown and is echoed as it stands.
TEST_F(Parser, LinesAndKeywordMatching) {
  auto lines = parse(
      "# comment\n"
      "\n"
      " \t \n"
      "begin 17\n"
      "  name=x\n"
      "NAME=x\n"
      "#name=y\n"
      "\tmark=3\n"
      "mark=4\t\r\r\n"
      "name=tail \t\r\n"
      "endblock\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "unknown keyword!!!   name=x\r\n");
  EXPECT_EQ(lines[1], "unknown keyword!!! NAME=x\r\n");
  EXPECT_EQ(lines[2], "unknown keyword!!! \tmark=3\r\n");
  auto msgs = engine.patterns();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(i32_at(msgs[0], MARK), 4);
  // mark=4 still reads despite its TAB and CRs, and the last name wins.
  EXPECT_EQ(text_at(msgs[0], NAME, 32), "tail ");  // trailing TAB and CRs gone, the blank kept
}

TEST_F(Parser, NoBlockFlag) {
  // Lines before the first begin count; an end without a begin sends again
  // with what came in between; begin resets.
  parse(
      "mark=7\n"
      "name=first\n"
      "end\n"
      "dport=80-80\n"
      "str_pattern=abc\n"
      "end\n"
      "begin\n"
      "end\n");
  auto msgs = engine.patterns();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(i32_at(msgs[0], MARK), 7);
  EXPECT_EQ(i32_at(msgs[0], DPORT_START), 0);
  EXPECT_EQ(i32_at(msgs[0], DPORT_END), 65535);
  EXPECT_EQ(i32_at(msgs[0], PRE_NUM), 0);
  // end does not reset the collected values, so the second message still carries mark 7 and name
  // "first" from before the first end.
  EXPECT_EQ(i32_at(msgs[1], MARK), 7);
  EXPECT_EQ(text_at(msgs[1], NAME, 32), "first");
  EXPECT_EQ(i32_at(msgs[1], DPORT_START), 80);
  EXPECT_EQ(i32_at(msgs[1], PRE_NUM), 1);
  EXPECT_EQ(i32_at(msgs[2], MARK), 0);
  EXPECT_EQ(i32_at(msgs[2], PRE_NUM), 0);
  EXPECT_EQ(text_at(msgs[2], NAME, 32), "");
  // A block still open at the end of the file is dropped.
  engine.sent.clear();
  // No end, no message.
  parse("begin\nmark=9\n");
  EXPECT_TRUE(engine.patterns().empty());
}

TEST_F(Parser, PatternStringsThroughTheParser) {
  // Both "5abc" lines are rejected, each printing the name known at that point, empty for the
  // first and "Demo App" for the second; only "0=\x16\x03\x01" is stored, at position 0 with its
  // three decoded bytes.
  auto lines = parse(
      "begin\n"
      "pos_pattern=5abc\n"
      "name=Demo App\n"
      "pos_pattern=5abc\n"
      "pos_pattern=0=\\x16\\x03\\x01\n"
      "str_pattern=^\\x16\\x03\n"
      "host=^video.\n"
      "host=cdn.example.net\n"
      "url=\n"
      "referer=" +
      std::string(100, 'r') +
      "\n"
      "end\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "pos pattern error--\r\n");
  EXPECT_EQ(lines[1], "pos pattern error--Demo App\r\n");
  auto msgs = engine.patterns();
  ASSERT_EQ(msgs.size(), 1u);
  const Message &m = msgs[0];
  EXPECT_EQ(i32_at(m, POS_NUM), 1);
  EXPECT_EQ(i32_at(m, POS_POS), 0);
  EXPECT_EQ(i32_at(m, POS_LEN), 3);
  EXPECT_EQ(text_at(m, POS_STR, 128), "\x16\x03\x01");
  // A leading '^' on str_pattern sets the flag and is left out of the stored bytes (length 2).
  EXPECT_EQ(i32_at(m, PRE_NUM), 1);
  EXPECT_EQ(i32_at(m, PRE_FLAG), 1);
  EXPECT_EQ(i32_at(m, PRE_LEN), 2);
  EXPECT_EQ(text_at(m, PRE_STR, 128), "\x16\x03");
  EXPECT_EQ(i32_at(m, GET_NUM + 4 * 1), 2);
  // For host the '^' sets the flag yet stays in the text and in the length (7).
  EXPECT_EQ(text_at(m, get_str(1, 0), 64), "^video.");
  EXPECT_EQ(text_at(m, get_str(1, 1), 64), "cdn.example.net");
  EXPECT_EQ(i32_at(m, GET_FLAG + 4 * (4 * 1 + 0)), 1);
  EXPECT_EQ(i32_at(m, GET_LEN + 4 * (4 * 1 + 0)), 7);
  EXPECT_EQ(i32_at(m, GET_LEN + 4 * (4 * 1 + 1)), 15);
  EXPECT_EQ(i32_at(m, GET_NUM + 4 * 0), 1);  // the empty url goes out
  EXPECT_EQ(text_at(m, get_str(0, 0), 64), "");
  // The referer text is capped at 63 characters while its length field keeps the full 100.
  EXPECT_EQ(text_at(m, get_str(2, 0), 64), std::string(63, 'r'));
  EXPECT_EQ(i32_at(m, GET_LEN + 4 * (4 * 2 + 0)), 100);
  EXPECT_EQ(i32_at(m, KIND), 7);
}

// The 600-character line is split: the first 511 characters hold "url=" and 507 u's, and the
// remaining 93 u's come back as an unknown keyword.
TEST_F(Parser, LongLinesOfAPlainFileArriveInPieces) {
  std::string line = "url=" + std::string(600, 'u');
  auto lines = parse("begin\n" + line + "\nend\n");
  // 511 characters make the first piece, the rest is a line of its own.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "unknown keyword!!! " + std::string(600 - 507, 'u') + "\r\n");
  auto msgs = engine.patterns();
  ASSERT_EQ(msgs.size(), 1u);
  // The 507-character url value is recorded with length 255.
  EXPECT_EQ(i32_at(msgs[0], GET_LEN), 255);
}

// The plain file is read in large pieces and cut into lines where they
// lie; what the parser sees must be exactly the lines fgets would give
// into the 512-byte line buffer.  Lines that name no keyword come back
// whole in the "unknown keyword" message, so the C library's own fgets
// over the same file is the reference.
TEST_F(Parser, PlainFileLinesAreThoseOfFgets) {
  // The reference mirrors the parser's output: trailing CRs and LFs are stripped, empty lines are
  // skipped and the rest is echoed with the unknown-keyword prefix.
  auto fgets_reference = [](const std::string &path) {
    std::string out;
    FILE *fp = fopen(path.c_str(), "rb");
    char line[512];
    while (fgets(line, sizeof(line), fp) != nullptr) {
      size_t len = strlen(line);  // a zero byte ends the line
      while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) len--;
      if (len == 0) continue;
      out += "unknown keyword!!! " + std::string(line, len) + "\r\n";
    }
    fclose(fp);
    return out;
  };
  auto filler = [](size_t n, char first) {
    std::string s(n, 'u');
    if (n > 0) s[0] = first;
    return s;
  };
  struct Case {
    const char *what;
    std::string text;
  } cases[] = {
      {"510, 511 and 512 characters", filler(510, 'a') + "\n" + filler(511, 'b') + "\n" +
                                          filler(512, 'c') + "\n" + filler(1100, 'd') + "\n"},
      {"CR LF at the 511th and 512th character",
       filler(509, 'a') + "\r\n" + filler(510, 'b') + "\r\n" + filler(511, 'c') + "\r\n"},
      {"no LF at the end", "x1\nx2"},
      {"no LF at the end, exactly 511", filler(511, 'e')},
      {"no LF at the end, 512", filler(512, 'f')},
      {"zero bytes end a line", std::string("xa\0b\nx\0\0\nxc\n", 12)},
      // Lines across the reader's 16 KiB pieces, at every offset near them.
      {"lines across the read pieces",
       [&] {
         std::string t;
         // Line lengths of 1 to 530, stepping by 37 modulo 530, cross both the 511-character limit
         // and the 16 KiB read boundaries at many offsets.
         for (int i = 0; t.size() < 50000; i++) t += filler(1 + (i * 37) % 530, 'g') + "\n";
         return t;
       }()},
      {"one line of 40000 characters", filler(40000, 'h') + "\n"},
      {"exactly 16384 bytes", filler(16383, 'i') + "\n"},
      {"16384 bytes without LF", filler(16384, 'j')},
      {"a zero byte just behind a read piece",
       filler(16383, 'k') + std::string("\0x", 2) + "\nxz\n"},
  };
  for (const Case &c : cases) {
    std::string path = dir.write("lines.pat", c.text);
    testing::internal::CaptureStdout();
    parse_file(path.c_str(), PATTERN_MODE_CUSTOM);
    std::string out = testing::internal::GetCapturedStdout();
    std::string want = fgets_reference(path);
    EXPECT_FALSE(want.empty()) << c.what;
    EXPECT_EQ(out, want) << c.what;
  }
  // None of these texts holds a keyword or an end, so nothing may reach the engine.
  EXPECT_TRUE(engine.sent.empty());

  // What stands behind a zero byte is not part of the line, also for the
  // keywords that look at the whole value.
  Message m = only(std::string("begin\ndport=80\0-90\nlenseq1=5\0:6\nmark=1\0,2\nend\n", 46));
  EXPECT_EQ(i32_at(m, DPORT_START), 0);
  EXPECT_EQ(i32_at(m, DPORT_END), 65535);
  EXPECT_EQ(i32_at(m, LENSEQ1_START), 5);
  EXPECT_EQ(i32_at(m, LENSEQ1_END), 5);  // the list form: no ':' in the line
  EXPECT_EQ(i32_at(m, MARK), 1);
}

// A keyword is found by the text up to the line's first '=': nothing but
// the keyword itself may match, whatever its neighbours in the table.
TEST_F(Parser, OnlyTheWholeKeywordMatches) {
  // Every keyword the parser accepts, with its '='; the near misses below are built from these.
  const std::vector<std::string> keywords = {
      "str_pattern=", "pos_pattern=", "url=",        "host=",      "dnsreq=",   "type=",
      "referer=",     "useragent=",   "cookie=",     "range=",     "contenttype=",
      "server=",      "low=",         "dir=",        "lwdir=",     "checkpkt=", "record=",
      "justrecord=",  "recent=",      "zeronum=",    "staterecord=", "statematch=",
      "contentlength=", "lenseq1=",   "lenseq2=",    "zeroposition=", "name=",  "chn_name=",
      "tw_name=",     "method=",      "class=",      "mark=",      "proto=",    "len=",
      "ip=",          "sip=",         "sport=",      "dport=",     "group_id=", "inner_type=",
      "sn_flag=",     "max_pkts=",    "pri=",        "nouse=",     "imdetail=", "interseqno=",
  };
  auto is_keyword = [&](const std::string &k) {
    return std::find(keywords.begin(), keywords.end(), k) != keywords.end();
  };
  std::string text, want;
  // A near miss that happens to be another keyword is no near miss.
  auto unknown = [&](const std::string &key) {
    // A variant that is itself a keyword would be parsed, not echoed, so it is left out of both
    // the text and the expectation.
    if (is_keyword(key)) return;
    const std::string line = key + "1";
    text += line + "\n";
    want += "unknown keyword!!! " + line + "\r\n";
  };
  for (const std::string &k : keywords) {
    // "k0=0" checks that text after the keyword and '=' never hides a match.
    text += k + "0=0\n";  // the keyword itself: no message
    const std::string bare = k.substr(0, k.size() - 1);
    unknown(bare);                                                     // no '='
    unknown(bare + "x=");                                              // longer
    unknown(bare.substr(1) + "=");                                     // first character missing
    if (bare.size() > 1) unknown(bare.substr(0, bare.size() - 1) + "=");  // last missing
    for (size_t i = 0; i < bare.size(); i++) {
      // Each character position in turn is replaced with several letters, a digit and an
      // underscore.
      for (char c : {'a', 'e', 'n', 'z', '_', '1'}) {
        std::string near = k;
        near[i] = c;
        unknown(near);
      }
    }
  }
  unknown("=name=");
  unknown("begi");
  unknown("en");
  unknown(std::string(20, 'n') + "=");
  // "name==x" is the name keyword with value "=x"; "beginname=y" begins a block and "endname=z"
  // ends it, since begin and end match by prefix.
  text += "name==x\nbeginname=y\nendname=z\n";  // a keyword, a begin, an end
  auto lines = parse(text);
  std::string out;
  for (const auto &l : lines) out += l;
  EXPECT_EQ(out, want);
  auto msgs = engine.patterns();
  ASSERT_EQ(msgs.size(), 1u);  // the "endname=z" line
  // The name set by "name==x" came before the begin, which reset it, so the sent name is empty.
  EXPECT_EQ(text_at(msgs[0], NAME, 32), "");  // "beginname=y" began a block
}

// In the custom file pri=2 gives kind 6, while pri=0, a class or HTTP keywords still give the
// default 7.
TEST_F(Parser, CustomFileKinds) {
  EXPECT_EQ(i32_at(only("begin\npri=2\nend\n"), KIND), 6);
  EXPECT_EQ(i32_at(only("begin\npri=0\nclass=ssl_request\nhost=x\nend\n"), KIND), 7);
  EXPECT_EQ(i32_at(only("begin\nserver=nginx\ndnsreq=x\nend\n"), KIND), 7);
}

TEST_F(Parser, NouseAndLoadListThroughTheParser) {
  // Only marks 10 to 20 load: mark 15 with nouse reaches the table but is not sent, mark 30
  // reaches neither, and mark 11 is sent.
  allow_only({{10, 20}});
  parse("begin\nmark=15\nnouse=1\nname=held\nend\nbegin\nmark=30\nend\nbegin\nmark=11\nend\n");
  auto msgs = engine.patterns();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(i32_at(msgs[0], MARK), 11);
  EXPECT_STREQ(g_app_table[15].name, "held");
  EXPECT_EQ(g_app_table[30].app_id, 0);
}

TEST_F(Parser, MissingFiles) {
  // An empty custom file prints nothing and sends nothing.
  auto lines = parse("", PATTERN_MODE_CUSTOM);
  EXPECT_TRUE(lines.empty());
  std::string missing = dir.file("nothere.pat");
  testing::internal::CaptureStdout();
  parse_file(missing.c_str(), PATTERN_MODE_CUSTOM);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to open " + missing + " file\n");
  testing::internal::CaptureStdout();
  // In the main mode a missing file fails the integrity check rather than the open.
  parse_file(missing.c_str(), PATTERN_MODE_MAIN);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "failed to check integrity of " + missing + " file\n");
  EXPECT_TRUE(engine.sent.empty());
}

// All blocks go into one container and one parse, so message i belongs to case i; in the main mode
// the class and the keywords used choose the kind.
TEST_F(Parser, MainLibraryKindChoice) {
  struct Case {
    const char *lines;
    int32_t kind;
  } cases[] = {
      {"class=http_request", 1},
      {"class=http_reply\nhost=x", 3},
      {"class=ssl_request", 8},
      {"class=ssl_reply", 9},
      {"class=flash_request\nhost=x", 9},
      {"class=common\nhost=x", 1},
      {"class=dns\ndnsreq=example.org", 5},
      {"class=ssl_request\nclass=nonsense", 8},  // unknown class leaves it
      {"class=ssl_request\nclass=common", 0},
      {"contenttype=video/", 3},
      {"host=x\nserver=nginx", 3},
      {"contentlength=1-0", 3},
      {"url=", 1},
      {"host=", 1},  // given, though not transferred
      {"type=x", 1},
      {"referer=x", 1},
      {"useragent=x", 1},
      {"cookie=x", 1},
      {"range=x", 1},
      {"dnsreq=x\nhost=y", 1},
      {"dnsreq=x", 5},
      {"str_pattern=abc", 0},
      {"pri=5", 0},  // pri matters only in the custom file
  };
  std::string text;
  for (const auto &c : cases) text += std::string("begin\n") + c.lines + "\nend\n";
  auto lines = parse(text, PATTERN_MODE_MAIN);
  EXPECT_TRUE(lines.empty());
  auto msgs = engine.patterns();
  ASSERT_EQ(msgs.size(), std::size(cases));
  for (size_t i = 0; i < msgs.size(); i++)
    EXPECT_EQ(i32_at(msgs[i], KIND), cases[i].kind) << cases[i].lines;
}

TEST_F(Parser, MainLibraryEndsAtACorruptContainer) {
  std::string path = pack("begin\nmark=1\nend\n");
  // Flip one digit of the ciphertext: the digest no longer matches.
  FILE *fp = fopen(path.c_str(), "r+b");
  ASSERT_NE(fp, nullptr);
  // The byte at offset 40 is rewritten as '1' when it was '0' and as '0' otherwise, so it always
  // changes.
  fseek(fp, 40, SEEK_SET);
  int c = fgetc(fp);
  fseek(fp, 40, SEEK_SET);
  fputc(c == '0' ? '1' : '0', fp);
  fclose(fp);
  testing::internal::CaptureStdout();
  parse_file(path.c_str(), PATTERN_MODE_MAIN);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "failed to check integrity of " + path + " file\n");
  EXPECT_TRUE(engine.sent.empty());
}

}  // namespace
