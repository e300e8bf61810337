// The WPS push-button driver on the kernel stand-in with the board stand-in.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "board_standin.h"
#include "kstub/host.h"
#include "kstub/testing.h"

namespace {

constexpr unsigned kIrq = 37;
constexpr unsigned kMajor = 244;
constexpr int kIrqHandled = 1;

// The orbIoctl calls with their ten arguments.
std::vector<std::vector<long>> OrbCalls() {
  std::vector<std::vector<long>> out;
  for (size_t i = 0; i < board_call_count(); ++i) {
    const board_call *c = board_call_at(i);
    if (c->fn == BOARD_ORB_IOCTL) out.emplace_back(c->args, c->args + c->nargs);
  }
  return out;
}

const std::vector<long> kStartPbc = {0, 3, 144, 0, 0, 0, 0, 0, 0, 0};

class PushkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kstub_reset();
    board_reset();
    board_set_irq(kIrq);
  }
  void TearDown() override {
    if (kstub_module_loaded("Pushkey")) {
      EXPECT_EQ(kstub_module_unload("Pushkey"), 0);
    }
    EXPECT_EQ(kstub::leftovers(), "");
    EXPECT_EQ(kstub_warnings(), 0) << kstub_last_warning();
  }
  void Load() {
    ASSERT_EQ(kstub_module_load("Pushkey"), 0);
    kstub_printk_clear();
    board_reset();
    board_set_irq(kIrq);
  }
};

TEST_F(PushkeyTest, LoadArmsTheButtonAndRegistersTheDevice) {
  ASSERT_EQ(kstub_module_load("Pushkey"), 0);
  EXPECT_EQ(kstub::log_lines(), (std::vector<std::string>{
                       "<0>Initialzing Wps module \n",
                       "Pin is 0\n",
                       " IRQ number is 37\n",
                   }));
  ASSERT_EQ(board_call_count(), 2u);
  EXPECT_EQ(board_call_at(0)->fn, BOARD_GPIO_SET_INTR);
  EXPECT_EQ(board_call_at(0)->args[0], 0);
  EXPECT_EQ(board_call_at(1)->fn, BOARD_GPIO_GET_IRQ);
  EXPECT_EQ(board_call_at(1)->args[0], 0);

  const char *name = nullptr;
  unsigned long flags = 99;
  int threaded = 1;
  ASSERT_TRUE(kstub_irq_info(kIrq, &name, &flags, nullptr, &threaded));
  EXPECT_STREQ(name, "PUSHKEY");
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(threaded, 0);
  EXPECT_STREQ(kstub_chrdev_name(kMajor, 0), "wps_pb_dev");
  EXPECT_STREQ(kstub_chrdev_name(kMajor, 255), "wps_pb_dev");
}

TEST_F(PushkeyTest, UnloadReleasesEverythingInOrder) {
  Load();
  board_set_irq(kIrq);
  ASSERT_EQ(kstub_module_unload("Pushkey"), 0);
  EXPECT_EQ(kstub::log_lines(), std::vector<std::string>{" IRQ number is 37\n"});
  ASSERT_EQ(board_call_count(), 1u);
  EXPECT_EQ(board_call_at(0)->fn, BOARD_GPIO_GET_IRQ);
  EXPECT_FALSE(kstub_irq_info(kIrq, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(kstub_chrdev_name(kMajor, 0), nullptr);
  EXPECT_EQ(kstub_irq_raise(kIrq), -1);
}

TEST_F(PushkeyTest, RefusedInterruptFailsTheLoadWithNothingLeft) {
  kstub_fault_inject(KSTUB_FAULT_REQUEST_IRQ, 1, -EBUSY);
  EXPECT_EQ(kstub_module_load("Pushkey"), -1);
  EXPECT_EQ(kstub::log_lines(), (std::vector<std::string>{
                       "<0>Initialzing Wps module \n",
                       "Pin is 0\n",
                       " IRQ number is 37\n",
                       "<0>Returing error in INTR registration\n",
                       "<3>WpsMod: Failed to register interrupt handler\n",
                   }));
  EXPECT_FALSE(kstub_module_loaded("Pushkey"));
  EXPECT_EQ(kstub_chrdev_name(kMajor, 0), nullptr);
}

TEST_F(PushkeyTest, RefusedDeviceReleasesTheInterrupt) {
  kstub_fault_inject(KSTUB_FAULT_REGISTER_CHRDEV, 1, -EBUSY);
  EXPECT_EQ(kstub_module_load("Pushkey"), -1);
  std::vector<std::string> log = kstub::log_lines();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3], "<3>registering char device failed");
  EXPECT_FALSE(kstub_module_loaded("Pushkey"));
  EXPECT_FALSE(kstub_irq_info(kIrq, nullptr, nullptr, nullptr, nullptr));
  // and the next load works
  ASSERT_EQ(kstub_module_load("Pushkey"), 0);
}

