// The pure values around the project list: membership and its reconciler, the start-up
// presentation and project visibility, lifecycle continuity, the refresh schedules and the save
// coordinators.

#include <gtest/gtest.h>

#include "ide_config/ide_membership.hpp"
#include "ide_config/lifecycle_membership_continuity.hpp"
#include "ide_config/refresh_schedules.hpp"
#include "ide_config/save_coordinators.hpp"
#include "ide_config/startup_presentation.hpp"
#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using testing::ide;

// Feeds small hand-made project entries to value types and static rules and compares what comes
// back, without a server or files. Projects are matched by root key, a path without its trailing
// slash, so an entry may change its application name and still be the same project. Time is passed
// in as a number, which lets a test hit the exact edge of a window. The coordinator, the retained
// entries, the schedules and the pending saves keep state between calls, so the order of the
// statements in those tests is part of what is checked.
IdeDiscoveryEntry entry(const std::string& root, const std::string& id = "") {
  return ide(id.empty() ? root : id, root, "Server", {"Server"});
}

// Compares the root as written, without normalizing it. The marker text makes a missing project
// show up as a failed comparison instead of a crash.
std::string applicationAt(const std::vector<IdeDiscoveryEntry>& entries, const std::string& root) {
  for (const auto& e : entries)
    if (e.projectRoot() == root) return e.applicationName();
  return "<missing>";
}

TEST(IDEMembership, CompleteAndTruncatedPassesDecideMembershipAndPendingRoots) {
  IDEMembershipCoordinator coordinator;
  // Seven roots leave three: the first two are one root once the slash is gone, and the relative
  // path, the bare "/" and the path with a line break are refused. The order of arrival is kept.
  coordinator.enqueueExplicitProjectRoots({"/w/a/", "/w/a", "relative", "/", "/w/new\nline", "/w/b", "/w/c"});
  EXPECT_EQ(coordinator.pendingExplicitRootsInOrder(), (std::vector<std::string>{"/w/a", "/w/b", "/w/c"}));

  // A complete pass that was given /w/a and /w/b finds /w/a: /w/b is proved absent, /w/c (not given)
  // stays pending.
  auto update = coordinator.accept({entry("/w/a"), entry("/w/x")}, IdeDiscoveryCoverage::complete,
                                   std::vector<std::string>{"/w/a", "/w/b"}, {});
  EXPECT_TRUE(update.membershipChanged);
  EXPECT_EQ(update.acceptedRootKeys, (std::set<std::string>{"/w/a", "/w/x"}));
  EXPECT_EQ(update.satisfiedPendingExplicitRootKeys, std::vector<std::string>{"/w/a"});
  // No absence was reported to the pass, so the proof is that /w/b was given, coverage was
  // complete and it was not found. The key is also retired from the presentation.
  EXPECT_EQ(update.confirmedAbsentPendingExplicitRootKeys, std::vector<std::string>{"/w/b"});
  EXPECT_EQ(coordinator.pendingExplicitRootsInOrder(), std::vector<std::string>{"/w/c"});
  EXPECT_EQ(update.presentationRootKeysToRetire(), std::set<std::string>{"/w/b"});

  // A truncated pass adds and removes only what it proved absent (and a root found counts as found).
  update = coordinator.accept({entry("/w/y"), entry("/w/c")}, IdeDiscoveryCoverage::truncated,
                              std::vector<std::string>{"/w/c", "/w/x"}, {"/w/x", "/w/c", "/w/a"});
  // Three roots were reported absent, with different results. /w/x was given and not found, so it
  // goes; /w/c was found, which outweighs the report; /w/a was not among the given roots, so its
  // report is ignored and it stays.
  EXPECT_EQ(update.acceptedRootKeys, (std::set<std::string>{"/w/a", "/w/c", "/w/y"}));
  EXPECT_EQ(update.removedAcceptedRootKeys, std::set<std::string>{"/w/x"});
  EXPECT_EQ(update.satisfiedPendingExplicitRootKeys, std::vector<std::string>{"/w/c"});
  EXPECT_FALSE(coordinator.accept({}, IdeDiscoveryCoverage::truncated, std::nullopt, {}).membershipChanged);

  coordinator.enqueueExplicitProjectRoots({"/w/b", "/w/0"});
  // Pending roots come first in the order they were queued, then the accepted ones in sorted
  // order. /w/b could be queued again although it was proved absent before.
  EXPECT_EQ(coordinator.explicitProjectRootsForNextOwner(),
            (std::vector<std::string>{"/w/b", "/w/0", "/w/a", "/w/c", "/w/y"}));
  EXPECT_FALSE(coordinator.removeProjectRoot("/w/.velmora-delete-1/p"));
  EXPECT_TRUE(coordinator.removeProjectRoot("/w/a/"));
  // A truncated pass is not committed here even with two of the flags true, while a complete one
  // is committed with all three false.
  EXPECT_FALSE(
      IDEMembershipCoordinator::shouldCommitMembershipCache(IdeDiscoveryCoverage::truncated, true, true, false));
  EXPECT_TRUE(
      IDEMembershipCoordinator::shouldCommitMembershipCache(IdeDiscoveryCoverage::complete, false, false, false));
}

