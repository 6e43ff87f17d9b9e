// Lifecycle phases: the markers and source identities each action's phase sets, the cancel that
// only the current phase may make, and which action the markers let run.

#include <gtest/gtest.h>

#include "server_ops/server_lifecycle_phases.hpp"

namespace velmora::mac {
namespace {

using namespace std::string_literals;
using Action = OverviewServerAction;

// Walks one server key through its lifecycle actions and checks two objects that must agree. The
// phases hold the current phase ID, the source identities and the Stop eligibility; the markers
// hold the sets of keys now starting, stopping or restarting. start() and cancelBeforeCommand()
// change both together, and canRun() reads both to decide on the next action. A new start for a
// key replaces its earlier phase, so the expectations depend on the calls before them. Phase IDs
// are passed in by hand, which makes them easy to compare.
const std::string kKey = "/w/p\0Server"s;
const ServerActionSafetyTargetIdentity kSource{kKey, 41, "instance-a"};

TEST(ServerLifecyclePhases, EachPhaseStartSetsItsMarkersAndSources) {
  OverviewServerLifecyclePhases phases;
  OverviewServerLifecycleMarkers markers;
  // With true as the third argument, start() returns no phase ID and leaves both objects as they
  // were when new.
  EXPECT_FALSE(phases.start(Action::stop, kKey, true, kSource, std::nullopt, "P0", markers));
  EXPECT_EQ(phases, OverviewServerLifecyclePhases());
  EXPECT_EQ(markers, OverviewServerLifecycleMarkers());

  EXPECT_EQ(phases.start(Action::stop, kKey, false, kSource, std::nullopt, "P1", markers), "P1");
  EXPECT_EQ(markers.stoppingKeys, std::set{kKey});
  EXPECT_EQ(phases.stopSourceIdentities.at(kKey), kSource);
  EXPECT_TRUE(phases.stopCommandKeys.contains(kKey));

  // Force Stop keeps the Stop's source; a Restart drops it and records its own.
  phases.postBuildStopEligiblePhaseIDs[kKey] = "P1";
  // No source is passed, so the one found afterwards must come from the Stop before it. The
  // eligibility belonged to phase P1 and goes away when P2 begins.
  phases.start(Action::forceStop, kKey, false, std::nullopt, std::nullopt, "P2", markers);
  EXPECT_EQ(phases.stopSourceIdentities.at(kKey), kSource);
  EXPECT_FALSE(phases.postBuildStopEligiblePhaseIDs.contains(kKey));
  EXPECT_EQ(phases.phaseID(kKey), "P2");

  phases.start(Action::restart, kKey, false, std::nullopt, kSource, "P3", markers);
  EXPECT_FALSE(phases.stopSourceIdentities.contains(kKey));
  EXPECT_EQ(phases.restartSourceIdentities.at(kKey), kSource);
  // The three sets are in the order starting, stopping, restarting. The key has left the stopping
  // set, so it carries one marker at a time.
  EXPECT_EQ(markers, (OverviewServerLifecycleMarkers{{}, {}, {kKey}}));

  // A source of another key is never stored.
  phases.start(Action::restart, kKey, false, std::nullopt, ServerActionSafetyTargetIdentity{"other", 41, "a"}, "P4",
               markers);
  // The source stored by P3 must be gone too: keeping it would tie the new phase to a process that
  // an earlier one recorded.
  EXPECT_FALSE(phases.restartSourceIdentities.contains(kKey));

  phases.start(Action::start, kKey, false, std::nullopt, std::nullopt, "P5", markers);
  EXPECT_EQ(markers, (OverviewServerLifecycleMarkers{{kKey}, {}, {}}));
  EXPECT_TRUE(phases.restartSourceIdentities.empty());
}

TEST(ServerLifecyclePhases, CancelBeforeCommandOnlyByTheCurrentPhase) {
  OverviewServerLifecyclePhases phases;
  OverviewServerLifecycleMarkers markers;
  phases.start(Action::stop, kKey, false, kSource, std::nullopt, "old", markers);
  // The second start takes over the key, so "old" now stands for work that ends late.
  phases.start(Action::stop, kKey, false, kSource, std::nullopt, "new", markers);
  const auto before = phases;
  // Honouring a late cancel would wipe the markers of the phase now running. A missing ID and a
  // true third argument are refused as well, and the comparison with the copy shows that none of
  // the three calls changed anything.
  EXPECT_FALSE(phases.cancelBeforeCommand(Action::stop, kKey, false, "old", markers));
  EXPECT_FALSE(phases.cancelBeforeCommand(Action::stop, kKey, false, std::nullopt, markers));
  EXPECT_FALSE(phases.cancelBeforeCommand(Action::stop, kKey, true, "new", markers));
  EXPECT_EQ(phases, before);
  EXPECT_TRUE(markers.stoppingKeys.contains(kKey));

  EXPECT_TRUE(phases.cancelBeforeCommand(Action::stop, kKey, false, "new", markers));
  // Cancelling clears the key completely; the replaced phase "old" does not come back.
  EXPECT_EQ(phases, OverviewServerLifecyclePhases());
  EXPECT_EQ(markers, OverviewServerLifecycleMarkers());

  phases.start(Action::restart, kKey, false, std::nullopt, kSource, "r", markers);
  // Set by hand because start() takes no owner. The cancel has to remove this entry as well, or
  // the phases would not equal a new object.
  phases.postBuildStopEligibleOwnerIDs[kKey] = "owner";
  EXPECT_TRUE(phases.cancelBeforeCommand(Action::restart, kKey, false, "r", markers));
  EXPECT_EQ(phases, OverviewServerLifecyclePhases());
  EXPECT_EQ(markers, OverviewServerLifecycleMarkers());
}

TEST(ServerLifecyclePhases, WhichActionMayRun) {
  enum class State { idle, starting, stopping, restarting, restartingEligible };
  struct Case {
    State state;
    Action action;
    bool busy, queuedStop, allowed;
  };
  // Force Stop is open just while a Stop is running, so it cannot be the first step. A Start can
  // be stopped, but a Restart not until it is eligible, and then not while another Stop is queued.
  // Busy is tried with Start on an idle server, where it blocks.
  const std::vector<Case> cases{
      {State::idle, Action::start, false, false, true},
      {State::idle, Action::start, true, false, false},
      {State::idle, Action::stop, false, false, true},
      {State::idle, Action::forceStop, false, false, false},
      {State::idle, Action::restart, false, false, true},
      {State::starting, Action::stop, false, false, true},
      {State::stopping, Action::stop, false, false, false},
      {State::stopping, Action::forceStop, false, false, true},
      {State::stopping, Action::restart, false, false, false},
      {State::restarting, Action::stop, false, false, false},
      {State::restarting, Action::forceStop, false, false, false},
      {State::restarting, Action::restart, false, false, false},
      {State::restartingEligible, Action::stop, false, false, true},
      {State::restartingEligible, Action::stop, false, true, false},
  };
  for (const auto& c : cases) {
    OverviewServerLifecyclePhases phases;
    OverviewServerLifecycleMarkers markers;
    switch (c.state) {
      case State::idle:
        break;
      case State::starting:
        phases.start(Action::start, kKey, false, std::nullopt, std::nullopt, "P", markers);
        break;
      case State::stopping:
        phases.start(Action::stop, kKey, false, kSource, std::nullopt, "P", markers);
        break;
      case State::restarting:
      case State::restartingEligible:
        phases.start(Action::restart, kKey, false, std::nullopt, kSource, "P", markers);
        // The eligibility must name the phase now running, here "P", to open the way for a Stop.
        if (c.state == State::restartingEligible) phases.postBuildStopEligiblePhaseIDs[kKey] = "P";
        break;
    }
    EXPECT_EQ(phases.canRun(c.action, kKey, markers, c.busy, c.queuedStop), c.allowed)
        << static_cast<int>(c.state) << " " << static_cast<int>(c.action);
  }
  // Eligibility of an older phase does not count.
  OverviewServerLifecyclePhases phases;
  OverviewServerLifecycleMarkers markers;
  phases.start(Action::restart, kKey, false, std::nullopt, kSource, "P2", markers);
  // The running phase is P2, so this entry for P1 must not allow a Stop. Checking merely that an
  // entry exists would let it through.
  phases.postBuildStopEligiblePhaseIDs[kKey] = "P1";
  EXPECT_FALSE(phases.canRun(Action::stop, kKey, markers, false, false));
}

}  // namespace
}  // namespace velmora::mac