TEST_F(PushkeyTest, ShortPressStartsEnrolmentAtOnce) {
  Load();
  board_gpio_set_idle(0);
  EXPECT_EQ(kstub_irq_raise(kIrq), kIrqHandled);
  EXPECT_EQ(kstub_tasklets_scheduled(), 1);
  EXPECT_TRUE(OrbCalls().empty());  // the handler itself does no work
  EXPECT_EQ(kstub_tasklets_run(), 1);
  EXPECT_EQ(kstub::log_lines(), std::vector<std::string>{"First here value is 0\n"});
  EXPECT_EQ(OrbCalls(), std::vector<std::vector<long>>{kStartPbc});
  EXPECT_EQ(board_gpio_reads(), 2u);
  EXPECT_EQ(kstub_bh_depth(), 0);
}

constexpr unsigned long kHz = 100;  // the stand-in's HZ

// Looks at every read of the line: how many reads one softirq run makes
// (a busy wait makes thousands), the bottom-half depth around them, and
// whether the framework was called before the line left 1.
struct LineProbe {
  unsigned long orb_calls_seen = 0;
  int max_bh_depth = 0;
  int min_bh_depth = 100;
  unsigned long reads_this_run = 0;
  unsigned long max_reads_per_run = 0;
  unsigned long last_read_jiffies = 0;
  unsigned long max_gap = 0;  // longest time between two reads, in ticks
  bool any_read = false;
};

void ProbeRead(unsigned long, void *ctx) {
  auto *p = static_cast<LineProbe *>(ctx);
  p->orb_calls_seen += board_calls_of(BOARD_ORB_IOCTL);
  p->max_bh_depth = std::max(p->max_bh_depth, kstub_bh_depth());
  p->min_bh_depth = std::min(p->min_bh_depth, kstub_bh_depth());
  p->max_reads_per_run = std::max(p->max_reads_per_run, ++p->reads_this_run);
  if (p->any_read) p->max_gap = std::max(p->max_gap, kstub_jiffies() - p->last_read_jiffies);
  p->last_read_jiffies = kstub_jiffies();
  p->any_read = true;
  // a busy wait would never end here: let it go so the test can report it
  if (p->reads_this_run > 1000) board_gpio_set_idle(0);
}

// The softirq side of a running machine: scheduled tasklets run, then time
// moves one tick at a time (running due timers) with the tasklets run
// after each tick, until nothing is left to do or `max_ticks` have passed.
// Returns the ticks that passed.
unsigned long RunSoftirqs(LineProbe *probe, unsigned long max_ticks) {
  unsigned long ticks = 0;
  for (;;) {
    kstub_tasklets_run();
    if (probe) probe->reads_this_run = 0;
    EXPECT_EQ(kstub_bh_depth(), 0);  // every run gives the processor back
    if ((kstub_timers_pending() == 0 && kstub_tasklets_scheduled() == 0) || ticks == max_ticks)
      return ticks;
    kstub_jiffies_advance(1);
    ++ticks;
  }
}