TEST(IDEMembership, ReconcilerKeepsKnownEntriesAndMergesByRootKey) {
  const auto oldA = ide("a", "/w/a", "Old", {"Old"});
  const auto newA = ide("a", "/w/a", "New", {"New"});
  const auto b = entry("/w/b");
  // Truncated: the current entry stays; complete: known entries keep their objects, unknown ones go.
  auto truncated = IDEMembershipReconciler::reconcile({oldA}, {newA, b}, IdeDiscoveryCoverage::truncated);
  ASSERT_EQ(truncated.size(), 2u);
  EXPECT_EQ(applicationAt(truncated, "/w/a"), "Old");
  // The known project keeps its old entry object even though the pass brought a newer one, and
  // /w/gone is dropped because a complete pass did not see it.
  auto complete = IDEMembershipReconciler::reconcile({oldA, entry("/w/gone")}, {newA}, IdeDiscoveryCoverage::complete);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].applicationName(), "Old");
  // Enrichment is the step that does replace a known entry's details, in contrast to reconcile()
  // above.
  EXPECT_EQ(applicationAt(IDEMembershipReconciler::applyingEnrichment({oldA, b}, {newA}), "/w/a"), "New");
  EXPECT_EQ(IDEMembershipReconciler::upsertingExactEntry({oldA, oldA}, newA).size(), 1u);
  // Neither the order nor the differing application names of oldA and newA count as a change of
  // membership.
  EXPECT_TRUE(IDEMembershipReconciler::hasSameMembership({oldA, b}, {b, newA}));
  EXPECT_EQ(IDEMembershipReconciler::rootKey(ide("/w/id-only", "", "S", {"S"})), "/w/id-only");
}

TEST(IDEMembership, PassEvidenceFenceAndSnapshotAdmission) {
  // Of three given roots, /w/a was found and /w/b proved absent, which leaves /w/c unresolved.
  // /w/z is dropped from the absences because nobody asked for it.
  const IDEMembershipPassEvidence evidence({"/w/a", "/w/b", "/w/c"}, {entry("/w/a")}, {"/w/b", "/w/z"});
  EXPECT_EQ(evidence.confirmedAbsentRootKeys, std::set<std::string>{"/w/b"});
  EXPECT_EQ(evidence.unresolvedExplicitRootKeys(), std::set<std::string>{"/w/c"});
  EXPECT_EQ(IDEMembershipPassFence::decision(false, true, false), IDEMembershipPassFenceDecision::retryCurrentOwner);
  EXPECT_EQ(IDEMembershipPassFence::decision(true, true, true), IDEMembershipPassFenceDecision::cancel);
  const IDEMembershipPassEvidence resolved({"/w/a"}, {entry("/w/a")}, {});
  // The three calls differ in one thing at a time: the first number must be greater than the
  // second, and the evidence must have no unresolved root.
  EXPECT_TRUE(IDEMembershipDeviceSnapshotRefreshAdmission::isSatisfied(2, 1, resolved, false, true));
  EXPECT_FALSE(IDEMembershipDeviceSnapshotRefreshAdmission::isSatisfied(1, 1, resolved, false, true));
  EXPECT_FALSE(IDEMembershipDeviceSnapshotRefreshAdmission::isSatisfied(2, 1, evidence, false, true));
}

