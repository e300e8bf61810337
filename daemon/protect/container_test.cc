/*
 * Tests the container reader from the caller's side, using files that make_container writes from
 * plain text, with options that change digit case, filler, truncation, compression or pass phrase.
 * read_all plays the caller of container_next_line: it opens the file, skips the 32-character
 * digest and calls until the result is not 1. Every test captures the log and compares it exactly
 * with the expected messages formatted with the file's path. The last group checks that
 * container_load plus container_slice_line yields the same Outcome, with the same messages, lines,
 * check result and end, as container_check followed by the line reader.
 */
#include "protect/container.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "protect/test_support.h"

namespace {

using protect_test::LogCapture;
using protect_test::make_container;
using protect_test::read_file;
using protect_test::ScratchDir;
using protect_test::write_file;

// This 1 MiB capacity is the default for read_all and for the one-pass comparison. Tests that need
// a full buffer pass a smaller capacity instead.
constexpr int kLibraryBuffer = 1048576;  // what the parser hands the reader

// Two blocks separated by an empty line. The final "[end]" has no line feed, so the reader must
// hand out a last line without one.
const std::string kSample =
    "[begin]\n"
    "name=sample one\n"
    "url=/index.html\n"
    "[end]\n"
    "\n"
    "[begin]\n"
    "name=sample two\n"
    "[end]";  // last line without a line feed

std::string library_phrase() {
  return std::string(container_library_phrase());
}

struct ReadResult {
  std::vector<std::string> lines;
  // 99 is not a value the reader returns. It therefore shows that container_next_line was never
  // called, because the open or the digest read failed.
  int last = 99;  // result of the call that ended the reading
};

// Follows the caller's side of the contract: open, skip the digest field,
// call the reader until it stops returning 1.
ReadResult read_all(LogSink &log, const std::string &path, int capacity = kLibraryBuffer,
                    const std::string &pass = library_phrase()) {
  ReadResult r;
  FILE *fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return r;
  // Reading the 32-character digest field leaves fp just after it, the position
  // container_next_line expects on its first call.
  std::array<char, 32> head{};
  if (std::fread(head.data(), 1, head.size(), fp) != head.size()) {
    std::fclose(fp);
    return r;
  }
  std::vector<char> plain(static_cast<size_t>(capacity));
  // plain_len starts as the capacity. The first call, which sees pos 0 and inflates, replaces it
  // with the text length.
  int plain_len = capacity;
  int pos = 0;
  std::array<char, 256> line{};
  for (;;) {
    r.last = container_next_line(log, fp, path.c_str(), pass.data(), static_cast<int>(pass.size()),
                                 plain.data(), &plain_len, &pos, line.data());
    // The loop stops on 0 (no lines left) or -1 (failure), and r.last keeps which one ended the
    // reading.
    if (r.last != 1) break;
    r.lines.emplace_back(line.data());
  }
  std::fclose(fp);
  return r;
}

// Lines keep their line feeds, so the joined string equals the original text only when every line
// was handed out whole.
std::string joined(const std::vector<std::string> &lines) {
  std::string all;
  for (const std::string &l : lines) all += l;
  return all;
}

// Fills the path into a message format, as the reader's log does, within 1023 characters.
std::string with_log(const char *format, const std::string &path) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, format, path.c_str());
  return buf;
}

// Larger than one 512-character chunk many times over, so inflation runs
// through many reads.
std::string big_text() {
  // 3000 blocks of three lines give 9000 lines. The number in each name is i*7919 % 10007, so i =
  // 2 gives 15838 - 10007 = 5831.
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += "[begin]\nname=app " + std::to_string(i * 7919 % 10007) + "\n[end]\n";
  return text;
}

// The same sample, written with lower, upper and mixed-case hex digits, must pass the check and
// read back identically, with no log line at all.
TEST(ContainerCheck, AcceptsIndependentContainersInAnyDigitCase) {
  ScratchDir dir;
  LogCapture log;
  for (const char *c : {"--case lower", "--case upper", "--case mixed"}) {
    const std::string path = make_container(dir, "lib.pat", kSample, c);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(container_check(log, path.c_str()), 0) << c;
    ReadResult r = read_all(log, path);
    EXPECT_EQ(r.last, 0) << c;
    EXPECT_EQ(joined(r.lines), kSample) << c;
  }
  EXPECT_TRUE(log.lines.empty());
}

