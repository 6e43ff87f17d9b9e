// The devices page's values: each card's name, platform, version, freshness, project rows,
// sections and bounded status counts, from the device records alone.

#include <gtest/gtest.h>

#include "devices_page/device_presentation.hpp"

namespace velmora::mac {
namespace {

using Status = AccountDeviceProjectPresentationStatus;
using Kind = Status::Kind;
using Connection = AccountDeviceConnectionPresentationStatus;

// A fixed clock. The ages in these tests are counted from this instant, which keeps the limits
// exact to the second.
const AccountInstant kNow = *parseAccountTimestamp("2026-01-01T10:00:00Z");

// The id is copied, not moved, because the title is built from it as well.
AccountDeviceIDEInstance instance(std::string id, std::string product, std::string status) {
  return {.id = id, .title = "Title " + id, .product = std::move(product), .applicationName = "app",
          .status = std::move(status)};
}

// The spaces around the name and the lower-case id are there for the trimming and id-matching
// checks. There is no session, so this device counts as offline until one is added.
AccountDevice device(std::string platform = "macos") {
  AccountDevice d;
  d.id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  d.displayName = " Ann's Mac ";
  d.platform = std::move(platform);
  d.lastSeenAt = "2026-01-01T09:59:00Z";
  return d;
}

AccountDevice withSession(std::string receivedAt, bool active, std::vector<AccountDeviceIDEInstance> instances) {
  AccountDevice d = device();
  d.session = AccountDeviceSession{.active = active, .displayName = "Ann's Mac", .ideInstances = std::move(instances),
                                   .capturedAt = receivedAt, .receivedAt = receivedAt};
  return d;
}

// A row's status depends on the session first and on its own text second: once the session is
// stale or inactive, "running" no longer shows.
TEST(AccountDevicePresentation, FreshnessDecidesTheConnectionAndEveryRowsStatus) {
  const std::vector<AccountDeviceIDEInstance> rows = {instance("a", "PolicyCenter", "running"),
                                                      instance("b", "PolicyCenter", "available")};
  struct Case {
    const char* receivedAt;
    bool active;
    Connection connection;
    std::vector<Status> statuses;
  };
  // 09:58:30 is exactly 90 seconds old and still active; one second older is stale. A time up to 5
  // seconds ahead of the clock is accepted and 6 is not, which allows for small clock differences.
  // An unreadable time is stale as well. In a fresh, active session the raw status "available" is
  // shown as stopped.
  const Case cases[] = {
      {"2026-01-01T09:58:30Z", true, Connection::active, {Status::of(Kind::running), Status::of(Kind::stopped)}},
      {"2026-01-01T10:00:05.000Z", true, Connection::active, {Status::of(Kind::running), Status::of(Kind::stopped)}},
      {"2026-01-01T09:58:29Z", true, Connection::stale, {Status::of(Kind::stale), Status::of(Kind::stale)}},
      {"2026-01-01T10:00:06Z", true, Connection::stale, {Status::of(Kind::stale), Status::of(Kind::stale)}},
      {"yesterday", true, Connection::stale, {Status::of(Kind::stale), Status::of(Kind::stale)}},
      {"2026-01-01T09:59:00Z", false, Connection::inactive, {Status::of(Kind::inactive), Status::of(Kind::inactive)}},
  };
  for (const Case& c : cases) {
    const auto card = AccountDevicePresentation::make(withSession(c.receivedAt, c.active, rows), std::nullopt, kNow);
    EXPECT_EQ(card.connectionStatus, c.connection) << c.receivedAt;
    ASSERT_EQ(card.projects.size(), 2u);
    EXPECT_EQ(card.projects[0].status, c.statuses[0]) << c.receivedAt;
    EXPECT_EQ(card.projects[1].status, c.statuses[1]) << c.receivedAt;
  }
  // Without a session the project lists are empty and the total is zero, but the name and
  // last-seen time still come from the device record.
  const auto offline = AccountDevicePresentation::make(device(), std::nullopt, kNow);
  EXPECT_EQ(offline.connectionStatus, Connection::offline);
  EXPECT_TRUE(offline.projects.empty());
  EXPECT_TRUE(offline.projectSections.empty());
  EXPECT_EQ(offline.projectSummary.total, 0);
  EXPECT_EQ(offline.displayName, "Ann's Mac");
  EXPECT_EQ(offline.lastSeenAt, parseAccountTimestamp("2026-01-01T09:59:00Z"));
}

TEST(AccountDevicePresentation, PlatformsAndThisMac) {
  struct Case {
    const char* platform;
    std::optional<std::string> osName;
    const char* shown;
    bool mac, windows;
    const char* symbol;
  };
  // The platform is trimmed and compared without regard to case, but as a whole word: "windows 11"
  // is not taken for Windows and is shown as sent. The reported system name replaces "Windows"
  // only if it is usable: "Win 11" is refused, and so is the long one, with 8 + 73 = 81
  // characters.
  const Case cases[] = {
      {" Windows ", std::nullopt, "Windows", false, true, "pc"},
      {"windows", std::string("Windows 11 Pro"), "Windows 11 Pro", false, true, "pc"},
      {"windows", "Windows " + std::string(73, 'x'), "Windows", false, true, "pc"},
      {"windows", std::string("Win 11"), "Windows", false, true, "pc"},
      {"windows 11", std::nullopt, "windows 11", false, false, "desktopcomputer"},
      {"MacOS", std::nullopt, "macOS", true, false, "desktopcomputer"},
      {"macintosh", std::nullopt, "macOS", true, false, "desktopcomputer"},
      {"  ", std::nullopt, "Unknown platform", false, false, "desktopcomputer"},
      {"linux", std::nullopt, "linux", false, false, "desktopcomputer"},
  };
  for (const Case& c : cases) {
    AccountDevice d = withSession("2026-01-01T10:00:00Z", true, {});
    d.platform = c.platform;
    d.session->snapshotV1 = AccountDeviceSnapshotV1Metadata{.osName = c.osName};
    const auto card = AccountDevicePresentation::make(d, std::nullopt, kNow);
    EXPECT_EQ(card.platformDisplayName, c.shown) << c.platform;
    EXPECT_EQ(card.isMacPlatform, c.mac) << c.platform;
    EXPECT_EQ(card.isWindowsPlatform, c.windows) << c.platform;
    EXPECT_EQ(card.platformSystemImageName, c.symbol) << c.platform;
  }
  AccountDevice mac = device();
  // The id is passed in capitals while the device holds it in lower case, and the two still match.
  EXPECT_EQ(AccountDevicePresentation::make(mac, "3F2504E0-4F89-41D3-9A0C-0305E82C3301", kNow).currentDeviceDisplayLabel(),
            "This Mac");
  EXPECT_FALSE(AccountDevicePresentation::make(mac, "another", kNow).isCurrent);
  AccountDevice windows = device("windows");
  // The device's own flag makes it current although the given id belongs to another. The "This
  // Mac" label is still withheld, because the platform is Windows.
  windows.current = true;
  const auto card = AccountDevicePresentation::make(windows, "another", kNow);
  EXPECT_TRUE(card.isCurrent);
  EXPECT_FALSE(card.currentDeviceDisplayLabel());
  EXPECT_TRUE(card.usesReadOnlyWindowsBridgePresentation());
  windows.displayName = " ";
  EXPECT_EQ(AccountDevicePresentation::make(windows, std::nullopt, kNow).displayName, "Unnamed device");
}

TEST(AccountDevicePresentation, SectionsAndStatusCounts) {
  // Four rows give three sections. Products are grouped by trimmed, lower-case name, so "a" and
  // "c" fall together under the spelling seen first. The empty product gets the default name, and
  // "X" stands alone.
  const auto card = AccountDevicePresentation::make(
      withSession("2026-01-01T10:00:00Z", true,
                  {instance("a", "PolicyCenter", "ready"), instance("b", "", "waiting_for_db"),
                   instance("c", "policycenter ", "Waiting-For-DB"), instance("d", "X", "  ")}),
      std::nullopt, kNow);
  ASSERT_EQ(card.projectSections.size(), 3u);
  EXPECT_EQ(card.projectSections[0].id, "policycenter");
  EXPECT_EQ(card.projectSections[0].productName, "PolicyCenter");
  EXPECT_EQ(card.projectSections[0].projects.size(), 2u);
  EXPECT_EQ(card.projectSections[1].productName, "Zedorizid");
  // Underscores, hyphens and letter case are smoothed out, so both spellings become the same
  // status and take one place in the additional order.
  EXPECT_EQ(card.projects[1].status, Status::other("Waiting For Db"));
  EXPECT_EQ(card.projects[2].status, Status::other("Waiting For Db"));
  // A blank status is the fixed unknown kind and not an additional status with an empty label, so
  // it doesn't enter the additional order.
  EXPECT_EQ(card.projects[3].status, Status::of(Kind::unknown));
  EXPECT_EQ(card.projectSummary.additionalStatusOrder, std::vector<Status>{Status::other("Waiting For Db")});

  std::vector<AccountDeviceProjectPresentation> rows;
  // The ids repeat on purpose: the summary counts rows by status, not by distinct instance.
  const auto add = [&](Status status, int n) {
    for (int i = 0; i < n; ++i) rows.push_back({instance("x", "", ""), status});
  };
  add(Status::of(Kind::running), 2);
  add(Status::of(Kind::ready), 1);
  add(Status::of(Kind::failed), 1);
  add(Status::of(Kind::stopped), 3);
  add(Status::other("Migrating"), 2);
  const auto summary = AccountDeviceProjectSummary::make(rows);
  // The rows add up to 2 + 1 + 1 + 3 + 2 = 9. Four places show 7 of them, and the 2 migrating ones
  // are reported as the remainder, so visible and remaining always add up to the total here.
  const auto four = summary.boundedStatusCounts(4);
  EXPECT_EQ(four.visible, (std::vector<AccountDeviceProjectStatusCount>{{Status::of(Kind::running), 2},
                                                                         {Status::of(Kind::ready), 1},
                                                                         {Status::of(Kind::failed), 1},
                                                                         {Status::of(Kind::stopped), 3}}));
  EXPECT_EQ(four.remainingProjectCount, 2);
  // With room to spare, the bounded form still puts the custom status under "Other", whereas
  // nonzeroStatusCounts() below keeps its own name.
  EXPECT_EQ(summary.boundedStatusCounts(9).visible.back(), (AccountDeviceProjectStatusCount{Status::other("Other"), 2}));
  // Zero and negative limits behave alike: nothing is visible and the remainder is the full 9.
  for (const int n : {0, -3}) {
    EXPECT_TRUE(summary.boundedStatusCounts(n).visible.empty());
    EXPECT_EQ(summary.boundedStatusCounts(n).remainingProjectCount, 9);
  }
  EXPECT_EQ(summary.nonzeroStatusCounts().back(), (AccountDeviceProjectStatusCount{Status::other("Migrating"), 2}));
  EXPECT_EQ(summary.count(Status::of(Kind::stale)), 0);
}

TEST(AccountDevicePresentation, ApplicationVersions) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> version, build, userFacingBuild;
  };
  // A build is split off only if a space, a version and a non-empty bracket are all there;
  // otherwise the whole text stays the version. "2.4.1(118)" lacks the space, "1.0 ()" the build
  // and "(118)" the version. A build of 14 digits is kept as data but hidden from users, while 118
  // is shown.
  const Case cases[] = {
      {"2.4.1 (20260101120000)", "2.4.1", "20260101120000", std::nullopt},
      {"2.4.1 (118)", "2.4.1", "118", "118"},
      {"2.4.1(118)", "2.4.1(118)", std::nullopt, std::nullopt},
      {"1.0 ()", "1.0 ()", std::nullopt, std::nullopt},
      {"(118)", "(118)", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto version = AccountDeviceApplicationVersionPresentation::make(c.raw);
    EXPECT_EQ(version.version, c.version) << c.raw.value_or("nil");
    EXPECT_EQ(version.build, c.build) << c.raw.value_or("nil");
    EXPECT_EQ(version.userFacingBuild(), c.userFacingBuild) << c.raw.value_or("nil");
  }
  // One digit fewer and one digit more than the 14-digit form: neither 13 nor 15 counts as a
  // timestamp.
  EXPECT_FALSE(AccountDeviceApplicationVersionPresentation::isTimestampBuild("2026010112000"));
  EXPECT_FALSE(AccountDeviceApplicationVersionPresentation::isTimestampBuild("202601011200001"));
}

TEST(AccountDevicesPagePresentation, KeepsTheServicesOrderAndCountsActiveDevices) {
  // Its own flag says active, but the session is an hour old, so it must not be counted. The third
  // device, without a session, is not counted either.
  AccountDevice stale = withSession("2026-01-01T09:00:00Z", true, {});
  stale.id = "b";
  AccountDevice active = withSession("2026-01-01T10:00:00Z", true, {});
  active.id = "a";
  const auto page = AccountDevicesPagePresentation::make({stale, active, device()}, std::nullopt, kNow);
  ASSERT_EQ(page.totalDeviceCount(), 3u);
  // "b" was passed first and stays first; the page sorts neither by id nor by activity.
  EXPECT_EQ(page.devices[0].id(), "b");
  EXPECT_EQ(page.activeDeviceCount(), 1u);
}

}  // namespace
}  // namespace velmora::mac

