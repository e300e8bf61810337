// The lookup and the image checks of the category database, in user space,
// on images made by the database compiler.
#include "catdb.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sitedb.h"

namespace {

// Builds a small image whose eight entries each serve a lookup case: a bare name under a more
// specific one, mixed case, an address literal, a deep name, a category-0 entry and an xn-- label.
// Every add must report kNew, so a name the builder repeats or refuses fails the test instead of
// quietly leaving the image smaller.
std::vector<uint8_t> sample_image() {
  sitedb::Builder b;
  const std::pair<const char *, int> entries[] = {
      {"example", 7},       {"news.example", 2},     {"shop.test", 6},
      {"Mixed.Case.TEST", 4}, {"192.0.2.10", 19},    {"deep.a.b.c.d.test", 3},
      {"nm.example", 0},    {"xn--bcher-kva.example", 26},
  };
  for (const auto &[name, cat] : entries) EXPECT_EQ(b.add(name, cat), sitedb::Builder::Added::kNew);
  return b.build();
}

// Rewrites the checksum after a test changed the image on purpose.
void refresh_crc(std::vector<uint8_t> &image, size_t field) {
  // The field is zeroed first because catdb_check computes the CRC with that field counted as 0. A
  // CRC taken over the old stored value would never match. The result is copied back in host byte
  // order, the order catdb_check reads it in.
  std::memset(image.data() + field, 0, 4);
  uint32_t crc = static_cast<uint32_t>(::crc32(0, image.data(), static_cast<uInt>(image.size())));
  std::memcpy(image.data() + field, &crc, 4);
}

// The name goes in with an explicit length and no terminator, as catdb_lookup is called on packet
// data. An empty name may give a null data pointer with length 0, which host_part refuses before
// reading any byte.
int lookup(const catdb &db, const std::string &name) {
  // a buffer of exactly the name's bytes: reading past it trips ASan
  std::vector<char> exact(name.begin(), name.end());
  return catdb_lookup(&db, exact.data(), exact.size());
}

struct Case {
  std::string name;
  int want;
};

// Every case runs against one checked image, so a result shows the lookup alone and never a check
// failure.
TEST(CatdbLookup, NamesLabelsCasePortsLiterals) {
  std::vector<uint8_t> image = sample_image();
  catdb db{};
  ASSERT_EQ(catdb_check(&db, image.data(), image.size(), nullptr), CATDB_OK);

  // Three 63-byte labels and their dots make 192 bytes, 53 b's make 245, and ".example" makes 253,
  // exactly CATDB_NAME_MAX.
  const std::string label63(63, 'a');
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(53, 'b') + ".example";
  ASSERT_EQ(long253.size(), 253u);
  std::string many_labels;
  // 123 copies of "a." are 246 bytes, and "example" brings the name to 253.
  for (int i = 0; i < 123; ++i) many_labels += "a.";
  many_labels += "example";  // 124 labels, 253 characters
  ASSERT_EQ(many_labels.size(), 253u);
  std::string many_labels_127;
  // 126 copies of "a." are 252 bytes, and the final "a" gives 253 bytes in 127 labels,
  // CATDB_LABELS_MAX. The lookup then has 126 dots, one under the limit it refuses.
  for (int i = 0; i < 126; ++i) many_labels_127 += "a.";
  many_labels_127 += "a";  // the most labels a name can have

  // "news.example:123456" counts six digits, one more than a port allows. "a:1:2" loses only ":2",
  // and the colon left in "a:1" is no host character. "c"+long253 is 254 bytes.
  // "a."+many_labels_127 is 255 bytes, so it is refused for its length before its 128 labels
  // count. "0.2.10" has an all-digit top label but only three parts, so it is unknown rather than
  // malformed.
  const Case cases[] = {
      // whole labels from the right, most specific entry first
      {"news.example", 2},
      {"a.news.example", 2},
      {"x.y.news.example", 2},
      {"other.example", 7},
      {"example", 7},
      {"fakenews.example", 7},  // a label is matched whole, not its end
      {"ashop.test", CATDB_UNKNOWN},
      {"shop.test", 6},
      {"test", CATDB_UNKNOWN},
      {"news.example.test", CATDB_UNKNOWN},
      {"nm.example", 0},  // an entry may say "Non-Managed" under a broader one
      {"deep.a.b.c.d.test", 3},
      {"a.b.c.d.test", CATDB_UNKNOWN},
      {"www.deep.a.b.c.d.test", 3},
      // case and the trailing dot
      {"NEWS.Example", 2},
      {"mixed.case.test", 4},
      {"www.MIXED.case.Test", 4},
      {"news.example.", 2},
      {"news.example..", CATDB_MALFORMED},
      {".", CATDB_MALFORMED},
      // ports
      {"news.example:8080", 2},
      {"news.example.:443", 2},
      {"shop.test:1", 6},
      {"news.example:", CATDB_MALFORMED},
      {"news.example:123456", CATDB_MALFORMED},
      {"news.example:80a", CATDB_MALFORMED},
      {"a:1:2", CATDB_MALFORMED},
      // address literals match only the whole address
      {"192.0.2.10", 19},
      {"192.0.2.10:8080", 19},
      {"192.0.2.10.", 19},
      {"1.192.0.2.10", CATDB_UNKNOWN},
      {"0.2.10", CATDB_UNKNOWN},
      {"192.0.2.010", CATDB_UNKNOWN},
      {"192.0.2.256", CATDB_UNKNOWN},
      {"[2001:db8::1]:443", CATDB_UNKNOWN},
      // what is no host name at all
      {"", CATDB_MALFORMED},
      {".news.example", CATDB_MALFORMED},
      {"a..news.example", CATDB_MALFORMED},
      {"news.example/page", CATDB_MALFORMED},
      {"news example", CATDB_MALFORMED},
      {std::string("news\0.example", 13), CATDB_MALFORMED},
      {"b\xc3\xbc" "cher.example", CATDB_MALFORMED},
      {"xn--bcher-kva.example", 26},
      {"under_score.example", 7},
      // lengths
      {long253, 7},
      {"c" + long253, CATDB_MALFORMED},
      {label63 + ".example", 7},
      {label63 + "a.example", CATDB_MALFORMED},
      {many_labels, 7},
      {many_labels_127, CATDB_UNKNOWN},
      {"a." + many_labels_127, CATDB_MALFORMED},
      {label63, CATDB_UNKNOWN},
      {"news." + label63 + "e", CATDB_MALFORMED},  // the top label too long
      {std::string(1100, 'a'), CATDB_MALFORMED},
  };
  // EXPECT rather than ASSERT, so one run reports every mismatching name and not only the first.
  for (const Case &c : cases) EXPECT_EQ(lookup(db, c.name), c.want) << "name '" << c.name << "'";
}

// catdb_lookup checks the name before it looks at db. With no database, a bad name is still
// MALFORMED and a sound one UNKNOWN, and a null db pointer behaves the same.
TEST(CatdbLookup, WithoutDatabaseSoundNamesAreUnknown) {
  catdb none{};
  EXPECT_EQ(lookup(none, "news.example"), CATDB_UNKNOWN);
  EXPECT_EQ(lookup(none, "bad..name"), CATDB_MALFORMED);
  EXPECT_EQ(catdb_lookup(nullptr, "news.example", 12), CATDB_UNKNOWN);
}

// The lookup against a plain model of its rules (normalize, then try the
// label suffixes from the most specific), over names built from stored
// names, their neighbours, case, ports, dots and bytes no host name has.
int model_lookup(const std::map<std::string, int> &entries, const std::string &name) {
  // This test must come first: catdb_normalize turns host_part's UNKNOWN for a bracket into
  // MALFORMED, while the lookup reports a bracketed literal as unknown.
  if (!name.empty() && name[0] == '[') return CATDB_UNKNOWN;
  // catdb_normalize writes at most CATDB_NAME_MAX bytes, so no terminator room is needed.
  char norm[CATDB_NAME_MAX];
  unsigned int labels = 0;
  int n = catdb_normalize(name.data(), name.size(), norm, &labels);
  if (n < 0) return CATDB_MALFORMED;
  const std::string s(norm, static_cast<size_t>(n));
  // For a single-label name, rfind gives npos, and npos + 1 wraps to 0, so top is the whole name.
  const std::string top = s.substr(s.rfind('.') + 1);
  if (top.find_first_not_of("0123456789") == std::string::npos) {
    // an address literal: four decimal labels 0..255 without leading zeros
    int parts = 0;
    size_t from = 0;
    for (;;) {
      size_t dot = s.find('.', from);
      std::string part = s.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
      // The size test runs before stoi, so stoi only ever sees one to three digits and cannot
      // overflow.
      if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
          (part.size() > 1 && part[0] == '0') || std::stoi(part) > 255)
        return CATDB_UNKNOWN;
      ++parts;
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    auto it = entries.find(s);
    // The part count is tested after the walk, so "1.192.0.2.10", five valid parts, is unknown
    // even if its last four are stored.
    return parts == 4 && it != entries.end() ? it->second : CATDB_UNKNOWN;
  }
  // Walks from the whole name toward the top label. For "a.news.example" it tries
  // "a.news.example", then "news.example", and returns 2. The first hit is the most specific
  // entry, the same order the lookup uses.
  for (size_t start = 0;;) {
    auto it = entries.find(s.substr(start));
    if (it != entries.end()) return it->second;
    size_t dot = s.find('.', start);
    if (dot == std::string::npos) return CATDB_UNKNOWN;
    start = dot + 1;
  }
}

TEST(CatdbLookup, AgreesWithTheModelOnGeneratedNames) {
  // A fixed seed makes every run build the same names, so a failure reproduces.
  std::mt19937 rng(19);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Only host characters, with both cases, digits, '-' and '_'. The size minus one leaves out the
  // terminator.
  const char alphabet[] = "abcxyzABCXYZ0129-_";
  auto label = [&] {
    std::string l;
    for (size_t i = 0, len = 1 + pick(8); i < len; ++i) l += alphabet[pick(sizeof alphabet - 1)];
    return l;
  };
  std::map<std::string, int> entries;
  sitedb::Builder b;
  std::vector<std::string> stored;
  for (int i = 0; i < 3000; ++i) {
    std::string name = label();
    for (size_t k = 0, more = pick(4); k < more; ++k) name += "." + label();
    // One name in fifty becomes an address literal with parts 0..255, so the literal path has
    // entries to hit.
    if (i % 50 == 0) name = std::to_string(pick(256)) + ".0.2." + std::to_string(pick(256));
    char norm[CATDB_NAME_MAX];
    unsigned int labels = 0;
    // The model is keyed by the normalized form, the form the lookup compares against. stored
    // keeps the raw spelling, so queries replay its case and dots.
    int n = catdb_normalize(name.data(), name.size(), norm, &labels);
    if (n < 0) continue;
    const int cat = static_cast<int>(pick(CATDB_CATEGORIES));
    // Only kNew enters the model. A repeat or a conflict keeps the first category, as
    // FirstCategoryOfANameStays shows, so overwriting the map would make the model wrong.
    if (b.add(name, cat) == sitedb::Builder::Added::kNew) {
      entries[std::string(norm, static_cast<size_t>(n))] = cat;
      stored.push_back(name);
    }
  }
  std::vector<uint8_t> image = b.build();
  catdb db{};
  ASSERT_EQ(catdb_check(&db, image.data(), image.size(), nullptr), CATDB_OK);

  // Fragments no host name may hold where they land: empty dots, ports alone, '/', space, 0xff,
  // NUL, '[' and a six-digit port.
  const std::string odd[] = {"", ".", "..", ":80", ":", "/", " ", "\xff", std::string(1, '\0'), "[", ":99999"};
  for (int i = 0; i < 60000; ++i) {
    std::string name;
    switch (pick(4)) {
      case 0: name = stored[pick(stored.size())]; break;
      case 1: name = label() + "." + stored[pick(stored.size())]; break;
      case 2: name = label() + "." + label(); break;
      default: {  // cut into the front of a stored name
        const std::string &whole = stored[pick(stored.size())];
        // pick(4) can exceed a short name's length. min keeps the position within the name, where
        // substr would otherwise throw.
        name = whole.substr(std::min(whole.size(), pick(4)));
        break;
      }
    }
    if (pick(4) == 0) {  // flip the case of some letters
      // Letters only, so XOR with 0x20 flips case and never makes a digit or '-' into another
      // byte.
      for (char &c : name)
        if (std::isalpha(static_cast<unsigned char>(c)) && pick(2)) c ^= 0x20;
    }
    if (pick(5) == 0) name.insert(pick(name.size() + 1), odd[pick(std::size(odd))]);
    // The + binds only to ":", so the suffix is either "." or ":N" with N in 0..69999. Both sides
    // drop any one to five digits, so 69999 passes as a port too.
    if (pick(6) == 0) name += pick(2) ? "." : ":" + std::to_string(pick(70000));
    // ASSERT stops at the first disagreement, instead of flooding the log over 60000 names.
    ASSERT_EQ(lookup(db, name), model_lookup(entries, name)) << "name '" << name << "'";
  }
}

// A builder with no names must still give an image the check accepts, and every lookup on it is
// unknown.
TEST(CatdbBuild, EmptyImageIsSound) {
  sitedb::Builder b;
  std::vector<uint8_t> image = b.build();
  catdb db{};
  ASSERT_EQ(catdb_check(&db, image.data(), image.size(), nullptr), CATDB_OK);
  EXPECT_EQ(lookup(db, "news.example"), CATDB_UNKNOWN);
}

// The trailing dot and case are dropped before comparing, so the second add is kRepeated. A new
// category is kConflict. A wildcard and category 33, past 0..32, are kMalformed. One name is left.
TEST(CatdbBuild, FirstCategoryOfANameStays) {
  sitedb::Builder b;
  EXPECT_EQ(b.add("News.Example.", 2), sitedb::Builder::Added::kNew);
  EXPECT_EQ(b.add("news.example", 2), sitedb::Builder::Added::kRepeated);
  EXPECT_EQ(b.add("news.example", 5), sitedb::Builder::Added::kConflict);
  EXPECT_EQ(b.add("*.wild.example", 5), sitedb::Builder::Added::kMalformed);
  EXPECT_EQ(b.add("ok.example", 33), sitedb::Builder::Added::kMalformed);
  std::vector<uint8_t> image = b.build();
  catdb db{};
  ASSERT_EQ(catdb_check(&db, image.data(), image.size(), nullptr), CATDB_OK);
  EXPECT_EQ(lookup(db, "news.example"), 2);
  EXPECT_EQ(db.hdr->names, 1u);
}

// Many names: every one is found under its own category and the probe
// bound holds; the image's checksum is the standard CRC-32 (zlib's).
TEST(CatdbBuild, ManyNamesAllFound) {
  sitedb::Builder b;
  // 50000 names over 97 zones, and category i % 33 uses every index 0..32.
  const int n = 50000;
  for (int i = 0; i < n; ++i)
    b.add("host" + std::to_string(i) + ".zone" + std::to_string(i % 97) + ".test", i % 33);
  std::vector<uint8_t> image = b.build();
  catdb db{};
  ASSERT_EQ(catdb_check(&db, image.data(), image.size(), nullptr), CATDB_OK);
  EXPECT_LE(db.hdr->max_probe, static_cast<uint32_t>(CATDB_PROBE_LIMIT));
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(lookup(db, "www.host" + std::to_string(i) + ".zone" + std::to_string(i % 97) + ".test"), i % 33)
        << i;
  // host50000 is one past the names added.
  EXPECT_EQ(lookup(db, "host" + std::to_string(n) + ".zone1.test"), CATDB_UNKNOWN);

  uint32_t stored;
  std::memcpy(&stored, image.data() + offsetof(catdb_header, checksum), 4);
  std::memset(image.data() + offsetof(catdb_header, checksum), 0, 4);
  // zlib's crc32 over the image with the field zeroed must equal the stored value. This is the
  // same rule image_crc applies.
  EXPECT_EQ(stored, ::crc32(0, image.data(), static_cast<uInt>(image.size())));
}

struct Corruption {
  const char *what;
  void (*apply)(std::vector<uint8_t> &);
  // Set where the damage lies behind the checksum test, so the CRC is rewritten and the later
  // check is the one that must refuse.
  bool fix_crc;
  int want;
};

// These read the vector as the catdb.h layout, with the slots right after the header, as
// catdb_check requires of slots_offset.
catdb_header &hdr(std::vector<uint8_t> &im) { return *reinterpret_cast<catdb_header *>(im.data()); }
catdb_slot *slots(std::vector<uint8_t> &im) {
  return reinterpret_cast<catdb_slot *>(im.data() + sizeof(catdb_header));
}
// Walks from slot 0 to the first used slot. The sample image has entries, so the walk ends inside
// the table.
catdb_slot &first_used(std::vector<uint8_t> &im) {
  catdb_slot *s = slots(im);
  while (s->len == 0) ++s;
  return *s;
}

TEST(CatdbCheck, RefusesEveryDamagedImage) {
  // "cut by one byte" fails total_size before the CRC is read. A byte order of 7 is not the
  // flipped value, so it counts as no image at all. min_labels 9 exceeds the label count of every
  // sample name.
  const Corruption cases[] = {
      {"cut by one byte", [](auto &im) { im.pop_back(); }, false, CATDB_E_SIZE},
      {"only half a header", [](auto &im) { im.resize(30); }, false, CATDB_E_SHORT},
      {"other magic", [](auto &im) { im[0] = 'X'; }, false, CATDB_E_MAGIC},
      {"other byte order", [](auto &im) { hdr(im).byte_order = 0x04030201; }, false, CATDB_E_BYTE_ORDER},
      {"garbled byte order", [](auto &im) { hdr(im).byte_order = 7; }, false, CATDB_E_MAGIC},
      {"next version", [](auto &im) { hdr(im).version = CATDB_VERSION + 1; }, false, CATDB_E_VERSION},
      {"version 1, before the filter", [](auto &im) { hdr(im).version = 1; }, false, CATDB_E_VERSION},
      {"a name byte flipped", [](auto &im) { im.back() ^= 1; }, false, CATDB_E_CHECKSUM},
      {"header size", [](auto &im) { hdr(im).header_size = 60; }, true, CATDB_E_SIZE},
      {"total size", [](auto &im) { hdr(im).total_size += 1; }, true, CATDB_E_SIZE},
      {"no slots", [](auto &im) { hdr(im).slot_bits = 0; }, true, CATDB_E_LAYOUT},
      {"slots too few for the filter",
       [](auto &im) { hdr(im).slot_bits = CATDB_SLOT_BITS_MIN - 1; }, true, CATDB_E_LAYOUT},
      {"huge slot count", [](auto &im) { hdr(im).slot_bits = 31; }, true, CATDB_E_LAYOUT},
      {"probe bound too far", [](auto &im) { hdr(im).max_probe = CATDB_PROBE_LIMIT + 1; }, true,
       CATDB_E_LAYOUT},
      {"label bounds reversed", [](auto &im) { hdr(im).min_labels = 9; }, true, CATDB_E_LAYOUT},
      {"reserved byte", [](auto &im) { hdr(im).reserved[3] = 1; }, true, CATDB_E_LAYOUT},
      {"pool offset", [](auto &im) { hdr(im).pool_offset += 8; }, true, CATDB_E_SIZE},
      {"filter offset", [](auto &im) { hdr(im).filter_offset += 4; }, true, CATDB_E_SIZE},
      {"filter ruling out a stored name",
       [](auto &im) {
         // clear the filter word of the first entry: the lookup would
         // never probe for it
         const catdb_slot &s = first_used(im);
         const uint8_t *name = im.data() + hdr(im).pool_offset + s.name_off;
         uint32_t word = catdb_filter_word(catdb_hash(reinterpret_cast<const char *>(name), s.len),
                                           hdr(im).slot_bits);
         // Four bytes per filter word, since the filter is read as 32-bit words.
         std::memset(im.data() + hdr(im).filter_offset + 4 * word, 0, 4);
       },
       true, CATDB_E_ENTRY},
      {"pool size", [](auto &im) { hdr(im).pool_size -= 1; }, true, CATDB_E_SIZE},
      {"one name more", [](auto &im) { hdr(im).names += 1; }, true, CATDB_E_COUNT},
      {"category 33", [](auto &im) { first_used(im).category = 33; }, true, CATDB_E_ENTRY},
      {"name past the pool", [](auto &im) { first_used(im).name_off = hdr(im).pool_size; }, true,
       CATDB_E_ENTRY},
      {"name longer than the pool", [](auto &im) { first_used(im).len = 255; }, true, CATDB_E_ENTRY},
      {"wrong tag", [](auto &im) { first_used(im).tag ^= 1; }, true, CATDB_E_ENTRY},
      {"upper case in the pool",
       [](auto &im) { im[hdr(im).pool_offset + first_used(im).name_off] = 'Q'; }, true, CATDB_E_ENTRY},
      {"dirty empty slot",
       [](auto &im) {
         catdb_slot *s = slots(im);
         while (s->len != 0) ++s;
         s->category = 1;
       },
       true, CATDB_E_ENTRY},
      {"entry moved off its probe run",
       [](auto &im) {
         // move the first entry into the slot after the next empty one
         catdb_slot *s = slots(im);
         while (s->len == 0) ++s;
         catdb_slot *e = s;
         while (e->len != 0) ++e;
         // e[1] is the slot after the first empty slot behind the entry. That empty slot now lies
         // between the entry's home and its new place, or the entry sits past max_probe. Either
         // way the check reports CATDB_E_ENTRY.
         e[1] = *s;
         *s = catdb_slot{};
       },
       true, CATDB_E_ENTRY},
  };
  // Each case starts from a fresh image, so damages never add up.
  for (const Corruption &c : cases) {
    std::vector<uint8_t> image = sample_image();
    c.apply(image);
    if (c.fix_crc) refresh_crc(image, offsetof(catdb_header, checksum));
    catdb db{};
    EXPECT_EQ(catdb_check(&db, image.data(), image.size(), nullptr), c.want) << c.what;
    // catdb_check clears hdr first and fills it only on success, so a refused image leaves nothing
    // a lookup would use.
    EXPECT_EQ(db.hdr, nullptr) << c.what;
  }
}

// yield runs when (i & 4095) == 4095, so the table needs at least 4096 slots. 10000 names ensure
// that.
TEST(CatdbCheck, YieldsWhileWalkingALargeTable) {
  sitedb::Builder b;
  for (int i = 0; i < 10000; ++i) b.add("n" + std::to_string(i) + ".test", 1);
  std::vector<uint8_t> image = b.build();
  // Static because a lambda without captures converts to the plain function pointer catdb_check
  // takes.
  static int yields;
  yields = 0;
  catdb db{};
  ASSERT_EQ(catdb_check(&db, image.data(), image.size(), [] { ++yields; }), CATDB_OK);
  EXPECT_GT(yields, 0);
}

std::string workdir() { return CATDB_TEST_WORKDIR; }

std::string write_text(const std::string &name, const std::string &text) {
  std::string path = workdir() + "/" + name;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(CatdbUsers, TableFromTextFindsEachAddress) {
  std::vector<uint8_t> image;
  size_t count = 0;
  std::string error;
  // A comment line, a tab separator, a trailing comment, a blank line, and a 32-byte name: the
  // longest name, which fills the field with no terminator, hence strnlen below.
  const std::string path = write_text("users.txt",
                                      "# address user\n"
                                      "192.0.2.7 alice\n"
                                      "10.1.0.2\tbob  # the lab client\n"
                                      "\n"
                                      "198.51.100.1 " + std::string(32, 'z') + "\n");
  ASSERT_TRUE(sitedb::read_users(path, image, count, error)) << error;
  EXPECT_EQ(count, 3u);
  catdb_users users{};
  ASSERT_EQ(catdb_users_check(&users, image.data(), image.size()), CATDB_OK);

  auto addr = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    // The bytes are laid out in memory as the header carries them, so the integer depends on host
    // byte order, as the table's values do.
    const uint8_t bytes[4] = {a, b, c, d};  // as in the IP header
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
  };
  const char *alice = catdb_user_find(&users, addr(192, 0, 2, 7));
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(std::string(alice, strnlen(alice, CATDB_USERNAME_MAX)), "alice");
  const char *bob = catdb_user_find(&users, addr(10, 1, 0, 2));
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(std::string(bob, strnlen(bob, CATDB_USERNAME_MAX)), "bob");
  const char *z = catdb_user_find(&users, addr(198, 51, 100, 1));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(std::string(z, strnlen(z, CATDB_USERNAME_MAX)), std::string(32, 'z'));
  EXPECT_EQ(catdb_user_find(&users, addr(192, 0, 2, 8)), nullptr);
  // The same four bytes reversed must miss, which shows byte order takes part in the comparison.
  EXPECT_EQ(catdb_user_find(&users, addr(7, 2, 0, 192)), nullptr);
}

TEST(CatdbUsers, BadLinesAndDamagedImagesAreRefused) {
  const std::pair<const char *, const char *> bad[] = {
      {"no address", "alice\n"},
      {"no name", "192.0.2.7\n"},
      {"name too long", "192.0.2.7 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"},
      {"address twice", "192.0.2.7 a\n192.0.2.7 b\n"},
      {"IPv6", "2001:db8::1 a\n"},
  };
  for (const auto &[what, text] : bad) {
    std::vector<uint8_t> image;
    size_t count = 0;
    std::string error;
    EXPECT_FALSE(sitedb::read_users(write_text("bad-users.txt", text), image, count, error)) << what;
    EXPECT_FALSE(error.empty()) << what;
  }

  std::vector<uint8_t> good;
  size_t count = 0;
  std::string error;
  ASSERT_TRUE(sitedb::read_users(write_text("two-users.txt", "192.0.2.7 a\n192.0.2.9 b\n"), good, count,
                                 error));
  const size_t crc = offsetof(catdb_users_header, checksum);
  struct Damage {
    const char *what;
    void (*apply)(std::vector<uint8_t> &);
    bool fix_crc;
    int want;
  };
  const Damage damages[] = {
      {"cut", [](auto &im) { im.pop_back(); }, false, CATDB_E_SIZE},
      {"count too high", [](auto &im) { im[offsetof(catdb_users_header, count)] = 3; }, true, CATDB_E_SIZE},
      {"name byte flipped", [](auto &im) { im.back() ^= 1; }, false, CATDB_E_CHECKSUM},
      {"out of order",
       [](auto &im) {
         std::swap_ranges(im.begin() + 32, im.begin() + 68, im.begin() + 68);
       },
       true, CATDB_E_ORDER},
      {"a database magic", [](auto &im) { im[2] = 'D'; im[3] = 'B'; }, false, CATDB_E_MAGIC},
  };
  for (const Damage &d : damages) {
    std::vector<uint8_t> image = good;
    d.apply(image);
    if (d.fix_crc) refresh_crc(image, crc);
    catdb_users users{};
    EXPECT_EQ(catdb_users_check(&users, image.data(), image.size()), d.want) << d.what;
    EXPECT_EQ(users.users, nullptr) << d.what;
  }
}

TEST(CatdbKind, TellsImagesApart) {
  std::vector<uint8_t> db = sample_image();
  EXPECT_EQ(catdb_kind(db.data(), db.size()), 'd');
  EXPECT_EQ(catdb_kind("SCUS", 4), 'u');
  // Shorter than four bytes is never an image, even as a prefix of a magic.
  EXPECT_EQ(catdb_kind("SCD", 3), 0);
  EXPECT_EQ(catdb_kind("ABCD", 4), 0);
}

}  // namespace