TEST(IDEStartupPresentation, RememberedEntriesHonourTheirBounds) {
  const auto now = testing::nowUnixMilliseconds();
  // The snapshot is stamped exactly the maximum age ago, so it is still accepted at now and
  // refused one millisecond later. The size bound is inclusive in the same way.
  const auto json = testing::discoverySnapshotJSON(
      {testing::discoveryEntryJSON("a", "/w/a"), testing::discoveryEntryJSON("b", "/w/b")}, true,
      now - IDEStartupPresentation::maximumCacheAgeMilliseconds);
  const auto size = static_cast<std::int64_t>(json.size());
  EXPECT_EQ(IDEStartupPresentation::rememberedEntries(json, size, 2, now).size(), 2u);
  EXPECT_TRUE(IDEStartupPresentation::rememberedEntries(json, size - 1, 2, now).empty());
  // Two entries against a limit of one give an empty list, not the first entry.
  EXPECT_TRUE(IDEStartupPresentation::rememberedEntries(json, size, 1, now).empty());
  EXPECT_TRUE(IDEStartupPresentation::rememberedEntries(json, size, 2, now + 1).empty());
  EXPECT_EQ(IDEStartupPresentation::rememberedEntries(json, size, 2, 0).size(), 2u);  // stamped in the future
  auto other = json;
  // Both names have 16 characters, so the size stays within its bound and the version is the one
  // reason left for refusing the snapshot.
  other.replace(other.find("ide_discovery.v1"), 16, "ide_discovery.v2");
  EXPECT_TRUE(IDEStartupPresentation::rememberedEntries(other, size, 2, now).empty());
}

TEST(IDEStartupPresentation, MergingEnrichmentAndVisibility) {
  auto rememberedFields = entry("/w/a").fields();
  rememberedFields.displayName = "Remembered";
  rememberedFields.productVersion = "old";
  const IdeDiscoveryEntry remembered(rememberedFields);
  auto validatedFields = entry("/w/a").fields();
  validatedFields.productVersion = "new";
  const IdeDiscoveryEntry validated(validatedFields);
  const auto merged = IDEStartupPresentation::mergedEntries({remembered, entry("/w/b")}, {validated}, false);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(IDEStartupPresentation::mergedEntries({remembered}, {validated}, true).size(), 1u);
  const auto enriched = IDEStartupPresentation::applyingRememberedEnrichment(
      {remembered}, {validated, entry("relative"), entry("/w/.velmora-delete-x/p")});
  ASSERT_EQ(enriched.size(), 1u);
  // The two entries for /w/a are combined field by field: the remembered display name is kept,
  // while the validated version "new" replaces "old". The relative root and the one under a
  // deletion folder add nothing.
  EXPECT_EQ(enriched[0].displayName(), "Remembered");
  EXPECT_EQ(enriched[0].fields().productVersion, "new");
  EXPECT_EQ(IDEStartupPresentation::cacheHintBootstrapProjectRoots({entry("/w/b/")}, {entry("/w/a"), entry("/w/b")}),
            (std::vector<std::string>{"/w/b", "/w/a"}));

  // A hidden folder name needs exactly 32 hexadecimal digits after its prefix, in either case. The
  // rows with 31 digits, and with 31 digits and a "g", come close and must stay visible, since
  // they could be a user's own folders.
  const std::string hex(32, 'a');
  for (const auto& [path, visible] :
       std::vector<std::pair<std::string, bool>>{{"/w/p", true},
                                                 {"/w/.velmora-delete-abc/p", false},
                                                 {"/w/velmora-jps-" + hex, false},
                                                 {"/w/VELMORA-JPS-" + std::string(32, 'A'), false},
                                                 {"/w/velmora-jps-" + hex.substr(1), true},
                                                 {"/w/velmora-jps-" + hex.substr(1) + "g", true},
                                                 {"  ", false}})
    EXPECT_EQ(IDEProjectPresentationPolicy::isVisibleProjectRoot(path), visible) << path;
  const auto ordered =
      IDEProjectPresentationPolicy::ordered({entry("/w/a"), entry("/w/b"), entry("/w/c")}, {"/w/b", "/w/a"});
  EXPECT_EQ(ordered[0].projectRoot(), "/w/b");
  EXPECT_EQ(ordered[2].projectRoot(), "/w/c");
}

