// Command-grid templates that are not server actions, through the store on the fake engine: the
// plain run in the single command slot, and the server-starting maintenance run with its Build
// Accelerator lease and its Minimal UI Theme preflight.

#include <gtest/gtest.h>

#include <algorithm>

#include "runner/command_catalog.hpp"
#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using testing::discoveryEntryJSON;
using testing::StoreHarness;

const std::string kGridRoot = "/w/p";

bool contains(const std::vector<std::string>& arguments, const std::string& value) {
  return std::ranges::find(arguments, value) != arguments.end();
}

std::string valueAfter(const std::vector<std::string>& arguments, const std::string& flag) {
  const auto found = std::ranges::find(arguments, flag);
  return found == arguments.end() || found + 1 == arguments.end() ? "" : *(found + 1);
}

// A polling store that has discovered the PolicyCenter project "/w/p" with its Application "Server".
struct Fixture {
  StoreHarness h;
  AppStore* store = nullptr;

  Fixture() {
    testing::DiscoveryEntryJSON project;
    project.id = "p";
    project.root = kGridRoot;
    project.ideAppPath = "/opt/ide";
    project.minimalUITheme =
        R"({"supports_configuration":true,"inspection_available":true,"managed_block_present":true,)"
        R"("effective_enabled":true,"web_resources_pending":false})";
    EXPECT_TRUE(h.makePollingProject(kGridRoot, discoveryEntryJSON(project)));
    store = h.store.get();
    h.answer("set-minimal-ui-theme", testing::minimalUIThemeReportJSON(kGridRoot, true, false));
  }
  EngineCommandTemplate command(const std::string& id) const { return *CommandCatalog::templateWithID(id); }
  int themeReconciliations() const {
    return h.calls("set-minimal-ui-theme");
  }
};

TEST(CommandGridRuns, APlainTemplateTakesTheCommandSlotAndABusySlotStartsNothing) {
  Fixture f;
  auto& store = *f.store;
  f.h.script("dispatch", {"sleep:400", "out:deleted", "exit:0"});
  store.commandGrid().runConfirmed(f.command("delete-project"), kGridRoot, "Server", "", false);
  EXPECT_TRUE(store.foreground().isRunning());
  EXPECT_EQ(store.statusText(), "Running");
  // A second plain command while the first runs does nothing, not even to the status line.
  store.statusText.set("first run");
  store.commandGrid().runConfirmed(f.command("delete-project"), kGridRoot, "Server", "", true);
  EXPECT_EQ(store.statusText(), "first run");
  ASSERT_TRUE(f.h.runUntil([&] { return !store.foreground().isRunning(); }));
  EXPECT_EQ(f.h.calls("dispatch"), 1);
  const auto confirmed = f.h.arguments("dispatch", 1);
  EXPECT_EQ(valueAfter(confirmed, "--confirm-project-delete"), kGridRoot);

  // In a dry run the deletion is not confirmed.
  store.commandGrid().runConfirmed(f.command("delete-project"), kGridRoot, "Server", "", true);
  ASSERT_TRUE(f.h.runUntil([&] { return f.h.calls("dispatch") == 2 && !store.foreground().isRunning(); }));
  const auto planned = f.h.arguments("dispatch", 2);
  EXPECT_TRUE(contains(planned, "--dry-run"));
  EXPECT_FALSE(contains(planned, "--confirm-project-delete"));
  // Plain runs take no readiness ownership and no Build Accelerator lease.
  EXPECT_FALSE(store.buildAccelerator().isBuildAcceleratorForegroundOperationActive(kGridRoot));
}

TEST(CommandGridRuns, AServerStartingTemplateRunsAfterThePreflightAndReleasesItsLease) {
  Fixture f;
  auto& store = *f.store;
  const auto entry = store.ideDiscoveryEntries().front();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    f.h.script("dispatch", {"sleep:300", "out:restarted", "exit:0"});
    store.commandGrid().runConfirmed(f.command("clean-restart-server"), kGridRoot, "Server", "", false);
    // The lease is held from the confirmation on; the slot is taken once the prerequisites settled.
    EXPECT_TRUE(store.buildAccelerator().isBuildAcceleratorForegroundOperationActive(kGridRoot));
    ASSERT_TRUE(f.h.runUntil([&] { return store.foreground().isRunning(); }));
    EXPECT_EQ(f.themeReconciliations(), run);
    ASSERT_TRUE(f.h.runUntil([&] { return f.h.calls("dispatch") == run && !store.foreground().isRunning(); }));
    EXPECT_FALSE(store.buildAccelerator().isBuildAcceleratorForegroundOperationActive(kGridRoot));
    const auto arguments = f.h.arguments("dispatch", run);
    EXPECT_EQ(arguments[1], "clean-restart-server");
    EXPECT_EQ(valueAfter(arguments, "--ide-app-path"), "/opt/ide");
    // The automatic profile first; then the project's stored choice.
    EXPECT_EQ(valueAfter(arguments, "--launch-profile"), run == 1 ? "lightweight" : "");
    store.idePreferences().setServerLaunchProfile(ServerLaunchProfile::Case::normal, entry);
  }
}

