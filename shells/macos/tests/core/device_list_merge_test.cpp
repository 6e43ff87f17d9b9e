// Merging fetched devices into the held list, the title policies, and this Mac's membership.

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "remote_control/device_list_merge.hpp"
#include "remote_control/device_snapshot_presentation.hpp"
#include "support/mac_records.hpp"

namespace velmora::mac {
namespace {

namespace Merge = AccountDeviceListMergePolicy;
// Marks a title as one that follows the known naming rules. Instances built here carry it unless a
// test passes nullopt, which the trust policy treats differently.
const std::string kTag = AccountDeviceIDEInstance::customOrFallbackTitleSemantics;

// The fingerprint is the same on every device built here, so a test creates an identity conflict
// by changing it on one side.
AccountDevice listedDevice(std::string id, std::optional<std::string> metadataUpdatedAt, std::string lastSeenAt) {
  return {.id = std::move(id), .displayName = "Mac", .platform = "macos", .transferSigningFingerprint = "fp",
          .metadataUpdatedAt = std::move(metadataUpdatedAt), .lastSeenAt = std::move(lastSeenAt)};
}

AccountDeviceSession session(std::string receivedAt, std::vector<AccountDeviceIDEInstance> instances = {}) {
  return {.active = true, .displayName = "Mac", .ideInstances = std::move(instances), .receivedAt = std::move(receivedAt)};
}

AccountDeviceIDEInstance listedInstance(std::string id, std::string title,
                                        std::optional<std::string> semantics = kTag) {
  return {.id = std::move(id), .title = std::move(title), .product = "P", .applicationName = "A", .status = "ready",
          .titleSemantics = std::move(semantics)};
}

// The fetched records come first, the held ones second, then the two generations. Unequal
// generations give no result, which differs from an empty list: that one is a valid answer.
TEST(AccountDeviceListMergePolicy, GenerationsMembershipAndOrder) {
  const std::vector<AccountDevice> held = {listedDevice("a", std::nullopt, "2026-01-01T10:00:00Z")};
  EXPECT_FALSE(Merge::mergeListResponse(held, held, "g1", "g2"));
  // An empty answer of the same generation clears the held list instead of being ignored.
  EXPECT_EQ(Merge::mergeListResponse({}, held, "g", "g"), std::vector<AccountDevice>{});
  // "A" is matched with the held "a" despite its letter case, while "b" is new. The result keeps
  // the fetched order, so "b" stays in front.
  const auto merged = Merge::mergeListResponse(
      {listedDevice("b", std::nullopt, "t"), listedDevice("A", "2026-01-01T10:00:00Z", "2026-01-01T09:00:00Z")}, held,
      "g", "g");
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->size(), 2u);
  EXPECT_EQ((*merged)[0].id, "b");
  // The fetched metadata parses and the held does not: its id spelling wins; the later last-seen stays.
  EXPECT_EQ((*merged)[1].id, "A");
  EXPECT_EQ((*merged)[1].lastSeenAt, "2026-01-01T10:00:00Z");
  // The ids differ, so there is nothing to merge and the fetched device comes back as it is.
  EXPECT_EQ(Merge::mergeDeviceResponse(listedDevice("x", std::nullopt, "t"), held[0], "g", "g")->id, "x");
  EXPECT_FALSE(Merge::mergeDeviceResponse(listedDevice("a", std::nullopt, "t"), held[0], "g", "h"));
}

// Shows that the name, the session and the transfer identity are settled by separate rules, so one
// merged device can mix fields from both sides.
TEST(AccountDeviceListMergePolicy, MetadataSessionsAndTransferIdentity) {
  struct Case {
    const char* name;
    std::optional<std::string> heldAt, fetchedAt;
    bool sameIdentity;
    const char* winnerName;
    bool keepsIdentity;
  };
  // The later metadata time wins, and a time that cannot be read loses to one that can.
  // 10:00:00.000Z and 10:00:00Z are the same instant, so times are compared as parsed values and
  // not as text. On such a tie the held name stays, but if the fingerprints differ neither side
  // can be preferred and the fingerprint is dropped.
  const Case cases[] = {
      {"fetched later", "2026-01-01T10:00:00Z", "2026-01-01T10:00:01Z", false, "fetched", true},
      {"fetched earlier", "2026-01-01T10:00:01Z", "2026-01-01T10:00:00Z", false, "held", true},
      {"same instant, other identity", "2026-01-01T10:00:00.000Z", "2026-01-01T10:00:00Z", false, "held", false},
      {"same instant, same identity", "2026-01-01T10:00:00.000Z", "2026-01-01T10:00:00Z", true, "held", true},
      {"only held parses", "2026-01-01T10:00:00Z", "garbage", false, "held", true},
  };
  for (const Case& c : cases) {
    AccountDevice held = listedDevice("a", c.heldAt, "2026-01-01T09:00:00Z");
    held.displayName = "held";
    AccountDevice fetched = listedDevice("a", c.fetchedAt, "2026-01-01T09:00:00Z");
    fetched.displayName = "fetched";
    if (!c.sameIdentity) fetched.transferSigningFingerprint = "other";
    const auto merged = *Merge::mergeDeviceResponse(fetched, held, "g", "g");
    EXPECT_EQ(merged.displayName, c.winnerName) << c.name;
    EXPECT_EQ(merged.transferSigningFingerprint.has_value(), c.keepsIdentity) << c.name;
  }
  AccountDevice held = listedDevice("a", std::nullopt, "t");
  held.session = session("2026-01-01T10:00:00Z");
  AccountDevice fetched = held;
  // Sessions are chosen by their own receivedAt. An unreadable time or a missing fetched session
  // leaves the held one in place; one second later is enough to replace it.
  fetched.session = session("not a time");
  EXPECT_EQ(Merge::mergeDeviceResponse(fetched, held, "g", "g")->session->receivedAt, "2026-01-01T10:00:00Z");
  fetched.session.reset();
  EXPECT_TRUE(Merge::mergeDeviceResponse(fetched, held, "g", "g")->session);
  fetched.session = session("2026-01-01T10:00:01Z");
  EXPECT_EQ(Merge::mergeDeviceResponse(fetched, held, "g", "g")->session->receivedAt, "2026-01-01T10:00:01Z");
}

TEST(AccountDeviceTitlePolicies, RemoteTrustAndLocalOverlay) {
  AccountDevice remote = listedDevice("a", std::nullopt, "t");
  // "Claims" has no tag, so its title is replaced by the placeholder. The second title is empty
  // but tagged, and passes unchanged; its placeholder appears only when retainedTitle() is asked.
  remote.session = session("r", {listedInstance("ide-1", "Claims", std::nullopt), listedInstance("ide-2", "", kTag)});
  const auto trusted = AccountDeviceRemoteTitleTrustPolicy::applying(remote);
  EXPECT_EQ(trusted.session->ideInstances[0].title, "Unnamed Instance");
  EXPECT_FALSE(trusted.session->ideInstances[0].titleSemantics);
  EXPECT_EQ(trusted.session->ideInstances[1].title, "");
  EXPECT_EQ(AccountDeviceLocalTitleOverlayPolicy::retainedTitle(trusted.session->ideInstances[1]), "Unnamed Instance");

  AccountDevice mine = listedDevice("me", std::nullopt, "t");
  mine.session = session("r", {listedInstance("ide-a", "A old"), listedInstance("ide-b", "B old")});
  // "IDE-B " matches the served ide-b after trimming and ignoring case, and the new title is
  // trimmed too. ide-c exists only locally.
  const std::vector<AccountDeviceIDEInstance> local = {listedInstance("IDE-B ", " B new "),
                                                       listedInstance("ide-c", "C")};
  // With complete authority the local list decides: ide-a has no local instance and goes, although
  // it is not marked absent. The overlay adds nothing either, so ide-c does not appear.
  const auto complete = AccountDeviceLocalTitleOverlayPolicy::applying(local, true, {}, {}, mine);
  ASSERT_EQ(complete.session->ideInstances.size(), 1u);
  EXPECT_EQ(complete.session->ideInstances[0].id, "ide-b");
  EXPECT_EQ(complete.session->ideInstances[0].title, "B new");
  // Without complete authority an absent-marked instance that exists locally stays, locally titled;
  // one without a local instance goes.
  const auto partial = AccountDeviceLocalTitleOverlayPolicy::applying(local, false, {"ide-a", "ide-b"}, {}, mine);
  ASSERT_EQ(partial.session->ideInstances.size(), 1u);
  EXPECT_EQ(partial.session->ideInstances[0].title, "B new");
}

TEST(AccountDeviceMembership, AbsenceCoverageDecisionAndLeaseFallback) {
  using namespace AccountDeviceConfirmedAbsenceReconciliationPolicy;
  // Ids are normalised on both sides before they are subtracted: "IDE-1" is cancelled by "ide-1",
  // and " ide-2" comes back without its space.
  EXPECT_EQ(confirmedAbsentIDs({"IDE-1", " ide-2"}, {"ide-1"}), std::set<std::string>{"ide-2"});
  EXPECT_EQ(remainingPendingIDs({"ide-1", "ide-3"}, {"ide-3 "}), std::set<std::string>{"ide-1"});

  using AccountDeviceKnownMembershipCoveragePolicy::serverMembershipIsCovered;
  // No set means that the server's membership is unknown, which can't count as covered. An empty
  // set is known and needs no cover.
  EXPECT_FALSE(serverMembershipIsCovered(std::nullopt, {}, {}, {}));
  EXPECT_TRUE(serverMembershipIsCovered(std::set<std::string>{}, {}, {}, {}));
  // Coverage may be spread over several sets: "B" is found in the first and "a" in the second,
  // while the blank id is skipped. The next line removes "a" from the second set, and one
  // uncovered id is enough to fail.
  EXPECT_TRUE(serverMembershipIsCovered(std::set<std::string>{"a", "B", " "}, {"b"}, {"a"}, {}));
  EXPECT_FALSE(serverMembershipIsCovered(std::set<std::string>{"a", "b"}, {"b"}, {}, {}));

  using AccountDeviceMembershipPublicationPolicy::decision;
  using D = AccountDeviceMembershipPublicationDecision;
  // In the first two rows the outcome follows the third flag, though the fourth points the other
  // way. In the last two the third flag is true both times and the fourth decides.
  EXPECT_EQ(decision(true, false, true, false), D::publish);
  EXPECT_EQ(decision(true, false, false, true), D::deferUntilCompleteAuthority);
  EXPECT_EQ(decision(false, true, true, true), D::publish);
  EXPECT_EQ(decision(false, true, true, false), D::deferUntilCompleteAuthority);

  AccountDeviceSessionPublishRequest current{.deviceID = "me", .active = false, .displayName = "Mac",
                                             .capturedAt = "c"};
  const auto retained =
      session("r", {listedInstance("ide-1", "One"), listedInstance("ide-2", "Two"), listedInstance("ide-3", "Gone")});
  // Without a retained session there is nothing to fall back on, so no request is made.
  EXPECT_FALSE(AccountDeviceLeaseFallbackPolicy::request(current, std::nullopt, {}, {}));
  // ide-3 is left out because its id is passed as absent. The other two were "ready" and come back
  // stopped, with an action list that is present but empty, so nothing can be started from this
  // fallback.
  const auto inactive = AccountDeviceLeaseFallbackPolicy::request(current, retained, {"ide-3"}, {});
  ASSERT_TRUE(inactive);
  ASSERT_EQ(inactive->ideInstances.size(), 2u);
  EXPECT_EQ(inactive->ideInstances[0].status, "stopped");
  EXPECT_FALSE(inactive->ideInstances[0].active);
  EXPECT_EQ(inactive->ideInstances[0].availableActionIDs, std::vector<std::string>{});
  EXPECT_EQ(inactive->status, AccountDeviceStatus{"inactive"});
  current.active = true;
  EXPECT_EQ(AccountDeviceLeaseFallbackPolicy::request(current, retained, {}, {})->status, AccountDeviceStatus{"available"});
}

TEST(AccountDeviceMembership, ExactRootsAndApplicationAliases) {
  using AccountDeviceSnapshotBuilder::redactedIDEInstanceID;
  using namespace AccountDeviceConfirmedAbsenceReconciliationPolicy;
  const std::string root = "/w/p";
  // The id depends on the folder and the Application name together, so one folder has a different
  // id for each name, including the empty one.
  const auto x = redactedIDEInstanceID(root, "X");
  const auto y = redactedIDEInstanceID(root, "Y");
  const auto none = redactedIDEInstanceID(root, "");
  // The trailing slash is deliberate: the entry must still be recognised as belonging to the root
  // "/w/p".
  const auto entry = testing::ide("e", root + "/", "X", {"X", "Y"});

  // Every Application the gone folder knew, the selected one and the empty name; other roots stay.
  EXPECT_EQ(exactRootConfirmedAbsentIDs({root}, {entry, testing::ide("o", "/w/other", "X", {"X"})}, {{"e", "Z"}}),
            (std::set<std::string>{x, y, none, redactedIDEInstanceID(root, "Z")}));
  // An empty root matches nothing; it must not act as a prefix of every folder.
  EXPECT_TRUE(exactRootConfirmedAbsentIDs({""}, {entry}, {}).empty());
  // The service's instances of that root under their own Application, whatever their letter case.
  auto upper = x;
  std::ranges::transform(upper, upper.begin(), ::toupper);
  EXPECT_EQ(exactServerRootConfirmedAbsentIDs(
                {root + "/"}, {listedInstance(upper, "t"), listedInstance("ide-0000000000000000", "t")}),
            std::set<std::string>{});  // listedInstance() publishes under "A": not the root's id for "A"
  // Now the published name fits the id. The result is the lower-case x although the service sent
  // it in capitals, so later set comparisons work on one spelling.
  AccountDeviceIDEInstance published = listedInstance(upper, "t");
  published.applicationName = "X";
  EXPECT_EQ(exactServerRootConfirmedAbsentIDs({root}, {published}), std::set<std::string>{x});

  // One entry selecting Y supersedes X and the empty name, and a service instance published under
  // an Application the folder no longer offers; two entries selecting different ones supersede nothing.
  using AccountDeviceApplicationAliasRetirementPolicy::supersededIDEInstanceIDs;
  // W is missing from the entry's list of X and Y, yet the service still holds an instance under
  // it.
  AccountDeviceIDEInstance old = listedInstance(redactedIDEInstanceID(root, "W"), "t");
  old.applicationName = "W";
  EXPECT_EQ(supersededIDEInstanceIDs({entry}, {{"e", "Y"}}, {old}),
            (std::set<std::string>{x, none, redactedIDEInstanceID(root, "W")}));
  // Two entries share the root but select X and Y, so neither id can be called outdated, and even
  // the W instance is left alone.
  EXPECT_TRUE(supersededIDEInstanceIDs({entry, testing::ide("f", root, "Y", {"X", "Y"})}, {}, {old}).empty());
}

}  // namespace
}  // namespace velmora::mac