TEST(IDEServerLifecycleMembershipContinuity, RetainsEntriesAcrossAnOwnerChange) {
  IDEServerLifecycleMembershipContinuity continuity;
  continuity.beginOwnerRefresh({entry("/w/a")});
  // The second refresh brings /w/b without /w/a, and both are retained: entries add up until
  // retire() removes them.
  continuity.beginOwnerRefresh({entry("/w/b")});
  EXPECT_EQ(continuity.retainedEntries().size(), 2u);
  EXPECT_TRUE(continuity.permitsLifecycleActions(entry("/w/a"), false, true, true));
  EXPECT_FALSE(continuity.permitsLifecycleActions(entry("/w/a"), false, true, false));
  // /w/z was not retained, so here the first flag alone permits the actions.
  EXPECT_TRUE(continuity.permitsLifecycleActions(entry("/w/z"), true, false, false));
  continuity.retire({"/w/a/"});
  EXPECT_FALSE(continuity.permitsLifecycleActions(entry("/w/a"), false, true, true));
  EXPECT_EQ(continuity.merging({}).size(), 1u);
}

TEST(IDEPostClonePolicies, FailuresAreBoundedBusyAttemptsAreFreeAndASuccessEndsThem) {
  using Outcome = IDEPostCloneDiscoveryPolicy::AttemptOutcome;
  // A maximum of zero is raised to one, so there is at least one attempt.
  IDEPostCloneDiscoveryPolicy once(0);
  EXPECT_EQ(once.maximumFailures, 1);
  EXPECT_TRUE(once.shouldAttemptMembership());
  once.record(Outcome::failed);
  EXPECT_FALSE(once.shouldAttemptMembership());

  IDEPostCloneDiscoveryPolicy three(3);
  for (int i = 0; i < 10; ++i) three.record(Outcome::busy);
  three.record(Outcome::failed);
  three.record(Outcome::failed);
  EXPECT_TRUE(three.shouldAttemptMembership());
  three.record(Outcome::failed);
  EXPECT_FALSE(three.shouldAttemptMembership());
  three.record(Outcome::failed);
  EXPECT_EQ(three.failures, 3);

  IDEPostCloneDiscoveryPolicy joined(3);
  joined.record(Outcome::failed);
  // A success clears the failure count and ends the attempts for good. The failure recorded after
  // it is not counted, so it cannot reopen them.
  joined.record(Outcome::succeeded);
  EXPECT_EQ(joined.failures, 0);
  joined.record(Outcome::failed);
  EXPECT_EQ(joined.failures, 0);
  EXPECT_FALSE(joined.shouldAttemptMembership());

  IDEDiskUsageRefreshSchedule schedule;
  schedule.recordSuccessfulExactRefresh(10);
  IDEPostCloneDiscoveryPolicy::markExactDiskUsageDue(schedule);
  EXPECT_EQ(schedule, IDEDiskUsageRefreshSchedule{});

  EXPECT_EQ(IDEPostCloneDeviceReconciliationPolicy::decision(true),
            IDEPostCloneDeviceReconciliationDecision::publishImmediately);
  EXPECT_EQ(IDEPostCloneDeviceReconciliationPolicy::decision(false),
            IDEPostCloneDeviceReconciliationDecision::refreshCompleteMembership);
}

