// The WPS LED driver on the kernel stand-in with the board stand-in.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "board_standin.h"
#include "kstub/host.h"
#include "kstub/testing.h"

extern "C" int QV_LED_STATUS;

namespace {

// The driver's QV_LED_CMD_ON, BLINK and OFF values, passed as raw command numbers.
constexpr unsigned kOn = 0x4C00;
constexpr unsigned kBlink = 0x4C01;
constexpr unsigned kOff = 0x4C02;

using Toggle = std::pair<unsigned long, long>;  // tick after start, LED value

class LampwinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kstub_reset();
    board_reset();
    ASSERT_EQ(kstub_module_load("lampwink"), 0);
    major_ = kstub_chrdev_region_major("lampwink");
    ASSERT_GT(major_, 0);
    file_ = kstub_chrdev_open(static_cast<unsigned>(major_), 0, nullptr);
    ASSERT_NE(file_, nullptr);
    start_ = kstub_jiffies();
  }
  void TearDown() override {
    if (file_) {
      EXPECT_EQ(kstub_chrdev_release(file_), 0);
    }
    if (kstub_module_loaded("lampwink")) {
      EXPECT_EQ(kstub_module_unload("lampwink"), 0);
    }
    EXPECT_EQ(kstub::leftovers(), "");
    EXPECT_EQ(kstub_warnings(), 0) << kstub_last_warning();
  }

  long Ioctl(unsigned cmd, unsigned long arg = 0) { return kstub_chrdev_ioctl(file_, cmd, arg); }

  // Advances tick by tick, collecting LED switches with the tick (counted
  // from the fixture's start) they happened at.
  std::vector<Toggle> Run(unsigned long ticks) {
    // Every board call that appears while one tick is advanced comes from a timer run in that
    // tick, so it is stamped with that tick and must be an LED write to LED 34.
    std::vector<Toggle> out;
    for (unsigned long i = 0; i < ticks; ++i) {
      size_t before = board_call_count();
      kstub_jiffies_advance(1);
      for (size_t k = before; k < board_call_count(); ++k) {
        const board_call *c = board_call_at(k);
        EXPECT_EQ(c->fn, BOARD_LED_SET_VALUE);
        EXPECT_EQ(c->args[0], 34);
        out.emplace_back(kstub_jiffies() - start_, c->args[1]);
      }
    }
    return out;
  }
  unsigned long Now() { return kstub_jiffies() - start_; }

  int major_ = -1;
  kstub_file *file_ = nullptr;
  unsigned long start_ = 0;
};

TEST_F(LampwinkTest, LoadRegistersOneMinorAndStartsIdle) {
  EXPECT_STREQ(kstub_chrdev_name(major_, 0), "lampwink");
  EXPECT_EQ(kstub_chrdev_name(major_, 1), nullptr);
  EXPECT_TRUE(kstub_cdev_present(major_, 0));
  EXPECT_FALSE(kstub_cdev_present(major_, 1));
  EXPECT_EQ(QV_LED_STATUS, 2);
  EXPECT_TRUE(kstub::log_lines().empty());
  EXPECT_EQ(board_call_count(), 0u);
  EXPECT_EQ(kstub_timers_pending(), 0);
}

// The timer first fires 25 ticks after the command, writes the status (1) and flips it, then
// re-arms 10 ticks on: 25 on, 35 off, 45 on, 55 off, 65 on, 75 off. After 80 ticks the next run is
// still pending.
TEST_F(LampwinkTest, BlinkTogglesAt25ThenEvery10Ticks) {
  EXPECT_EQ(Ioctl(kBlink, 12345), 0);  // the argument is ignored
  EXPECT_EQ(board_call_count(), 0u);   // the command leaves the LED alone
  EXPECT_EQ(QV_LED_STATUS, 1);
  EXPECT_EQ(Run(80), (std::vector<Toggle>{{25, 1}, {35, 0}, {45, 1}, {55, 0}, {65, 1}, {75, 0}}));
  EXPECT_EQ(kstub_timers_pending(), 1);
  EXPECT_TRUE(kstub::log_lines().empty());
}

