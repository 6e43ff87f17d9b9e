/*
 * Checks a per-thread slot that lets observations made within one ownership scope reuse a batch.
 * Inside with_observer_ownership_batch the slot starts Empty; SlotLease::take moves it to Taken
 * and hands over a batch young enough to share, and store or clear decides what the next lease
 * finds. Outside a scope the slot reads as Taken, so a lease there works alone. A lease has to end
 * before the next take in the same scope, which is why many tests put leases in their own blocks.
 */
#include "process_scan/observer_batch.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace velmora::process_scan {
namespace {

using namespace std::chrono_literals;
using observer_batch::Batch;
using observer_batch::Clock;
using observer_batch::Empty;
using observer_batch::Opening;
using observer_batch::SlotLease;
using observer_batch::Taken;

// Puts the same pid into all three fields, so a test can tell which batch it got back from
// relevant_pids alone. The caller picks opened_at, which lets tests age a batch without sleeping.
Batch batch_opened_at(Clock::time_point opened_at, std::uint32_t marker_pid = 42) {
  Opening opening;
  opening.parents = {{marker_pid, 1}};
  opening.start_identities = {{marker_pid, "linux:boot:123"}};
  opening.relevant_pids = {marker_pid};
  return Batch::stamp(std::move(opening), opened_at);
}

TEST(ObserverBatch, OutsideAnyScopeObservationsNeverShareABatch) {
  {
    SlotLease first = SlotLease::take();
    EXPECT_FALSE(first.in_scope());
    EXPECT_FALSE(first.batch().has_value());
    // Storing through a lease that is out of scope must leave nothing behind for the second lease
    // to find.
    first.store(batch_opened_at(Clock::now()));
  }
  SlotLease second = SlotLease::take();
  EXPECT_FALSE(second.in_scope());
  EXPECT_FALSE(second.batch().has_value());
  EXPECT_TRUE(std::holds_alternative<Taken>(observer_batch::peek_slot()));
}

TEST(ObserverBatch, BatchIsSharedWhileYoungAndDroppedOnceOlderThanThreeSeconds) {
  struct Case {
    std::chrono::milliseconds age;
    bool shared;
  };
  // The limit is inclusive: a batch aged exactly 3000ms is still shared, and one millisecond more
  // drops it.
  for (const Case& c : {Case{2900ms, true}, Case{3000ms, true}, Case{3001ms, false}, Case{3100ms, false}}) {
    SCOPED_TRACE(c.age.count());
    with_observer_ownership_batch([&] {
      const auto now = Clock::now();
      {
        SlotLease opener = SlotLease::take(now);
        // A failed assertion returns from the lambda only, so the remaining ages are still tried.
        ASSERT_TRUE(opener.in_scope());
        EXPECT_FALSE(opener.batch().has_value());
        opener.store(batch_opened_at(now));
      }
      // The opener's block has closed by now; were that lease still held, this one would find the
      // slot Taken and report no scope.
      SlotLease later = SlotLease::take(now + c.age);
      EXPECT_TRUE(later.in_scope());
      EXPECT_EQ(later.batch().has_value(), c.shared);
      if (c.shared) {
        EXPECT_EQ(later.batch()->relevant_pids, std::set<std::uint32_t>{42});
      }
    });
  }
}

TEST(ObserverBatch, DiscardExpiredKeepsEverythingButAnExpiredBatch) {
  const auto now = Clock::now();
  observer_batch::SlotContents young = batch_opened_at(now - 3s);
  observer_batch::discard_expired(young, now);
  EXPECT_TRUE(std::holds_alternative<Batch>(young));

  // One nanosecond past the limit is enough to turn the batch into Empty, while the one aged
  // exactly 3s above survives.
  observer_batch::SlotContents old = batch_opened_at(now - 3s - 1ns);
  observer_batch::discard_expired(old, now);
  EXPECT_TRUE(std::holds_alternative<Empty>(old));

  observer_batch::SlotContents taken = Taken{};
  observer_batch::discard_expired(taken, now);
  EXPECT_TRUE(std::holds_alternative<Taken>(taken));
}

TEST(ObserverBatch, NestedScopeStartsEmptyAndGivesTheOuterBatchBackUnchanged) {
  // One second old keeps the batch under the three second limit when the outer lease asks for it,
  // and gives a time that a fresh stamp would not match.
  const auto opened = Clock::now() - 1s;
  with_observer_ownership_batch([&] {
    { SlotLease::take().store(batch_opened_at(opened, 7)); }

    with_observer_ownership_batch([&] {
      SlotLease inner = SlotLease::take();
      EXPECT_TRUE(inner.in_scope());
      EXPECT_FALSE(inner.batch().has_value());
      inner.store(batch_opened_at(Clock::now(), 8));
    });

    SlotLease outer = SlotLease::take();
    ASSERT_TRUE(outer.batch().has_value());
    EXPECT_EQ(outer.batch()->opened_at, opened);
    EXPECT_EQ(outer.batch()->relevant_pids, std::set<std::uint32_t>{7});
  });
  EXPECT_TRUE(std::holds_alternative<Taken>(observer_batch::peek_slot()));
}

TEST(ObserverBatch, AnObservationInsideAnotherWorksWithoutTheBatchAndTheOuterOneStoresItsOwn) {
  with_observer_ownership_batch([&] {
    { SlotLease::take().store(batch_opened_at(Clock::now(), 5)); }
    SlotLease outer = SlotLease::take();
    ASSERT_TRUE(outer.batch().has_value());
    {
      // The outer lease holds the slot, so this one behaves as if there were no scope. Its end
      // must leave the slot Taken, not Empty, because the outer lease is still at work.
      SlotLease reentrant = SlotLease::take();
      EXPECT_FALSE(reentrant.in_scope());
      EXPECT_FALSE(reentrant.batch().has_value());
    }
    EXPECT_TRUE(std::holds_alternative<Taken>(observer_batch::peek_slot()));
    outer.store(batch_opened_at(Clock::now(), 6));
  });
}

TEST(ObserverBatch, StoringReplacesAnyBatchThatAppearedMeanwhileAndClearingEmptiesTheSlot) {
  with_observer_ownership_batch([&] {
    {
      SlotLease first = SlotLease::take();
      // Locals are destroyed in reverse order, so the moved-from lease ends last. It must not
      // touch the slot then, or batch 1 would be lost before the next block reads it.
      SlotLease moved = std::move(first);
      moved.store(batch_opened_at(Clock::now(), 1));
    }
    {
      SlotLease second = SlotLease::take();
      ASSERT_TRUE(second.batch().has_value());
      EXPECT_EQ(second.batch()->relevant_pids, std::set<std::uint32_t>{1});
      second.clear();
    }
    EXPECT_TRUE(std::holds_alternative<Empty>(observer_batch::peek_slot()));
  });
}

TEST(ObserverBatch, ScopeRestoresTheSlotWhenItIsLeftByAnException) {
  // The lambda only throws, so its return type is spelled out; otherwise it would be deduced as
  // void.
  EXPECT_THROW(with_observer_ownership_batch([&]() -> int {
                 SlotLease::take().store(batch_opened_at(Clock::now()));
                 throw std::runtime_error("pass failed");
               }),
               std::runtime_error);
  EXPECT_TRUE(std::holds_alternative<Taken>(observer_batch::peek_slot()));
}

TEST(ObserverBatch, ScopeReturnsWhatThePassReturns) {
  EXPECT_EQ(with_observer_ownership_batch([] { return 17; }), 17);
}

TEST(ObserverBatch, EachThreadHasItsOwnSlot) {
  with_observer_ownership_batch([&] {
    { SlotLease::take().store(batch_opened_at(Clock::now())); }
    // Starts as true so that the check fails unless the other thread really writes false; the join
    // makes that write visible here.
    bool other_in_scope = true;
    std::thread([&] { other_in_scope = SlotLease::take().in_scope(); }).join();
    EXPECT_FALSE(other_in_scope);
    EXPECT_TRUE(std::holds_alternative<Batch>(observer_batch::peek_slot()));
  });
}

// A thread-exit destructor that runs after the slot's own: touching the slot then is fatal.
struct LateUser {
  ~LateUser() { (void)observer_batch::peek_slot(); }
};

TEST(ObserverBatchDeathTest, TouchingTheSlotWhileItsThreadEndsAborts) {
  // This style runs the death test in a freshly started process instead of just forking, which
  // suits a statement that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] {
                 thread_local LateUser late;  // constructed first, so destroyed after the slot
                 (void)&late;
                 (void)observer_batch::peek_slot();
               }).join(),
               "observation batch slot accessed while its thread was ending");
}

}  // namespace
}  // namespace velmora::process_scan