TEST(RefreshSchedules, CapabilityBackOffAndDiskUsageWindows) {
  IDEDatabaseCapabilityRefreshSchedule schedule;
  EXPECT_EQ(schedule.dueProjectRoots({"/a", "/a", ""}, 0), std::vector<std::string>{"/a"});
  double at = 0;
  // The wait doubles from 30 to 480 seconds and then stops at 900, where doubling would give 960.
  // The next failure is recorded at the moment the root falls due, so the first three come at 0,
  // 30 and 90.
  for (const double delay : {30.0, 60.0, 120.0, 240.0, 480.0, 900.0, 900.0}) {
    schedule.recordFailedRefresh({"/a"}, at);
    EXPECT_TRUE(schedule.dueProjectRoots({"/a"}, at + delay - 1).empty()) << delay;
    EXPECT_EQ(schedule.dueProjectRoots({"/a"}, at + delay).size(), 1u) << delay;
    at += delay;
  }
  // With the seven failures above this makes 47, but the count stops at 31. Time before the last
  // failure makes the root due, so a clock set back cannot block it.
  for (int i = 0; i < 40; ++i) schedule.recordFailedRefresh({"/a"}, at);
  EXPECT_EQ(schedule.attemptCount("/a"), 31);
  EXPECT_EQ(schedule.dueProjectRoots({"/a"}, at - 1).size(), 1u);  // the clock went back
  schedule.recordRefresh({"/a"}, {}, at);
  EXPECT_EQ(schedule.attemptCount("/a"), 0);
  EXPECT_EQ(IDEDatabaseCapabilityRefreshSchedule(0, 900).dueProjectRoots({"/a"}, 0).size(), 1u);

  IDEDiskUsageRefreshSchedule disk;
  disk.recordSuccessfulExactRefresh(100);
  // A success at 100 is good for 900 seconds, with 1000 itself outside. The back-off after a
  // failure works alike: 60 seconds from 2000, with 2060 outside.
  EXPECT_TRUE(disk.shouldPreferCachedDiskUsage(999.9));
  EXPECT_FALSE(disk.shouldPreferCachedDiskUsage(1000));
  disk.recordFailedExactRefresh(2000);
  EXPECT_FALSE(disk.shouldPreferCachedDiskUsage(2001));
  EXPECT_TRUE(disk.shouldBackOffAfterFailedExactRefresh(2059));
  EXPECT_FALSE(disk.shouldBackOffAfterFailedExactRefresh(2060));
}

TEST(SaveCoordinators, OnlyTheLatestSaveFreesItsKey) {
  IDEEnvironmentSaveCoordinator coordinator;
  EXPECT_FALSE(coordinator.begin(""));
  const auto first = coordinator.begin("k");
  ASSERT_TRUE(first);
  EXPECT_FALSE(coordinator.begin("k"));
  // A wrong token leaves the key pending, so a save that does not own the key cannot free it for
  // another one.
  EXPECT_FALSE(coordinator.finish("k", "other"));
  EXPECT_EQ(coordinator.pendingKeys(), std::set<std::string>{"k"});
  EXPECT_TRUE(coordinator.finish("k", *first));
  EXPECT_TRUE(coordinator.pendingKeys().empty());
}

}  // namespace
}  // namespace velmora::mac
