// The catlookup module built unchanged on the kernel stand-in: loading
// through its device, atomic replacement, refusals, lookups, users and the
// unknown-name table.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "catdb.h"
#include "catlookup_dev.h"
#include "kstub/host.h"
#include "kstub/testing.h"
#include "sitedb.h"

extern "C" {
// Declared with `uint32_t` in place of `__be32`. The module's definitions are C, hence `extern
// "C"`.
int mapUrlToCategory(const char *name, int kind);
int wcfGetUser(char *user, uint32_t saddr);
extern int qv_sc_logs;
extern int qv_wcf_update;
}

namespace {

// `kDns` matches the module's DNS kind, and `kWeb` is any other kind. `kCapNetAdmin` is the
// capability number that `write` checks.
constexpr int kDns = 1;
constexpr int kWeb = 2;
constexpr int kCapNetAdmin = 12;

// Builds a database image holding one name and category per pair.
std::vector<uint8_t> image_of(std::initializer_list<std::pair<const char *, int>> names) {
  sitedb::Builder b;
  for (const auto &[name, cat] : names) b.add(name, cat);
  return b.build();
}

// Writes the text to a file in the work directory and converts it with `sitedb::read_users`,
// failing the test on an error.
std::vector<uint8_t> users_of(const std::string &text) {
  std::string path = std::string(CATLOOKUP_TEST_WORKDIR) + "/users.txt";
  FILE *f = std::fopen(path.c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  std::vector<uint8_t> image;
  size_t count = 0;
  std::string error;
  EXPECT_TRUE(sitedb::read_users(path, image, count, error)) << error;
  return image;
}

// The bytes are stored in memory order, so the value matches a field read from an IP header on any
// host byte order.
uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};  // as in the IP header
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

class Catlookup : public ::testing::Test {
 protected:
  // Parameter values would otherwise carry over from the previous test, so they are reset after
  // each fresh load.
  void SetUp() override {
    kstub_reset();
    ASSERT_EQ(kstub_module_load("catlookup"), 0);
    *kstub_param_int("catlookup", "fail_closed") = 0;
    *kstub_param_int("catlookup", "max_image_size") = 64 << 20;
    kstub_printk_clear();
  }
  // Restores the capability for the next test. Then checks that unloading leaves no allocations
  // and no kernel warnings.
  void TearDown() override {
    kstub_capability_set(kCapNetAdmin, 1);
    EXPECT_EQ(kstub_module_unload("catlookup"), 0);
    EXPECT_EQ(kstub::leftovers(), "");
    EXPECT_EQ(kstub_warnings(), 0) << kstub_last_warning();
  }