// The line stays at 1 for a number of reads (the first one being the
// logged one): the call waits for the first read of another value, and
// the line is re-read from the timer, one read per softirq run.
TEST_F(PushkeyTest, HeldButtonDelaysTheCallUntilReleased) {
  struct Case {
    unsigned long held;
    int released_level;
    const char *first_line;
  };
  const Case cases[] = {
      {1, 0, "First here value is 1\n"},
      {500, 0, "First here value is 1\n"},
      {500, 2, "First here value is 1\n"},  // anything but 1 ends the wait
      {0, 2, "First here value is 2\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.held);
    Load();
    LineProbe probe;
    board_gpio_push(1, c.held);
    board_gpio_set_idle(c.released_level);
    board_gpio_on_read(ProbeRead, &probe);
    kstub_irq_raise(kIrq);
    const unsigned long ticks = RunSoftirqs(&probe, 600 * kHz);
    EXPECT_EQ(kstub::log_lines(), std::vector<std::string>{c.first_line});
    EXPECT_EQ(board_gpio_reads(), c.held + (c.held ? 1 : 2));
    EXPECT_EQ(probe.orb_calls_seen, 0u);
    EXPECT_EQ(probe.min_bh_depth, 1);
    EXPECT_EQ(probe.max_bh_depth, 1);
    EXPECT_LE(probe.max_reads_per_run, 2u);
    // re-read at least ten times a second, yet not spinning
    EXPECT_LE(probe.max_gap, kHz / 10);
    if (c.held > 1) {
      EXPECT_GE(ticks, c.held - 1);
    }
    EXPECT_EQ(OrbCalls(), std::vector<std::vector<long>>{kStartPbc});
    // the call comes after the last read
    EXPECT_EQ(board_call_at(board_call_count() - 1)->fn, BOARD_ORB_IOCTL);
    EXPECT_EQ(kstub_timers_pending(), 0);
    ASSERT_EQ(kstub_module_unload("Pushkey"), 0);
  }
}

// Held for a minute, far beyond the kernel's RCU stall (21 s) and soft
// lockup (20 s) limits: each softirq run returns at once with bottom halves
// enabled again, nothing is called or logged during the hold, and the one
// call follows the release within a tenth of a second.
TEST_F(PushkeyTest, ButtonHeldForAMinuteNeverHoldsTheProcessor) {
  Load();
  LineProbe probe;
  board_gpio_set_idle(1);
  board_gpio_on_read(ProbeRead, &probe);
  kstub_irq_raise(kIrq);
  EXPECT_EQ(RunSoftirqs(&probe, 60 * kHz), 60 * kHz);
  EXPECT_TRUE(OrbCalls().empty());
  EXPECT_EQ(kstub::log_lines(), std::vector<std::string>{"First here value is 1\n"});
  EXPECT_LE(probe.max_reads_per_run, 2u);
  EXPECT_LE(probe.max_gap, kHz / 10);
  EXPECT_GE(board_gpio_reads(), 60u * 10);

  board_gpio_set_idle(0);
  EXPECT_LE(RunSoftirqs(&probe, 60 * kHz), kHz / 10);
  EXPECT_EQ(OrbCalls(), std::vector<std::vector<long>>{kStartPbc});
  EXPECT_EQ(kstub::log_lines(), std::vector<std::string>{"First here value is 1\n"});
  EXPECT_EQ(kstub_timers_pending(), 0);

  // nothing of the long press is left over: the next press is short
  kstub_irq_raise(kIrq);
  EXPECT_EQ(RunSoftirqs(&probe, kHz), 0u);
  EXPECT_EQ(OrbCalls().size(), 2u);
  EXPECT_EQ(kstub::log_lines(), (std::vector<std::string>{"First here value is 1\n",
                                                          "First here value is 0\n"}));
}

TEST_F(PushkeyTest, PressesBeforeTheTaskletRunsYieldOneCall) {
  Load();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kstub_irq_raise(kIrq), kIrqHandled);
  EXPECT_EQ(kstub_tasklets_scheduled(), 1);
  EXPECT_EQ(kstub_tasklets_run(), 1);
  EXPECT_EQ(kstub_tasklets_run(), 0);
  EXPECT_EQ(OrbCalls().size(), 1u);
}

void PressOnSecondRead(unsigned long nth, void *) {
  if (nth == 2) kstub_irq_raise(kIrq);
}

// A press while one is still being served (during the tasklet's own run,
// or between two re-reads of the held line) gets one more run once the
// first press is over: its call comes right after the first one.
TEST_F(PushkeyTest, PressDuringAPressGetsOneMoreRun) {
  for (const bool between_reads : {false, true}) {
    SCOPED_TRACE(between_reads);
    Load();
    board_gpio_push(1, 3);
    if (!between_reads) board_gpio_on_read(PressOnSecondRead, nullptr);
    kstub_irq_raise(kIrq);
    EXPECT_EQ(kstub_tasklets_run(), 1);
    if (between_reads) kstub_irq_raise(kIrq);
    EXPECT_EQ(kstub_tasklets_scheduled(), 1);
    EXPECT_TRUE(OrbCalls().empty());
    RunSoftirqs(nullptr, 10 * kHz);
    EXPECT_EQ(OrbCalls(), (std::vector<std::vector<long>>{kStartPbc, kStartPbc}));
    EXPECT_EQ(kstub::log_lines(), (std::vector<std::string>{"First here value is 1\n",
                                                            "First here value is 0\n"}));
    EXPECT_EQ(board_gpio_reads(), 6u);  // 3 held, the release, 2 of the next run
    ASSERT_EQ(kstub_module_unload("Pushkey"), 0);
  }
}