TEST(ContainerCheck, RefusesMalformedOrAlteredFiles) {
  ScratchDir dir;
  const std::string good_path = make_container(dir, "good.pat", kSample, "--filler-blocks 2");
  ASSERT_FALSE(good_path.empty());
  const std::string good = read_file(good_path);
  // More than 96 characters keeps every index used below, such as 40, 70 and size-32, inside the
  // file and past the 32-character digest.
  ASSERT_GT(good.size(), 96u);

  // The digit becomes 0 or 1, so the file stays valid hex. Only the digest comparison can catch
  // the change.
  auto flip = [](std::string s, size_t at) {
    s[at] = s[at] == '0' ? '1' : '0';
    return s;
  };
  struct Case {
    const char *name;
    std::string content;
    const char *log;  // nullptr: accepted
  } cases[] = {
      {"empty", "", "in_file %s is short\r\n"},
      {"33 characters", std::string(33, '0'), "in_file %s's size is wrong\r\n"},
      {"line feed appended", good + "\n", "in_file %s's size is wrong\r\n"},
      {"digest of nothing", "d41d8cd98f00b204e9800998ecf8427e", nullptr},
      {"digest of nothing, upper case", "D41D8CD98F00B204E9800998ECF8427E", nullptr},
      {"wrong digest of nothing", "d41d8cd98f00b204e9800998ecf8427f",
       "in_file %s's content cannot be altered\r\n"},
      {"non-hex in digest", "x" + good.substr(1), "in_file %s's format is not hex\r\n"},
      {"non-hex in ciphertext", good.substr(0, 70) + "g" + good.substr(71),
       "in_file %s's format is not hex\r\n"},
      {"line break in ciphertext", good.substr(0, 31) + "\n" + good.substr(32),
       "in_file %s's format is not hex\r\n"},
      {"first ciphertext digit changed", flip(good, 32),
       "in_file %s's content cannot be altered\r\n"},
      {"last ciphertext digit changed", flip(good, good.size() - 1),
       "in_file %s's content cannot be altered\r\n"},
      {"digest digit changed", flip(good, 5), "in_file %s's content cannot be altered\r\n"},
      {"one block dropped", good.substr(0, good.size() - 32),
       "in_file %s's content cannot be altered\r\n"},
      {"untouched", good, nullptr},
  };
  // Every case reuses one path with a fresh LogCapture. A refused file must log exactly one
  // message, and an accepted one none.
  for (const Case &c : cases) {
    const std::string path = dir.file("case.pat");
    write_file(path, c.content);
    LogCapture log;
    const int rc = container_check(log, path.c_str());
    if (c.log == nullptr) {
      EXPECT_EQ(rc, 0) << c.name;
      EXPECT_TRUE(log.lines.empty()) << c.name;
    } else {
      EXPECT_EQ(rc, -1) << c.name;
      ASSERT_EQ(log.lines.size(), 1u) << c.name;
      EXPECT_EQ(log.lines[0], with_log(c.log, path)) << c.name;
    }
  }
}

TEST(ContainerCheck, SizeLimits) {
  ScratchDir dir;
  LogCapture log;
  const std::string missing = dir.file("missing.pat");
  EXPECT_EQ(container_check(log, missing.c_str()), -1);

  // Sparse files: the size rules come before any reading.
  const std::string over = dir.file("over.pat");
  write_file(over, "");
  // truncate makes a sparse file of 104857600 + 32 characters. It passes the multiple-of-32 rule,
  // so the size limit alone refuses it, and that happens before anything is read.
  ASSERT_EQ(truncate(over.c_str(), 104857600 + 32), 0);
  EXPECT_EQ(container_check(log, over.c_str()), -1);

  // Exactly at the limit the size is accepted and the content is read.
  const std::string limit = dir.file("limit.pat");
  write_file(limit, "");
  // 104857600 = 32 × 3276800, which passes both size rules. The head then reads as NUL bytes, so
  // the hex test of the digest field refuses the file.
  ASSERT_EQ(truncate(limit.c_str(), 104857600), 0);
  EXPECT_EQ(container_check(log, limit.c_str()), -1);

  // The missing file's message comes from the size lookup failing, before any open is tried.
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{with_log("in_file %s does not exist\r\n", missing),
                                      with_log("in_file %s is too large\r\n", over),
                                      with_log("in_file %s's format is not hex\r\n", limit)}));
}

