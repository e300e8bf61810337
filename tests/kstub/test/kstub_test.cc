// The kernel stand-in's own behaviour, through a small probe module.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "kstub/host.h"
#include "kstub/testing.h"
#include "probe.h"

namespace {

// Each test starts from a reset with the probe module loaded and its event log cleared; TearDown
// requires the probe to unload, which fails while a reference is held, and requires nothing to be
// left over.
class Kstub : public ::testing::Test {
 protected:
  void SetUp() override {
    kstub_reset();
    ASSERT_EQ(kstub_module_load("probe"), 0);
    probe_events_clear();
    // Taken after the reset so Fired reports ticks counted from the start of the test.
    t0_ = kstub_jiffies();
  }
  void TearDown() override {
    EXPECT_EQ(kstub_module_unload("probe"), 0);
    EXPECT_EQ(kstub::leftovers(), "");
  }
  // (timer, tick after t0) of every firing so far
  std::vector<std::pair<int, unsigned long>> Fired() {
    std::vector<std::pair<int, unsigned long>> out;
    // One pair per recorded firing, in firing order.
    for (int n = 0; n < probe_events(); ++n)
      out.emplace_back(probe_event_timer(n), probe_event_jiffies(n) - t0_);
    return out;
  }
  unsigned long t0_ = 0;
};

using Fires = std::vector<std::pair<int, unsigned long>>;

TEST_F(Kstub, TimersFireInExpiryThenArmingOrder) {
  for (int i = 0; i < PROBE_TIMERS; ++i) probe_timer_setup(i);
  // Timers 0 and 2 share expiry 5 and fire in the order they were armed; timer 3 with delay 0
  // fires at tick 1, not tick 0, so after two ticks only it has fired.
  probe_timer_add(0, 5);
  probe_timer_add(1, 3);
  probe_timer_add(2, 5);
  probe_timer_add(3, 0);  // already due: fires at the next tick
  EXPECT_EQ(kstub_timers_pending(), 4);
  kstub_jiffies_advance(2);
  EXPECT_EQ(Fired(), (Fires{{3, 1}}));
  // a timer that missed its tick (jiffies moved on) still fires
  kstub_jiffies_advance(10);
  EXPECT_EQ(Fired(), (Fires{{3, 1}, {1, 3}, {0, 5}, {2, 5}}));
  EXPECT_EQ(kstub_timers_pending(), 0);
}

TEST_F(Kstub, ReArmedTimersKeepRunningAndNeverTwiceInOneTick) {
  probe_timer_setup(0);
  probe_timer_setup(1);
  // Timer 0 first fires at 2 and re-arms every 4, giving 2, 6 and 10; timer 1 re-arms for now and
  // so fires at every tick from 1 to 10.
  probe_timer_rearm(0, 4);
  probe_timer_rearm(1, 0);  // re-armed for "now": waits for the next tick
  probe_timer_add(0, 2);
  probe_timer_add(1, 1);
  kstub_jiffies_advance(10);
  Fires want;
  for (unsigned long t = 1; t <= 10; ++t) {
    want.push_back({1, t});
    if (t == 2 || t == 6 || t == 10) want.push_back({0, t});
  }
  // timer 1, re-armed for the tick it ran at, is overdue by one at the
  // next tick and so goes before timer 0 that falls due there
  EXPECT_EQ(Fired(), want);
  // Both are still pending because each body re-armed its timer, so del reports 1.
  EXPECT_EQ(probe_timer_del(0), 1);
  EXPECT_EQ(probe_timer_del(1), 1);
}

TEST_F(Kstub, ModAndDelReportWhetherTheTimerWasPending) {
  probe_timer_setup(0);
  EXPECT_EQ(probe_timer_del(0), 0);  // never armed
  // mod on an inactive timer returns 0 and arms it; a second mod on the pending timer returns 1
  // and moves it to 20, so nothing fires by tick 15.
  EXPECT_EQ(probe_timer_mod(0, 10), 0);
  EXPECT_TRUE(probe_timer_pending(0));
  EXPECT_EQ(probe_timer_mod(0, 20), 1);  // moved, not doubled
  EXPECT_EQ(kstub_timers_pending(), 1);
  kstub_jiffies_advance(15);
  EXPECT_TRUE(Fired().empty());
  EXPECT_EQ(probe_timer_del(0), 1);
  EXPECT_FALSE(probe_timer_pending(0));
  // After del the timer stays quiet past its old expiry, and a second del returns 0.
  kstub_jiffies_advance(30);
  EXPECT_TRUE(Fired().empty());
  EXPECT_EQ(probe_timer_del(0), 0);
}

TEST_F(Kstub, TaskletRunsOncePerScheduleWithItsStateBits) {
  probe_tasklet_init();
  EXPECT_EQ(kstub_tasklets_run(), 0);
  // Two schedules before a run queue it once; kstub_tasklets_run returns how many bodies ran.
  probe_tasklet_schedule();
  probe_tasklet_schedule();
  EXPECT_EQ(kstub_tasklets_scheduled(), 1);
  EXPECT_EQ(kstub_tasklets_run(), 1);
  EXPECT_EQ(probe_tasklet_runs(), 1);
  EXPECT_EQ(probe_tasklet_seen_run_bit(), 1);
  EXPECT_EQ(probe_tasklet_seen_sched_bit(), 0);  // cleared before the body

  // scheduled from its own body: runs in the next softirq pass, not this one
  probe_tasklet_self_schedule(1);
  probe_tasklet_schedule();
  EXPECT_EQ(kstub_tasklets_run(), 1);
  EXPECT_EQ(kstub_tasklets_scheduled(), 1);
  // With self-scheduling off, the run left scheduled by the body happens once more, giving 1 + 1 +
  // 1 = 3 runs.
  probe_tasklet_self_schedule(0);
  EXPECT_EQ(kstub_tasklets_run(), 1);
  EXPECT_EQ(probe_tasklet_runs(), 3);
}

TEST_F(Kstub, TaskletKillLetsAScheduledRunHappenFirst) {
  probe_tasklet_init();
  probe_tasklet_kill();  // nothing scheduled: nothing runs
  EXPECT_EQ(probe_tasklet_runs(), 0);
  probe_tasklet_schedule();
  // kill runs the pending schedule before returning, leaving nothing for a later pass.
  probe_tasklet_kill();
  EXPECT_EQ(probe_tasklet_runs(), 1);
  EXPECT_EQ(kstub_tasklets_scheduled(), 0);
  EXPECT_EQ(kstub_tasklets_run(), 0);
}

TEST_F(Kstub, FaultHitsOnlyTheNthCall) {
  // Only the second kmalloc fails, returning null; the third succeeds, so two blocks are live.
  kstub_fault_inject(KSTUB_FAULT_KMALLOC, 2, 0);
  void *a = probe_kmalloc(8);
  void *b = probe_kmalloc(8);
  void *c = probe_kmalloc(8);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(kstub_alloc_live(), 2);
  probe_kfree(a);
  probe_kfree(c);
  // Freeing null is accepted and leaves the live count alone.
  probe_kfree(nullptr);
  EXPECT_EQ(kstub_alloc_live(), 0);
}

TEST_F(Kstub, KzallocZeroesAndLeaksAreListed) {
  auto *p = static_cast<unsigned char *>(probe_kzalloc(64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0) << i;
  char buf[256];
  // kstub_leftovers counts one item for the unfreed block and names kmalloc in the listing;
  // freeing it afterwards keeps TearDown clean.
  EXPECT_EQ(kstub_leftovers(buf, sizeof buf), 1);
  EXPECT_NE(std::string(buf).find("kmalloc"), std::string::npos);
  probe_kfree(p);
}

// The processor number is only stable while the task cannot move: asking
// with bottom halves enabled is what the kernel's preemption check reports.
TEST_F(Kstub, ProcessorNumberWantsBottomHalvesDisabled) {
  EXPECT_EQ(probe_cpus(), 1u);
  struct Case {
    const char *what;
    bool bh_off;
    int warnings;
  } cases[] = {{"bottom halves disabled", true, 0}, {"preemptible", false, 1}};
  for (const auto &c : cases) {
    // Reset per case so kstub_warnings counts only that case; the preemptible case warns once.
    kstub_reset();
    if (c.bh_off) probe_bh_disable();
    EXPECT_EQ(probe_cpu(), 0) << c.what;
    if (c.bh_off) probe_bh_enable();
    EXPECT_EQ(kstub_warnings(), c.warnings) << c.what;
  }
  // Clears the warning left by the last case.
  kstub_reset();
}

TEST_F(Kstub, PrintkKeepsOneEntryPerCall) {
  kstub_printk_clear();
  probe_printk_two();
  ASSERT_EQ(kstub_printk_count(), 2u);
  EXPECT_STREQ(kstub_printk_line(0), "<6>probe 42 x");
  // Each printk call is its own entry, so the lone newline is not joined to the line before; an
  // index past the end gives null.
  EXPECT_STREQ(kstub_printk_line(1), "\n");
  EXPECT_EQ(kstub_printk_line(2), nullptr);
}

TEST_F(Kstub, ChrdevOpenPinsTheOwnerAndFailedOpenUndoesIt) {
  ASSERT_EQ(probe_register_chrdev(200, 0), 0);
  // A second registration of major 200 fails with -EBUSY, and opening unregistered major 201
  // reports -ENXIO through err.
  EXPECT_EQ(probe_register_chrdev(200, 0), -EBUSY);
  int err = 0;
  EXPECT_EQ(kstub_chrdev_open(201, 0, &err), nullptr);
  EXPECT_EQ(err, -ENXIO);

  kstub_file *f = kstub_chrdev_open(200, 3, &err);
  ASSERT_NE(f, nullptr);
  // The open file holds a module reference, so unload is refused with -EAGAIN until release drops
  // it.
  EXPECT_EQ(kstub_module_refs("probe"), 1);
  EXPECT_EQ(kstub_module_unload("probe"), -EAGAIN);
  EXPECT_EQ(kstub_chrdev_ioctl(f, 1, 0), -ENOTTY);
  EXPECT_EQ(kstub_chrdev_read(f, nullptr, 0), -EINVAL);
  EXPECT_EQ(kstub_chrdev_release(f), 0);
  EXPECT_EQ(probe_release_calls(), 1);
  EXPECT_EQ(kstub_module_refs("probe"), 0);
  probe_unregister_chrdev(200);

  // Registered so that open fails with -EBUSY; the reference taken for that open is given back,
  // leaving the count at 0.
  ASSERT_EQ(probe_register_chrdev(200, -EBUSY), 0);
  EXPECT_EQ(kstub_chrdev_open(200, 0, &err), nullptr);
  EXPECT_EQ(err, -EBUSY);
  EXPECT_EQ(kstub_module_refs("probe"), 0);
  probe_unregister_chrdev(200);
}

TEST_F(Kstub, DynamicMajorsComeFromTheTopAndRegionsAreNotOpenable) {
  unsigned a = 0, b = 0;
  ASSERT_EQ(probe_alloc_region(2, &a), 0);
  ASSERT_EQ(probe_alloc_region(1, &b), 0);
  // Dynamic majors count down from 254: the first region gets 254, the next 253.
  EXPECT_EQ(a, 254u);
  EXPECT_EQ(b, 253u);
  EXPECT_STREQ(kstub_chrdev_name(a, 1), "probe-region");
  // A region of two minors covers minors 0 and 1, so minor 2 has no name.
  EXPECT_EQ(kstub_chrdev_name(a, 2), nullptr);
  int err = 0;
  EXPECT_EQ(kstub_chrdev_open(a, 0, &err), nullptr);  // no cdev added
  EXPECT_EQ(err, -ENXIO);
  // Only the next region allocation fails, with the injected -EBUSY.
  kstub_fault_inject(KSTUB_FAULT_ALLOC_CHRDEV_REGION, 1, -EBUSY);
  unsigned c = 0;
  EXPECT_EQ(probe_alloc_region(1, &c), -EBUSY);
  probe_release_region(a, 2);
  probe_release_region(b, 1);
}

TEST_F(Kstub, OneHandlerPerLineAndFreeNeedsTheCookie) {
  ASSERT_EQ(probe_request_irq(9, 0), 0);
  // A line takes one handler; raise returns 1 when a handler ran and -1 when the line has none.
  EXPECT_EQ(probe_request_irq(9, 1), -EBUSY);
  EXPECT_EQ(kstub_irq_raise(9), 1);
  EXPECT_EQ(probe_irq_hits(0), 1);
  EXPECT_EQ(kstub_irq_raise(10), -1);
  int warnings = kstub_warnings();
  probe_free_irq(9, 1);  // wrong cookie: refused, line stays
  EXPECT_EQ(kstub_warnings(), warnings + 1);
  EXPECT_EQ(kstub_irq_raise(9), 1);
  probe_free_irq(9, 0);
  EXPECT_EQ(kstub_irq_raise(9), -1);
}

TEST_F(Kstub, BottomHalfDepthNestsAndUnderflowIsAWarning) {
  probe_bh_disable();
  probe_bh_disable();
  EXPECT_EQ(kstub_bh_depth(), 2);
  probe_bh_enable();
  probe_bh_enable();
  EXPECT_EQ(kstub_bh_depth(), 0);
  int warnings = kstub_warnings();
  // One enable too many warns and leaves the depth at 0 instead of going negative.
  probe_bh_enable();
  EXPECT_EQ(kstub_warnings(), warnings + 1);
  EXPECT_EQ(kstub_bh_depth(), 0);
}

TEST_F(Kstub, ModuleTableAndInformation) {
  EXPECT_EQ(kstub_module_load("probe"), -EEXIST);
  EXPECT_EQ(kstub_module_load("no-such-module"), -ENOENT);
  // modinfo returns the module's values for a key by index, and null past the last.
  EXPECT_STREQ(kstub_modinfo("probe", "alias", 0), "probe-a");
  EXPECT_STREQ(kstub_modinfo("probe", "alias", 1), "probe-b");
  EXPECT_EQ(kstub_modinfo("probe", "alias", 2), nullptr);
  // A held reference blocks unload with -EAGAIN and counts as one leftover until it is put.
  EXPECT_EQ(probe_module_get(), 1);
  EXPECT_EQ(kstub_module_unload("probe"), -EAGAIN);
  char buf[256];
  EXPECT_EQ(kstub_leftovers(buf, sizeof buf), 1);
  probe_module_put();
  EXPECT_EQ(kstub_module_unload("probe"), 0);
  // Unloading a module no longer loaded gives -ENOENT.
  EXPECT_EQ(kstub_module_unload("probe"), -ENOENT);
  ASSERT_EQ(kstub_module_load("probe"), 0);  // for TearDown
}

// Each part of the stand-in reports what it still holds, and stops once it
// is released; all of them together in one listing.
TEST_F(Kstub, EveryPartReportsWhatItStillHolds) {
  // block is captured by reference so the kmalloc case's release frees what its hold made.
  void *block = nullptr;
  struct Case {
    const char *what;
    std::function<void()> hold, release;
  } cases[] = {
      {"kmalloc", [&] { block = probe_kmalloc(8); }, [&] { probe_kfree(block); }},
      {"timer", [] { probe_timer_setup(0); probe_timer_add(0, 10); },
       [] { probe_timer_del(0); }},
      {"irq 9", [] { ASSERT_EQ(probe_request_irq(9, 1), 0); }, [] { probe_free_irq(9, 1); }},
      {"chrdev 240", [] { ASSERT_EQ(probe_register_chrdev(240, 0), 0); },
       [] { probe_unregister_chrdev(240); }},
      {"bottom halves", [] { probe_bh_disable(); }, [] { probe_bh_enable(); }},
      {"module probe", [] { ASSERT_EQ(probe_module_get(), 1); }, [] { probe_module_put(); }},
  };
  for (auto &c : cases) {
    c.hold();
    EXPECT_NE(kstub::leftovers().find(c.what), std::string::npos) << c.what;
    c.release();
    EXPECT_EQ(kstub::leftovers(), "") << c.what;
  }
  // Holding all six at once gives one leftover per case, each named in the listing.
  for (auto &c : cases) c.hold();
  char buf[1024];
  EXPECT_EQ(kstub_leftovers(buf, sizeof buf), int(std::size(cases)));
  for (auto &c : cases) EXPECT_NE(std::string(buf).find(c.what), std::string::npos) << c.what;
  for (auto &c : cases) c.release();
}

// A missing target must not read as any verdict, XT_CONTINUE included.
TEST_F(Kstub, CallingAnUnregisteredTargetIsNoVerdict) {
  // No target is found, so the null skb and targinfo are never passed on.
  EXPECT_EQ(kstub_xt_target_call("NO-SUCH-TARGET", 2, nullptr, nullptr, 0), KSTUB_XT_NO_TARGET);
  // The sentinel must differ from an all-ones 32-bit verdict widened to long.
  EXPECT_NE(KSTUB_XT_NO_TARGET, static_cast<long>(0xFFFFFFFFu));
}

}  // namespace
