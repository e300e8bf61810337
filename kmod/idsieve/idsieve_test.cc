// The "appid" match driven through its registration on the kernel stand-in.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "conn_app.h"
#include "kstub/host.h"
#include "kstub/testing.h"
#include "xt_appid.h"

namespace {

constexpr unsigned kIPv4 = 2;
constexpr unsigned kIPv6 = 10;

// Zeroes the whole rule so every set word starts clear, then sets each id's bit through
// appid_set_add.
appid_info Rule(int row, int mode, std::initializer_list<unsigned> ids) {
  appid_info r;
  std::memset(&r, 0, sizeof r);
  r.row_id = row;
  r.mode = mode;
  for (unsigned id : ids) appid_set_add(&r, id);
  return r;
}

// Mode 0 is set mode; policy rules keep an empty set because that mode never reads it.
appid_info SetRule(int row, std::initializer_list<unsigned> ids) { return Rule(row, 0, ids); }
appid_info PolicyRule(int row) { return Rule(row, APPID_MODE_POLICY, {}); }

class AppidMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    kstub_reset();
    ASSERT_EQ(kstub_module_load("idsieve"), 0);
    ct_ = kstub_ct_new();
    skb_ = kstub_skb_new();
    kstub_skb_set_ct(skb_, ct_, 0);
    kstub_printk_clear();
  }
  // Frees packet and connection before unloading, then demands nothing left over and no kernel
  // warnings.
  void TearDown() override {
    kstub_skb_free(skb_);
    kstub_ct_free(ct_);
    EXPECT_EQ(kstub_module_unload("idsieve"), 0);
    EXPECT_EQ(kstub::leftovers(), "");
    EXPECT_EQ(kstub_warnings(), 0);
  }

  // Evaluates the rule on the packet; also checks the match never hot-drops.
  int Eval(const appid_info &rule, unsigned family = kIPv4) {
    // Starts at -1, so the check below holds only if the call stored 0 there.
    int hotdrop = -1;
    int r = kstub_xt_match_call("appid", family, skb_, &rule, &hotdrop);
    EXPECT_EQ(hotdrop, 0);
    return r;
  }
  conn_app_fields &App() { return *kstub_ct_app(ct_); }

  nf_conn *ct_ = nullptr;
  sk_buff *skb_ = nullptr;
};

TEST(AppidModule, RegistersOneMatchAndModuleInformation) {
  kstub_reset();
  ASSERT_EQ(kstub_module_load("idsieve"), 0);
  kstub_xt_info info;
  ASSERT_EQ(kstub_xt_match_info("appid", &info), 0);
  EXPECT_EQ(kstub_xt_match_count("appid"), 1);
  EXPECT_STREQ(info.name, "appid");
  EXPECT_EQ(info.revision, 0u);
  EXPECT_EQ(info.family, 0u);  // unspecified: IPv4 and IPv6 rule sets
  // The match size is that of the rule struct, whose set alone takes 64 words for ids 1 to 2048.
  EXPECT_EQ(info.size, 264u);
  EXPECT_EQ(info.table, nullptr);
  EXPECT_EQ(info.hooks, 0u);
  EXPECT_EQ(info.proto, 0u);
  EXPECT_TRUE(info.has_fn);
  EXPECT_FALSE(info.has_checkentry);
  EXPECT_FALSE(info.has_destroy);
  EXPECT_TRUE(info.owned_by_module);

  EXPECT_STREQ(kstub_modinfo("idsieve", "description", 0), "Xtables appid match module");
  EXPECT_STREQ(kstub_modinfo("idsieve", "license", 0), "GPL");
  EXPECT_STREQ(kstub_modinfo("idsieve", "alias", 0), "ipt_appid");
  EXPECT_EQ(kstub_modinfo("idsieve", "alias", 1), nullptr);
  EXPECT_EQ(kstub_printk_count(), 0u);

  ASSERT_EQ(kstub_module_unload("idsieve"), 0);
  EXPECT_EQ(kstub_xt_match_count("appid"), 0);
  EXPECT_EQ(kstub::leftovers(), "");
}