TEST(CommandGridRuns, AServerStartingTemplateIsRefusedOrDroppedWithoutWhatItNeeds) {
  Fixture f;
  auto& store = *f.store;
  // Without one exact project match nothing runs.
  store.commandGrid().runConfirmed(f.command("full-clean-restart-server"), "/w/elsewhere", "Server", "", false);
  EXPECT_EQ(store.statusText(), "Project discovery required");
  EXPECT_EQ(store.serverActionSafetyAlert()->message,
            "Velmora needs one fresh, unambiguous project match before starting or restarting a server. Refresh "
            "Projects and try again.");
  EXPECT_FALSE(store.buildAccelerator().isBuildAcceleratorForegroundOperationActive(kGridRoot));

  // A busy command slot: the lease is released at once and the start is not run.
  f.h.script("dispatch", {"sleep:600", "exit:0"});
  store.commandGrid().runConfirmed(f.command("delete-project"), kGridRoot, "Server", "", true);
  ASSERT_TRUE(store.foreground().isRunning());
  store.commandGrid().runConfirmed(f.command("clean-restart-server"), kGridRoot, "Server", "", false);
  ASSERT_TRUE(
      f.h.runUntil([&] { return !store.buildAccelerator().isBuildAcceleratorForegroundOperationActive(kGridRoot); }));
  ASSERT_TRUE(f.h.runUntil([&] { return !store.foreground().isRunning(); }));
  f.h.settle();
  EXPECT_EQ(f.h.calls("dispatch"), 1);

  // Confirmed while monitoring is not wanted, the PolicyCenter preflight drops the start silently.
  store.stopProcessPolling();
  store.statusText.set("unchanged");
  store.commandGrid().runConfirmed(f.command("clean-restart-server"), kGridRoot, "Server", "", false);
  ASSERT_TRUE(
      f.h.runUntil([&] { return !store.buildAccelerator().isBuildAcceleratorForegroundOperationActive(kGridRoot); }));
  f.h.settle();
  EXPECT_EQ(f.h.calls("dispatch"), 1);
  EXPECT_EQ(store.statusText(), "unchanged");
  EXPECT_FALSE(store.foreground().isRunning());
}

TEST(CommandGridRuns, TheEffectiveConfigurationIsTheGivenOneOrTheGeneratedOneWhileNotificationsNeedIt) {
  Fixture f;
  auto& store = *f.store;
  using Phase = TelegramNotificationBindingPhase;
  struct Case {
    std::string given;
    Phase phase;
    bool telegram, webex, teams;
    std::string expected;
  };
  const std::vector<Case> cases{{"  /mine.toml ", Phase::connected, true, false, false, "/mine.toml"},
                                {" ", Phase::connected, true, false, false, "/generated.toml"},
                                {"", Phase::connected, false, false, false, ""},
                                {"", Phase::disconnected, true, false, false, ""},
                                {"", Phase::disconnected, false, true, false, "/generated.toml"},
                                {"", Phase::disconnected, false, false, true, "/generated.toml"}};
  int call = 0;
  for (const auto& c : cases) {
    TelegramNotificationBindingState binding;
    binding.phase = c.phase;
    binding.enabled = c.telegram;
    binding.webexEnabled = c.webex;
    binding.teamsEnabled = c.teams;
    binding.configPath = "/generated.toml";
    store.telegramBinding.set(binding);
    EXPECT_EQ(store.notifications().effectiveConfigPath(c.given), c.expected) << c.given;
    // The grid's engine run carries it as its "--config".
    store.commandGrid().runConfirmed(f.command("delete-project"), kGridRoot, "Server", c.given, true);
    ASSERT_TRUE(f.h.runUntil([&] { return f.h.calls("dispatch") == call + 1 && !store.foreground().isRunning(); }));
    const auto arguments = f.h.arguments("dispatch", ++call);
    EXPECT_EQ(valueAfter(arguments, "--config"), c.expected) << c.given;
    EXPECT_EQ(contains(arguments, "--config"), !c.expected.empty()) << c.given;
  }
}

}  // namespace
}  // namespace velmora::mac