TEST_F(LampwinkTest, OnAndOffStopTheBlinking) {
  struct Case {
    unsigned cmd;
    long value;
  };
  // start_ and the board log are reset so each case counts ticks from its own blink command.
  for (const Case &c : {Case{kOn, 1}, Case{kOff, 0}}) {
    SCOPED_TRACE(c.cmd);
    board_reset();
    start_ = kstub_jiffies();
    ASSERT_EQ(Ioctl(kBlink), 0);
    ASSERT_EQ(Run(30), (std::vector<Toggle>{{25, 1}}));
    EXPECT_EQ(Ioctl(c.cmd), 0);
    ASSERT_EQ(board_call_count(), 2u);
    EXPECT_EQ(board_call_at(1)->args[0], 34);
    EXPECT_EQ(board_call_at(1)->args[1], c.value);
    EXPECT_EQ(kstub_timers_pending(), 0);
    EXPECT_TRUE(Run(100).empty());
  }
}

// The second blink is issued at tick 30 and restarts from status 1, so its first toggle comes at
// 30 + 25 = 55, not at 35.
TEST_F(LampwinkTest, SecondBlinkRestartsTheSequence) {
  ASSERT_EQ(Ioctl(kBlink), 0);
  ASSERT_EQ(Run(30), (std::vector<Toggle>{{25, 1}}));
  EXPECT_EQ(QV_LED_STATUS, 0);  // the next run would switch off
  ASSERT_EQ(Ioctl(kBlink), 0);
  EXPECT_EQ(QV_LED_STATUS, 1);
  EXPECT_EQ(kstub_timers_pending(), 1);
  EXPECT_EQ(Run(50), (std::vector<Toggle>{{55, 1}, {65, 0}, {75, 1}}));
}

// A blink at tick 20 replaces the pending first toggle at 25 with one at 20 + 25 = 45.
TEST_F(LampwinkTest, BlinkBeforeTheFirstToggleRestartsToo) {
  ASSERT_EQ(Ioctl(kBlink), 0);
  Run(20);
  ASSERT_EQ(Ioctl(kBlink), 0);
  EXPECT_EQ(Run(40), (std::vector<Toggle>{{45, 1}, {55, 0}}));
}

TEST_F(LampwinkTest, OnOrOffWithoutBlinkKeepStatusTwo) {
  EXPECT_EQ(Ioctl(kOff), 0);
  EXPECT_EQ(Ioctl(kOn), 0);
  ASSERT_EQ(board_call_count(), 2u);
  EXPECT_EQ(board_call_at(0)->args[1], 0);
  EXPECT_EQ(board_call_at(1)->args[1], 1);
  EXPECT_EQ(QV_LED_STATUS, 2);
  EXPECT_TRUE(Run(100).empty());
}

// After the writes at 25 (on) and 35 (off) the status is back to 1. OFF only stops the timer and
// writes the LED, so the status keeps that value.
TEST_F(LampwinkTest, StatusKeepsItsValueWhenIdle) {
  ASSERT_EQ(Ioctl(kBlink), 0);
  Run(36);  // on at 25, off at 35
  ASSERT_EQ(QV_LED_STATUS, 1);
  ASSERT_EQ(Ioctl(kOff), 0);
  EXPECT_EQ(QV_LED_STATUS, 1);
}

TEST_F(LampwinkTest, ReadReturnsEndOfFile) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(kstub_chrdev_read(file_, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(8, 'x'));
}

TEST_F(LampwinkTest, UnknownCommandsFailAndChangeNothing) {
  ASSERT_EQ(Ioctl(kBlink), 0);
  Run(10);
  // 0x4C00 + 0x10000 matches ON only in its low 16 bits, so this case shows that the driver
  // compares the whole command.
  for (unsigned cmd : {0x4C03u, 0x4BFFu, 0u, 0x4C00u + 0x10000u, 0xFFFFFFFFu}) {
    kstub_printk_clear();
    EXPECT_EQ(Ioctl(cmd), -1) << cmd;
    EXPECT_EQ(kstub::log_lines(), std::vector<std::string>{"<3>Invalid ioctl\n"});
  }
  EXPECT_EQ(QV_LED_STATUS, 1);
  EXPECT_EQ(board_call_count(), 0u);
  // the blink goes on as scheduled
  EXPECT_EQ(Run(30), (std::vector<Toggle>{{25, 1}, {35, 0}}));
}

