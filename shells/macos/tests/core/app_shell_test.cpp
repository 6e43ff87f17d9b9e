// The toolkit-free decisions of the app shell: the build mode and the code-signature stand-in over
// real bundle folders, the software-update texts, the tray menu's items and enabled states, the
// main content's root switch and sizing, the Servers tab's rows, and the delegate's quit sequence
// over a store with the fake engine.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "digest/sha256.hpp"
#include "projects_page/process_list.hpp"
#include "runner/engine_command_runner.hpp"
#include "shell/app_delegate.hpp"
#include "shell/build_mode.hpp"
#include "shell/failure_details.hpp"
#include "shell/main_content.hpp"
#include "shell/single_instance.hpp"
#include "shell/software_updates.hpp"
#include "shell/tray_menu.hpp"
#include "support/mac_test_support.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using Status = MacApplicationCodeSignatureStatus;
using RuntimeMode = AccountRuntimeMode;

// The tests call the app shell's decision functions directly, without a window or toolkit, and
// compare what they return. Signature and build-flag tests write a small bundle folder to disk and
// have it judged from its files, while menu, sizing and row tests pass plain values. The quit test
// drives the delegate over a store harness, where a reply arrives only as the actor is run. The
// engine tests start real child processes from a second thread and end them through counters
// shared by the whole process, so they need no other run in flight. The lock tests work inside
// temporary folders.
TEST(AppBuildMode, RuntimeModeFollowsTheFlagsAndTheSignature) {
  struct Case {
    bool stable, localAdHoc;
    Status signature;
    RuntimeMode mode;
  };
  // Production needs all three facts: the stable flag, no local flag and a trusted signature.
  // Local development needs the local flag without the stable one and does not depend on the
  // signature. Both flags together contradict each other and disable accounts even when the
  // signature is trusted.
  for (const auto& c :
       std::vector<Case>{{true, false, Status::trustedDeveloperID, RuntimeMode::stableProduction},
                         {true, false, Status::adHoc, RuntimeMode::disabled},
                         {true, false, Status::unsignedInvalidOrUntrusted, RuntimeMode::disabled},
                         {true, true, Status::trustedDeveloperID, RuntimeMode::disabled},
                         {false, true, Status::unsignedInvalidOrUntrusted, RuntimeMode::localDevelopment},
                         {false, false, Status::trustedDeveloperID, RuntimeMode::disabled}})
    EXPECT_EQ(AppBuildMode::runtimeMode(c.stable, c.localAdHoc, c.signature), c.mode)
        << c.stable << c.localAdHoc << static_cast<int>(c.signature);
}

// A bundle folder with its executable, Info.json and, optionally, a manifest.
struct BundleFixture {
  // Must stay the first member: the paths below are initialised from it in order of declaration,
  // and the folder has to outlive their use.
  testing::TempDir dir;
  fs::path contents = dir.path() / "Velmora.app/Contents";
  fs::path executable = contents / "MacOS/VelmoraMac";
  fs::path manifest = contents / "CodeSignature/manifest.json";
  // Writes no manifest, so a fresh bundle counts as ad hoc until writeManifest is called.
  explicit BundleFixture(const std::string& info = "{}") {
    testing::writeFile(executable, "main executable bytes");
    testing::writeFile(contents / "Info.json", info);
  }
  // Takes the executables object as raw JSON so that tests can pass malformed or hostile lists.
  // The mode is set explicitly because the umask could alter that of a new file, and giving the
  // file to an owner requires root.
  void writeManifest(const std::string& executables, mode_t mode = 0644, uid_t owner = 0) {
    testing::writeFile(manifest, R"({"executables": )" + executables + "}");
    ::chmod(manifest.c_str(), mode);
    // A failed ASSERT here leaves only this helper, not the calling test, though the test is still
    // marked as failed.
    ASSERT_EQ(::chown(manifest.c_str(), owner, owner), 0);
  }
  // Hashes the bytes on disk at the time of the call, so a digest taken before the executable
  // changes no longer matches it.
  std::string digest() const { return digest::sha256_hex(testing::readFile(executable)); }
  Status status() const { return MacApplicationCodeSignatureValidator::status(AppBundle::forExecutable(executable)); }
};

