// The deferred server action queue gives an action back only for its exact process, and the
// phase rule keeps a queued request only while its server's phase is unchanged.

#include <gtest/gtest.h>

#include "server_ops/deferred_server_actions.hpp"
#include "support/mac_records.hpp"

namespace velmora::mac {
namespace {

using namespace std::string_literals;

// The key holds a null character between root and name. The s suffix keeps the full length,
// whereas a plain literal converted to a string would end at /w/p.
ServerActionSafetyTargetIdentity identity(std::uint32_t pid, std::string instance) {
  return {"/w/p\0Server"s, pid, std::move(instance)};
}

TEST(DeferredServerActions, ConsumeTakesOnlyTheExactProcess) {
  DeferredServerActionQueue queue;
  EXPECT_TRUE(queue.keys().empty());
  EXPECT_FALSE(queue.consume("/w/p\0Server"s, identity(41, "a")));

  DeferredServerAction action{{OverviewServerAction::restart, testing::ide("p", "/w/p", "Server", {"Server"})},
                              identity(41, "a"),
                              DeferredServerActionWaitReason::velmoraOperation};
  // The queue is filled through its public map, under the same key that the identity carries.
  queue.actionsByLifecycleKey.insert_or_assign("/w/p\0Server"s, action);
  EXPECT_EQ(queue.keys(), std::vector{"/w/p\0Server"s});

  // Same pid, another instance; another pid, same instance; the same identity under another key.
  EXPECT_FALSE(queue.consume("/w/p\0Server"s, identity(41, "b")));
  EXPECT_FALSE(queue.consume("/w/p\0Server"s, identity(42, "a")));
  EXPECT_FALSE(queue.consume("/w/p\0Other"s, identity(41, "a")));
  // A failed consume must leave the action queued, otherwise one mismatched process would lose the
  // request.
  ASSERT_EQ(queue.keys().size(), 1u);

  // The key, pid and instance all agree, so the action is handed over and removed in one step, and
  // repeating the call finds nothing.
  const auto consumed = queue.consume("/w/p\0Server"s, identity(41, "a"));
  ASSERT_TRUE(consumed);
  EXPECT_EQ(consumed->request.action, OverviewServerAction::restart);
  EXPECT_EQ(consumed->waitReason, DeferredServerActionWaitReason::velmoraOperation);
  EXPECT_TRUE(queue.keys().empty());
  EXPECT_FALSE(queue.consume("/w/p\0Server"s, identity(41, "a")));
}

TEST(DeferredServerActions, PhasePolicy) {
  using std::nullopt;
  const std::optional<std::string> a = "A", b = "B";
  struct Case {
    std::optional<std::string> source, current;
    bool accepts;
  };
  // An unknown phase on either side is accepted, since no change can be shown. Only two known
  // phases that differ, A against B, reject the request.
  for (const auto& [source, current, accepts] : std::vector<Case>{
           {nullopt, nullopt, true}, {nullopt, a, true}, {a, nullopt, true}, {a, a, true}, {a, b, false}}) {
    EXPECT_EQ(PendingServerActionLifecyclePhasePolicy::accepts(source, current), accepts)
        << source.value_or("-") << " " << current.value_or("-");
  }
}

TEST(DeferredServerActions, BindingAndDefaults) {
  // A first-process binding carries no identity, while a replacement keeps the identity of the
  // process being replaced, so the two never compare equal.
  EXPECT_FALSE(PendingServerActionProcessBinding::firstExactProcess().replacedIdentity());
  const auto binding = PendingServerActionProcessBinding::replacement(identity(7, "x"));
  EXPECT_EQ(binding.replacedIdentity(), identity(7, "x"));
  EXPECT_NE(binding, PendingServerActionProcessBinding::firstExactProcess());
  // Given only an action and a target, the request binds to the first exact process, owns no
  // restart marker and has no source phase, which the phase rule above accepts against any current
  // phase.
  const PendingStartingServerAction request(OverviewServerAction::stop,
                                            testing::ide("p", "/w/p", "Server", {"Server"}));
  EXPECT_EQ(request.processBinding, PendingServerActionProcessBinding::firstExactProcess());
  EXPECT_FALSE(request.ownsRestartingPresentationMarker);
  EXPECT_FALSE(request.sourceLifecyclePhaseID);
}

}  // namespace
}  // namespace velmora::mac
