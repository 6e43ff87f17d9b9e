// The routing attempt's context (continuation, the window budget, exclusive mutations on a lane of
// the test's own, real threads) and the cache of windows proved to show a thread.

#include "codex_routing/codex_routing_context.hpp"
#include "codex_routing/codex_verified_thread_window_cache.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using Context = CodexRoutingContext;
using Clock = Context::Clock;

std::shared_ptr<Context> context(std::shared_ptr<CodexRoutingRequestGate> gate, std::stop_token task,
                                 CodexWindowMutationLane& lane, Clock::duration left = 15s) {
  return std::make_shared<Context>(100, 100, Clock::now() + left, 13, std::move(gate), std::move(task), lane);
}

TEST(CodexRoutingContext, TheThreeAttemptsBudgets) {
  struct Case {
    std::shared_ptr<Context> made;
    std::int64_t logBytes, stateBytes, windows;
    bool gated;
  };
  const auto gate = std::make_shared<CodexRoutingRequestGate>();
  const auto before = Clock::now();
  const Case cases[] = {
      {Context::forOpenSession(gate, {}), 13'369'344, 2'097'152, 13, true},
      {Context::forNewSessionInRunningProcess({}), 10'485'760, 4'194'304, 13, false},
      {Context::forRegularLaunch({}), 10'485'760, 4'194'304, 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.made->logReadBudget.remainingBytes, c.logBytes);
    EXPECT_EQ(c.made->projectStateReadBudget.remainingBytes(), c.stateBytes);
    EXPECT_EQ(c.made->remainingWindowCount(), c.windows);
    EXPECT_EQ(c.made->requestGate != nullptr, c.gated);
    EXPECT_GE(c.made->deadline, before + 15s);
    EXPECT_LE(c.made->deadline, Clock::now() + 15s);
    EXPECT_EQ(&c.made->mutationLane, &CodexWindowMutationLane::shared());
  }
}

TEST(CodexRoutingContext, ContinuesUntilCancelledPastItsDeadlineOrSuperseded) {
  CodexWindowMutationLane lane;
  // A deadline must lie strictly ahead.
  EXPECT_FALSE(context(nullptr, {}, lane, 0s)->canContinue());
  EXPECT_FALSE(context(nullptr, {}, lane, 0s)->reserveWindowCount(0));

  // The window budget is spent and never given back; a negative count is refused.
  auto gate = std::make_shared<CodexRoutingRequestGate>();
  std::stop_source task;
  auto gated = context(gate, task.get_token(), lane);
  EXPECT_TRUE(gated->reserveWindowCount(5));
  EXPECT_FALSE(gated->reserveWindowCount(9));
  EXPECT_FALSE(gated->reserveWindowCount(-1));
  EXPECT_EQ(gated->remainingWindowCount(), 8);
  EXPECT_TRUE(gated->reserveWindowCount(0));
  gate->invalidate();
  EXPECT_FALSE(gated->canContinue());
  EXPECT_FALSE(gated->reserveWindowCount(0));
  EXPECT_EQ(gated->remainingWindowCount(), 8);

  // Without a gate only the task and the deadline end it.
  auto ungated = context(nullptr, task.get_token(), lane);
  EXPECT_TRUE(ungated->canContinue());
  task.request_stop();
  EXPECT_FALSE(ungated->canContinue());
  EXPECT_FALSE(ungated->reserveWindowCount(1));
}

TEST(CodexRoutingContext, MutationsRunAloneAndNotOnceTheAttemptEnded) {
  CodexWindowMutationLane lane;
  auto gate = std::make_shared<CodexRoutingRequestGate>();
  auto attempt = context(gate, {}, lane);
  EXPECT_EQ(attempt->performExclusiveWindowMutation([] { return 7; }), 7);

  // Another attempt holds the lane; this one waits, and gives up when its gate is invalidated.
  std::promise<void> holding, release;
  auto other = context(nullptr, {}, lane);
  auto holder = std::async(std::launch::async, [&] {
    return other->performExclusiveWindowMutation([&] {
      holding.set_value();
      release.get_future().wait();
      return 1;
    });
  });
  holding.get_future().wait();
  bool ran = false;
  auto waiter = std::async(std::launch::async, [&] {
    return attempt->performExclusiveWindowMutation([&] {
      ran = true;
      return 2;
    });
  });
  std::this_thread::sleep_for(30ms);
  gate->invalidate();
  EXPECT_EQ(waiter.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), std::nullopt);
  EXPECT_FALSE(ran);
  release.set_value();
  EXPECT_EQ(holder.get(), 1);

  // A deadline that passes while the lane is busy times the mutation out.
  std::promise<void> holdingAgain, releaseAgain;
  auto holderAgain = std::async(std::launch::async, [&] {
    return other->performExclusiveWindowMutation([&] {
      holdingAgain.set_value();
      releaseAgain.get_future().wait();
      return 1;
    });
  });
  holdingAgain.get_future().wait();
  EXPECT_EQ(context(nullptr, {}, lane, 50ms)->performExclusiveWindowMutation([] { return 3; }), std::nullopt);
  releaseAgain.set_value();
  EXPECT_EQ(holderAgain.get(), 1);
}

