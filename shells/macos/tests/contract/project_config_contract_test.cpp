// The configuration sheets' drafts against the real engine on a fixture project in a temporary
// home: the heap limit and the VM arguments round-trip through the run configuration, each save
// with the revision its snapshot carried, and a save against a revision that changed since keeps
// the draft beside the engine's refusal.

#include <gtest/gtest.h>

#include "engine_client/process_scanner_client.hpp"
#include "main/cli/not_wired.hpp"
#include "project_config/ai_guidance.hpp"
#include "project/vm_parameters.hpp"
#include "project_config/application_sheets.hpp"
#include "server_settings/vm_arguments_presentation.hpp"
#include "store/app_store.hpp"
#include "support/fake_java.hpp"
#include "support/mac_test_support.hpp"
#include "views/launchable_project.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Result = IDEEngineSettingsController::VMArgumentsResult;

// Runs on the actor and leaves its answer in `out`, whose filling is the sign the waiting test
// thread polls for. The entry and the pointer are taken by value so that they live in the
// coroutine across its suspension. The store is a reference and must outlive the task.
Async<void> inspectInto(AppStore& store, TaskHandle task, IdeDiscoveryEntry entry, std::shared_ptr<std::optional<Result>> out) {
  *out = co_await store.ideEngineSettings().inspectApplicationVMArguments(task, entry, "");
}

// The counterpart of `inspectInto` for saving. `revision` is the one from the snapshot being
// edited, and `edit` is empty when only the arguments are saved.
Async<void> saveInto(AppStore& store, TaskHandle task, IdeDiscoveryEntry entry, std::string arguments,
                     std::string revision, std::optional<IDEApplicationMemoryLimitEdit> edit,
                     std::shared_ptr<std::optional<Result>> out) {
  *out = co_await store.ideEngineSettings().saveApplicationVMArguments(task, arguments, revision, edit, entry, "");
}

// Keeps one store on an actor thread while the test body stays on its own thread. `inspect` and
// `save` start a task on the actor and block until it has answered, so a test reads as a plain
// sequence of calls.
class ProjectConfigurationWithTheEngine : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so HOME already names the temporary
  // directory when the project and the store are made.
  ProjectConfigurationWithTheEngine() {
    testing::makeFakeJdk(dir.path() / "jdk");
    // Resolves symbolic links in the temporary path, so the root is spelled in one way in the
    // project and in the entry.
    root = fs::canonical(dir.path()) / "Projects/pc";
    testing::makeLaunchableProject(root, dir.path() / "jdk", testing::freePortPair());
    testing::onActor(actor, [&] {
      AppStoreDependencies d;
      d.actor = &actor;
      d.userDefaults = std::make_shared<UserDefaults>(dir.path() / "Library/Preferences/com.dunmere.velmora.json");
      d.localWorkspaceMode = true;
      d.bundle = AppBundle::forExecutable(testing::engineBinary());
      d.environment = {{"HOME", dir.path().string()}, {"VELMORA_CLI_PATH", testing::engineBinary()}};
      d.processName = "VelmoraMac";
      d.homeDirectory = dir.path().string();
      d.currentDirectory = dir.path().string();
      store = AppStore::make(std::move(d));
    });
  }
  // The store is released on the actor thread, and the wait of up to 20 seconds lets remaining
  // tasks finish before the actor itself is destroyed.
  ~ProjectConfigurationWithTheEngine() override {
    testing::onActor(actor, [&] { store.reset(); });
    testing::waitOnActor(actor, [] { return ActorTask::liveCount() == 0; }, 20s);
  }
  // Built by hand, so no discovery has to run first. The project root is what ties it to the
  // fixture.
  IdeDiscoveryEntry entry() const {
    IdeDiscoveryEntry::Fields f;
    f.id = "pc";
    f.displayName = "PolicyCenter";
    f.productName = "PolicyCenter";
    f.applicationName = "Server";
    f.availableApplications = {"Server"};
    f.projectRoot = root.string();
    return IdeDiscoveryEntry(std::move(f));
  }
  Result inspect() {
    // Shared between this function and the task, so an answer that arrives after the wait has
    // given up still has a place to go.
    auto out = std::make_shared<std::optional<Result>>();
    testing::onActor(actor, [&] {
      (void)startTask(actor, [&, out](TaskHandle task) { return inspectInto(*store, task, entry(), out); });
    });
    // An ASSERT cannot be used in a function that returns a value. After a timeout the line below
    // turns the empty answer into an error, on which the caller's own ASSERT stops.
    EXPECT_TRUE(testing::waitOnActor(actor, [&] { return out->has_value(); }, 60s));
    return out->value_or(Result(std::unexpected(IDEApplicationVMArgumentsError{"no answer"})));
  }
  Result save(std::string arguments, std::string revision, std::optional<IDEApplicationMemoryLimitEdit> edit) {
    auto out = std::make_shared<std::optional<Result>>();
    testing::onActor(actor, [&] {
      (void)startTask(actor, [&, out, arguments, revision, edit](TaskHandle task) {
        return saveInto(*store, task, entry(), arguments, revision, edit, out);
      });
    });
    EXPECT_TRUE(testing::waitOnActor(actor, [&] { return out->has_value(); }, 60s));
    return out->value_or(Result(std::unexpected(IDEApplicationVMArgumentsError{"no answer"})));
  }
  std::string runConfiguration() const { return testing::readFile(root / ".idea/workspace.xml"); }

  // The directory comes first because the overrides and the store take their paths from it. It is
  // therefore also the last to be destroyed.
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  testing::ScopedEnv xdg{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  ThreadMainActor actor;
  std::shared_ptr<AppStore> store;
  fs::path root;
};

