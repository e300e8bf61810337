/*
 * Tests escape decoding and the per-block handlers for str_pattern, pos_pattern and header-keyword
 * lines, reading their results through pattern_strings_transfer into a zeroed record. It also
 * checks that pattern_strings_clear_used leaves exactly the bytes that pattern_strings_reset
 * leaves. The fixture resets the state before each test. header() routes a line to the handler
 * with the first keyword that prefixes it, and transferred() zeroes a record before transferring
 * into it.
 */
#include "library/pattern_strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string decode(const std::string &text, int start = 0) {
  // 256 bytes is more than any case text, and decoding never yields more bytes than characters.
  unsigned char out[256] = {};
  int n = decode_pattern_bytes(text.c_str(), start, out, sizeof(out));
  // The string is built from the returned count, so decoded zero bytes are kept and compared.
  return std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n));
}

// Trace "\\xg1": 'g' is not a hex digit and counts 0, so the result is 0*16+1 = 1. For "ab\\x4",
// at i=2 the check i+3 < n is 5 < 5, which is false, so the rest is copied as plain text.
TEST(DecodePatternBytes, EscapesAndEverythingElse) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"\\x41\\x42c", "ABc"},
      {"\\x16\\x03", std::string("\x16\x03", 2)},
      {"\\xg1", std::string("\x01", 1)},  // a non-hex digit counts 0
      {"\\xG1", std::string("\x01", 1)},
      {"\\xff\\xFF", "\xff\xff"},
      {"\\X41", "\\X41"},    // capital X is no escape
      {"ab\\x4", "ab\\x4"},  // incomplete at the end: copied
      {"\\x", "\\x"},
      {"\\\\x41", "\\A"},                      // no escape for the backslash
      {"\\x00\\x00", std::string("\0\0", 2)},  // zero bytes count
      {"", ""},
      {"plain text", "plain text"},
  };
  for (const auto &c : cases) EXPECT_EQ(decode(c.text), c.want) << c.text;
  // A start of 2 skips "xx", leaving one escape that decodes to 'A'.
  EXPECT_EQ(decode("xx\\x41", 2), "A");
}

TEST(DecodePatternBytes, NeverWritesPastTheGivenCapacity) {
  unsigned char out[4];
  // 0xee is a sentinel: it must still be in out[3] after a decode limited to 3 of the 8
  // characters.
  memset(out, 0xee, sizeof(out));
  EXPECT_EQ(decode_pattern_bytes("abcdefgh", 0, out, 3), 3);
  EXPECT_EQ(out[3], 0xee);
}

class PatternStrings : public ::testing::Test {
 protected:
  // state is a plain member with unset bytes, so every test depends on this reset.
  void SetUp() override { pattern_strings_reset(&state); }
  // pattern_strings_transfer writes only used slots, so the record must be zeroed before the call.
  pattern_record transferred() {
    pattern_record r;
    memset(&r, 0, sizeof(r));
    pattern_strings_transfer(&state, &r);
    return r;
  }
  void header(const std::string &line) {
    for (const auto &kw : HEADER_KEYWORDS) {
      // rfind with position 0 is a prefix test, and the first keyword in HEADER_KEYWORDS order
      // wins.
      if (line.rfind(kw.keyword, 0) == 0) {
        handle_header_string(&state, line.c_str(), kw);
        return;
      }
    }
    // FAIL returns only from this helper, so the calling test goes on with the line unhandled.
    FAIL() << "no header keyword in " << line;
  }
  pattern_string_state state;
};

// "^\\x16\\x03" sets flag 1 and decodes to two bytes. "GET /" has no anchor and gives 5 bytes,
// with the sixth compared byte being the zero left by the reset.
TEST_F(PatternStrings, BytePatternsWithAndWithoutAnchor) {
  handle_str_pattern(&state, "str_pattern=^\\x16\\x03");
  handle_str_pattern(&state, "str_pattern=GET /");
  handle_str_pattern(&state, "str_pattern=");
  pattern_record r = transferred();
  EXPECT_EQ(r.new_pre_pattern_num, 3);
  EXPECT_EQ(r.new_pre_pattern_flag[0], 1);
  EXPECT_EQ(r.new_pre_pattern_str_len[0], 2);
  EXPECT_EQ(memcmp(r.new_pre_pattern_string[0], "\x16\x03\0", 3), 0);
  EXPECT_EQ(r.new_pre_pattern_flag[1], 0);
  EXPECT_EQ(r.new_pre_pattern_str_len[1], 5);
  EXPECT_EQ(memcmp(r.new_pre_pattern_string[1], "GET /", 6), 0);
  EXPECT_EQ(r.new_pre_pattern_str_len[2], 0);  // an empty value still counts
}

