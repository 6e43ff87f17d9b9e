/*
 * Exercises a one-way flag on which a launcher waits until the startup monitor admits it. The
 * monitor side holds a completion guard that sets the flag when finished, destroyed or assigned
 * over, so an early exit cannot leave the launcher waiting. A wait returns nothing when the flag
 * is set, or else the reason it ended.
 */
#include "monitoring/startup_event_admission.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::monitoring {
namespace {

using namespace std::chrono_literals;

TEST(StartupEventAdmission, DroppedGuardWakesAWaitingLauncher) {
  auto admission = std::make_shared<StartupEventAdmission>();
  // The outer optional stays empty until the thread has stored a result; the inner one is empty
  // when the flag, not a deadline or stop, ended the wait.
  std::optional<std::optional<rt::Wake>> woke;
  std::thread launcher([&] { woke = admission->wait(rt::Deadline::after(10s), rt::Interrupt::none()); });
  {
    StartupEventAdmissionCompletionGuard guard(admission);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(admission->admitted());
  }  // the monitor ended early without finishing its guard
  launcher.join();
  ASSERT_TRUE(woke);
  EXPECT_EQ(*woke, std::nullopt);
  EXPECT_TRUE(admission->admitted());
}

TEST(StartupEventAdmission, FinishSetsTheFlagOnceAndOnlyTheFirstSetterWakes) {
  auto admission = std::make_shared<StartupEventAdmission>();
  StartupEventAdmissionCompletionGuard first(admission);
  StartupEventAdmissionCompletionGuard second(admission);
  std::move(first).finish();
  EXPECT_TRUE(admission->admitted());
  // Returns false because the first guard has already set the flag; the second guard's finish is
  // then harmless.
  EXPECT_FALSE(admission->mark_admitted());
  std::move(second).finish();
  EXPECT_TRUE(admission->admitted());
  EXPECT_EQ(admission.use_count(), 1);  // both guards gave up their reference
  // Already set: a later wait returns at once, even with a deadline that has passed.
  EXPECT_EQ(admission->wait(rt::Deadline::after(0ms), rt::Interrupt::none()), std::nullopt);
}

TEST(StartupEventAdmission, MovedGuardSignalsOnceAndGuardWithoutSignalDoesNothing) {
  auto admission = std::make_shared<StartupEventAdmission>();
  StartupEventAdmissionCompletionGuard guard(admission);
  // Moving hands over the duty to signal, so the emptied guard must not set the flag.
  StartupEventAdmissionCompletionGuard moved(std::move(guard));
  EXPECT_FALSE(admission->admitted());
  StartupEventAdmissionCompletionGuard none;
  std::move(none).finish();
  moved = StartupEventAdmissionCompletionGuard();  // assigning over a live guard signals it
  EXPECT_TRUE(admission->admitted());
}

TEST(StartupEventAdmission, WaitEndsAtItsDeadlineOrStop) {
  StartupEventAdmission admission;
  EXPECT_EQ(admission.wait(rt::Deadline::after(30ms), rt::Interrupt::none()), rt::Wake::deadline);
  std::stop_source stop;
  stop.request_stop();
  // With no deadline, the stop requested beforehand is what ends this wait.
  EXPECT_EQ(admission.wait(rt::Deadline::never(), rt::Interrupt{.stop = stop.get_token()}), rt::Wake::stopped);
}

}  // namespace
}  // namespace velmora::monitoring