// The cache as the router keeps it, with a window identity of the test's own.
struct Window {
  std::string name;
  bool operator==(const Window&) const = default;
};
using Cache = CodexVerifiedThreadWindowCandidateCache<std::string, Window>;

const CodexDate kLaunch = CodexDate{} + std::chrono::hours(500'000);
const std::string kA = "A0000000-0000-4000-8000-000000000001", kB = "B0000000-0000-4000-8000-000000000002";

std::vector<std::string> threads(const Cache& cache) {
  std::vector<std::string> out;
  for (const auto& [thread, entry] : cache.entries()) out.push_back(thread);
  return out;
}

TEST(CodexVerifiedWindowCache, OnlyLiveProcessGenerationsAreKept) {
  Cache cache(12);
  cache.record("a", kA, 10, kLaunch, 1, {"w1"});
  cache.record("b", kB, 20, kLaunch, 1, {"w1"});
  EXPECT_EQ(cache.value(kA, {{10, kLaunch}, {20, kLaunch}}), "a");
  // Process 10 relaunched under the same id: its entry goes at the lookup; a launch date not
  // known never matches.
  EXPECT_EQ(cache.value(kA, {{10, kLaunch + 1s}, {20, kLaunch}}), std::nullopt);
  EXPECT_EQ(threads(cache), std::vector<std::string>{kB});
  EXPECT_EQ(cache.value(kB, {{20, std::nullopt}}), std::nullopt);
  EXPECT_TRUE(cache.entries().empty());
  cache.record("b", kB, 20, kLaunch, 1, {"w1"});
  EXPECT_EQ(cache.value("C0000000-0000-4000-8000-000000000003", {}), std::nullopt);
  EXPECT_TRUE(cache.entries().empty());  // an empty live map empties the cache

  cache.record("a", kA, 10, kLaunch, 1, {"w1"});
  cache.invalidate(99);
  EXPECT_EQ(threads(cache), std::vector<std::string>{kA});
  cache.invalidate(10);
  EXPECT_TRUE(cache.entries().empty());
}

TEST(CodexVerifiedWindowCache, OneThreadPerWindowAndWindowsThatAreNeverRemembered) {
  struct Case {
    const char* what;
    std::int32_t process;
    std::int64_t rendererWindow;
    Window native;
    bool dropsA;
  } cases[] = {
      {"same renderer window", 10, 1, {"other"}, true},
      {"same native window", 10, 2, {"w1"}, true},
      {"another window", 10, 2, {"w2"}, false},
      {"the same numbers in another process", 11, 1, {"w1"}, false},
  };
  for (const auto& c : cases) {
    Cache cache(12);
    cache.record("a", kA, 10, kLaunch, 1, {"w1"});
    cache.record("b", kB, c.process, kLaunch, c.rendererWindow, c.native);
    EXPECT_EQ(cache.entries().contains(kA), !c.dropsA) << c.what;
    EXPECT_TRUE(cache.entries().contains(kB)) << c.what;
  }
  // Recording a thread again replaces its entry with the newest recency.
  Cache cache(12);
  cache.record("a", kA, 10, kLaunch, 1, {"w1"});
  cache.record("b", kB, 10, kLaunch, 2, {"w2"});
  cache.record("a2", kA, 10, kLaunch, 3, {"w3"});
  EXPECT_EQ(cache.entries().at(kA).value, "a2");
  EXPECT_GT(cache.entries().at(kA).recency, cache.entries().at(kB).recency);
  // A window number of 0, a process id of 0 or an unknown launch date: the earlier entry goes and
  // nothing is stored.
  cache.record("x", kA, 10, kLaunch, 0, {"w4"});
  EXPECT_FALSE(cache.entries().contains(kA));
  cache.record("x", kB, 0, kLaunch, 5, {"w5"});
  cache.record("x", kB, 10, std::nullopt, 5, {"w5"});
  EXPECT_TRUE(cache.entries().empty());
  Cache none(0);
  none.record("a", kA, 10, kLaunch, 1, {"w1"});
  EXPECT_TRUE(none.entries().empty());
}

TEST(CodexVerifiedWindowCache, AFullCacheForgetsTheThreadRecordedFirst) {
  Cache cache(12);
  const auto thread = [](int i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08X-0000-4000-8000-000000000000", i);
    return std::string(id);
  };
  for (int i = 1; i <= 12; ++i) cache.record("v", thread(100 - i), 10, kLaunch, i, {std::to_string(i)});
  // Looking the first up does not keep it.
  EXPECT_EQ(cache.value(thread(99), {{10, kLaunch}}), "v");
  cache.record("v", thread(1), 10, kLaunch, 13, {"13"});
  EXPECT_EQ(cache.entries().size(), 12u);
  EXPECT_FALSE(cache.entries().contains(thread(99)));
  EXPECT_TRUE(cache.entries().contains(thread(98)));
  EXPECT_TRUE(cache.entries().contains(thread(1)));
}

}  // namespace
}  // namespace velmora::mac