TEST_F(PatternStrings, AFifthBytePatternIsDropped) {
  // p0 through p4 are given, but there are only four slots, so p4 is dropped and slot 3 holds p3.
  for (int i = 0; i < 5; i++)
    handle_str_pattern(&state, ("str_pattern=p" + std::to_string(i)).c_str());
  pattern_record r = transferred();
  EXPECT_EQ(r.new_pre_pattern_num, 4);
  EXPECT_STREQ(reinterpret_cast<char *>(r.new_pre_pattern_string[3]), "p3");
}

// The source copy keeps 127 characters of the line. Less the 12-character "str_pattern=" key, that
// leaves 115 decoded bytes.
TEST_F(PatternStrings, BytePatternSourceIsCutTo127CharactersOfTheLine) {
  std::string line = "str_pattern=" + std::string(300, 'a');
  handle_str_pattern(&state, line.c_str());
  pattern_record r = transferred();
  EXPECT_EQ(r.new_pre_pattern_str_len[0], 127 - 12);
}

// In turn: position 0 with three escaped bytes; "$" for -1; position 12 with "^" kept as a byte
// rather than an anchor; and an empty position text, which the test expects to give 0.
TEST_F(PatternStrings, PositionedPatternForms) {
  handle_pos_pattern(&state, "pos_pattern=0=\\x16\\x03\\x01", "");
  handle_pos_pattern(&state, "pos_pattern=$=abc", "");
  handle_pos_pattern(&state, "pos_pattern=12=^x", "");  // "^" is a byte here
  handle_pos_pattern(&state, "pos_pattern==z", "");     // empty position: 0
  pattern_record r = transferred();
  EXPECT_EQ(r.new_pos_pattern_num, 4);
  EXPECT_EQ(r.new_pos_pattern_pos[0], 0);
  EXPECT_EQ(r.new_pos_pattern_len[0], 3);
  EXPECT_EQ(memcmp(r.new_pos_pattern_string[0], "\x16\x03\x01", 3), 0);
  EXPECT_EQ(r.new_pos_pattern_pos[1], -1);
  EXPECT_STREQ(reinterpret_cast<char *>(r.new_pos_pattern_string[1]), "abc");
  EXPECT_EQ(r.new_pos_pattern_pos[2], 12);
  EXPECT_STREQ(reinterpret_cast<char *>(r.new_pos_pattern_string[2]), "^x");
  EXPECT_EQ(r.new_pos_pattern_pos[3], 0);
  EXPECT_EQ(r.new_pos_pattern_len[3], 1);
}

TEST_F(PatternStrings, PositionedPatternWithoutSecondEqualsIsReportedAndDropped) {
  testing::internal::CaptureStdout();
  // Without a second '=' the handler prints the block name and leaves pos_count unchanged, so
  // nothing is transferred.
  handle_pos_pattern(&state, "pos_pattern=5abc", "Some App");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "pos pattern error--Some App\r\n");
  EXPECT_EQ(transferred().new_pos_pattern_num, 0);
}

// The 100-character url exceeds the 64-byte field. The field keeps 63 characters and its zero,
// while the length still records 100.
TEST_F(PatternStrings, HeaderStringsKeepAnchorTextAndWholeLength) {
  header("host=^video.");
  header("url=" + std::string(100, 'u'));
  header("dnsreq=example.org");
  pattern_record r = transferred();
  EXPECT_EQ(r.new_get_pattern_string_num[GET_KIND_HOST], 1);
  EXPECT_STREQ(r.new_get_pattern_string[GET_KIND_HOST][0], "^video.");
  EXPECT_EQ(r.new_get_pattern_string_flag[GET_KIND_HOST][0], 1);
  EXPECT_EQ(r.new_get_pattern_string_len[GET_KIND_HOST][0], 7);
  EXPECT_EQ(std::string(r.new_get_pattern_string[GET_KIND_URL][0]), std::string(63, 'u'));
  EXPECT_EQ(r.new_get_pattern_string_len[GET_KIND_URL][0], 100);
  EXPECT_EQ(r.new_get_pattern_string_flag[GET_KIND_URL][0], 0);
  EXPECT_STREQ(r.new_get_pattern_string[GET_KIND_DNSREQ][0], "example.org");
}

TEST_F(PatternStrings, HeaderLengthCountsAtMost255Characters) {
  // The handler stops counting at 255 characters, so the recorded length is 255 rather than 400.
  header("cookie=" + std::string(400, 'c'));
  pattern_record r = transferred();
  EXPECT_EQ(r.new_get_pattern_string_len[GET_KIND_COOKIE][0], 255);
}