TEST(AppidModule, FailedRegistrationFailsTheLoadWithItsError) {
  kstub_reset();
  // Only the first registration call fails, with -ENOMEM; init returns that error unchanged, and
  // the next load succeeds.
  kstub_fault_inject(KSTUB_FAULT_XT_REGISTER_MATCH, 1, -ENOMEM);
  EXPECT_EQ(kstub_module_load("idsieve"), -ENOMEM);
  EXPECT_FALSE(kstub_module_loaded("idsieve"));
  EXPECT_EQ(kstub_xt_match_count("appid"), 0);
  EXPECT_EQ(kstub::leftovers(), "");
  // the next load works
  ASSERT_EQ(kstub_module_load("idsieve"), 0);
  ASSERT_EQ(kstub_module_unload("idsieve"), 0);
}

// Each id sits at its own word and bit: a rule holding only that id
// matches, a rule holding every other id does not.
TEST_F(AppidMatch, IdsMapToTheirWordAndBit) {
  struct Case {
    unsigned id, word, bit;
  };
  // An id's bit index is id minus 1: for 1000, 999 / 32 = 31 is the word and 999 % 32 = 7 the bit;
  // 2048 is the last, word 63 bit 31.
  const Case cases[] = {{1, 0, 0}, {2, 0, 1}, {32, 0, 31}, {33, 1, 0}, {64, 1, 31},
                        {65, 2, 0}, {1000, 31, 7}, {2047, 63, 30}, {2048, 63, 31}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    appid_info only = SetRule(3, {});
    only.app_set[c.word] = 1u << c.bit;
    appid_info others = SetRule(3, {});
    std::memset(others.app_set, 0xff, sizeof others.app_set);
    others.app_set[c.word] &= ~(1u << c.bit);

    // Reset per case; the miss runs first to show it writes no resolved field.
    App() = conn_app_fields{c.id, 0, 0};
    EXPECT_EQ(Eval(others), 0);
    EXPECT_EQ(App().resolved_appid, 0u);
    EXPECT_EQ(Eval(only), 1);
    EXPECT_EQ(App().resolved_appid, c.id);
    EXPECT_EQ(App().resolved_policy, 3u);
  }
}

TEST_F(AppidMatch, IdsAboveTheSetNeverMatchAndLogNothing) {
  appid_info all = SetRule(4, {});
  std::memset(all.app_set, 0xff, sizeof all.app_set);
  // Each id minus 1 is at least 2048, so the range test rejects it before any word is indexed,
  // with no log line and nothing resolved.
  for (unsigned id : {2049u, 2080u, 4096u, 0x7fffffffu, 0xffffffffu}) {
    SCOPED_TRACE(id);
    App() = conn_app_fields{id, 0, 0};
    EXPECT_EQ(Eval(all), 0);
    EXPECT_EQ(App().resolved_appid, 0u);
    EXPECT_EQ(App().resolved_policy, 0u);
  }
  EXPECT_TRUE(kstub::log_lines().empty());
}

TEST_F(AppidMatch, SetModeLogsTheOutcome) {
  App().conn_appid = 7;
  // A miss logs the Not Matched line and leaves both resolved fields at 0; only a match writes
  // them.
  EXPECT_EQ(Eval(SetRule(5, {6, 8})), 0);
  EXPECT_EQ(App().resolved_appid, 0u);
  EXPECT_EQ(App().resolved_policy, 0u);
  EXPECT_EQ(Eval(SetRule(5, {7})), 1);
  EXPECT_EQ(App().resolved_appid, 7u);
  EXPECT_EQ(App().resolved_policy, 5u);
  EXPECT_EQ(kstub::log_lines(), (std::vector<std::string>{
                       "<6>Packet Appid= 7 Not Matched with row Id = 5 \n",
                       "<6>Packet Appid= 7 Matched with row Id = 5 \n",
                   }));
}

TEST_F(AppidMatch, AnyModeOtherThanOneIsSetMode) {
  // Only APPID_MODE_POLICY selects policy mode; negative and large values take the set path.
  for (int mode : {0, 2, -1, 0x7fffffff}) {
    SCOPED_TRACE(mode);
    App() = conn_app_fields{7, 0, 0};
    EXPECT_EQ(Eval(Rule(5, mode, {7})), 1);
    EXPECT_EQ(App().resolved_policy, 5u);
  }
}

TEST_F(AppidMatch, SetModeWithoutEngineResultIsFalseAndSilent) {
  appid_info all = SetRule(5, {});
  std::memset(all.app_set, 0xff, sizeof all.app_set);
  // conn_appid is 0 here, and 0 minus 1 wraps past the range test, so even a full set matches and
  // logs nothing.
  EXPECT_EQ(Eval(all), 0);
  EXPECT_TRUE(kstub::log_lines().empty());
  EXPECT_EQ(App().resolved_policy, 0u);
}

