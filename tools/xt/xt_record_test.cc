// The rule option records the two iptables extensions write, held byte for
// byte against the layout the kernel modules read (include/), and read
// back from what the extensions save.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "xt_drive.h"

namespace {

// Sizes of the kernel records, matching the offsets used below. appid has 64 words of id bits (256
// bytes), then the row at 256 and the mode at 260. SITECATEGORY has 64 four-byte slots, then four
// flags at 256, 260, 264 and 268.
constexpr size_t kSiteCategorySize = 272;
constexpr size_t kAppIdSize = 264;

// A record built field by field at the kernel's offsets, in host order.
struct Record {
	std::vector<unsigned char> bytes;

	explicit Record(size_t size) : bytes(size, 0) {}
	// Values are copied in host byte order, as the extensions write them.
	Record &put(size_t offset, uint32_t value)
	{
		std::memcpy(&bytes[offset], &value, sizeof(value));
		return *this;
	}
	// Each blocked slot is a 32-bit word at 4 * slot holding 1.
	Record &blocked(std::initializer_list<int> slots)
	{
		for (int slot : slots)
			put(4 * slot, 1);
		return *this;
	}
	// Uses the same word and bit as the appid match, ORed in: id 100 sets bit 3 of the word at
	// offset 12.
	Record &apps(std::initializer_list<unsigned> ids)
	{
		for (unsigned id : ids) {
			uint32_t word;
			size_t off = 4 * ((id - 1) / 32);
			std::memcpy(&word, &bytes[off], 4);
			put(off, word | (uint32_t{1} << ((id - 1) % 32)));
		}
		return *this;
	}
};

struct Parsed {
	int size = -1;
	std::vector<unsigned char> bytes;
	std::string error;
};

// Breaks saved text such as " --row 5 --app-set 7" into argv words; leading and repeated spaces
// are dropped.
std::vector<std::string> Split(const std::string &text)
{
	std::istringstream in(text);
	std::vector<std::string> words;
	std::string w;
	while (in >> w)
		words.push_back(w);
	return words;
}

Parsed Parse(xtd_kind kind, const char *name,
	     const std::vector<std::string> &args)
{
	std::vector<const char *> argv;
	for (const auto &a : args)
		argv.push_back(a.c_str());
	Parsed p;
	// Any byte xtd_parse left unwritten would show as 0xAA against the zeros of the expected
	// record.
	p.bytes.assign(512, 0xAA);
	char err[512] = "";
	p.size = xtd_parse(kind, name, static_cast<int>(argv.size()),
			   argv.data(), p.bytes.data(), p.bytes.size(), err,
			   sizeof(err));
	p.error = err;
	// Keeps only the extension's data, and nothing when the parse failed with -1.
	p.bytes.resize(p.size > 0 ? p.size : 0);
	return p;
}

std::string Show(xtd_kind kind, const char *name, bool save,
		 const std::vector<unsigned char> &record)
{
	char out[16384];
	int n = xtd_show(kind, name, save ? 1 : 0, record.data(), record.size(),
			 out, sizeof(out));
	// Non-fatal, so a failed show is reported and the caller compares an empty string.
	EXPECT_GE(n, 0);
	return n >= 0 ? std::string(out, n) : std::string();
}

class XtEnv : public ::testing::Environment {
      public:
	// Runs once before any test; every other xtd call depends on it.
	void SetUp() override { ASSERT_EQ(xtd_init(XT_EXT_DIR), 0); }
};
// gtest takes ownership of the environment and runs its SetUp before the tests.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new XtEnv);

struct RecordCase {
	const char *label;
	std::vector<std::string> args;
	Record want;
	const char *save;	// exact save text, or nullptr
	const char *print;	// exact listing text, or nullptr
};

// Parses, compares byte for byte, then feeds the saved text back in.
void CheckRecordCase(xtd_kind kind, const char *name, size_t size,
		     const RecordCase &c)
{
	// Tags failures with the case label, since all cases run inside one test.
	SCOPED_TRACE(c.label);
	Parsed got = Parse(kind, name, c.args);
	// Stops this case when the parse fails, printing the extension's error.
	ASSERT_EQ(got.size, static_cast<int>(size)) << got.error;
	EXPECT_EQ(got.bytes, c.want.bytes);

	std::string saved = Show(kind, name, true, got.bytes);
	if (c.save != nullptr) {
		EXPECT_EQ(saved, c.save);
	}
	// Reading the saved text back must give the same bytes, which is what lets save output be
	// reused as rules.
	Parsed again = Parse(kind, name, Split(saved));
	ASSERT_EQ(again.size, static_cast<int>(size)) << again.error << " for"
						      << saved;
	EXPECT_EQ(again.bytes, c.want.bytes) << "saved as:" << saved;

	if (c.print != nullptr) {
		// The listing is checked only where a case gives its exact text.
		EXPECT_EQ(Show(kind, name, false, got.bytes), c.print);
	}
}

struct ErrorCase {
	std::vector<std::string> args;
	const char *message;	// part of the error text
};

void CheckErrorCase(xtd_kind kind, const char *name, const ErrorCase &c)
{
	std::string label;
	for (const auto &a : c.args)
		label += a + " ";
	SCOPED_TRACE(label);
	Parsed got = Parse(kind, name, c.args);
	EXPECT_EQ(got.size, -1);
	// Only part of the message is matched, so cases need not repeat libxtables' wording in full.
	EXPECT_NE(got.error.find(c.message), std::string::npos)
		<< "error was: " << got.error;
}

TEST(SiteCategoryRecord, OptionsFillTheKernelLayout)
{
	const size_t n = kSiteCategorySize;
	// Overlaps and both range signs collapse on save: "5,3:6,2" sets slots 2 to 6 and saves as
	// "2-6". An empty option list saves as "" and still parses back to an all-zero record.
	const RecordCase cases[] = {
		{ "no option: HTTP mode, nothing blocked", {}, Record(n), "",
		  " SITECATEGORY" },
		{ "list with a range",
		  { "--block", "1,4,9-13" },
		  Record(n).blocked({ 1, 4, 9, 10, 11, 12, 13 }),
		  " --block 1,4,9-13",
		  " SITECATEGORY block:1,4,9-13" },
		{ "first and last slot, option given twice",
		  { "--block", "0", "--block", "63" },
		  Record(n).blocked({ 0, 63 }),
		  " --block 0,63",
		  nullptr },
		{ "colon range and overlaps",
		  { "--block", "5,3:6,2" },
		  Record(n).blocked({ 2, 3, 4, 5, 6 }),
		  " --block 2-6",
		  nullptr },
		{ "DNS mode", { "--dns-mode" }, Record(n).put(256, 1),
		  " --dns-mode", " SITECATEGORY dns-mode" },
		{ "TLS mode", { "--tls-mode" }, Record(n).put(260, 1),
		  " --tls-mode", nullptr },
		{ "block non-managed", { "--block-non-managed" },
		  Record(n).put(264, 1), " --block-non-managed", nullptr },
		{ "pass and flag", { "--pass-and-flag" },
		  Record(n).put(268, 1), " --pass-and-flag", nullptr },
		{ "everything",
		  { "--pass-and-flag", "--block", "0-63", "--tls-mode",
		    "--dns-mode", "--block-non-managed" },
		  Record(n)
			  .blocked({ 0,	 1,  2,	 3,  4,	 5,  6,	 7,  8,	 9,  10,
				     11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
				     22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
				     33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
				     44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54,
				     55, 56, 57, 58, 59, 60, 61, 62, 63 })
			  .put(256, 1)
			  .put(260, 1)
			  .put(264, 1)
			  .put(268, 1),
		  " --block 0-63 --dns-mode --tls-mode --block-non-managed "
		  "--pass-and-flag",
		  nullptr },
	};
	for (const auto &c : cases)
		CheckRecordCase(XTD_TARGET, "SITECATEGORY", n, c);
}

TEST(SiteCategoryRecord, BadValuesAreRefused)
{
	// "-1" fails with an empty lower bound, because the dash at offset 0 is taken as a range
	// separator. "1-" fails the same way on its empty upper bound.
	const ErrorCase cases[] = {
		{ { "--block", "64" }, "64 is out of range 0..63" },
		{ { "--block", "1,99" }, "99 is out of range 0..63" },
		{ { "--block", "-1" }, "is not a number" },
		{ { "--block", "abc" }, "\"abc\" is not a number" },
		{ { "--block", "3x" }, "\"3x\" is not a number" },
		{ { "--block", "1-" }, "is not a number" },
		{ { "--block", "9-4" }, "range 9-4 runs backwards" },
		{ { "--block", "1,,2" }, "empty item" },
		{ { "--block", "2," }, "empty item" },
		{ { "--block", "" }, "empty list" },
		{ { "--block" }, "incomplete option" },
		{ { "--dns-mode", "--dns-mode" }, "once" },
		{ { "!", "--tls-mode" }, "cannot be inverted" },
		{ { "--no-such-option" }, "unknown" },
	};
	for (const auto &c : cases)
		CheckErrorCase(XTD_TARGET, "SITECATEGORY", c);
}

TEST(SiteCategoryRecord, SaveKeepsWhatTheTargetActsOn)
{
	// Records written by other tools may hold any nonzero value; saved
	// rules keep what the target does with them.
	Record other = Record(kSiteCategorySize).put(4 * 7, 5).put(256, 9).put(
		264, 2);
	// The slot and DNS values of 5 and 9 save as plain options, while 2 at offset 264 produces no
	// --block-non-managed.
	EXPECT_EQ(Show(XTD_TARGET, "SITECATEGORY", true, other.bytes),
		  " --block 7 --dns-mode");
}

TEST(AppIdRecord, OptionsFillTheKernelLayout)
{
	const size_t n = kAppIdSize;
	// For "one id", id 7 is bit 6 of word 0, giving 0x40. For the edges, ids 1 and 32 are bits 0
	// and 31 of word 0, 33 is bit 0 of the word at 4, and 2048 is bit 31 of the word at 252.
	// Policy mode stores 1 at 260.
	const RecordCase cases[] = {
		{ "one id in set mode",
		  { "--row", "5", "--app-set", "7" },
		  Record(n).put(0, 0x40).put(256, 5),
		  " --row 5 --app-set 7",
		  " appid row:5 app-set:7" },
		{ "word and bit edges",
		  { "--app-set", "1,32,33,2048", "--row", "8", "--mode", "set" },
		  Record(n)
			  .put(0, 0x80000001u)
			  .put(4, 1)
			  .put(252, 0x80000000u)
			  .put(256, 8),
		  " --row 8 --app-set 1,32-33,2048",
		  nullptr },
		{ "ranges, repeated option",
		  { "--row", "2147483647", "--app-set", "1-64", "--app-set",
		    "100:102" },
		  Record(n)
			  .put(0, 0xffffffffu)
			  .put(4, 0xffffffffu)
			  .apps({ 100, 101, 102 })
			  .put(256, 0x7fffffff),
		  " --row 2147483647 --app-set 1-64,100-102",
		  nullptr },
		{ "policy mode",
		  { "--row", "1", "--mode", "policy" },
		  Record(n).put(256, 1).put(260, 1),
		  " --row 1 --mode policy",
		  " appid row:1 mode:policy" },
		{ "policy chosen, then set again",
		  { "--row", "3", "--mode", "set", "--app-set", "2048" },
		  Record(n).put(252, 0x80000000u).put(256, 3),
		  " --row 3 --app-set 2048",
		  nullptr },
	};
	for (const auto &c : cases)
		CheckRecordCase(XTD_MATCH, "appid", n, c);
}

TEST(AppIdRecord, BadValuesAreRefused)
{
	// A missing --row is refused as a mandatory option. "-1" and "x" fail in libxtables' number
	// parsing, so only "row" is matched.
	const ErrorCase cases[] = {
		{ { "--app-set", "1" }, "--row" },
		{ { "--row", "0", "--app-set", "1" }, "out of range" },
		{ { "--row", "-1", "--app-set", "1" }, "row" },
		{ { "--row", "2147483648", "--app-set", "1" }, "out of range" },
		{ { "--row", "x", "--app-set", "1" }, "row" },
		{ { "--row", "1", "--app-set", "0" }, "0 is out of range 1..2048" },
		{ { "--row", "1", "--app-set", "2049" },
		  "2049 is out of range 1..2048" },
		{ { "--row", "1", "--app-set", "5-2" }, "runs backwards" },
		{ { "--row", "1", "--app-set", "1,,3" }, "empty item" },
		{ { "--row", "1" }, "set mode needs --app-set" },
		{ { "--row", "1", "--mode", "policy", "--app-set", "3" },
		  "no effect with --mode policy" },
		{ { "--row", "1", "--mode", "Policy" },
		  "\"Policy\" is neither set nor policy" },
		{ { "--row", "1", "--row", "2", "--app-set", "1" }, "once" },
		{ { "--row", "1", "!", "--app-set", "1" }, "cannot be inverted" },
	};
	for (const auto &c : cases)
		CheckErrorCase(XTD_MATCH, "appid", c);
}

TEST(XtHelp, NamesEveryOption)
{
	char out[8192];
	ASSERT_GT(xtd_help(XTD_MATCH, "appid", out, sizeof(out)), 0);
	// "1..2048" comes from the bound printed in the help text, so this also pins that limit.
	for (const char *opt : { "--row", "--mode", "--app-set", "1..2048" })
		EXPECT_NE(std::strstr(out, opt), nullptr) << opt;
	// Reuses out; each call rewrites it with its own terminator.
	ASSERT_GT(xtd_help(XTD_TARGET, "SITECATEGORY", out, sizeof(out)), 0);
	for (const char *opt :
	     { "--block", "--dns-mode", "--tls-mode", "--block-non-managed",
	       "--pass-and-flag", "32 Reserved", " 0 Non-Managed" })
		EXPECT_NE(std::strstr(out, opt), nullptr) << opt;
}

}  // namespace