  // One write of the whole image, as sitecat does.
  long Load(const std::vector<uint8_t> &image) {
    int err = 0;
    kstub_file *f = kstub_misc_open("catlookup", &err);
    EXPECT_NE(f, nullptr) << err;
    if (f == nullptr) return err;
    long r = kstub_chrdev_write(f, image.data(), image.size());
    kstub_chrdev_release(f);
    return r;
  }
  // Reads 100 bytes at a time, so the text arrives over many reads, which exercises the per-open
  // snapshot and the offset handling. The last read must return 0.
  std::string Stats() {
    kstub_file *f = kstub_misc_open("catlookup", nullptr);
    std::string text;
    char buf[100];  // small reads: the text comes in pieces
    long n;
    while ((n = kstub_chrdev_read(f, buf, sizeof buf)) > 0) text.append(buf, n);
    EXPECT_EQ(n, 0);
    kstub_chrdev_release(f);
    return text;
  }
  std::string LastLog() {
    auto lines = kstub::log_lines();
    return lines.empty() ? "" : lines.back();
  }
};

// Three lookups without a database: one answers 0 and two answer -1. All three are counted as
// without database.
TEST_F(Catlookup, WithoutDatabaseFailsOpenUnlessConfigured) {
  EXPECT_EQ(mapUrlToCategory("news.example", kWeb), 0);
  *kstub_param_int("catlookup", "fail_closed") = 1;
  EXPECT_EQ(mapUrlToCategory("news.example", kWeb), -1);
  EXPECT_EQ(mapUrlToCategory("news.example", kDns), -1);
  EXPECT_NE(Stats().find("without database: 3\n"), std::string::npos) << Stats();
}

TEST_F(Catlookup, LoadedDatabaseAnswersEveryLookup) {
  const auto image = image_of({{"example", 7}, {"news.example", 2}, {"192.0.2.10", 19}});
  ASSERT_EQ(Load(image), static_cast<long>(image.size()));
  EXPECT_EQ(LastLog(), "<6>catlookup: database loaded: 3 names, " + std::to_string(image.size()) + " bytes\n");

  struct {
    const char *name;
    int want;
  } cases[] = {
      {"a.news.example", 2}, {"NEWS.example.", 2}, {"news.example:8080", 2}, {"other.example", 7},
      {"192.0.2.10", 19},    {"unknown.test", 0},  {"", 0},                  {"bad..example", 0},
  };
  // The expected values show that a subdomain takes its parent's category, that case, a trailing
  // dot and a port are ignored, and that other.example falls back to "example".
  for (const auto &c : cases) EXPECT_EQ(mapUrlToCategory(c.name, kWeb), c.want) << c.name;
  // with a database, even fail_closed answers 0 for names it does not know
  *kstub_param_int("catlookup", "fail_closed") = 1;
  EXPECT_EQ(mapUrlToCategory("unknown.test", kWeb), 0);

  // the longest name the target can hand over, and one with no terminator
  // within the 1024 bytes the module reads (ASan guards the end)
  std::vector<char> exact(1024, 'a');
  // Totals over the 11 lookups: found covers the first five cases. Unknown is unknown.test twice.
  // Malformed is the empty name, the empty label, the 1024-byte name and nullptr.
  EXPECT_EQ(mapUrlToCategory(exact.data(), kWeb), 0);
  EXPECT_EQ(mapUrlToCategory(nullptr, kWeb), 0);
  const std::string stats = Stats();
  EXPECT_NE(stats.find("found: 5\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("unknown: 2\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("malformed: 4\n"), std::string::npos) << stats;
}

TEST_F(Catlookup, ReplacementSwapsWholeAndFreesTheOldAfterAGracePeriod) {
  ASSERT_GT(Load(image_of({{"news.example", 2}})), 0);
  // Measured after the first load. An unchanged count after the second load means the old image
  // was freed and the new one kept.
  const long live = kstub_vmalloc_live();
  const int syncs = kstub_rcu_syncs();
  ASSERT_GT(Load(image_of({{"news.example", 5}, {"shop.test", 6}})), 0);
  EXPECT_EQ(mapUrlToCategory("news.example", kWeb), 5);
  EXPECT_EQ(mapUrlToCategory("shop.test", kWeb), 6);
  EXPECT_EQ(kstub_vmalloc_live(), live) << "the replaced image is freed";
  EXPECT_GT(kstub_rcu_syncs(), syncs) << "after a grace period";
}

TEST_F(Catlookup, RefusedImagesLeaveTheLoadedOne) {
  const auto good = image_of({{"news.example", 2}});
  ASSERT_GT(Load(good), 0);
  const long live = kstub_vmalloc_live();

  // Flipping a bit in the last byte is reported as a checksum mismatch. Reversing bytes 4 to 7 is
  // reported as the other byte order.
  auto damaged = good;
  damaged.back() ^= 0x20;
  EXPECT_EQ(Load(damaged), -EINVAL);
  EXPECT_EQ(LastLog(), "<3>catlookup: database of " + std::to_string(good.size()) +
                           " bytes refused: checksum mismatch; the loaded one stays\n");
  auto other_order = good;
  std::reverse(other_order.begin() + 4, other_order.begin() + 8);
  EXPECT_EQ(Load(other_order), -EINVAL);
  EXPECT_NE(LastLog().find("refused: built for the other byte order;"), std::string::npos) << LastLog();
  EXPECT_EQ(Load(std::vector<uint8_t>(100, 'x')), -EINVAL);
  EXPECT_NE(LastLog().find("refused: not a category database or user table;"), std::string::npos);
  EXPECT_EQ(Load(std::vector<uint8_t>{}), -EINVAL);

  *kstub_param_int("catlookup", "max_image_size") = static_cast<int>(good.size()) - 1;
  EXPECT_EQ(Load(good), -EFBIG);
  EXPECT_EQ(LastLog(), "<3>catlookup: image of " + std::to_string(good.size()) +
                           " bytes refused: larger than max_image_size " +
                           std::to_string(good.size() - 1) + "; the loaded one stays\n");
  *kstub_param_int("catlookup", "max_image_size") = 64 << 20;

  // The capability check comes before the size check and before any allocation.
  kstub_capability_set(kCapNetAdmin, 0);
  EXPECT_EQ(Load(image_of({{"news.example", 9}})), -EPERM);
  kstub_capability_set(kCapNetAdmin, 1);

  // Faults in turn in the `vmalloc`, the copy from user and the `kmalloc` in `load_db`. Each one
  // fails its write with that step's error.
  kstub_fault_inject(KSTUB_FAULT_VMALLOC, 1, 0);
  EXPECT_EQ(Load(image_of({{"news.example", 9}})), -ENOMEM);
  kstub_fault_inject(KSTUB_FAULT_COPY_FROM_USER, 1, 0);
  EXPECT_EQ(Load(image_of({{"news.example", 9}})), -EFAULT);
  kstub_fault_inject(KSTUB_FAULT_KMALLOC, 1, 0);
  EXPECT_EQ(Load(image_of({{"news.example", 9}})), -ENOMEM);

  // After all the refusals, the first database still answers and no image memory is left over.
  EXPECT_EQ(mapUrlToCategory("news.example", kWeb), 2);
  EXPECT_EQ(kstub_vmalloc_live(), live) << "nothing of a refused image stays";
}

TEST_F(Catlookup, UserTableNamesTheUserOfAnAddress) {
  char user[33];
  std::memset(user, 'x', sizeof user);
  // Before any user table is loaded, the lookup fails and writes an empty string over the 'x'
  // fill.
  EXPECT_EQ(wcfGetUser(user, addr(10, 1, 0, 2)), -1);
  EXPECT_EQ(user[0], '\0') << "no table: the name is empty";

  const std::string longest(32, 'z');
  // The second user has a 32-character name, the longest the 33-byte buffer holds.
  ASSERT_GT(Load(users_of("10.1.0.2 alice\n192.0.2.7 " + longest + "\n")), 0);
  EXPECT_EQ(LastLog(), "<6>catlookup: user table loaded: 2 users\n");
  std::memset(user, 'x', sizeof user);
  EXPECT_EQ(wcfGetUser(user, addr(10, 1, 0, 2)), 0);
  EXPECT_STREQ(user, "alice");
  std::memset(user, 'x', sizeof user);
  EXPECT_EQ(wcfGetUser(user, addr(192, 0, 2, 7)), 0);
  EXPECT_EQ(std::string(user), longest) << "32 characters and the terminator fit";
  std::memset(user, 'x', sizeof user);
  EXPECT_EQ(wcfGetUser(user, addr(2, 0, 1, 10)), -1);
  EXPECT_EQ(user[0], '\0');
  EXPECT_EQ(wcfGetUser(nullptr, addr(10, 1, 0, 2)), -1);

  auto damaged = users_of("10.1.0.2 mallory\n");
  damaged.back() ^= 1;
  EXPECT_EQ(Load(damaged), -EINVAL);
  EXPECT_NE(LastLog().find("user table of"), std::string::npos);
  EXPECT_EQ(wcfGetUser(user, addr(10, 1, 0, 2)), 0);
  EXPECT_STREQ(user, "alice");
  // the user table and the database are separate
  EXPECT_EQ(mapUrlToCategory("news.example", kWeb), 0);
}

// Every lookup here except one uses kDns, so only that single web lookup is missing from the DNS
// count. 5 + 3 + 1 + 100 + 1 gives 110.
TEST_F(Catlookup, UnknownDnsNamesAreCountedInABoundedTable) {
  ASSERT_GT(Load(image_of({{"news.example", 2}})), 0);
  for (int i = 0; i < 5; ++i) mapUrlToCategory("Often.Asked.TEST.", kDns);
  for (int i = 0; i < 3; ++i) mapUrlToCategory("www.news.example", kDns);  // known: not listed
  mapUrlToCategory("web.only.test", kWeb);  // not a DNS name: not listed
  mapUrlToCategory("bad..test", kDns);      // malformed: not listed
  // n0..n30 fill the 31 free slots at count 1. The other 69 names each take over the least counted
  // slot, leaving those slots at 3 or 4. The entry at 5 is never the least, and the last query
  // makes it 6.
  for (int i = 0; i < 100; ++i) mapUrlToCategory(("n" + std::to_string(i) + ".test").c_str(), kDns);
  mapUrlToCategory("often.asked.test", kDns);

  const std::string stats = Stats();
  const std::string head = "most asked unknown names (dns):\n";
  size_t at = stats.find(head);
  ASSERT_NE(at, std::string::npos) << stats;
  std::vector<std::string> lines;
  for (size_t p = at + head.size(), e; p < stats.size(); p = e + 1) {
    e = stats.find('\n', p);
    lines.push_back(stats.substr(p, e - p));
  }
  ASSERT_FALSE(lines.empty());
  // Counts are printed with `%8u`, so 6 is right-aligned in eight columns.
  EXPECT_EQ(lines[0], "       6 often.asked.test") << stats;
  EXPECT_LE(lines.size(), 32u);
  EXPECT_EQ(stats.find("web.only.test"), std::string::npos);
  EXPECT_EQ(stats.find("news.example\n"), std::string::npos);
  EXPECT_NE(stats.find("dns lookups: 110\n"), std::string::npos) << stats;
}

TEST_F(Catlookup, IoctlLooksUpWithoutCounting) {
  ASSERT_GT(Load(image_of({{"news.example", 2}})), 0);
  kstub_file *f = kstub_misc_open("catlookup", nullptr);
  ASSERT_NE(f, nullptr);
  catlookup_query q{};
  std::snprintf(q.name, sizeof q.name, "%s", "www.news.example");
  EXPECT_EQ(kstub_chrdev_ioctl(f, CATLOOKUP_IOC_LOOKUP, reinterpret_cast<unsigned long>(&q)), 0);
  EXPECT_EQ(q.category, 2);
  EXPECT_EQ(q.loaded, 1u);
  // Fills the name with no terminator. The module cuts it at the last byte, and the name is
  // unknown, so the category is 0.
  std::memset(q.name, 'a', sizeof q.name);  // no terminator: the module cuts it
  EXPECT_EQ(kstub_chrdev_ioctl(f, CATLOOKUP_IOC_LOOKUP, reinterpret_cast<unsigned long>(&q)), 0);
  EXPECT_EQ(q.category, 0);
  EXPECT_EQ(kstub_chrdev_ioctl(f, 0x1234, 0), -ENOTTY);
  kstub_fault_inject(KSTUB_FAULT_COPY_TO_USER, 1, 0);
  EXPECT_EQ(kstub_chrdev_ioctl(f, CATLOOKUP_IOC_LOOKUP, reinterpret_cast<unsigned long>(&q)), -EFAULT);
  kstub_chrdev_release(f);
  // Counters stay at zero because ioctl lookups are not counted.
  EXPECT_NE(Stats().find("lookups: 0\n"), std::string::npos);
}

// Each parameter's storage is the same variable as the exported symbol.
TEST_F(Catlookup, SwitchesAreExportsAndParameters) {
  EXPECT_EQ(kstub_param_int("catlookup", "qv_sc_logs"), &qv_sc_logs);
  EXPECT_EQ(kstub_param_int("catlookup", "qv_wcf_update"), &qv_wcf_update);
}

// A failed `misc_register` makes the module load fail with that error, and nothing stays
// allocated.
TEST(CatlookupLoad, DeviceRegistrationFailureFailsTheLoad) {
  kstub_reset();
  kstub_fault_inject(KSTUB_FAULT_MISC_REGISTER, 1, -EBUSY);
  EXPECT_EQ(kstub_module_load("catlookup"), -EBUSY);
  EXPECT_EQ(kstub::leftovers(), "");
}

// Unload frees a loaded database, so live `vmalloc` memory drops to 0.
TEST(CatlookupLoad, UnloadFreesTheLoadedTables) {
  kstub_reset();
  ASSERT_EQ(kstub_module_load("catlookup"), 0);
  kstub_file *f = kstub_misc_open("catlookup", nullptr);
  ASSERT_NE(f, nullptr);
  auto image = image_of({{"news.example", 2}});
  ASSERT_GT(kstub_chrdev_write(f, image.data(), image.size()), 0);
  kstub_chrdev_release(f);
  EXPECT_GT(kstub_vmalloc_live(), 0);
  EXPECT_EQ(kstub_module_unload("catlookup"), 0);
  EXPECT_EQ(kstub_vmalloc_live(), 0);
  EXPECT_EQ(kstub::leftovers(), "");
}

}  // namespace
