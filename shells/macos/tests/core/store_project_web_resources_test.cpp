// Project web resources build from the app: the button's states, a run and its stop through the
// marker, the report's texts and failures, and a run kept stopping while its processes may live.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using testing::StoreHarness;
using State = ProjectWebResourcesButtonState;

// Returns a script step, not bare JSON: the "out:" prefix makes the fake engine print the rest.
// The project root is left as a placeholder in the text. The process family is reported as settled
// in every report built here, so a run that may still live is made by leaving the report out.
std::string webReport(const std::string& status, const std::string& out = "", const std::string& err = "") {
  return R"(out:{"status":")" + status + R"(","project_root":"@PROJECT_ROOT@","process_family_settled":true,"stdout":")" +
         out + R"(","stderr":")" + err + R"("})";
}

struct WebStore {
  StoreHarness h;
  // A blank entry until make() replaces it with the discovered one; state() and the presses mean
  // nothing before that.
  IdeDiscoveryEntry entry = IdeDiscoveryEntry(IdeDiscoveryEntry::Fields{});
  // Returns false instead of asserting, because a fatal gtest assertion needs a void function.
  // Each test asserts the result before it goes on.
  bool make() {
    if (!h.makePollingProject("/w/p", testing::discoveryEntryJSON("p", "/w/p"))) return false;
    entry = h.store->ideDiscoveryEntries().front();
    return true;
  }
  State state() const { return h.store->webResources().projectWebResourcesState(entry); }
  fs::path markerFolder() const { return h.home.path() / "Library/Caches/Velmora/CancelMarkers/ProjectBuildCancel"; }
};

TEST(StoreProjectWebResources, ADryRunPlansWithoutAMarkerAndAPressWhileItRunsStopsIt) {
  WebStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  EXPECT_EQ(s.state(), State::ready);
  // The sleep holds the run open long enough for the running state to be seen.
  s.h.script("run-project-web-resources", {"sleep:200", webReport("dry_run", "would build", "note"), "exit:0"}, 1);
  store.webResources().toggleProjectWebResources(s.entry, true);
  EXPECT_EQ(store.statusText(), "Planning Web Resources");
  EXPECT_EQ(s.state(), State::running);
  ASSERT_TRUE(s.h.runUntil([&] { return s.state() == State::ready; }));
  EXPECT_EQ(store.statusText(), "Web Resources plan ready");
  // The report's stdout and stderr are shown joined by a line break, "would build" and then
  // "note".
  EXPECT_NE(store.output().find("would build\nnote"), std::string::npos);
  // Comparing the whole list also proves that a dry run gets neither a cancel file nor a parent
  // pid.
  EXPECT_EQ(s.h.arguments("run-project-web-resources", 1),
            (std::vector<std::string>{"run-project-web-resources", "--project-root", "/w/p", "--dry-run"}));

  // A real run stops through its marker on the second press; a third press does nothing.
  s.h.script("run-project-web-resources", {"await-cancel", webReport("cancelled"), "exit:0"}, 2);
  store.webResources().toggleProjectWebResources(s.entry, false);
  EXPECT_EQ(store.statusText(), "Updating Web Resources");
  // The second press must meet a launched engine, so that the stop travels through the marker.
  ASSERT_TRUE(s.h.runUntil([&] { return s.h.calls("run-project-web-resources") == 2; }));
  store.webResources().toggleProjectWebResources(s.entry, false);
  EXPECT_EQ(store.statusText(), "Stopping Web Resources");
  EXPECT_EQ(s.state(), State::stopping);
  store.webResources().toggleProjectWebResources(s.entry, false);
  EXPECT_EQ(s.state(), State::stopping);
  ASSERT_TRUE(s.h.runUntil([&] { return s.state() == State::ready; }));
  EXPECT_EQ(store.statusText(), "Web Resources cancelled");
  const auto arguments = s.h.arguments("run-project-web-resources", 2);
  // Keeps the indexes 3 to 6 below in range.
  ASSERT_EQ(arguments.size(), 7u);
  EXPECT_EQ(arguments[3], "--cancel-file");
  EXPECT_TRUE(arguments[4].starts_with(s.markerFolder().string() + "/")) << arguments[4];
  EXPECT_EQ(arguments[5], "--native-parent-pid");
  // The store runs inside the test's process, so the parent passed to the engine is this very pid.
  EXPECT_EQ(arguments[6], std::to_string(::getpid()));
  EXPECT_TRUE(!fs::exists(s.markerFolder()) || fs::is_empty(s.markerFolder()));
}

