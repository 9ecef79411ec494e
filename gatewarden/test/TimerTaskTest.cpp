/*
 * Checks when timers fire, what they log and how the timer task survives throwing callbacks. Most
 * tests call tick() themselves on a fake clock, so deadlines are exact to the millisecond and
 * callbacks run on the test thread. The last three start the task's own thread instead and cover
 * running, cancelling and destroying it. In both kinds a timer is made with makeTimer and handed
 * to startTimer or startPeriodicTimer, and the results are read from what the callbacks record and
 * from the captured standard output.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.hpp"
#include "gatewarden/src/timer/TimerTask.hpp"
#include "gatewarden/test/support/FakeClocks.hpp"
#include "gatewarden/test/support/LoggerSettings.hpp"
#include "gatewarden/test/support/StdoutCapture.hpp"

namespace gatewarden {
namespace {

using test::countOf;
using test::FakeMonotonicClock;
using test::LoggerSettings;
using test::captureStdout;

// A timer task that is never started: the test ticks it on the fake clock.
class ManualTimerTask : public ::testing::Test {
protected:
  // Moves the clock to `ms` after the start of the test and ticks once.
  void tickAt(std::int64_t ms) {
    clock.setMs(start + ms);
    task.tick();
  }

  // The clock must stay declared before start and task, because start is read from it and task is
  // constructed with it.
  FakeMonotonicClock clock;
  const std::int64_t start = clock.nowMs();
  TimerTask task{clock};
  LoggerSettings logger;
};

struct OneShotCase {
  std::int32_t value;
  std::int64_t tickBefore;  // a tick here must not fire
  std::int64_t tickAfter;   // the first tick here fires
};

TEST_F(ManualTimerTask, OneShotTimerFiresOnceAtTheFirstTickAtOrAfterItsDeadline) {
  const OneShotCase cases[] = {{0, -1, 0}, {15, 14, 15}, {1000, 999, 1003}, {60000, 59999, 60000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The previous case left the clock far ahead, so it goes back to start; the offsets of tickAt
    // then count from the moment this timer is started.
    clock.setMs(start);
    int fired = 0;
    auto timer = task.makeTimer([&fired] { ++fired; }, c.value);
    // Begins at -1, a value the callback counter cannot have, so a body that did not run fails the
    // checks below.
    int firedBefore = -1;
    int firedAtDeadline = -1;
    const std::string log = captureStdout([&] {
      task.startTimer(timer);
      // A zero timer is due at once and has no moment that is too early; its case uses -1 to leave
      // this tick out.
      if (c.tickBefore >= 0) {
        tickAt(c.tickBefore);
      }
      firedBefore = fired;
      tickAt(c.tickAfter);
      firedAtDeadline = fired;
      // Ten more periods pass, for example 1003 + 10000 + 10 = 11013 ms for the 1000 ms timer,
      // which would show a second firing.
      tickAt(c.tickAfter + 10 * c.value + 10);
    });
    EXPECT_EQ(firedBefore, 0);
    EXPECT_EQ(firedAtDeadline, 1);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer->isRunning());
    const std::string value = std::to_string(c.value);
    EXPECT_EQ(countOf(log, "DEBUG:  Timer with value '" + value + "' ms started"), 1) << log;
    EXPECT_EQ(countOf(log, "INFO:   Timer with value '" + value + "' ms expired"), 1) << log;
  }
}

TEST_F(ManualTimerTask, PeriodicTimerKeepsItsPhaseAndLogsNothingWhenItFires) {
  std::vector<std::int64_t> firedAt;
  auto timer = task.makeTimer([&] { firedAt.push_back(clock.nowMs() - start); }, 1000);
  task.startPeriodicTimer(timer);
  // Ticks at odd moments, one of them very late: every deadline stays on
  // start + n * 1000 ms.
  const std::string log = captureStdout([&] {
    // One tick fires the timer at most once, and missed deadlines are caught up by later ticks.
    // The tick at 2700 serves the deadline 2000, so 3004 serves 3000. At 5100 both 4000 and 5000
    // have passed: that tick serves 4000, 5200 serves 5000, and 6000 is on time again.
    for (std::int64_t at : {999, 1000, 1500, 1999, 2700, 2999, 3004, 5100, 5200, 6000}) {
      tickAt(at);
    }
  });
  EXPECT_EQ(firedAt, (std::vector<std::int64_t>{1000, 2700, 3004, 5100, 5200, 6000}));
  EXPECT_EQ(log, "");
  EXPECT_TRUE(timer->isRunning());
}

TEST_F(ManualTimerTask, StopLogsOnceAndNotAfterTheTimerHasFired) {
  auto stopped = task.makeTimer([] {}, 60000);
  auto fired = task.makeTimer([] {}, 10);
  task.startTimer(stopped);
  task.startTimer(fired);
  // Fires the 10 ms timer and leaves 60000 - 20 = 59980 ms on the other, the remaining time
  // expected in the log.
  tickAt(20);
  const std::string log = captureStdout([&] {
    stopped->stop();
    stopped->stop();
    fired->stop();
  });
  // Skips the first nine characters and compares all the rest, so a line from the second stop or
  // from the fired timer would break the match.
  EXPECT_EQ(log.substr(9),
            "INFO:   Timer with value '60000'ms (remaining '59980'ms) stopped by external event\n");
  tickAt(60000);
  EXPECT_FALSE(stopped->isRunning());
}

TEST_F(ManualTimerTask, ZeroTimerStartedInACallbackFiresAtTheNextTick) {
  int inner = 0;
  auto innerTimer = task.makeTimer([&inner] { ++inner; }, 0);
  auto outer = task.makeTimer([&] { task.startTimer(innerTimer); }, 0);
  task.startTimer(outer);
  // The inner timer is already due when the callback starts it, yet it must wait for the next
  // tick. Otherwise a zero timer that restarts itself could keep a single tick busy forever.
  tickAt(0);
  EXPECT_EQ(inner, 0);
  tickAt(0);
  EXPECT_EQ(inner, 1);
}

TEST_F(ManualTimerTask, DueTimersFireInTheOrderInWhichTheyWereStarted) {
  std::string order;
  auto a = task.makeTimer([&] { order += 'a'; }, 30);
  auto b = task.makeTimer([&] { order += 'b'; }, 10);
  auto c = task.makeTimer([&] { order += 'c'; }, 20);
  task.startTimer(a);
  task.startTimer(b);
  task.startTimer(c);
  // All three deadlines have passed by now; firing by deadline would give "bca" instead.
  tickAt(50);
  EXPECT_EQ(order, "abc");
}

TEST_F(ManualTimerTask, TimerStoppedAndStartedAgainFiresOnce) {
  int fired = 0;
  auto timer = task.makeTimer([&fired] { ++fired; }, 100);
  task.startTimer(timer);
  tickAt(10);
  timer->stop();
  // The new deadline is 10 + 100 = 110 ms. The ticks at 200 and 400 would reveal an entry left
  // over from the first start as a second firing.
  task.startTimer(timer);
  tickAt(200);
  tickAt(400);
  EXPECT_EQ(fired, 1);
}

TEST_F(ManualTimerTask, ThrowingCallbackIsLoggedAndTheOtherTimersStillFire) {
  int fired = 0;
  auto thrower = task.makeTimer([] { throw std::runtime_error("boom"); }, 10);
  auto periodicThrower = task.makeTimer([] { throw std::runtime_error("again"); }, 10);
  auto next = task.makeTimer([&fired] { ++fired; }, 10);
  // Both throwing timers are started before next and so fire before it; an exception that escaped
  // would keep next from firing.
  task.startTimer(thrower);
  task.startPeriodicTimer(periodicThrower);
  task.startTimer(next);
  const std::string log = captureStdout([&] {
    tickAt(10);
    tickAt(20);
  });
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(thrower->isRunning());
  EXPECT_TRUE(periodicThrower->isRunning());
  EXPECT_EQ(countOf(log, "ERROR:  Timer with value '10' ms: callback failed: boom"), 1) << log;
  // The periodic timer throws at 10 and again at 20 ms, as a failed callback does not end it.
  EXPECT_EQ(countOf(log, "callback failed: again"), 2) << log;
}

using testtools::eventually;

TEST(TimerTaskThread, RunsOnAfterACallbackThrows) {
  LoggerSettings logger(3);
  TimerTask task(MonotonicClock::system(), std::chrono::milliseconds(1));
  // Atomic because the callback increments it on the task's thread while the test thread polls it.
  std::atomic<int> fired{0};
  bool firedInTime = false;
  const std::string log = captureStdout([&] {
    task.start();
    auto thrower = task.makeTimer([] { throw std::logic_error("bad"); }, 0);
    auto later = task.makeTimer([&fired] { ++fired; }, 5);
    task.startTimer(thrower);
    // Due 5 ms after its start, behind the zero timer that throws, so its firing shows that the
    // thread outlived the exception.
    task.startTimer(later);
    firedInTime = eventually([&] { return fired.load() == 1; });
    // Cancel has to come before join, which waits for the thread to end.
    task.cancel();
    task.join();
  });
  EXPECT_TRUE(firedInTime);
  EXPECT_TRUE(task.isFinished());
  EXPECT_EQ(countOf(log, "callback failed: bad"), 1) << log;
}

TEST(TimerTaskThread, DestroyingTheTaskAfterCancelLogsNothing) {
  LoggerSettings logger;
  const std::string log = captureStdout([] {
    // The task lives inside the captured function, so its destructor runs while output is still
    // being recorded.
    TimerTask task;
    task.start();
    task.cancel();
  });
  EXPECT_EQ(log, "");
}

TEST(TimerTaskThread, DestroyingTheTaskWithoutCancelLogsAndDoesNotHang) {
  LoggerSettings logger;
  const std::string log = captureStdout([] {
    TimerTask task;
    // No cancel here, so the destructor meets a running thread and has to end it itself; a hang
    // would show as a test that never returns.
    task.start();
  });
  EXPECT_EQ(countOf(log, "INFO:   Destroying running task - make sure 'cancel()' was called before"), 1);
}

}  // namespace
}  // namespace gatewarden