TEST(ContainerNextLine, HandsOutEveryLineOfAMultiChunkLibrary) {
  ScratchDir dir;
  LogCapture log;
  const std::string text = big_text();
  const std::string path = make_container(dir, "big.pat", text, "--case mixed");
  ASSERT_FALSE(path.empty());
  // More than four 512-character chunks, so the first call's inflation runs through several reads.
  ASSERT_GT(read_file(path).size(), 4u * 512);
  ASSERT_EQ(container_check(log, path.c_str()), 0);
  ReadResult r = read_all(log, path);
  EXPECT_EQ(r.last, 0);
  // 3000 blocks × 3 lines = 9000 lines.
  EXPECT_EQ(r.lines.size(), 9000u);
  EXPECT_EQ(joined(r.lines), text);
  EXPECT_TRUE(log.lines.empty());
}

// A line may hold 255 bytes, its line feed included. 254 characters plus a line feed (255) pass,
// and 255 characters ending the text with no line feed pass. 255 characters plus a line feed, or
// 256 without one, are refused after earlier lines have been handed out.
TEST(ContainerNextLine, SlicesLinesAtTheLimits) {
  ScratchDir dir;
  const std::string l254(254, 'a');
  const std::string l255(255, 'b');
  struct Case {
    const char *name;
    std::string plain;
    std::vector<std::string> lines;
    int last;
    bool too_long;
  } cases[] = {
      {"empty text", "", {}, 0, false},
      {"single line feed", "\n", {"\n"}, 0, false},
      {"last line without line feed", "one\ntwo", {"one\n", "two"}, 0, false},
      {"254 characters and line feed", l254 + "\nend\n", {l254 + "\n", "end\n"}, 0, false},
      {"255 characters without line feed at the end", "x\n" + l255, {"x\n", l255}, 0, false},
      {"255 characters and line feed", "first\n" + l255 + "\nafter\n", {"first\n"}, -1, true},
      {"256 characters without line feed at the end",
       "first\n" + l255 + "c",
       {"first\n"},
       -1,
       true},
  };
  for (const Case &c : cases) {
    LogCapture log;
    // Each case rewrites slice.pat and logs into its own capture, so messages do not carry over
    // between cases.
    const std::string path = make_container(dir, "slice.pat", c.plain);
    ASSERT_FALSE(path.empty());
    ReadResult r = read_all(log, path);
    EXPECT_EQ(r.last, c.last) << c.name;
    EXPECT_EQ(r.lines, c.lines) << c.name;
    if (c.too_long) {
      EXPECT_EQ(
          log.lines,
          std::vector<std::string>{"in_file " + path +
                                   "'s plain text line is too long(max 255 bytes one line)\r\n"})
          << c.name;
    } else {
      EXPECT_TRUE(log.lines.empty()) << c.name;
    }
  }
}