TEST(StoreProjectWebResources, FailuresAlertAndARunThatMayStillLiveStaysStopping) {
  WebStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  // The engine exits with 0 and it is the report that says "failed". The alert then shows exit
  // status 1, not the process's own 0.
  s.h.script("run-project-web-resources", {webReport("failed"), "exit:0"}, 1);
  store.webResources().toggleProjectWebResources(s.entry, false);
  ASSERT_TRUE(s.h.runUntil([&] { return s.state() == State::ready; }));
  EXPECT_EQ(store.statusText(), "Web Resources failed");
  ASSERT_TRUE(store.serverActionSafetyAlert() && store.serverActionSafetyAlert()->details);
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Web Resources failed");
  EXPECT_EQ(store.serverActionSafetyAlert()->details->exitStatus, 1);

  // The engine itself failed: its processes may still run, so nothing new starts for the project.
  s.h.script("run-project-web-resources", {"err:gradle crashed\\n", "exit:3"}, 2);
  store.webResources().toggleProjectWebResources(s.entry, false);
  // No report arrived, so nothing confirmed that the processes had settled. The button goes to
  // stopping, whereas the failed report above led back to ready.
  ASSERT_TRUE(s.h.runUntil([&] { return s.state() == State::stopping; }));
  EXPECT_EQ(store.statusText(), "Web Resources failed");
  EXPECT_EQ(store.serverActionSafetyAlert()->details->exitStatus, 3);
  store.webResources().toggleProjectWebResources(s.entry, false);
  // Lets a launch caused by the last press show up before the calls are counted; the count must
  // stay at 2.
  s.h.settle();
  EXPECT_EQ(s.h.calls("run-project-web-resources"), 2);
  EXPECT_EQ(s.state(), State::stopping);
  // A project held in stopping still counts as active, even though its engine call has ended.
  EXPECT_TRUE(store.webResources().isProjectWebResourcesActive(s.entry));
}

TEST(StoreProjectWebResources, TheButtonIsUnavailableWhileTheProjectIsBusyAndHiddenOutsideTheList) {
  WebStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  // The restore is keyed by the same root as the entry, "/w/p", which is what makes this project
  // busy.
  store.database().setDatabaseRestoreStates(
      {{DatabaseRestoreRowKey("/w/p"),
        DatabaseRestoreRowState{DatabaseRestoreOperationPhase::preparing, "", std::nullopt}}});
  EXPECT_EQ(s.state(), State::unavailable);
  // The press must be ignored outright: the project is not active immediately afterwards.
  store.webResources().toggleProjectWebResources(s.entry, true);
  EXPECT_FALSE(store.webResources().isProjectWebResourcesActive(s.entry));
  // An empty map removes the restore, and the button is ready again without a new discovery.
  store.database().setDatabaseRestoreStates({});
  EXPECT_EQ(s.state(), State::ready);
  // A copy that differs in its root alone is hidden, because no listed project has that root.
  auto outside = s.entry.fields();
  outside.projectRoot = "/w/elsewhere";
  EXPECT_EQ(store.webResources().projectWebResourcesState(IdeDiscoveryEntry(outside)), State::hidden);

  // Stopping all runs marks each stopping; each leaves once its own run settles.
  s.h.script("run-project-web-resources", {"await-cancel", webReport("cancelled"), "exit:0"});
  store.webResources().toggleProjectWebResources(s.entry, false);
  // Waits for the launch, so that stopping all runs acts on an engine that is already waiting for
  // its marker.
  ASSERT_TRUE(s.h.runUntil([&] { return s.h.calls("run-project-web-resources") == 1; }));
  store.webResources().cancelAllProjectWebResourcesOperations();
  EXPECT_EQ(s.state(), State::stopping);
  // Stopping is not the end: the project leaves the active set after the engine has answered with
  // its cancelled report.
  ASSERT_TRUE(s.h.runUntil([&] { return !store.webResources().isProjectWebResourcesActive(s.entry); }));
}

}  // namespace
}  // namespace velmora::mac
