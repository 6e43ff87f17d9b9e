// When the Minimal UI Theme is reconciled: the decision rules, the attempt signature, the
// server-start preflight, the quiet-project rule, and the per-project request tokens.

#include <gtest/gtest.h>

#include "workspace_client/minimal_ui_theme_reconciliation.hpp"

namespace velmora::mac {
namespace {

namespace ThemePolicy = MinimalUIThemeReconciliationPolicy;

// Tries pure decision functions on hand-made theme states and then walks one request holder
// through its life. The decision compares the wanted setting with the observed state, the
// signature turns the same pair into text so that an identical attempt is not begun twice, and the
// preflight rule depends on the template id and a flag. The request holder keeps one current
// request: begin() replaces it, and owns(), finish() and cancel() act on what is current, so the
// order of those calls matters.
MinimalUIThemeState state(bool managed, bool effective, bool pending, bool supported = true, bool inspected = true) {
  // The fields are filled in a different order from the parameters, because the last two have
  // defaults. All five are booleans, so a swapped pair would compile without complaint.
  return {supported, inspected, managed, effective, pending};
}

TEST(MinimalUIThemeReconciliation, DecisionRules) {
  struct Case {
    std::string name;
    bool isPolicyCenter, fresh, desired;
    std::optional<MinimalUIThemeState> observed;
    bool reconcile;
  };
  // The rows that refuse because of a missing precondition use states that would otherwise call
  // for work. "discovery not fresh" and "not PolicyCenter" repeat the state of the first row, so
  // the changed flag alone turns the answer.
  for (const Case& c : std::vector<Case>{
           {"wanted on, not in effect", true, true, true, state(false, false, false), true},
           {"as wanted", true, true, true, state(true, true, false), false},
           {"as wanted, rebuild owed", true, true, true, state(true, true, true), true},
           {"off as wanted with a leftover block", true, true, false, state(true, false, false), true},
           {"off as wanted", true, true, false, state(false, false, false), false},
           {"no state", true, true, true, std::nullopt, false},
           {"discovery not fresh", true, false, true, state(false, false, false), false},
           {"not PolicyCenter", false, true, true, state(false, false, false), false},
           {"inspection unavailable", true, true, true, state(false, false, true, true, false), false},
           {"not configurable", true, true, false, state(true, true, true, false, true), false},
       }) {
    EXPECT_EQ(ThemePolicy::shouldReconcile(c.isPolicyCenter, c.fresh, c.desired, c.observed), c.reconcile) << c.name;
  }

  // Six parts, one for the wanted setting and one for each field of the state, so a change in any
  // of them gives a new signature and allows a new attempt.
  EXPECT_EQ(ThemePolicy::freshAttemptSignature(true, state(false, false, false)),
            "on:supported:inspected:missing:inactive:current");
  EXPECT_EQ(ThemePolicy::freshAttemptSignature(false, state(true, true, true, false, false)),
            "off:unsupported:unavailable:managed:active:pending");
  const auto observed = state(false, false, false);
  EXPECT_TRUE(ThemePolicy::shouldBeginFreshAttempt(std::nullopt, true, observed));
  EXPECT_FALSE(
      ThemePolicy::shouldBeginFreshAttempt(ThemePolicy::freshAttemptSignature(true, observed), true, observed));
  EXPECT_TRUE(
      ThemePolicy::shouldBeginFreshAttempt(ThemePolicy::freshAttemptSignature(true, observed), false, observed));

  for (const char* id : {"start-server", "restart-server", "clean-restart-server", "full-clean-restart-server"}) {
    EXPECT_TRUE(ThemePolicy::isServerStartingTemplate(id)) << id;
    EXPECT_TRUE(ThemePolicy::requiresStartPreflight(id, true)) << id;
    EXPECT_FALSE(ThemePolicy::requiresStartPreflight(id, false)) << id;
  }
  EXPECT_FALSE(ThemePolicy::isServerStartingTemplate("stop-server"));
  // Template ids are compared with their case.
  EXPECT_FALSE(ThemePolicy::isServerStartingTemplate("Start-server"));
  EXPECT_FALSE(ThemePolicy::requiresStartPreflight("stop-server", true));
  EXPECT_TRUE(ThemePolicy::requiresStartPreflight(true));
  EXPECT_FALSE(ThemePolicy::requiresStartPreflight(false));
}

TEST(MinimalUIThemeReconciliation, ActivityAndRequestTokens) {
  MinimalUIThemeProjectActivity quiet;
  EXPECT_TRUE(quiet.permitsScheduledReconciliation());
  auto saving = quiet;
  saving.isSavingApplicationVMArguments = true;
  EXPECT_FALSE(saving.permitsScheduledReconciliation());
  auto store = quiet;
  store.isCheckingServerActionSafety = true;
  EXPECT_FALSE(store.permitsScheduledReconciliation());

  MinimalUIThemeRequestState requests;
  EXPECT_TRUE(requests == MinimalUIThemeRequestState{});
  const auto first = requests.begin(true, false);
  EXPECT_TRUE(requests.owns(first));
  const auto second = requests.begin(true, false);
  EXPECT_NE(first.id, second.id);
  EXPECT_FALSE(requests.owns(first));
  // Finishing a replaced request returns false and leaves the current one alone, so a late reply
  // to the first cannot end the second.
  EXPECT_FALSE(requests.finish(first));
  ASSERT_TRUE(requests.current());
  EXPECT_TRUE(*requests.current() == second);
  EXPECT_FALSE(requests.owns({second.id, true, true}));  // the same id asking for a dry run
  EXPECT_TRUE(requests.finish(second));
  EXPECT_FALSE(requests.finish(second));
  EXPECT_FALSE(requests.current());
  const auto third = requests.begin(false, true);
  requests.cancel();
  EXPECT_FALSE(requests.owns(third));
  // After three begins and a cancel the state still compares equal to a new one.
  EXPECT_TRUE(requests == MinimalUIThemeRequestState{});
}

}  // namespace
}  // namespace velmora::mac