#include "devices_page/devices_selection.hpp"

namespace velmora::mac {
namespace {

TEST(DevicesSelectionPolicy, ThisMacFirstAndASelectionThatFollowsTheList) {
  std::vector<AccountDevice> devices(3);
  devices[0].id = "a";
  devices[1].id = "B";
  devices[2].id = "c";
  // "b" finds "B" regardless of case and the list's own spelling is returned. The other devices
  // keep their order behind it.
  EXPECT_EQ(DevicesSelectionPolicy::orderedDeviceIDs(devices, "b"), (std::vector<std::string>{"B", "a", "c"}));
  using DevicesSelectionPolicy::reconciledSelection;
  const std::vector<std::string> before = {"a", "b", "c", "d"};
  // The arguments are the selected id, the ids before the change and the ids after it. With no
  // devices left there is no selection.
  EXPECT_EQ(reconciledSelection("x", before, {}), std::nullopt);
  EXPECT_EQ(reconciledSelection(std::nullopt, before, {"b", "c"}), "b");
  // A device that is still listed stays selected, in the spelling of the new list.
  EXPECT_EQ(reconciledSelection("C", before, {"a", "c"}), "c");
  // "b" is gone, and so is its successor "c", so the search goes on to "d". It looks forward
  // first, which is why "a" is not chosen although it is just as near.
  EXPECT_EQ(reconciledSelection("b", before, {"a", "d"}), "d");  // the one after it
  EXPECT_EQ(reconciledSelection("d", before, {"b", "x"}), "b");  // else the one before it
  // None of the old neighbours remain, so the first of the new list is taken. The same happens
  // below for "z", which the old list never held.
  EXPECT_EQ(reconciledSelection("d", before, {"x"}), "x");
  EXPECT_EQ(reconciledSelection("z", before, {"c", "a"}), "c");
}

}  // namespace
}  // namespace velmora::mac