TEST_F(AppidMatch, RowZeroNeverMatchesInEitherMode) {
  // These fields would satisfy both rules at row 5, so only row 0 explains the false results.
  App() = conn_app_fields{7, 7, 5};
  EXPECT_EQ(Eval(SetRule(0, {7})), 0);
  EXPECT_EQ(Eval(PolicyRule(0)), 0);
  // set mode left the connection alone
  EXPECT_EQ(App().resolved_policy, 5u);
  EXPECT_TRUE(kstub::log_lines().empty());
}

TEST_F(AppidMatch, MissingInputsAreFalse) {
  App() = conn_app_fields{7, 7, 5};
  EXPECT_EQ(kstub_xt_match_call("appid", kIPv4, skb_, nullptr, nullptr), 0);
  // Without a conntrack entry both modes return false before any log line.
  kstub_skb_set_ct(skb_, nullptr, 0);
  EXPECT_EQ(Eval(SetRule(5, {7})), 0);
  EXPECT_EQ(Eval(PolicyRule(5)), 0);
  EXPECT_TRUE(kstub::log_lines().empty());
}

TEST_F(AppidMatch, PolicyModeNeedsAllThreeFields) {
  // Each case zeroes at least one of the three fields, and policy mode then returns before
  // logging.
  const conn_app_fields cases[] = {{0, 7, 5}, {7, 0, 5}, {7, 7, 0}, {0, 0, 0}};
  for (const conn_app_fields &c : cases) {
    App() = c;
    EXPECT_EQ(Eval(PolicyRule(5)), 0);
  }
  EXPECT_TRUE(kstub::log_lines().empty());
}

// The life of one connection across set and policy rules.
TEST_F(AppidMatch, PolicyFollowsTheRowThatResolvedTheConnection) {
  App().conn_appid = 7;
  ASSERT_EQ(Eval(SetRule(5, {7})), 1);
  kstub_printk_clear();

  // Row 6 misses yet still writes the policy line, since a policy-mode miss logs like a match.
  EXPECT_EQ(Eval(PolicyRule(5)), 1);
  EXPECT_EQ(Eval(PolicyRule(6)), 0);
  EXPECT_EQ(kstub::log_lines(), (std::vector<std::string>{
                       "<6>matching packet connection appid (7) with policy (5) resolved appid (7) "
                       "at current policy (5) \n",
                       "<6>matching packet connection appid (7) with policy (5) resolved appid (7) "
                       "at current policy (6) \n",
                   }));

  // the engine changes its mind: row 5 stops matching
  App().conn_appid = 9;
  // resolved_appid is still 7 while conn_appid is 9, so the equality fails.
  EXPECT_EQ(Eval(PolicyRule(5)), 0);
  // until a set rule resolves the connection again
  EXPECT_EQ(Eval(SetRule(5, {9})), 1);
  EXPECT_EQ(Eval(PolicyRule(5)), 1);

  // a later set rule of another row takes the connection over
  EXPECT_EQ(Eval(SetRule(8, {9})), 1);
  // The last set rule to match overwrites resolved_policy, so row 5 loses the connection.
  EXPECT_EQ(App().resolved_policy, 8u);
  EXPECT_EQ(Eval(PolicyRule(8)), 1);
  EXPECT_EQ(Eval(PolicyRule(5)), 0);
}

TEST_F(AppidMatch, ServesIPv4AndIPv6RuleSets) {
  App().conn_appid = 33;
  // Registered for an unspecified family, the same function serves both rule sets.
  EXPECT_EQ(Eval(SetRule(2, {33}), kIPv4), 1);
  EXPECT_EQ(Eval(SetRule(2, {33}), kIPv6), 1);
}

TEST_F(AppidMatch, NewConnectionsStartAtZero) {
  nf_conn *ct = kstub_ct_new();
  const conn_app_fields &a = *kstub_ct_app(ct);
  // A fresh connection thus fails set mode on id 0 and policy mode on its zero fields.
  EXPECT_EQ(a.conn_appid, 0u);
  EXPECT_EQ(a.resolved_appid, 0u);
  EXPECT_EQ(a.resolved_policy, 0u);
  kstub_ct_free(ct);
}

}  // namespace