TEST_F(ProjectConfigurationWithTheEngine, HeapLimitAndVMArgumentsRoundTripAndAStaleRevisionKeepsTheDraft) {
  // The heap limit sheet: 86.5 GB saved with the snapshot's revision.
  IDEApplicationMemoryLimitSheetModel heap;
  auto loaded = inspect();
  ASSERT_TRUE(loaded) << applicationVMArgumentsFailureText(loaded.error());
  heap.finishLoad(*loaded);
  // It has to be a copy made before the save: it keeps the old revision, while `loaded` is
  // assigned again further down.
  const auto opened = *loaded;  // a second sheet opened on the same snapshot
  heap.setCustomLimit(true);
  // The comma is read as a decimal sign: 86,5 GB is 86.5 times 1,000, shown as 86,500 MB with a
  // thousands comma, and is saved as 86,500,000,000 bytes.
  heap.setDraft("86,5");
  EXPECT_EQ(heap.megabytesText(), "(86,500 MB)");
  const auto request = heap.beginSave();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->revision, loaded->revision);
  // The limit travels in the edit, so the arguments text is left empty here.
  auto saved = save("", request->revision, request->edit);
  ASSERT_TRUE(saved) << applicationVMArgumentsFailureText(saved.error());
  heap.finishSave(*saved);
  EXPECT_EQ(saved->serverMaxHeapBytes, 86'500'000'000u);
  EXPECT_NE(runConfiguration().find("-Dvelmora.server.maxHeapBytes=86500000000"), std::string::npos)
      << runConfiguration();

  // The sheet opened before that save presents the old revision: refused, the draft kept.
  IDEApplicationMemoryLimitSheetModel stale;
  // Loads the snapshot taken before the first save, so `beginSave` hands out a revision that the
  // run configuration has since left behind.
  stale.finishLoad(opened);
  stale.setCustomLimit(true);
  stale.setDraft("4");
  const auto staleRequest = stale.beginSave();
  ASSERT_TRUE(staleRequest);
  auto refused = save("", staleRequest->revision, staleRequest->edit);
  ASSERT_FALSE(refused);
  stale.failSave(applicationVMArgumentsFailureText(refused.error()));
  EXPECT_EQ(stale.draft(), "4");
  EXPECT_EQ(stale.errorLine(), "Application XML changed after the memory editor was opened. Reopen the editor.");
  // The first limit is still in the file, so the refused save did not replace it.
  EXPECT_NE(runConfiguration().find("-Dvelmora.server.maxHeapBytes=86500000000"), std::string::npos);

  // The VM arguments sheet shows one argument per line and saves them normalised.
  IDEApplicationVMArgumentsSheetModel vm;
  // Read again because the heap save changed the revision. The older snapshot would be refused
  // like the stale sheet.
  loaded = inspect();
  ASSERT_TRUE(loaded);
  vm.finishLoad(*loaded);
  EXPECT_EQ(vm.draft().find(' '), std::string::npos) << vm.draft();
  // The new argument is typed after a blank on the last line, not on a line of its own.
  vm.setDraft(vm.draft() + " -Dvelmora.config58=1");
  const auto vmRequest = vm.beginSave();
  ASSERT_TRUE(vmRequest);
  saved = save(vmRequest->vmArguments, vmRequest->revision, std::nullopt);
  ASSERT_TRUE(saved) << applicationVMArgumentsFailureText(saved.error());
  EXPECT_NE(runConfiguration().find("-Dvelmora.config58=1"), std::string::npos) << runConfiguration();

  // A line is one argument: a value with a blank stays one -D property, as the engine reads it back.
  vm.finishSave(*saved);
  // `finishSave` has just given the sheet the saved snapshot, so this second save in a row carries
  // the current revision.
  vm.setDraft(vm.draft() + "\n-Dm1.note=hello world");
  const auto noteRequest = vm.beginSave();
  ASSERT_TRUE(noteRequest);
  saved = save(noteRequest->vmArguments, noteRequest->revision, std::nullopt);
  ASSERT_TRUE(saved) << applicationVMArgumentsFailureText(saved.error());
  const auto arguments = IDEApplicationVMArgumentsPresentation::logicalArguments(saved->vmArguments);
  ASSERT_TRUE(arguments) << saved->vmArguments;
  // The draft line `-Dm1.note=hello world` must come back as one argument with its value quoted.
  // Had it been split at the blank, "world" would appear as an argument of its own. Reading the
  // property then gives the value without the quotes.
  EXPECT_EQ(std::count(arguments->begin(), arguments->end(), "-Dm1.note=\"hello world\""), 1) << saved->vmArguments;
  EXPECT_EQ(std::count(arguments->begin(), arguments->end(), "world"), 0) << saved->vmArguments;
  EXPECT_EQ(project::extract_vm_property(saved->vmArguments, "m1.note"), "hello world");
}