#include "account_devices/device_transfer_identity.hpp"

namespace velmora::mac {
namespace {

TEST(AccountDeviceTransferTrustStatus, FollowsTheSavedFingerprints) {
  AccountDevice peer{.id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301", .displayName = "Peer", .platform = "macos"};
  using Tone = AccountDevicePresentationTone;
  EXPECT_EQ(AccountDeviceTransferTrustStatus::of(peer, false, std::nullopt).text, "Transfer identity unavailable");
  // Being the current device is checked before anything else: the peer still has no keys, yet the
  // text is neutral and not "unavailable".
  EXPECT_EQ(AccountDeviceTransferTrustStatus::of(peer, true, std::nullopt),
            (AccountDeviceTransferTrustStatus{"Current device identity", Tone::neutral}));
  const std::string encryption = "age1peer";
  const std::string signing(64, 'e');
  peer.transferEncryptionPublicKey = encryption;
  peer.transferSigningPublicKey = signing;
  // Fingerprints are computed from the keys just set, so the record is consistent in itself and
  // the outcome depends on the saved pair alone.
  peer.transferEncryptionFingerprint = AccountDeviceTransferIdentity::fingerprint(encryption);
  peer.transferSigningFingerprint = AccountDeviceTransferIdentity::fingerprint(signing);
  // The identity is complete but nothing has been saved to compare it with, which gives a warning
  // rather than success.
  EXPECT_EQ(AccountDeviceTransferTrustStatus::of(peer, false, std::nullopt).tone, Tone::warning);
  AccountDeviceTransferFingerprints trusted{*peer.transferEncryptionFingerprint, *peer.transferSigningFingerprint};
  EXPECT_EQ(AccountDeviceTransferTrustStatus::of(peer, false, trusted).tone, Tone::success);
  // The encryption fingerprint still matches. One differing half is enough to report a changed
  // identity.
  trusted.signing = std::string(64, '0');
  EXPECT_EQ(AccountDeviceTransferTrustStatus::of(peer, false, trusted).text,
            "Identity changed \u00b7 new pairing code required");
}

}  // namespace
}  // namespace velmora::mac

namespace velmora::mac {
namespace {

// Checks the status value and its label side by side, since the two can differ for the same
// session.
TEST(AccountDeviceSessionRuntime, StaleAndInactiveSessionsShowNoRunningServer) {
  const AccountInstant now = *parseAccountTimestamp("2026-01-01T10:00:00Z");
  // Spaces and capitals show that the raw status is normalised before it is compared.
  const AccountDeviceIDEInstance running{.id = "ide-1", .active = true, .status = " RUNNING "};
  AccountDeviceSession session{.active = true, .ideInstances = {running}, .receivedAt = "2026-01-01T09:59:50Z"};
  using namespace AccountDeviceSessionRuntime;
  EXPECT_EQ(effectiveProjectRuntimeStatus(session, running, now), ProjectRuntimeStatus::running);
  EXPECT_EQ(projectRuntimeStatusLabel(session, running, now), "Running");
  // A status outside the known words is labelled "Unknown" even in a fresh, active session.
  EXPECT_EQ(projectRuntimeStatusLabel(session, {.status = "paused"}, now), "Unknown");
  // The session is still fresh at 10 seconds. The status value falls back to stopped, while the
  // label names the reason, "Inactive".
  session.active = false;
  EXPECT_EQ(effectiveProjectRuntimeStatus(session, running, now), ProjectRuntimeStatus::stopped);
  EXPECT_EQ(projectRuntimeStatusLabel(session, running, now), "Inactive");
  session.receivedAt = "2026-01-01T09:58:00Z";  // inactive and stale: stale wins
  EXPECT_EQ(projectRuntimeStatusLabel(session, running, now), "Stale");
}

}  // namespace
}  // namespace velmora::mac