// Unloading during a wait: a release the timer has not seen yet is still
// served, a button still held is dropped; either way no timer or tasklet
// outlives the module.
TEST_F(PushkeyTest, UnloadDuringAWait) {
  struct Case {
    int level_at_unload;
    size_t calls;
  };
  for (const Case &c : {Case{0, 1}, Case{1, 0}}) {
    SCOPED_TRACE(c.level_at_unload);
    Load();
    board_gpio_set_idle(1);
    kstub_irq_raise(kIrq);
    RunSoftirqs(nullptr, 5 * kHz);
    ASSERT_EQ(kstub_timers_pending(), 1);
    board_gpio_set_idle(c.level_at_unload);
    ASSERT_EQ(kstub_module_unload("Pushkey"), 0);
    EXPECT_EQ(OrbCalls().size(), c.calls);
    EXPECT_EQ(kstub_timers_pending(), 0);
    EXPECT_EQ(kstub_tasklets_scheduled(), 0);
    EXPECT_EQ(kstub::leftovers(), "");
  }
}

TEST_F(PushkeyTest, FrameworkFailureIsLoggedOnlyForMinusOne) {
  struct Case {
    int result;
    bool logged;
  };
  const Case cases[] = {{0, false}, {1, false}, {-2, false}, {-1, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.result);
    Load();
    board_set_orb_result(c.result);
    kstub_irq_raise(kIrq);
    kstub_tasklets_run();
    std::vector<std::string> want = {"First here value is 0\n"};
    if (c.logged) want.push_back("Failed to initiate PBC based enrolle association \n");
    EXPECT_EQ(kstub::log_lines(), want);
    EXPECT_EQ(OrbCalls().size(), 1u);  // no retry
    EXPECT_EQ(kstub_bh_depth(), 0);
    ASSERT_EQ(kstub_module_unload("Pushkey"), 0);
  }
}

TEST_F(PushkeyTest, EveryIoctlFails) {
  Load();
  int err = 1;
  kstub_file *f = kstub_chrdev_open(kMajor, 0, &err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(err, 0);
  const unsigned cmds[] = {0, 1, 0x4C00, 0x80045701, 0xFFFFFFFF};
  for (unsigned cmd : cmds) {
    kstub_printk_clear();
    EXPECT_EQ(kstub_chrdev_ioctl(f, cmd, 0), -1) << cmd;
    EXPECT_EQ(kstub::log_lines(), std::vector<std::string>{"<3>Bad ioctl command"});
  }
  EXPECT_EQ(kstub_chrdev_release(f), 0);
}

TEST_F(PushkeyTest, OpenDeviceKeepsTheModuleLoaded) {
  Load();
  kstub_file *a = kstub_chrdev_open(kMajor, 0, nullptr);
  kstub_file *b = kstub_chrdev_open(kMajor, 17, nullptr);  // every minor
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(kstub_module_refs("Pushkey"), 2);
  EXPECT_EQ(kstub_module_unload("Pushkey"), -EAGAIN);
  EXPECT_TRUE(kstub_module_loaded("Pushkey"));
  EXPECT_TRUE(kstub_irq_info(kIrq, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(kstub_chrdev_release(a), 0);
  EXPECT_EQ(kstub_module_unload("Pushkey"), -EAGAIN);
  EXPECT_EQ(kstub_chrdev_release(b), 0);
  EXPECT_EQ(kstub_module_refs("Pushkey"), 0);
  EXPECT_EQ(kstub_module_unload("Pushkey"), 0);
}

TEST_F(PushkeyTest, UnloadWithAPressPendingFinishesIt) {
  Load();
  kstub_irq_raise(kIrq);
  ASSERT_EQ(kstub_module_unload("Pushkey"), 0);
  // the pending press was carried out before the module went away
  EXPECT_EQ(OrbCalls().size(), 1u);
  EXPECT_EQ(kstub_tasklets_scheduled(), 0);
}

}  // namespace