// An out-of-range status falls to the driver's default branch: it logs, writes nothing and still
// re-arms, giving runs at 25 and 35 within 40 ticks. A blink at tick 40 sets the status to 1
// again, and the first toggle comes at 65.
TEST_F(LampwinkTest, StatusOutOfRangeLogsAndKeepsTheTimer) {
  ASSERT_EQ(Ioctl(kBlink), 0);
  QV_LED_STATUS = 5;
  kstub_printk_clear();
  EXPECT_TRUE(Run(40).empty());
  EXPECT_EQ(kstub::log_lines(), (std::vector<std::string>{"<3>Screwed up in default\n",
                                             "<3>Screwed up in default\n"}));  // 25 and 35
  EXPECT_EQ(QV_LED_STATUS, 5);
  EXPECT_EQ(kstub_timers_pending(), 1);
  // a blink command brings it back
  ASSERT_EQ(Ioctl(kBlink), 0);
  EXPECT_EQ(Run(25), (std::vector<Toggle>{{65, 1}}));
}

// The file that SetUp opened holds a module reference, so unload is refused with -EAGAIN.
TEST_F(LampwinkTest, OpenDeviceKeepsTheModuleLoaded) {
  EXPECT_GT(kstub_module_refs("lampwink"), 0);
  EXPECT_EQ(kstub_module_unload("lampwink"), -EAGAIN);
  EXPECT_TRUE(kstub_module_loaded("lampwink"));
}

// The file is released before the unload, and file_ is cleared so that TearDown does not release
// it a second time.
TEST_F(LampwinkTest, UnloadStopsTheBlinking) {
  ASSERT_EQ(Ioctl(kBlink), 0);
  Run(30);
  ASSERT_EQ(kstub_chrdev_release(file_), 0);
  file_ = nullptr;
  board_reset();
  ASSERT_EQ(kstub_module_unload("lampwink"), 0);
  EXPECT_EQ(kstub_timers_pending(), 0);
  EXPECT_TRUE(Run(100).empty());
  EXPECT_EQ(kstub_chrdev_region_major("lampwink"), -1);
}

// Load failures: each leaves nothing registered or allocated.
TEST(LampwinkLoad, EveryFailureUnwinds) {
  struct Case {
    kstub_fault fault;
    int err;
    int result;
    std::vector<std::string> log;
  };
  // The expected result is what the driver returns, not always the injected code: a null
  // cdev_alloc gives -ENOMEM and a failed cdev_add gives -1.
  const Case cases[] = {
      {KSTUB_FAULT_ALLOC_CHRDEV_REGION, -EBUSY, -EBUSY,
       {"<3>qvLedInit: device number reservation failed\n"}},
      {KSTUB_FAULT_CDEV_ALLOC, 0, -ENOMEM, {"<3>qvLedInit: pCdev alloc failed\n"}},
      {KSTUB_FAULT_CDEV_ADD, -ENOMEM, -1, {"\nqvLedInit: pCdev Add failed\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    kstub_reset();
    board_reset();
    kstub_fault_inject(c.fault, 1, c.err);
    EXPECT_EQ(kstub_module_load("lampwink"), c.result);
    EXPECT_EQ(kstub::log_lines(), c.log);
    EXPECT_FALSE(kstub_module_loaded("lampwink"));
    EXPECT_EQ(kstub_chrdev_region_major("lampwink"), -1);
    EXPECT_EQ(kstub_alloc_live(), 0);
    EXPECT_EQ(kstub::leftovers(), "");
    EXPECT_EQ(kstub_warnings(), 0) << kstub_last_warning();
  }
  // a clean load afterwards
  kstub_reset();
  ASSERT_EQ(kstub_module_load("lampwink"), 0);
  // The one live allocation after a clean load is the cdev from cdev_alloc. cdev_del in the exit
  // path frees it, so leftovers is empty again.
  EXPECT_EQ(kstub_alloc_live(), 1);  // the cdev
  ASSERT_EQ(kstub_module_unload("lampwink"), 0);
  EXPECT_EQ(kstub::leftovers(), "");
}

}  // namespace