// Each value encodes its own kind number, so a keyword filling the wrong kind shows up as a
// mismatch. Kind 5 has no keyword and must stay at count 0.
TEST_F(PatternStrings, EveryKeywordFillsItsOwnKind) {
  for (const auto &kw : HEADER_KEYWORDS)
    header(std::string(kw.keyword) + "v" + std::to_string(kw.kind));
  pattern_record r = transferred();
  for (int k = 0; k < PATTERN_GET_KINDS; k++) {
    if (k == GET_KIND_UNUSED) {
      EXPECT_EQ(r.new_get_pattern_string_num[k], 0);
      continue;
    }
    EXPECT_EQ(r.new_get_pattern_string_num[k], 1) << k;
    EXPECT_EQ(std::string(r.new_get_pattern_string[k][0]), "v" + std::to_string(k));
  }
}

// The url kind is transferred by its count, but other kinds only when their first slot's text is
// non-empty. So an empty host is counted in the state yet absent from the record.
TEST_F(PatternStrings, EmptyUrlIsTransferredEmptyHostIsNot) {
  header("url=");
  header("host=");
  pattern_record r = transferred();
  EXPECT_EQ(r.new_get_pattern_string_num[GET_KIND_URL], 1);
  EXPECT_STREQ(r.new_get_pattern_string[GET_KIND_URL][0], "");
  EXPECT_EQ(r.new_get_pattern_string_num[GET_KIND_HOST], 0);
  // But the host keyword was given: the kind choice sees it.
  EXPECT_EQ(state.header_count[GET_KIND_HOST], 1);
}

TEST_F(PatternStrings, AFifthHeaderValueNeverReachesAnotherKind) {
  // Six referer lines: the count stops at 4. The next kind index, useragent, must stay untouched.
  for (int i = 0; i < 6; i++) header("referer=r" + std::to_string(i));
  pattern_record r = transferred();
  EXPECT_EQ(r.new_get_pattern_string_num[GET_KIND_REFERER], 4);
  EXPECT_STREQ(r.new_get_pattern_string[GET_KIND_REFERER][3], "r3");
  EXPECT_EQ(r.new_get_pattern_string_num[GET_KIND_USERAGENT], 0);
  EXPECT_STREQ(r.new_get_pattern_string[GET_KIND_USERAGENT][0], "");
}

// Clearing only the used slots must leave the very bytes a reset leaves,
// whatever mix of slots the handlers filled (none, some, all and beyond).
TEST_F(PatternStrings, ClearUsedLeavesTheResetBytes) {
  struct Case {
    const char *what;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing", {}},
      {"one of each", {"str_pattern=^\\x41b", "pos_pattern=3=\\x01", "url=/a", "server=nginx"}},
      {"full and overflowing",
       {"str_pattern=a", "str_pattern=b", "str_pattern=c", "str_pattern=d", "str_pattern=e",
        "pos_pattern=1=a", "pos_pattern=$=b", "pos_pattern=2=c", "pos_pattern=3=d",
        "pos_pattern=4=e", "host=a", "host=b", "host=c", "host=d", "host=e",
        "cookie=" + std::string(300, 'c'), "dnsreq=x"}},
      {"refused pos pattern", {"pos_pattern=noeq", "type=t"}},
  };
  // reset_state is the byte-for-byte reference that clear_used must reproduce.
  pattern_string_state reset_state;
  pattern_strings_reset(&reset_state);
  // state is not reset between cases, so each case starts from what clear_used left after the
  // previous one.
  for (const Case &c : cases) {
    for (const std::string &line : c.lines) {
      if (line.rfind("str_pattern=", 0) == 0)
        handle_str_pattern(&state, line.c_str());
      else if (line.rfind("pos_pattern=", 0) == 0)
        handle_pos_pattern(&state, line.c_str(), "n");
      else
        header(line);
    }
    pattern_strings_clear_used(&state);
    // The comparison covers every byte, including the source text and decoded bytes of used
    // entries, and the header slots written beyond the text's terminator.
    EXPECT_EQ(memcmp(&state, &reset_state, sizeof(state)), 0) << c.what;
  }
}

// After a reset the transfer must write nothing, leaving the record identical to an all-zero one.
TEST_F(PatternStrings, ResetEmptiesEverything) {
  handle_str_pattern(&state, "str_pattern=abc");
  handle_pos_pattern(&state, "pos_pattern=1=abc", "");
  header("server=nginx");
  pattern_strings_reset(&state);
  pattern_record r = transferred();
  pattern_record zero;
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(memcmp(&r, &zero, sizeof(r)), 0);
}

}  // namespace