TEST(ContainerNextLine, TooLongLineKeepsReadPosition) {
  ScratchDir dir;
  LogCapture log;
  // The text is "ok\n" (3 bytes) plus 300 'z' plus a line feed, 304 bytes in all. That is the
  // plain_len the first call must report.
  const std::string path = make_container(dir, "long.pat", "ok\n" + std::string(300, 'z') + "\n");
  ASSERT_FALSE(path.empty());
  FILE *fp = std::fopen(path.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  std::array<char, 32> head{};
  ASSERT_EQ(std::fread(head.data(), 1, head.size(), fp), head.size());
  std::vector<char> plain(4096);
  int plain_len = 4096;
  int pos = 0;
  std::array<char, 256> line{};
  const std::string pass = library_phrase();
  EXPECT_EQ(container_next_line(log, fp, path.c_str(), pass.data(), 16, plain.data(), &plain_len,
                                &pos, line.data()),
            1);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(plain_len, 304);
  EXPECT_EQ(container_next_line(log, fp, path.c_str(), pass.data(), 16, plain.data(), &plain_len,
                                &pos, line.data()),
            -1);
  // The refused 301-byte line leaves the position at 3, just after "ok\n", so a retry would meet
  // the same line again.
  EXPECT_EQ(pos, 3);
  std::fclose(fp);
}

TEST(ContainerNextLine, InflationFailuresYieldNoLine) {
  ScratchDir dir;
  const std::string text = big_text();
  // The stream is cut short at a block boundary (so no filler follows that
  // inflate could choke on); the digest still fits.
  const std::string cut = make_container(dir, "cut.pat", text, "--truncate 192");
  const std::string other = make_container(dir, "other.pat", text, "", "Another*Phrase16");
  const std::string raw = make_container(dir, "raw.pat", text.substr(0, 4000), "--raw");
  const std::string dict = make_container(dir, "dict.pat", kSample, "--dict '[begin]'");
  const std::string tiny = make_container(dir, "tiny.pat", "abc\n");
  ASSERT_FALSE(cut.empty() || other.empty() || raw.empty() || dict.empty() || tiny.empty());

  // A file holding only a digest passes the check, since the loop reads no ciphertext and the
  // digest of zero bytes matches. The reader's first fread then returns 0 and logs "finished".
  const std::string empty_digest = dir.file("nothing.pat");
  write_file(empty_digest, "d41d8cd98f00b204e9800998ecf8427e");
  // The reader alone: odd-sized rest and non-hex rest.
  const std::string odd = dir.file("odd.pat");
  // Eight extra characters make the size no multiple of 32, so the check refuses the file. The
  // reader fails its chunk on the chars % 32 test before the stream can end.
  write_file(odd, read_file(tiny) + std::string(8, '0'));
  const std::string nonhex = dir.file("nonhex.pat");
  std::string nh = read_file(tiny);
  // Index 40 lies in the first 32-character ciphertext group after the digest, so hex decoding of
  // the first chunk fails.
  nh[40] = 'q';
  write_file(nonhex, nh);

  struct Case {
    const char *name;
    std::string path;
    bool check_passes;
    const char *log;
    int capacity = kLibraryBuffer;
  } cases[] = {
      {"digest of nothing", empty_digest, true, "read in_file %s finished\r\n"},
      {"stream cut short", cut, true, "read in_file %s finished\r\n"},
      {"another pass phrase", other, true, "in_file %s failed to inflate\r\n"},
      {"payload that is no zlib stream", raw, true, "in_file %s failed to inflate\r\n"},
      {"stream that needs a dictionary", dict, true, "in_file %s failed to inflate\r\n"},
      {"rest not whole blocks", odd, false, "in_file %s fread failed\r\n"},
      {"non-hex in the ciphertext", nonhex, false, "in_file %s's format is not hex\r\n"},
  };
  for (const Case &c : cases) {
    LogCapture log;
    // Whether the check passes is compared, but its messages are cleared. Only the reader's
    // messages are asserted.
    EXPECT_EQ(container_check(log, c.path.c_str()) == 0, c.check_passes) << c.name;
    log.lines.clear();
    ReadResult r = read_all(log, c.path, c.capacity);
    // Each case must end in -1 without handing out a single line, since every line comes after the
    // whole text is inflated.
    EXPECT_EQ(r.last, -1) << c.name;
    EXPECT_TRUE(r.lines.empty()) << c.name;
    EXPECT_EQ(log.lines, std::vector<std::string>{with_log(c.log, c.path)}) << c.name;
  }
}

TEST(ContainerNextLine, TextLargerThanTheBufferFailsBeforeAnyLine) {
  ScratchDir dir;
  const std::string text = big_text();
  const std::string path = make_container(dir, "big.pat", text);
  ASSERT_FALSE(path.empty());
  const int size = static_cast<int>(text.size());
  {
    LogCapture log;
    // One byte short: inflate fills the buffer and can make no further progress. The stream never
    // reports its end, so the reader runs out of input and logs one "finished" message.
    ReadResult r = read_all(log, path, size - 1);
    EXPECT_EQ(r.last, -1);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(log.lines.size(), 1u);
  }
  {
    // A text that fills the buffer exactly still fits.
    LogCapture log;
    // A stream that ends exactly at the buffer's end still counts as loaded.
    ReadResult r = read_all(log, path, size);
    EXPECT_EQ(r.last, 0);
    EXPECT_EQ(joined(r.lines), text);
    EXPECT_TRUE(log.lines.empty());
  }
}

TEST(ContainerNextLine, NothingAfterTheStreamIsRead) {
  ScratchDir dir;
  LogCapture log;
  // Filler and garbage beyond the chunk that ends the stream never matter
  // to the reader (the check has covered the whole file already).
  const std::string path = make_container(
      dir, "trail.pat", kSample, "--filler-blocks 40 --trailer '" + std::string(600, 'Z') + "'");
  ASSERT_FALSE(path.empty());
  // The reader stops as soon as the stream ends, so the 40 filler blocks and the 600-character
  // trailer are never decoded. Only read_all is called here, not the check.
  ReadResult r = read_all(log, path);
  EXPECT_EQ(r.last, 0);
  EXPECT_EQ(joined(r.lines), kSample);
  EXPECT_TRUE(log.lines.empty());
}

TEST(ContainerNextLine, EmptyOrRefusedPassPhrase) {
  ScratchDir dir;
  const std::string path = make_container(dir, "lib.pat", kSample);
  ASSERT_FALSE(path.empty());
  LogCapture log;
  // An empty phrase gives a key, but the wrong one, so inflation fails on the decrypted data.
  ReadResult r = read_all(log, path, kLibraryBuffer, "");
  // An empty pass phrase is still a phrase: this only fails to inflate.
  EXPECT_EQ(r.last, -1);
  EXPECT_EQ(log.lines,
            std::vector<std::string>{with_log("in_file %s failed to inflate\r\n", path)});

  log.lines.clear();
  FILE *fp = std::fopen(path.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  // fseek to 32 skips the digest field as read_all's fread does. A length of -1 below makes the
  // decrypt step fail instead of inflate.
  ASSERT_EQ(std::fseek(fp, 32, SEEK_SET), 0);
  std::vector<char> plain(1024);
  int plain_len = 1024;
  int pos = 0;
  std::array<char, 256> line{};
  EXPECT_EQ(container_next_line(log, fp, path.c_str(), "x", -1, plain.data(), &plain_len, &pos,
                                line.data()),
            -1);
  std::fclose(fp);
  EXPECT_EQ(log.lines,
            std::vector<std::string>{with_log("in_file %s failed to decrypt\r\n", path)});
}

TEST(ContainerNextLine, TwoContainersReadSideBySide) {
  ScratchDir dir;
  LogCapture log;
  const std::string a = make_container(dir, "a.pat", "a1\na2\na3\n");
  const std::string b = make_container(dir, "b.pat", "b1\nb2");
  ASSERT_FALSE(a.empty() || b.empty());
  // Each reader keeps its own fp, buffer, length and position. All reading state lives with the
  // caller, which lets two files be read in turn.
  struct Reader {
    FILE *fp;
    std::vector<char> plain = std::vector<char>(1024);
    int plain_len = 1024;
    int pos = 0;
    std::array<char, 256> line{};
  } ra{std::fopen(a.c_str(), "rb")}, rb{std::fopen(b.c_str(), "rb")};
  ASSERT_TRUE(ra.fp != nullptr && rb.fp != nullptr);
  std::fseek(ra.fp, 32, SEEK_SET);
  std::fseek(rb.fp, 32, SEEK_SET);
  const std::string pass = library_phrase();
  std::string seen;
  for (int i = 0; i < 4; ++i) {
    for (Reader *r : {&ra, &rb}) {
      const char *path = r == &ra ? a.c_str() : b.c_str();
      if (container_next_line(log, r->fp, path, pass.data(), 16, r->plain.data(), &r->plain_len,
                              &r->pos, r->line.data()) == 1)
        seen += r->line.data();
      else
        seen += "|";
    }
  }
  std::fclose(ra.fp);
  std::fclose(rb.fp);
  // Rounds give a1 b1, then a2 b2 (no line feed), then a3 and a 0 from b, then 0 from both, making
  // "a1\nb1\na2\nb2a3\n|||".
  EXPECT_EQ(seen, "a1\nb1\na2\nb2a3\n|||");
  EXPECT_TRUE(log.lines.empty());
}

// ---- one pass: container_load + container_slice_line ---------------------

// What the parser sees of a container: the messages in order, the lines,
// whether the check passed and how the reading ended.
struct Outcome {
  // The defaulted == compares all four fields at once, so one EXPECT_EQ covers messages, lines,
  // check result and end.
  std::vector<std::string> log;
  std::vector<std::string> lines;
  bool checked = false;
  int last = 99;
  bool operator==(const Outcome &) const = default;
};

// Used by gtest to print an Outcome when a comparison fails. Lines are only counted, not printed.
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  os << "checked=" << o.checked << " last=" << o.last << " lines=" << o.lines.size() << " log:";
  for (const std::string &l : o.log) os << " [" << l << "]";
  return os;
}

// The check, then the line reader from the start of the file.
Outcome check_then_read(const std::string &path, int capacity, const std::string &pass) {
  LogCapture log;
  Outcome o;
  o.checked = container_check(log, path.c_str()) == 0;
  // The line reader runs only after a passing check, just as one_pass never hands out the text of
  // a file that fails its check.
  if (o.checked) {
    ReadResult r = read_all(log, path, capacity, pass);
    o.lines = r.lines;
    o.last = r.last;
  }
  o.log = log.lines;
  return o;
}

Outcome one_pass(const std::string &path, int capacity, const std::string &pass) {
  LogCapture log;
  Outcome o;
  std::vector<char> plain(static_cast<size_t>(capacity));
  int plain_len = capacity;
  const ContainerLoad r = container_load(log, path.c_str(), pass.data(),
                                         static_cast<int>(pass.size()), plain.data(), &plain_len);
  // kCheckFailed leaves last at 99 and kReadFailed sets -1, matching what check_then_read records
  // for a refused file and for a failing first read.
  o.checked = r != ContainerLoad::kCheckFailed;
  if (r == ContainerLoad::kReadFailed) o.last = -1;
  if (r == ContainerLoad::kLoaded) {
    // On kLoaded the reported length must fit in the capacity that went in through plain_len.
    EXPECT_LE(plain_len, capacity);
    int pos = 0;
    std::array<char, 256> line{};
    while ((o.last = container_slice_line(log, path.c_str(), plain.data(), plain_len, &pos,
                                          line.data())) == 1)
      o.lines.emplace_back(line.data());
  }
  o.log = log.lines;
  return o;
}

// Text that deflate cannot shrink much, so that its container runs over
// several of the pieces one pass reads at a time.
std::string noisy_text(int lines) {
  // Each line is "host=" plus 24 letters plus a line feed, 30 bytes, so 6000 lines make 180000
  // bytes. x steps as an unsigned value that wraps modulo 2^32, and each letter comes from its
  // bits above 16 taken modulo 26.
  std::string text;
  unsigned x = 12345;
  for (int i = 0; i < lines; ++i) {
    text += "host=";
    for (int k = 0; k < 24; ++k) {
      x = x * 1103515245u + 12345u;
      text += static_cast<char>('a' + (x >> 16) % 26);
    }
    text += "\n";
  }
  return text;
}

TEST(ContainerLoad, SameMessagesAndLinesAsCheckThenReader) {
  ScratchDir dir;
  const std::string pass = library_phrase();
  const std::string text = big_text();
  const std::string good = make_container(dir, "good.pat", kSample, "--filler-blocks 2");
  const std::string noisy = make_container(dir, "noisy.pat", noisy_text(6000), "--case mixed");
  const std::string other = make_container(dir, "other.pat", text, "", "Another*Phrase16");
  ASSERT_FALSE(good.empty() || noisy.empty() || other.empty());
  // More than 4 × 32768 characters, so one pass reads the file in more than four pieces.
  ASSERT_GT(read_file(noisy).size(), 4u * 32768);
  const std::string good_text = read_file(good);
  const std::string other_text = read_file(other);
  auto flip = [](std::string s, size_t at) {
    s[at] = s[at] == '0' ? '1' : '0';
    return s;
  };
  auto written = [&](const char *name, const std::string &content) {
    const std::string path = dir.file(name);
    write_file(path, content);
    return path;
  };
  const std::string tiny = make_container(dir, "tiny.pat", "abc\n");
  ASSERT_FALSE(tiny.empty());
  std::string nonhex_tail = read_file(noisy);
  nonhex_tail[nonhex_tail.size() - 3] = 'g';  // past the end of the stream

  struct Case {
    const char *name;
    std::string path;
    std::string pass;
  } cases[] = {
      {"sample with filler", good, pass},
      {"several pieces, mixed case", noisy, pass},
      {"many lines", make_container(dir, "big.pat", text), pass},
      {"missing file", dir.file("none.pat"), pass},
      {"empty file", written("empty.pat", ""), pass},
      {"33 characters", written("33.pat", std::string(33, '0')), pass},
      {"non-hex digest", written("nhd.pat", "x" + good_text.substr(1)), pass},
      {"non-hex after the stream", written("nht.pat", nonhex_tail), pass},
      {"digit changed", written("flip.pat", flip(good_text, 40)), pass},
      {"digest of nothing", written("nothing.pat", "d41d8cd98f00b204e9800998ecf8427e"), pass},
      {"rest not whole blocks", written("odd.pat", read_file(tiny) + std::string(8, '0')), pass},
      // The payload would fail to inflate, but the digest fails first: only
      // the check speaks.
      {"other phrase, digit changed", written("other-flip.pat", flip(other_text, 100)), pass},
      {"other phrase", other, pass},
      {"refused pass phrase length", good, ""},
      {"stream cut short", make_container(dir, "cut.pat", text, "--truncate 192"), pass},
      {"no zlib stream", make_container(dir, "raw.pat", text.substr(0, 4000), "--raw"), pass},
      {"needs a dictionary", make_container(dir, "dict.pat", kSample, "--dict '[begin]'"), pass},
      {"line of 256 bytes",
       make_container(dir, "long.pat", "ok\n" + std::string(255, 'z') + "\nnext\n"), pass},
      {"garbage after the stream",
       make_container(dir, "trail.pat", kSample, "--filler-blocks 40"), pass},
  };
  // SCOPED_TRACE puts the case name into any failure raised inside the loop.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome want = check_then_read(c.path, kLibraryBuffer, c.pass);
    EXPECT_EQ(one_pass(c.path, kLibraryBuffer, c.pass), want);
  }
  // A negative phrase length: the check passes, the key cannot be made.
  LogCapture log;
  std::vector<char> plain(1024);
  int plain_len = 1024;
  EXPECT_EQ(container_load(log, good.c_str(), "x", -1, plain.data(), &plain_len),
            ContainerLoad::kReadFailed);
  // Exactly one message, the decrypt failure, follows the passing check. Nothing is logged about
  // inflation.
  EXPECT_EQ(log.lines, std::vector<std::string>{with_log("in_file %s failed to decrypt\r\n", good)});
}