// The text "true" does not switch a flag on. An executable outside an app bundle has no flags at
// all and reads as false.
TEST(AppBuildMode, InfoFlagsAreBooleansOnly) {
  BundleFixture bundle(R"({"VelmoraLocalAdHocBuild": true, "VelmoraStableDistributionBuild": "true"})");
  const auto info = AppBundle::forExecutable(bundle.executable);
  EXPECT_TRUE(AppBuildMode::isLocalAdHocBundle(info));
  EXPECT_FALSE(AppBuildMode::isStableDistributionBundle(info));
  EXPECT_FALSE(AppBuildMode::isStableDistributionBundle(AppBundle::forExecutable("/usr/bin/env")));
}

// Three outcomes are told apart: no manifest is ad hoc, a manifest that holds is trusted, and a
// manifest that is present but fails in some way is untrusted. A bad manifest must never be
// treated like a missing one.
TEST(CodeSignatureStandIn, TrustsOnlyAnIntactRootOwnedManifestListingTheApp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the manifest to root and to others";
  {
    BundleFixture bundle;
    EXPECT_EQ(bundle.status(), Status::adHoc);  // no manifest
    bundle.writeManifest(R"({"MacOS/VelmoraMac": ")" + bundle.digest() + R"("})");
    EXPECT_EQ(bundle.status(), Status::trustedDeveloperID);
    // The manifest stays as it was; only the executable's bytes differ, so its recorded digest is
    // now wrong.
    testing::writeFile(bundle.executable, "changed after signing");
    EXPECT_EQ(bundle.status(), Status::unsignedInvalidOrUntrusted);
  }
  struct Case {
    const char* name;
    // Brings a new bundle into the state that must be refused.
    std::function<void(BundleFixture&)> arrange;
  };
  const std::vector<Case> refused{
      {"group-writable",
       [](BundleFixture& b) { b.writeManifest(R"({"MacOS/VelmoraMac": ")" + b.digest() + R"("})", 0664); }},
      {"foreign owner",
       [](BundleFixture& b) { b.writeManifest(R"({"MacOS/VelmoraMac": ")" + b.digest() + R"("})", 0644, 65534); }},
      {"app not listed",
       [](BundleFixture& b) {
         // The listed file exists and its digest is right, so the one thing wrong is that the
         // app's own executable is not in the list.
         testing::writeFile(b.contents / "MacOS/other", "x");
         b.writeManifest(R"({"MacOS/other": ")" + digest::sha256_hex(std::string("x")) + R"("})");
       }},
      {"path climbing out", [](BundleFixture& b) { b.writeManifest(R"({"../../etc/passwd": "00"})"); }},
      {"empty list", [](BundleFixture& b) { b.writeManifest("{}"); }},
      {"symlinked manifest",
       [](BundleFixture& b) {
         // The target has correct content, which leaves the link at the manifest's path as what
         // sets this case apart.
         testing::writeFile(b.dir.path() / "real.json",
                            R"({"executables": {"MacOS/VelmoraMac": ")" + b.digest() + R"("}})");
         // writeManifest is not used in this case, so the folder for the link has to be made by
         // hand.
         fs::create_directories(b.manifest.parent_path());
         fs::create_symlink(b.dir.path() / "real.json", b.manifest);
       }},
  };
  for (const auto& c : refused) {
    // A new bundle for each case, so no manifest or mode carries over to the next.
    BundleFixture bundle;
    c.arrange(bundle);
    EXPECT_EQ(bundle.status(), Status::unsignedInvalidOrUntrusted) << c.name;
  }
  // An Info.json that names the account service must be sealed with the executables.
  BundleFixture named(R"({"VelmoraAccountServiceOrigin": "https://accounts.example"})");
  // The executable is listed correctly, but Info.json is not, and that alone is enough to refuse
  // the bundle.
  named.writeManifest(R"({"MacOS/VelmoraMac": ")" + named.digest() + R"("})");
  EXPECT_EQ(named.status(), Status::unsignedInvalidOrUntrusted);
  const std::string info = digest::sha256_hex(testing::readFile(named.contents / "Info.json"));
  // Listing the digest of Info.json as well makes the bundle trusted; changing the origin
  // afterwards breaks that digest and the trust with it.
  named.writeManifest(R"({"MacOS/VelmoraMac": ")" + named.digest() + R"(", "Info.json": ")" + info + R"("})");
  EXPECT_EQ(named.status(), Status::trustedDeveloperID);
  testing::writeFile(named.contents / "Info.json", R"({"VelmoraAccountServiceOrigin": "https://elsewhere.example"})");
  EXPECT_EQ(named.status(), Status::unsignedInvalidOrUntrusted);
}

// With both flags set the local ad-hoc text wins over the general one. A bundle without flags has
// no updater either and gets the general text.
TEST(SoftwareUpdates, LocalBuildsExplainWhyTheyCannotUpdate) {
  BundleFixture local(R"({"VelmoraLocalAdHocBuild": true, "VelmoraStableDistributionBuild": true})");
  EXPECT_EQ(SoftwareUpdateController::make(AppBundle::forExecutable(local.executable)).unavailableAlertText(),
            "This local ad-hoc build cannot update itself. Install a signed stable distribution build to use "
            "software updates.");
  BundleFixture plain;
  const auto controller = SoftwareUpdateController::make(AppBundle::forExecutable(plain.executable));
  EXPECT_FALSE(controller.hasUpdater());
  EXPECT_EQ(controller.unavailableAlertText(),
            "Updates are available only in a signed stable distribution build. This local build cannot update "
            "itself.");
}

// Checks the path from account state to presentation, from presentation to the item list, and from
// item and presentation to the enabled state.
TEST(TrayMenu, ItemsAndEnabledStatesFollowTheSession) {
  using K = TrayMenuItem::Kind;
  using S = AppStore::Selection;
  using P = TraySessionPresentation;
  // The first argument marks local mode, which overrides the account state: the same Checking
  // state gives local with it and checking without it.
  EXPECT_EQ(TrayMenu::sessionPresentation(true, AccountAuthState{AccountAuthState::Checking{}}), P::local);
  EXPECT_EQ(TrayMenu::sessionPresentation(false, AccountAuthState{AccountAuthState::Checking{}}), P::checking);
  // Flattens a menu to its titles with "-" for a divider, so order and grouping are compared in
  // one step.
  const auto titles = [](P presentation) {
    std::vector<std::string> list;
    for (const auto& item : TrayMenu::items(presentation)) list.push_back(item.kind == K::divider ? "-" : item.title());
    return list;
  };
  EXPECT_EQ(titles(P::local), (std::vector<std::string>{"Overview", "Instances", "-", "Settings…", "-", "About Velmora",
                                                        "Check for Updates…", "-", "Quit Velmora"}));
  EXPECT_EQ(titles(P::checking),
            (std::vector<std::string>{"About Velmora", "-", "Check for Updates…", "Sign In", "-", "Quit Velmora"}));
  // Signed out and checking show the same items; they differ only in whether Sign In can be
  // chosen.
  EXPECT_EQ(titles(P::signedOut), titles(P::checking));
  EXPECT_EQ(titles(P::signedIn),
            (std::vector<std::string>{"Overview", "Instances", "Devices", "-", "About Velmora", "-", "Settings…",
                                      "Check for Updates…", "Log Out", "-", "Quit Velmora"}));
  const auto signIn = TrayMenuItem::of(K::signIn);
  const auto logOut = TrayMenuItem::of(K::logOut);
  // Sign In needs the signed-out presentation. A true last argument disables Sign In and Log Out
  // alike but leaves navigation usable.
  EXPECT_FALSE(TrayMenu::isEnabled(signIn, P::checking, false));
  EXPECT_TRUE(TrayMenu::isEnabled(signIn, P::signedOut, false));
  EXPECT_FALSE(TrayMenu::isEnabled(signIn, P::signedOut, true));
  EXPECT_FALSE(TrayMenu::isEnabled(logOut, P::signedIn, true));
  EXPECT_TRUE(TrayMenu::isEnabled(TrayMenuItem::navigation(S::overview), P::signedIn, true));
  EXPECT_EQ(TrayMenuItem::of(K::quit).shortcut(), "Ctrl+Q");
  EXPECT_EQ(TrayMenuItem::of(K::settings).shortcut(), "Ctrl+,");
  EXPECT_EQ(TrayMenuItem::navigation(S::projects), TrayMenuItem::navigation(S::projects));
  // Two navigation items are of the same kind, so equality has to compare their destinations too.
  EXPECT_FALSE(TrayMenuItem::navigation(S::projects) == TrayMenuItem::navigation(S::devices));
}

// The same inputs choose the root content and the resize policy, and both must agree on which
// screen is showing. Local mode goes to the workspace whatever the account state is.
TEST(MainContent, RootSwitchAndResizePolicy) {
  const AccountAuthState checking{AccountAuthState::Checking{}};
  const AccountAuthState reconnect{AccountAuthState::NetworkUnavailableWithCachedSession{"offline"}};
  EXPECT_EQ(mainContent(true, checking), MainContent::workspace);
  EXPECT_EQ(mainContent(false, checking), MainContent::accountChecking);
  EXPECT_EQ(mainContent(false, reconnect), MainContent::accountReconnect);
  MainContentSizing sizing;
  using Policy = MainWindowResizePolicy;
  // The width of 228 matters only for the overview. The account gate and the reconnect screen have
  // policies of their own, and the projects page gets the secondary one with 560.
  EXPECT_EQ(sizing.policy(false, checking, AppStore::Selection::overview, 228), Policy::accountGate());
  EXPECT_EQ(sizing.policy(false, reconnect, AppStore::Selection::overview, 228), Policy::automatic());
  EXPECT_EQ(sizing.policy(true, checking, AppStore::Selection::projects, 228), Policy::secondary(560));
  // No height has been measured yet, so the compact policy carries the width alone.
  EXPECT_EQ(sizing.policy(true, checking, AppStore::Selection::overview, 228),
            Policy::overviewCompact(228, std::nullopt));
}

// Measurements are reported by the view and kept only if they are usable and new; a true return
// means that something changed. The window height is known once both the content and the top
// chrome have been measured.
TEST(MainContent, OverviewSizing) {
  EXPECT_EQ(MainContentSizing::overviewCompactContentWidth(false, false), 228);
  EXPECT_EQ(MainContentSizing::overviewCompactContentWidth(false, true), 265);
  EXPECT_EQ(MainContentSizing::overviewCompactContentWidth(true, false), 282);
  // The two flags add up independently: 228 + 54 for the first + 37 for the second = 319.
  EXPECT_EQ(MainContentSizing::overviewCompactContentWidth(true, true), 319);

  MainContentSizing sizing;
  const auto overview = AppStore::Selection::overview;
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Refused are a width one point off the expected 228, heights that are zero, negative or
  // infinite, and NaN on either side. Letting one through would end up in the window's height.
  for (const auto& [width, height] :
       std::vector<std::pair<double, double>>{{229, 400}, {228, 0}, {228, -3}, {228, inf}, {228, nan}, {nan, 400}})
    EXPECT_FALSE(sizing.acceptOverviewNaturalContentMeasurement({width, height}, overview, 228)) << width << height;
  // A usable size is still refused while another page is selected, since it does not describe the
  // overview.
  EXPECT_FALSE(sizing.acceptOverviewNaturalContentMeasurement({228, 400}, AppStore::Selection::projects, 228));
  EXPECT_EQ(sizing.overviewNaturalWindowContentHeight(228), std::nullopt);
  // A fraction of a point in the width is tolerated. The height is rounded up, 400.2 to 401, so
  // the 400.6 that follows is the same 401 and reports no change.
  EXPECT_TRUE(sizing.acceptOverviewNaturalContentMeasurement({228.4, 400.2}, overview, 228));
  EXPECT_FALSE(sizing.acceptOverviewNaturalContentMeasurement({228, 400.6}, overview, 228));  // same once rounded up
  EXPECT_EQ(sizing.overviewNaturalWindowContentHeight(228), std::nullopt);                    // no top chrome yet
  // Rounded up like the content: 52.3 and 52.9 both become 53, so the second brings nothing new.
  EXPECT_TRUE(sizing.acceptTopChromeHeight(52.3));
  EXPECT_FALSE(sizing.acceptTopChromeHeight(52.9));
  EXPECT_FALSE(sizing.acceptTopChromeHeight(0));
  // 401 for the content plus 53 for the top chrome.
  EXPECT_EQ(sizing.overviewNaturalWindowContentHeight(228), 454);
  // The stored height belongs to the width it was measured at and is not reused for another.
  EXPECT_EQ(sizing.overviewNaturalWindowContentHeight(282), std::nullopt);
  // Leaving the overview drops the result, so the height is not known again until a new
  // measurement.
  sizing.selectionChanged(AppStore::Selection::projects);
  EXPECT_EQ(sizing.overviewNaturalWindowContentHeight(228), std::nullopt);
}

// Settings is reached through a button and not a tab, so it is missing from both tab lists even
// when it is the selected page. Devices appears only outside local mode.
TEST(MainContent, TopBarAndStoredSettings) {
  using S = AppStore::Selection;
  const auto local = TopBarLayout::make(AppStore::navigationItems(true), S::overview, false, false);
  EXPECT_EQ(local.tabs, (std::vector<S>{S::overview, S::projects}));
  EXPECT_TRUE(local.showsSettingsButton);
  EXPECT_TRUE(local.isCompact);
  EXPECT_TRUE(local.expandsCompactItems);
  const auto signedIn = TopBarLayout::make(AppStore::navigationItems(false), S::settings, true, true);
  EXPECT_EQ(signedIn.tabs, (std::vector<S>{S::overview, S::projects, S::devices}));
  EXPECT_FALSE(signedIn.isCompact);
  EXPECT_FALSE(signedIn.expandsCompactItems);
  EXPECT_TRUE(signedIn.showsProfileButton);
  EXPECT_EQ(ProjectImportButtonTexts::toolTip(true), "Adding project…");
  EXPECT_EQ(ProjectImportButtonTexts::accessibilityLabel(false), "Import Project");

  StoredCommandSettings settings;
  // Stored settings treat "PC" like the name override does: trimmed, in any case, it means that no
  // name was chosen.
  for (const auto* placeholder : {"pc", " PC \n", "Pc"}) {
    settings.applicationName = placeholder;
    EXPECT_EQ(settings.effectiveApplicationName(), "") << placeholder;
  }
  settings.applicationName = "Server";
  EXPECT_EQ(settings.effectiveApplicationName(), "Server");
}

// Builds an entry without CPU or memory figures; a test adds them when it wants metrics. The kind
// and the number of evidence markers are the only things that vary.
ProcessScanEntry scanned(ProcessScanKind::Case kind, std::size_t evidence) {
  ProcessScanEntry entry;
  entry.pid = 4242;
  entry.kind = ProcessScanKind::of(kind);
  entry.displayName = "Server";
  entry.executable = "java";
  entry.commandRedacted = "<redacted>";
  for (std::size_t i = 0; i < evidence; ++i)
    entry.evidence.push_back({"marker_" + std::to_string(i), ProcessEvidenceStrength::weak, ""});
  return entry;
}

// Twelve markers are cut to the first eight, and the underscore in a marker's name is shown as a
// space.
TEST(ProcessList, RowsShowEightChipsAndServerMetricsOnly) {
  EXPECT_EQ(ProcessListView::emptyStateTitle("Servers"), "No servers detected");
  auto server = scanned(ProcessScanKind::Case::zedorizidServer, 12);
  auto row = ProcessRowPresentation::of(server);
  ASSERT_EQ(row.evidenceChips.size(), 8u);
  EXPECT_EQ(row.evidenceChips.front(), "marker 0");
  EXPECT_TRUE(row.subtitle.ends_with(" · PID 4242 · java")) << row.subtitle;
  EXPECT_FALSE(row.showsMetrics);  // no figures
  // The figure is in tenths of a percent, so 125 reads as 12.5%. One figure is enough for a
  // server's metrics to appear.
  server.cpuTenthsPercent = 125;
  row = ProcessRowPresentation::of(server);
  EXPECT_TRUE(row.showsMetrics);
  EXPECT_EQ(row.cpuLabel, "12.5%");
  // The helper has both figures and still shows none, because the kind of process decides first.
  auto helper = scanned(ProcessScanKind::Case::serverHelper, 0);
  helper.cpuTenthsPercent = 10;
  helper.memoryBytes = 1 << 30;
  row = ProcessRowPresentation::of(helper);
  EXPECT_FALSE(row.showsMetrics);
  EXPECT_TRUE(row.evidenceChips.empty());
}

// The first quit request starts the preparation and owns the reply; further requests while it runs
// are told to wait and their callbacks stay uncalled.
TEST(AppDelegate, OneQuitPreparationStopsPollingAndAnswersOnce) {
  testing::StoreHarness h;
  // Polling runs the engine's scan, so the answer has to be in place before the store starts it.
  h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
  auto& store = h.make();
  store.startProcessPolling("", "");
  // Waits until monitoring is really on; otherwise the check at the end that it is off would prove
  // nothing.
  ASSERT_TRUE(h.runUntil([&] { return store.isProcessMonitoringActive(); }));
  AppDelegate delegate(h.actor);
  EXPECT_EQ(delegate.applicationShouldTerminate([] {}), TerminateReply::terminateNow);  // no store
  EXPECT_FALSE(AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
  delegate.store = h.store;
  int replies = 0;
  EXPECT_EQ(delegate.applicationShouldTerminate([&] { ++replies; }), TerminateReply::terminateLater);
  // Adds 100 so that a call of this second callback would show in the count, which must end at
  // exactly 1.
  EXPECT_EQ(delegate.applicationShouldTerminate([&] { replies += 100; }), TerminateReply::terminateLater);
  ASSERT_TRUE(h.runUntil([&] { return replies > 0; }));
  // Runs what is still queued, giving a surplus reply the chance to show up before the count is
  // checked.
  h.settle();
  EXPECT_EQ(replies, 1);
  EXPECT_TRUE(store.isPreparingForApplicationTermination());
  EXPECT_FALSE(store.isProcessMonitoringActive());
  // The limit passing later changes nothing.
  h.advance(AppDelegate::defaultQuitPreparationLimit + std::chrono::seconds(1));
  EXPECT_EQ(replies, 1);
}

// A run of the fake engine that ignores SIGTERM and sleeps 30 s.
EngineCommandRunRequest stubbornRun() {
  EngineCommandRunRequest stubborn;
  stubborn.executableURL = testing::fakeEngine();
  stubborn.arguments = {"ignore-term", "sleep:30000"};
  // Longer than the 30 s sleep, so the runner's own timeout cannot be what ends the run in these
  // tests.
  stubborn.timeoutSeconds = 60;
  return stubborn;
}

// Waits (at most 10 s from `started`) until the runner counts a run in flight.
void awaitRunInFlight(std::chrono::steady_clock::time_point started) {
  // Gives up silently after the limit; callers check the count themselves.
  while (EngineCommandRunner::runsInFlight() == 0 &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The run blocks on a second thread while this one ends it from outside. Since the child ignores
// SIGTERM, finishing quickly shows that ending it does not rely on that signal.
TEST(EngineRunsInFlight, EndedThroughTheirPidfdsWhenQuittingWaitsTooLong) {
  const EngineCommandRunRequest stubborn = stubbornRun();
  std::optional<EngineResult<EngineCommandResult>> result;
  // Declared after the request and the result it refers to, so on an early return the thread is
  // joined before either is destroyed.
  std::jthread run([&] { result = EngineCommandRunner().run(stubborn); });
  const auto started = std::chrono::steady_clock::now();
  awaitRunInFlight(started);
  ASSERT_EQ(EngineCommandRunner::runsInFlight(), 1u);
  EXPECT_EQ(EngineCommandRunner::endAllRunsInFlight(), 1u);
  // The result is written by the other thread and may be read only after this join.
  run.join();
  // Well under the 30 s sleep, so the child was ended and did not simply finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(result.has_value());
  // A run that was ended reports an error, not an ordinary result.
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(EngineCommandRunner::runsInFlight(), 0u);
}

// Runs in a child process of the test's own (closing the runs is for good) and exits 0 when all
// went as it should, else with the number of the step that did not.
[[noreturn]] void endRunsForExitAndTryAnother() {
  const EngineCommandRunRequest stubborn = stubbornRun();
  std::optional<EngineResult<EngineCommandResult>> result;
  std::jthread run([&] { result = EngineCommandRunner().run(stubborn); });
  awaitRunInFlight(std::chrono::steady_clock::now());
  // Exits at once without running destructors, so a failed step does not wait in the thread's join
  // for the stubborn child.
  if (EngineCommandRunner::runsInFlight() != 1) std::_Exit(2);
  EngineCommandRunner::endAllRunsForExit(std::chrono::seconds(10));
  if (EngineCommandRunner::runsInFlight() != 0) std::_Exit(3);  // killed and reaped by now
  run.join();
  // Needs the join above; a run that was ended must have produced an error by then.
  if (!result || result->has_value()) std::_Exit(4);
  // A worker thread that gets to its run only now starts no child.
  const auto late = EngineCommandRunner().run(stubborn);
  // The kind of error matters: a run refused after closing is a cancellation, not a failure of the
  // engine.
  if (late.has_value() || !std::holds_alternative<CancellationError>(late.error())) std::_Exit(5);
  std::_Exit(EngineCommandRunner::runsInFlight() == 0 ? 0 : 6);
}

TEST(EngineRunsInFlight, AtExitNoneOutlivesTheAppAndNoneStartsAnyMore) {
  // The threadsafe style runs the test binary anew for the child instead of only forking, so
  // threads of this process cannot leave it in a broken state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Any exit code but 0 names the step that failed; the empty pattern accepts whatever is written
  // to stderr.
  EXPECT_EXIT(endRunsForExitAndTryAnother(), ::testing::ExitedWithCode(0), "");
}

// Whether the lock is held and whether its record can be read are separate matters. A bad record
// loses only the owner's details and never makes a second instance primary.
TEST(SingleInstanceLock, SecondAcquisitionReadsOnlyAValidRecordOfItsScope) {
  testing::TempDir dir;
  const auto lock = ApplicationSingleInstanceDirectoryLock::defaultDirectoryURL(dir.path().string());
  const ApplicationSingleInstanceOwnerRecord owner{1, "production", 4242, "com.dunmere.velmora", "/opt/Velmora"};
  // The lock stays held through this lease until it is released further down, so each acquisition
  // before that is secondary.
  auto first = ApplicationSingleInstanceDirectoryLock::acquire(lock, owner);
  ASSERT_EQ(first.kind, ApplicationSingleInstanceAcquisition::Kind::primary);
  auto second = ApplicationSingleInstanceDirectoryLock::acquire(lock, owner);
  ASSERT_EQ(second.kind, ApplicationSingleInstanceAcquisition::Kind::secondary);
  EXPECT_EQ(second.owner, owner);

  // Only version, scope and path vary; the other fields stay valid, so a refused record points to
  // one of these three.
  const auto record = [](std::string version, std::string scope, std::string path) {
    return R"({"schemaVersion": )" + version + R"(, "scopeIdentifier": ")" + scope +
           R"(", "processIdentifier": 7, "bundleIdentifier": "com.dunmere.velmora", "executablePath": ")" + path +
           R"("})";
  };
  // The bad records are empty, 8193 bytes long, not JSON, of version 2, with an empty scope, with
  // a scope of 129 characters, with a relative path, and valid but of another scope.
  for (const auto& bytes :
       {std::string(), std::string(8193, ' '), std::string("{not json"), record("2", "production", "/opt/Velmora"),
        record("1", "", "/opt/Velmora"), record("1", std::string(129, 's'), "/opt/Velmora"),
        record("1", "production", "opt/Velmora"), record("1", "webex-e2e-one", "/opt/Velmora")}) {
    testing::writeFile(fs::path(lock) / "owner.json", bytes);
    const auto read = ApplicationSingleInstanceDirectoryLock::acquire(lock, owner);
    EXPECT_EQ(read.kind, ApplicationSingleInstanceAcquisition::Kind::secondary);
    EXPECT_FALSE(read.owner.has_value()) << bytes.substr(0, 80);
  }
  first.lease->release();
  auto third = ApplicationSingleInstanceDirectoryLock::acquire(lock, owner);
  EXPECT_EQ(third.kind, ApplicationSingleInstanceAcquisition::Kind::primary);  // a released lock is free again

  auto invalid = owner;
  // The caller's own record is checked as well, and a wrong bundle identifier is reported as an
  // error even while the third acquisition holds the lock.
  invalid.bundleIdentifier = "com.example.other";
  EXPECT_EQ(ApplicationSingleInstanceDirectoryLock::acquire(lock, invalid).error,
            (ApplicationSingleInstanceLockError{ApplicationSingleInstanceLockError::Kind::invalidOwnerRecord, 0}));
}

// A recorded process number may since have passed to another program, so the number, bundle
// identifier and path must all match and the process must still be alive.
TEST(SingleInstanceLock, ActivationNeedsTheSameLiveApp) {
  const ApplicationSingleInstanceOwnerRecord owner{1, "production", 4242, "com.dunmere.velmora", "/opt/Velmora"};
  const ApplicationSingleInstanceRunningApplicationEvidence same{4242, "com.dunmere.velmora", "/opt/Velmora", false};
  EXPECT_TRUE(ApplicationSingleInstanceActivationPolicy::mayActivate(owner, same, 1));
  // The last argument is the caller's process number; an app must not try to activate itself.
  EXPECT_FALSE(ApplicationSingleInstanceActivationPolicy::mayActivate(owner, same, 4242));  // ourselves
  // Each variant starts from the matching evidence and changes a single field, so every condition
  // is shown to count by itself.
  auto other = same;
  other.processIdentifier = 4243;
  EXPECT_FALSE(ApplicationSingleInstanceActivationPolicy::mayActivate(owner, other, 1));
  other = same;
  other.bundleIdentifier = std::nullopt;
  EXPECT_FALSE(ApplicationSingleInstanceActivationPolicy::mayActivate(owner, other, 1));
  other = same;
  other.executablePath = "/opt/Other";
  EXPECT_FALSE(ApplicationSingleInstanceActivationPolicy::mayActivate(owner, other, 1));
  other = same;
  other.isTerminated = true;
  EXPECT_FALSE(ApplicationSingleInstanceActivationPolicy::mayActivate(owner, other, 1));
  // A plain process is no app bundle: no bundle identifier.
  const auto self = ApplicationSingleInstanceRunningApplicationEvidence::of(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_FALSE(self->bundleIdentifier.has_value());
  EXPECT_FALSE(self->isTerminated);
}

// No mode yields a result for an executable outside an app bundle, not even stable production,
// which is in the list too.
TEST(SingleInstanceLock, DevelopmentBuildsNeverTouchTheLock) {
  testing::TempDir dir;
  const auto bundle = AppBundle::forExecutable("/usr/bin/env");
  for (const auto mode :
       {AccountRuntimeMode::localDevelopment, AccountRuntimeMode::disabled, AccountRuntimeMode::stableProduction})
    EXPECT_EQ(VelmoraSingleInstanceBootstrap::ensurePrimaryInstance(mode, bundle, ::getpid(), dir.path().string()),
              std::nullopt);
  // Looks at the disk as well: the folder passed in would have gained a Library if a lock had been
  // set up.
  EXPECT_FALSE(fs::exists(dir.path() / "Library"));
}

// An alert without details builds them from its own title and message, so the sheet always has
// something to show.
TEST(FailureDetailsSheet, ChipsAndTheFallbackOfAnAlertWithoutDetails) {
  namespace P = CommandFailureDetailsPresentation;
  auto alert = ServerActionSafetyAlert::plain("Stop failed", "The server changed");
  const auto fallback = P::effectiveDetails(alert);
  EXPECT_EQ(fallback.title, "Stop failed");
  EXPECT_EQ(fallback.summary, "The server changed");
  EXPECT_EQ(fallback.fullOutput, "The server changed");
  EXPECT_TRUE(fallback.highlights.empty());
  // A missing exit code gives no chip, whereas a real code of 0 gives "Exit 0"; the two must not
  // be mixed up.
  EXPECT_EQ(P::exitChip(fallback), std::nullopt);
  EXPECT_EQ(P::lineCountChip(fallback), "1 line");
  alert.details = CommandFailureDetails("Start", 0, "s", {}, "");
  EXPECT_EQ(P::exitChip(P::effectiveDetails(alert)), "Exit 0");
  // Empty output counts as 0 lines and not as one empty line.
  EXPECT_EQ(P::lineCountChip(P::effectiveDetails(alert)), "0 lines");
}
}  // namespace
}  // namespace velmora::mac