// The guidance page's flow on the engine's catalog: a switch turned off leaves the item disabled in
// AGENTS.md, as the next read reports it.
TEST(ProjectAIGuidanceWithTheEngine, ASwitchTurnedOffStaysOffInAgentsMd) {
  if (cli::is_not_wired("set-application-agents-guidance"))
    GTEST_SKIP() << "set-application-agents-guidance is not wired yet";
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  testing::ScopedEnv tmp{"TMPDIR", dir.path().string()};
  ProcessScannerClient client{std::make_shared<EngineCommandRunner>()};
  const std::string root = testing::makeProject(dir.path() / "p", "-Dgw.port=8180").string();
  const std::string studio = (dir.path() / "Studio.app").string();
  // This single file is all there is of the bundle.
  testing::writeFile(fs::path(studio) / "Contents/Resources/product-info.json",
                     R"({"version":"2024.1","productCode":"IC","buildNumber":"223.8836.41"})");
  auto catalog = client.inspectApplicationAgentsGuidance(testing::engineBinary(), root, "Server", studio, true, 20);
  ASSERT_TRUE(catalog) << describe(catalog.error());
  IdeDiscoveryEntry::Fields f;
  f.id = "p";
  f.applicationName = "Server";
  f.availableApplications = {"Server"};
  f.projectRoot = root;
  ProjectAIGuidancePageModel page(IdeDiscoveryEntry(std::move(f)), "Server");
  page.apply(*catalog);
  const ApplicationAgentsGuidanceItem* target = nullptr;
  // The loop does not stop at a match, so the last suitable item is the one used.
  for (const auto& item : page.loadedCatalog()->items)
    if (item.canToggle && item.enabled && item.id != "build-accelerator") target = &item;
  if (!target) GTEST_SKIP() << "the engine's catalog has no switchable item that is on";
  // A copy, because `target` points into the page's catalog and the calls on the page below may
  // change it.
  const auto item = *target;
  ASSERT_TRUE(page.requestToggle(item));
  auto changed = client.setApplicationAgentsGuidance(testing::engineBinary(), root, "Server", studio, item.id, false,
                                                     false, true, 20);
  ASSERT_TRUE(changed) << describe(changed.error());
  page.finishToggle(item, false, *changed);
  page.endToggle(item.id);
  // The notice depends on whether the engine reports a change to the file, so both wordings are
  // accepted, each for its own case.
  EXPECT_EQ(page.mutationNoticeMessage(), changed->changed ? item.title + " was disabled in AGENTS.md."
                                                           : "AGENTS.md already matched this setting.");
  // Asks the engine again and does not rely on the page's own state, so the check covers what was
  // stored.
  const auto reread = client.inspectApplicationAgentsGuidance(testing::engineBinary(), root, "Server", studio, true, 20);
  ASSERT_TRUE(reread) << describe(reread.error());
  // Without this flag an item missing from the second catalog would let the loop pass with nothing
  // checked.
  bool found = false;
  for (const auto& i : reread->items)
    if (i.id == item.id) {
      found = true;
      EXPECT_FALSE(i.enabled);
      EXPECT_EQ(i.state, ApplicationAgentsGuidanceItemState::disabled);
    }
  EXPECT_TRUE(found);
  EXPECT_TRUE(fs::exists(reread->agentsPath));
}

}  // namespace
}  // namespace velmora::mac