TEST(ContainerLoad, TextLargerThanTheBufferEndsAsTheReaderEnds) {
  // The one pass hands inflate far larger steps than the line reader; where
  // the buffer runs full, both must end alike, for every size of buffer
  // (and a stream ending exactly at the buffer's end still loads).
  ScratchDir dir;
  const std::string pass = library_phrase();
  const std::string text = noisy_text(6000);
  const std::string path = make_container(dir, "noisy.pat", text);
  ASSERT_FALSE(path.empty());
  const int size = static_cast<int>(text.size());
  // The capacities include 256 bytes (the line reader's step), 16384 bytes (one piece of the one
  // pass), a few values just under the text's size, the size itself and one more. Each is a point
  // where the larger steps of the one pass could end differently from the line reader's.
  for (int capacity : {1, 100, 255, 256, 257, 4000, 16384, 16385, 40000, size / 2, size - 4096,
                       size - 257, size - 31, size - 2, size - 1, size, size + 1}) {
    SCOPED_TRACE(capacity);
    const Outcome want = check_then_read(path, capacity, pass);
    // Lines appear only when the whole text fits, that is, when the capacity is at least the
    // text's size.
    EXPECT_EQ(want.lines.empty(), capacity < size);
    EXPECT_EQ(one_pass(path, capacity, pass), want);
  }
  // Negative capacity: refused without a message once the check passed.
  LogCapture log;
  // A capacity of -1 with no buffer: container_load runs only the check, then returns kReadFailed
  // without a message.
  int plain_len = -1;
  EXPECT_EQ(container_load(log, path.c_str(), pass.data(), 16, nullptr, &plain_len),
            ContainerLoad::kReadFailed);
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
