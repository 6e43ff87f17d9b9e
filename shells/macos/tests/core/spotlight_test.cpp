// Spotlight: the stored modes and roots, the administrator command and the status parser, the
// system privacy reconciler, the command executor's failure and verification rules, and the controller with its project exclusions, on the manual main
// actor with fake executors standing in for the system's.

#include <gtest/gtest.h>

#include <deque>

#include "spotlight/spotlight_indexing_controller.hpp"
#include "spotlight/spotlight_indexing_execution.hpp"
#include "spotlight/spotlight_system_privacy.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using Mode = SpotlightIndexingMode;
using IndexingState = SpotlightIndexingSystemState;
using ExecutionError = SpotlightIndexingExecutionError;
using ExclusionError = SpotlightProjectExclusionError;
namespace Pref = SpotlightIndexingPreference;

// The tests compare these texts whole with the controller's status and error messages, so a
// reworded message in the controller has to be changed here too.
const std::string kSystemUnavailable = "System-wide Spotlight indexing controls are unavailable on this Mac.";
const std::string kProjectUnavailable = "Spotlight project exclusions are unavailable on this Mac.";
// This one reports a failed folder pass while the chosen mode stays saved. kEnableFailed below is
// its counterpart for a transition that was given up, where the old mode stays.
const std::string kProjectRetry =
    "Spotlight project exclusions could not be updated. The operation will be retried when project membership "
    "changes.";
const std::string kConflict =
    "Spotlight indexing and its Data/Preboot Privacy entries conflict. Choose a mode to repair them.";
// The apostrophe is the typographic one, U+2019. A plain ASCII apostrophe would look alike and
// fail every comparison.
const std::string kEnableFailed =
    "Couldn\u2019t enable Spotlight indexing for the requested mode. The setting was not saved.";

// One defaults store is carried through the whole test, so the order of the steps matters: the
// boolean under defaultKey decides the mode only until modeKey is first written. HOME points at
// the temporary directory, which is what a tilde expands to in the root checks.
TEST(SpotlightPreference, StoredModesAndRoots) {
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", dir.path().string());
  UserDefaults defaults(dir.path() / "d.json");
  EXPECT_EQ(Pref::loadMode(defaults, Pref::modeKey, Pref::defaultKey), Mode::projectsOnly);
  // A string counts as true after trimming and without regard to case. With no mode stored, that
  // boolean alone gives systemWideDisabled.
  defaults.set(Pref::defaultKey, " YES ");
  EXPECT_EQ(Pref::loadMode(defaults, Pref::modeKey, Pref::defaultKey), Mode::systemWideDisabled);
  // A number as text other than a known true value is not taken as true, so the mode falls back to
  // projectsOnly.
  defaults.set(Pref::defaultKey, "2");
  EXPECT_EQ(Pref::loadMode(defaults, Pref::modeKey, Pref::defaultKey), Mode::projectsOnly);
  defaults.set(Pref::defaultKey, UserDefaults::Value(std::int64_t{0}));
  EXPECT_FALSE(Pref::load(defaults, Pref::defaultKey));
  defaults.set(Pref::modeKey, " Projects-Only\n");
  EXPECT_EQ(Pref::loadMode(defaults, Pref::modeKey, Pref::defaultKey), Mode::projectsOnly);
  // Only loading a stored mode forgives spaces and letter case. The raw-value conversion takes the
  // exact spelling, and the same text that loaded just above is refused here.
  EXPECT_FALSE(spotlightIndexingModeFromRawValue(" Projects-Only\n"));
  // Saving writes both keys, the exact raw value and the matching boolean, so a reader that knows
  // only the boolean key still gets the right answer.
  Pref::persistMode(Mode::systemWideDisabled, defaults, Pref::modeKey, Pref::defaultKey);
  EXPECT_EQ(defaults.object(Pref::modeKey), UserDefaults::Value(std::string("systemWideDisabled")));
  EXPECT_EQ(defaults.object(Pref::defaultKey), UserDefaults::Value(true));

  std::filesystem::create_directories(dir.path() / "work/p");
  std::filesystem::create_directory_symlink(dir.path() / "work/p", dir.path() / "link");
  EXPECT_EQ(Pref::normalizedProjectRoot("~"), dir.path().string());
  EXPECT_EQ(Pref::normalizedProjectRoot((dir.path() / "link").string()), (dir.path() / "work/p").string());
  EXPECT_EQ(Pref::normalizedProjectRoot("~/work/./p/"), (dir.path() / "work/p").string());
  // Blank, relative and root paths give no value, and neither do the two system volumes. The Data
  // path is refused even with its trailing slash, so a slash does not get a system volume onto the
  // list of project folders.
  for (const char* none : {"", "  ", "rel/p", "/", "/System/Volumes/Data/", "/System/Volumes/Preboot"}) {
    EXPECT_FALSE(Pref::normalizedProjectRoot(none)) << none;
  }
  // A list with an element of the wrong type is dropped whole: the 3 makes "roots" empty although
  // "/a" is a good path. In a list of strings only the bad paths go, so "good" keeps "/b/" as "/b"
  // and loses "rel".
  testing::writeFile(dir.path() / "Library/Preferences/x.json",
                     R"({"roots": {"strings": ["/a", 3]}, "good": {"strings": ["/b/", "rel"]}})");
  const UserDefaults stored(dir.path() / "Library/Preferences/x.json");
  EXPECT_TRUE(Pref::loadManagedProjectRoots(stored, "roots").empty());
  EXPECT_EQ(Pref::loadManagedProjectRoots(stored, "good"), SpotlightPaths{"/b"});
  // Saving normalises each root and sorts the result. The input order z, a, work/p comes back as
  // a, work/p, z, because the temporary directory's path sorts between "/a" and "/z".
  Pref::persistManagedProjectRoots({"/z", "/a/", "~/work/p"}, defaults, "managed");
  EXPECT_EQ(defaults.object("managed"),
            UserDefaults::Value(std::vector<std::string>{"/a", (dir.path() / "work/p").string(), "/z"}));
}

TEST(SpotlightPreference, AdministratorCommandAndStatusParser) {
  // The argument says whether indexing is to be disabled, so false produces "-i on". The shell
  // command travels as one AppleScript string in the single argument after -e.
  const auto on = Pref::administratorCommand(false);
  EXPECT_EQ(on.executablePath, "/usr/bin/osascript");
  EXPECT_EQ(on.arguments, (std::vector<std::string>{
                              "-e",
                              "do shell script \"/usr/bin/mdutil -i on /System/Volumes/Data\" with administrator "
                              "privileges"}));
  EXPECT_FALSE(on.expectedDisabled);
  EXPECT_TRUE(Pref::administratorCommand(true).expectedDisabled);

  // A status line counts only below the Data volume's own header. Without the header, without a
  // status line, or with two that contradict each other, the parser answers unknown instead of
  // guessing.
  const std::string header = "/System/Volumes/Data:\n";
  EXPECT_EQ(Pref::systemState(header + "\tIndexing enabled. \n"), IndexingState::enabled);
  EXPECT_EQ(Pref::systemState(header + "  Indexing disabled.\n"), IndexingState::disabled);
  EXPECT_EQ(Pref::systemState(header + "Indexing enabled.\nIndexing disabled.\n"), IndexingState::unknown);
  EXPECT_EQ(Pref::systemState("Indexing enabled.\n"), IndexingState::unknown);
  EXPECT_EQ(Pref::systemState(header), IndexingState::unknown);
  // The block for another volume is passed over: its "disabled" has no effect, and the "enabled"
  // under the Data header decides.
  EXPECT_EQ(Pref::systemState("/Volumes/Other:\nIndexing disabled.\n" + header + "Indexing enabled.\n"),
            IndexingState::enabled);
  // The flag is the expected disabled state, and the output has to agree with it. The last line
  // needs no newline to be read.
  EXPECT_TRUE(Pref::statusOutput(header + "Indexing disabled.", true));
  EXPECT_FALSE(Pref::statusOutput(header + "Indexing disabled.", false));
}

// The system's exclusion lists, with scripted failures.
struct FakeExclusions final : SpotlightProjectExclusionExecuting, SpotlightSystemVolumePrivacyExecuting {
  // One set stands for both the project folders and the system volumes, since the two interfaces
  // below share it. Tests write to it directly to play an exclusion the user made.
  SpotlightPaths excluded;
  // Each attempt is logged as "+path" or "-path" before the failure scripts are looked at, so
  // refused and ignored calls show up here as well.
  std::vector<std::string> calls;
  std::set<std::string> failCallsFor;     // the call fails (its effect still applies)
  std::set<std::string> ignoreCallsFor;   // the call reports success and changes nothing
  std::set<std::string> failAndApplyFor;  // the call fails but its effect applies
  bool failReads = false;

  void excludedPaths(SpotlightReply<SpotlightPaths> reply) override {
    if (failReads) return reply(std::unexpected(SpotlightError{SpotlightError::Other{"read failed"}}));
    reply(excluded);
  }
  void setExcluded(bool on, const std::string& path, SpotlightReply<void> reply) override {
    calls.push_back((on ? "+" : "-") + path);
    // This check comes first and wins over failCallsFor. The caller is told of success while the
    // set stays as it was, so only reading the list back can reveal it.
    if (ignoreCallsFor.contains(path)) return reply({});
    // A path in failCallsFor alone leaves the set unchanged. With the path in failAndApplyFor too,
    // the set changes and the reply is still an error, which is how tests tell a refused call from
    // one that only reported a failure.
    if (!failCallsFor.contains(path) || failAndApplyFor.contains(path)) {
      if (on) {
        excluded.insert(path);
      } else {
        excluded.erase(path);
      }
    }
    if (failCallsFor.contains(path)) return reply(std::unexpected(SpotlightError{SpotlightError::Other{"refused"}}));
    reply({});
  }
  // Both system volume calls go through the project versions, so the same log and failure scripts
  // cover them.
  void excludedSystemVolumePaths(SpotlightReply<SpotlightPaths> reply) override { excludedPaths(std::move(reply)); }
  void setSystemVolumeExcluded(bool on, const std::string& path, SpotlightReply<void> reply) override {
    setExcluded(on, path, std::move(reply));
  }
};

// The administrator command and the status query, answering from scripts (or holding the answer).
struct FakeSystem final : SpotlightIndexingCommandExecuting, SpotlightIndexingStatusQuerying {
  std::vector<SpotlightIndexingCommand> commands;
  std::deque<SpotlightResult<void>> results;  // empty: success
  std::optional<SpotlightResult<IndexingState>> state;
  bool hold = false;
  std::function<void()> held;
  void execute(const SpotlightIndexingCommand& command, SpotlightReply<void> reply) override {
    commands.push_back(command);
    // Each scripted result answers one command, in order, and is then removed. Once the script is
    // used up, later commands succeed, so a test scripts a failure just before the request that
    // should meet it.
    auto result = results.empty() ? SpotlightResult<void>() : results.front();
    if (!results.empty()) results.pop_front();
    if (hold) {
      held = [reply, result] { reply(result); };
      return;
    }
    reply(result);
  }
  void currentState(SpotlightReply<IndexingState> reply) override {
    // With no state set the query answers with an error, not with unknown, so a test that needs
    // the system's word has to set state first.
    reply(state.value_or(std::unexpected(SpotlightError{SpotlightError::Other{"no state"}})));
  }
};

SpotlightError executionFailure(ExecutionError e) { return SpotlightError{e}; }

// The member order matters: home and defaults are initialised from dir, so dir has to be declared
// before them. Nothing posted to the manual actor runs until settle is called, which lets a test
// look at the busy state between a request and its outcome.
class SpotlightControllerTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  ManualMainActor actor;
  UserDefaults defaults{dir.path() / "d.json"};
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  std::shared_ptr<FakeExclusions> exclusions = std::make_shared<FakeExclusions>();

  // Controllers made by one test share the fakes and the defaults, so a second one starts from
  // what the first left stored. The query is normally not configured, yet the controller still
  // reads its state from FakeSystem, which implements both the command and the query interface.
  std::shared_ptr<SpotlightIndexingController> controller(bool available = true, bool exclusionsAvailable = true,
                                                          bool withQuery = true) {
    SpotlightIndexingController::Configuration c;
    c.executor = system;
    c.projectExclusionExecutor = exclusions;
    c.isAvailable = available;
    c.projectExclusionsAreAvailable = exclusionsAvailable;
    if (!withQuery) c.statusQuery = std::make_shared<NoQuery>();
    return SpotlightIndexingController::make(actor, defaults, std::move(c));
  }
  std::string root(const std::string& name) {
    std::filesystem::create_directories(dir.path() / name);
    return (dir.path() / name).string();
  }
  void settle() { actor.runUntilIdle(); }

  struct NoQuery final : SpotlightIndexingStatusQuerying {
    void currentState(SpotlightReply<IndexingState> reply) override {
      reply(std::unexpected(SpotlightError{SpotlightError::Other{"unreadable"}}));
    }
  };
};

TEST_F(SpotlightControllerTest, UnavailableControlsAndIgnoredRequests) {
  auto c = controller(false, false);
  EXPECT_EQ(c->mode(), Mode::projectsOnly);
  EXPECT_EQ(c->statusMessage(), kProjectUnavailable);
  // The refusal is immediate: the error is readable before settle runs, the mode is unchanged and
  // the controller never becomes busy.
  c->setDisabled(true);
  EXPECT_EQ(c->mode(), Mode::projectsOnly);
  EXPECT_EQ(c->errorMessage(), kSystemUnavailable);
  EXPECT_FALSE(c->isBusy());
  c->setMode(Mode::projectsOnly);  // the same mode, resolved: ignored
  EXPECT_EQ(c->errorMessage(), kSystemUnavailable);
  c->setMode(Mode::normal);
  EXPECT_EQ(c->errorMessage(), kProjectUnavailable);
  settle();
  EXPECT_TRUE(system->commands.empty());
}

// The administrator command succeeds but the removal of folder a is refused. The system's state
// has changed by then, so the new mode is saved, and the leftover folder is only reported as work
// to retry.
TEST_F(SpotlightControllerTest, DisablingWithAFailedFolderCleanupKeepsTheNewMode) {
  const std::string a = root("a");
  defaults.set(Pref::managedProjectRootsKey, std::vector<std::string>{a});
  exclusions->excluded = {a};
  exclusions->failCallsFor = {a};
  auto c = controller();
  c->setDisabled(true);
  EXPECT_TRUE(c->isBusy());
  EXPECT_TRUE(c->isDisabled());  // the pending mode is shown at once
  c->setMode(Mode::normal);      // ignored while busy
  settle();
  ASSERT_EQ(system->commands.size(), 1u);
  EXPECT_TRUE(system->commands[0].expectedDisabled);
  EXPECT_EQ(c->mode(), Mode::systemWideDisabled);
  EXPECT_EQ(defaults.object(Pref::modeKey), UserDefaults::Value(std::string("systemWideDisabled")));
  EXPECT_EQ(c->errorMessage(), kProjectRetry);
  EXPECT_FALSE(c->isBusy());

  // The retry after a membership change succeeds and clears the text it owns.
  exclusions->failCallsFor.clear();
  // Handing over roots starts a new folder pass. In the disabled mode that pass removes what the
  // app manages, so a leaves both the managed list and the system's list instead of being excluded
  // again.
  c->setProjectRoots({a});
  settle();
  EXPECT_FALSE(c->errorMessage());
  EXPECT_TRUE(c->managedProjectRoots().empty());
  EXPECT_TRUE(exclusions->excluded.empty());
}

TEST_F(SpotlightControllerTest, FailedSystemCommandsAskTheSystem) {
  const std::string a = root("a");
  defaults.set(Pref::modeKey, "systemWideDisabled");
  auto c = controller();
  // The root becomes known, but no folder is excluded while indexing is off. The call log checked
  // below therefore starts with the later transition.
  c->setProjectRoots({a});
  settle();
  // Enabling fails and indexing is still off: the folders excluded first are removed again.
  system->results = {std::unexpected(executionFailure(ExecutionError::failed))};
  system->state = IndexingState::disabled;
  c->setProjectExclusionsEnabled(true);
  settle();
  // The folder goes on the list before the command to enable indexing runs, so it is already
  // excluded when indexing starts. The failed command then leads to the removal, and the log ends
  // balanced.
  EXPECT_EQ(exclusions->calls, (std::vector<std::string>{"+" + a, "-" + a}));
  EXPECT_EQ(c->mode(), Mode::systemWideDisabled);
  EXPECT_EQ(c->errorMessage(), kEnableFailed);
  EXPECT_TRUE(c->isDisabled());

  // The enable command times out but indexing is on: the target is committed.
  system->results = {std::unexpected(executionFailure(ExecutionError::timedOut))};
  // After a failed command the queried state decides, not the command's own error. Here it matches
  // the requested mode, so the mode is saved and no error is shown.
  system->state = IndexingState::enabled;
  c->setMode(Mode::normal);
  settle();
  EXPECT_EQ(c->mode(), Mode::normal);
  EXPECT_FALSE(c->errorMessage());

  // Disabling fails and the system is half changed: unresolved, no mode shown, the conflict text.
  system->results = {std::unexpected(executionFailure(ExecutionError::failed))};
  system->state = IndexingState::mixed;
  c->setDisabled(true);
  settle();
  EXPECT_EQ(c->errorMessage(), kConflict);
  // An unresolved state matches neither mode, so both getters answer false. Code that takes a
  // false isDisabled to mean that indexing is on would be wrong here.
  EXPECT_FALSE(c->isDisabled());
  EXPECT_FALSE(c->projectExclusionsEnabled());
  // Choosing even the stored mode now runs a forced transition with the system command.
  const auto before = system->commands.size();
  c->setMode(Mode::normal);
  settle();
  EXPECT_EQ(system->commands.size(), before + 1);
  EXPECT_EQ(c->mode(), Mode::normal);
  EXPECT_FALSE(c->errorMessage());

  // A cancelled administrator prompt asks nothing.
  system->results = {std::unexpected(executionFailure(ExecutionError::authorizationCancelled))};
  // The query has no answer to give now. The cancellation text and the unchanged mode have to come
  // from the command's error alone.
  system->state.reset();
  c->setDisabled(true);
  settle();
  EXPECT_EQ(c->errorMessage(), "Administrator authorization was cancelled. Spotlight indexing was not changed.");
  EXPECT_EQ(c->mode(), Mode::normal);
}

TEST_F(SpotlightControllerTest, StatusRefreshes) {
  const std::string a = root("a");
  defaults.set(Pref::managedProjectRootsKey, std::vector<std::string>{a});
  exclusions->excluded = {a};
  auto c = controller();
  system->state = IndexingState::disabled;
  // A refresh adopts the mode the system reports and sends no administrator command, so the user
  // sees no password prompt for it.
  c->refreshSystemStatus();
  settle();
  EXPECT_EQ(c->mode(), Mode::systemWideDisabled);
  EXPECT_TRUE(exclusions->excluded.empty());  // the reconciliation that follows removes the app's exclusions
  EXPECT_TRUE(system->commands.empty());

  system->state = IndexingState::mixed;
  c->refreshSystemStatus();
  settle();
  EXPECT_EQ(c->errorMessage(), kConflict);
  system->state = IndexingState::disabled;
  c->refreshSystemStatus();
  settle();
  EXPECT_FALSE(c->errorMessage());  // a consistent state clears the status texts only
  c->setMode(Mode::normal);         // needs the system: fails with a text that is not a status text
  // The failure can be scripted after setMode because the command runs only once settle drives the
  // actor. The state is still disabled from above, so the query confirms that enabling did not
  // work.
  system->results = {std::unexpected(executionFailure(ExecutionError::failed))};
  settle();
  c->refreshSystemStatus();
  settle();
  EXPECT_TRUE(c->errorMessage());

  // This executor offers no status query and none is passed in, so a refresh has nothing to ask
  // and returns without becoming busy.
  struct CommandOnly final : SpotlightIndexingCommandExecuting {
    void execute(const SpotlightIndexingCommand&, SpotlightReply<void> reply) override { reply({}); }
  };
  auto noQuery = SpotlightIndexingController::make(actor, defaults, "legacy", std::make_shared<CommandOnly>(), true);
  noQuery->refreshSystemStatus();
  EXPECT_FALSE(noQuery->isBusy());
}

TEST_F(SpotlightControllerTest, ProjectExclusionsFollowTheKnownRoots) {
  const std::string a = root("a"), b = root("b");
  std::filesystem::create_directory_symlink(b, dir.path() / "b-link");
  exclusions->excluded = {a};  // the user's own exclusion
  auto c = controller();
  // Seven inputs lead to a single call. Folder a is already excluded by the user, so it is neither
  // added nor managed; b with a slash and the link to b both normalise to b; the root, the system
  // volume, the relative path and the blank are dropped.
  c->setProjectRoots({a, b + "/", (dir.path() / "b-link").string(), "/", "/System/Volumes/Data", "rel", " "});
  settle();
  EXPECT_EQ(exclusions->calls, std::vector<std::string>{"+" + b});
  EXPECT_EQ(c->managedProjectRoots(), SpotlightPaths{b});
  EXPECT_EQ(defaults.object(Pref::managedProjectRootsKey), UserDefaults::Value(std::vector<std::string>{b}));

  // Only managed roots are removed. Folder b goes, and the user's own exclusion of a stays.
  c->setProjectExclusionsEnabled(false);
  settle();
  EXPECT_EQ(c->mode(), Mode::normal);
  EXPECT_EQ(exclusions->excluded, SpotlightPaths{a});
  EXPECT_TRUE(c->managedProjectRoots().empty());
}

TEST_F(SpotlightControllerTest, ReadBacksDecideWhatIsManaged) {
  const std::string a = root("a"), b = root("b");
  // The executor claims success but the folder is missing when the list is read back. It must not
  // be recorded as managed, because the app would then claim an exclusion that does not exist.
  exclusions->ignoreCallsFor = {a};
  auto c = controller();
  c->setProjectRoots({a});
  settle();
  EXPECT_TRUE(c->managedProjectRoots().empty());
  EXPECT_EQ(c->errorMessage(), kProjectRetry);

  // A removal that fails but takes effect forgets the root and still reports the failure.
  exclusions->ignoreCallsFor.clear();
  defaults.set(Pref::managedProjectRootsKey, std::vector<std::string>{b});
  exclusions->excluded = {b};
  exclusions->failCallsFor = {b};
  exclusions->failAndApplyFor = {b};
  // A new controller is needed to pick up the managed root just written to the defaults.
  auto d = controller();
  d->setMode(Mode::normal);
  settle();
  EXPECT_TRUE(d->managedProjectRoots().empty());
  EXPECT_TRUE(exclusions->excluded.empty());
  // The transition failed with the executor's own error: the mode stays.
  EXPECT_EQ(d->mode(), Mode::projectsOnly);
  EXPECT_EQ(d->errorMessage(), kEnableFailed);
}

TEST_F(SpotlightControllerTest, RequestsDuringAPassCauseOneMorePass) {
  const std::string a = root("a");
  auto c = controller();
  int reads = 0;
  struct CountingExclusions final : SpotlightProjectExclusionExecuting {
    int* reads;
    std::function<void()> duringRead;
    void excludedPaths(SpotlightReply<SpotlightPaths> reply) override {
      ++*reads;
      // The hook is cleared before it runs, so it fires during the first read only. Left in place,
      // it would ask for another pass on every read and the passes would not end.
      if (duringRead) std::exchange(duringRead, nullptr)();
      reply(SpotlightPaths{});
    }
    void setExcluded(bool, const std::string&, SpotlightReply<void> reply) override { reply({}); }
  };
  auto counting = std::make_shared<CountingExclusions>();
  counting->reads = &reads;
  SpotlightIndexingController::Configuration config;
  config.executor = system;
  config.projectExclusionExecutor = counting;
  config.isAvailable = config.projectExclusionsAreAvailable = true;
  config.statusQuery = system;
  // In normal mode with nothing managed a pass makes a single read and no changes, so the number
  // of reads is the number of passes.
  defaults.set(Pref::modeKey, "normal");
  auto e = SpotlightIndexingController::make(actor, defaults, config);
  counting->duringRead = [&] {
    // Three requests arrive while the first read is still unanswered. They are merged into one
    // further pass, not queued as three.
    for (int i = 0; i < 3; ++i) e->setProjectRoots({a});
  };
  e->setProjectRoots({a});
  settle();
  EXPECT_EQ(reads, 2);  // the first pass and exactly one more
}

TEST_F(SpotlightControllerTest, ProjectDeletionHooks) {
  const std::string a = root("a"), b = root("b");
  auto c = controller();
  c->setProjectRoots({a, b});
  settle();
  ASSERT_EQ(c->managedProjectRoots(), (SpotlightPaths{a, b}));

  std::optional<SpotlightResult<bool>> prepared;
  // The lambda captures nothing and takes its values as parameters, because a coroutine copies
  // parameters into its own frame, while captures would die with the temporary lambda. The result
  // comes back through the pointer, so prepared has to live until settle has finished.
  launch([](std::shared_ptr<SpotlightIndexingController> c, std::string root,
            std::optional<SpotlightResult<bool>>* out) -> Async<void> {
    *out = co_await c->prepareForProjectDeletion(root);
  }(c, a + "/", &prepared));
  settle();
  // The layers mean different things: the optional is filled once the coroutine has finished, the
  // result inside holds a value or an error, and the bool tells whether an exclusion the app owned
  // was removed.
  ASSERT_TRUE(prepared && *prepared);
  EXPECT_TRUE(**prepared);
  EXPECT_FALSE(exclusions->excluded.contains(a));
  c->requestProjectReconciliation();  // a prepared root is not excluded again
  settle();
  EXPECT_FALSE(exclusions->excluded.contains(a));

  std::optional<SpotlightResult<void>> restored;
  // The true repeats the answer that the preparation gave for this root. After the restore, a is
  // excluded and managed again, as it was before.
  launch([](std::shared_ptr<SpotlightIndexingController> c, std::string root,
            std::optional<SpotlightResult<void>>* out) -> Async<void> {
    *out = co_await c->restoreProjectExclusionAfterUnsuccessfulDeletion(root, true);
  }(c, a, &restored));
  settle();
  ASSERT_TRUE(restored && *restored);
  EXPECT_TRUE(exclusions->excluded.contains(a));
  EXPECT_EQ(c->managedProjectRoots(), (SpotlightPaths{a, b}));

  exclusions->excluded.insert(root("user"));
  launch([](std::shared_ptr<SpotlightIndexingController> c, std::string root,
            std::optional<SpotlightResult<bool>>* out) -> Async<void> {
    *out = co_await c->prepareForProjectDeletion(root);
  }(c, dir.path() / "user", &prepared));
  settle();
  EXPECT_FALSE(**prepared);  // not owned: nothing changes
  EXPECT_TRUE(exclusions->excluded.contains((dir.path() / "user").string()));

  // A bad path is an error, unlike a folder the app does not own, which gives a successful false.
  launch([](std::shared_ptr<SpotlightIndexingController> c, std::optional<SpotlightResult<bool>>* out) -> Async<void> {
    *out = co_await c->prepareForProjectDeletion("relative");
  }(c, &prepared));
  settle();
  EXPECT_EQ(prepared->error(), SpotlightError{ExclusionError::invalidProjectRoot});

  // For an owned root, false would wrongly say that there is nothing to remove. With exclusions
  // unavailable the caller gets an error instead.
  defaults.set(Pref::managedProjectRootsKey, std::vector<std::string>{b});
  auto unavailable = controller(true, false);
  launch([](std::shared_ptr<SpotlightIndexingController> c, std::string root,
            std::optional<SpotlightResult<bool>>* out) -> Async<void> {
    *out = co_await c->prepareForProjectDeletion(root);
  }(unavailable, b, &prepared));
  settle();
  EXPECT_EQ(prepared->error(), SpotlightError{ExclusionError::unavailable});
}

TEST(SpotlightPrivacy, ReconcilerCompositeStateAndTracker) {
  ManualMainActor actor;
  FakeExclusions executor;
  const std::string data = "/System/Volumes/Data", preboot = "/System/Volumes/Preboot";
  // Starts one reconciliation and drives it to its end. The answer is true when the lists had to
  // be changed, false when they were already right, or an error.
  const auto run = [&](bool excluded) {
    std::optional<SpotlightResult<bool>> out;
    launch([](MainActor& actor, bool excluded, FakeExclusions& e,
              std::optional<SpotlightResult<bool>>* out) -> Async<void> {
      *out = co_await SpotlightSystemPrivacyReconciler::reconcile(actor, excluded, e);
    }(actor, excluded, executor, &out));
    actor.runUntilIdle();
    return *out;
  };
  executor.excluded = {data, preboot, "/other"};
  EXPECT_EQ(run(true), false);
  EXPECT_TRUE(executor.calls.empty());
  // Only the missing entry is added: Preboot is there already, so the log holds the Data volume
  // alone. Removing later takes both, Data first.
  executor.excluded = {preboot};
  EXPECT_EQ(run(true), true);
  EXPECT_EQ(executor.calls, std::vector<std::string>{"+" + data});
  executor.calls.clear();
  EXPECT_EQ(run(false), true);
  EXPECT_EQ(executor.calls, (std::vector<std::string>{"-" + data, "-" + preboot}));

  executor.calls.clear();
  executor.failCallsFor = executor.failAndApplyFor = {data};
  EXPECT_EQ(run(true), true);  // the failed call took effect: no failure
  EXPECT_EQ(executor.calls.size(), 2u);
  executor.excluded.clear();
  executor.failAndApplyFor.clear();
  // Now the refused call also changes nothing, so the executor's own error is passed on. In the
  // case below the call reports success without effect, and since there is no such error to pass
  // on, the result is verificationFailed.
  EXPECT_EQ(run(true).error(), (SpotlightError{SpotlightError::Other{"refused"}}));
  executor.failCallsFor.clear();
  executor.ignoreCallsFor = {data};
  executor.calls.clear();
  EXPECT_EQ(run(true).error(), SpotlightError{ExclusionError::verificationFailed});
  EXPECT_EQ(executor.calls.size(), 1u);  // Preboot is not touched after the failure

  using SpotlightSystemPrivacyReconciler::compositeState;
  // Indexing off together with both entries is a consistent disabled state. One entry alone gives
  // mixed whether indexing is on or off, and unknown stays unknown whatever the list says.
  EXPECT_EQ(compositeState(IndexingState::disabled, {data}), IndexingState::mixed);
  EXPECT_EQ(compositeState(IndexingState::disabled, {data, preboot}), IndexingState::disabled);
  EXPECT_EQ(compositeState(IndexingState::enabled, {preboot}), IndexingState::mixed);
  EXPECT_EQ(compositeState(IndexingState::unknown, {data, preboot}), IndexingState::unknown);
  // Without a privacy list, the volume's own state is passed through unchanged.
  EXPECT_EQ(SpotlightSystemPrivacyReconciler::passiveState(IndexingState::enabled, std::nullopt),
            IndexingState::enabled);

  // A required count of zero is met by the first matching sample, even a corrected one.
  SpotlightSystemPrivacyStabilityTracker one(0);
  EXPECT_TRUE(one.record(IndexingState::enabled, IndexingState::enabled, true));
  // With two required, the corrected first match counts as one and the next match completes the
  // run. The mixed sample then sets the count back to zero.
  SpotlightSystemPrivacyStabilityTracker two(2);
  EXPECT_FALSE(two.record(IndexingState::enabled, IndexingState::enabled, true));
  EXPECT_TRUE(two.record(IndexingState::enabled, IndexingState::enabled, false));
  EXPECT_FALSE(two.record(IndexingState::mixed, IndexingState::enabled, false));
  EXPECT_EQ(two.stableSampleCount, 0);
}

TEST(SpotlightExecution, FailuresBecomeOneExecutionError) {
  namespace X = SpotlightIndexingExecution;
  // Every failure here has the same exit code, so a cancelled prompt can be told apart only by the
  // output: the code -128, or the word in either spelling and any letter case.
  const auto exit = [](std::string output) {
    return EngineCallError{EngineCommandError{EngineCommandError::NonZeroExit{1, std::move(output)}}};
  };
  const struct {
    EngineCallError error;
    ExecutionError expected;
  } rows[] = {
      {exit("execution error: User CANCELLED. (-128)"), ExecutionError::authorizationCancelled},
      {exit("(-128)"), ExecutionError::authorizationCancelled},
      {exit("The user canceled."), ExecutionError::authorizationCancelled},
      {exit("mdutil: unknown indexing state"), ExecutionError::failed},
      {EngineCommandError{EngineCommandError::TimedOut{}}, ExecutionError::timedOut},
      {EngineCommandError{EngineCommandError::BinaryNotFound{"/usr/bin/osascript"}}, ExecutionError::failed},
      {CancellationError{}, ExecutionError::failed},
  };
  for (const auto& row : rows) EXPECT_EQ(X::executionError(row.error), row.expected) << describe(row.error);
  EXPECT_EQ(X::executionError(SpotlightError{ExecutionError::verificationFailed}), ExecutionError::verificationFailed);
  // The word "cancelled" in an error of this kind is not taken as the user's refusal, and neither
  // is a cancelled task in the rows above. Both become failed.
  EXPECT_EQ(X::executionError(SpotlightError{SpotlightError::Other{"cancelled", true}}), ExecutionError::failed);

  EXPECT_EQ(X::statusQueryArguments(), (std::vector<std::string>{"-s", "/System/Volumes/Data"}));
  // Without the privacy list the Data volume speaks alone; a cancelled read ends the query.
  const SpotlightPaths both{"/System/Volumes/Data", "/System/Volumes/Preboot"};
  EXPECT_EQ(X::currentState(IndexingState::disabled, both), IndexingState::disabled);
  EXPECT_EQ(X::currentState(IndexingState::enabled, both), IndexingState::mixed);
  EXPECT_EQ(
      X::currentState(IndexingState::disabled, std::unexpected(SpotlightError{SpotlightError::Other{"unreadable"}})),
      IndexingState::disabled);
  // The second field marks the read as cancelled. That ends the query with no state, whereas the
  // same error without the mark falls back to the volume's state.
  EXPECT_EQ(
      X::currentState(IndexingState::disabled, std::unexpected(SpotlightError{SpotlightError::Other{"stop", true}})),
      std::nullopt);
}

TEST(SpotlightExecution, VerificationNeedsTwoCleanMatchingSamplesBeforeTheDeadline) {
  using V = SpotlightIndexingVerification;
  using Next = V::Next;
  struct Sample {
    std::optional<IndexingState> state;
    bool corrected;
  };
  // Sample i is recorded at i seconds after the start. The times are passed in, so three minutes
  // are played through without waiting.
  const auto play = [](bool disabled, const std::vector<Sample>& samples) {
    const auto start = V::Clock::now();
    V verification(disabled, start);
    std::vector<Next> out;
    for (std::size_t i = 0; i < samples.size(); ++i)
      out.push_back(verification.record(samples[i].state, samples[i].corrected, start + std::chrono::seconds(i)));
    return out;
  };
  // Already there: the second sample, a second later, verifies.
  EXPECT_EQ(play(true, {{IndexingState::disabled, false}, {IndexingState::disabled, false}}),
            (std::vector<Next>{Next::sampleAgain, Next::verified}));
  // A corrected match starts the run again; a failed read breaks it.
  EXPECT_EQ(
      play(false, {{IndexingState::enabled, false}, {IndexingState::enabled, true}, {IndexingState::enabled, false}}),
      (std::vector<Next>{Next::sampleAgain, Next::sampleAgain, Next::verified}));
  // The failed read throws away the first match. Samples three and four then form a new run of
  // two, and only the fourth verifies.
  EXPECT_EQ(play(false, {{IndexingState::enabled, false}, {std::nullopt, false}, {IndexingState::enabled, false},
                         {IndexingState::enabled, false}}),
            (std::vector<Next>{Next::sampleAgain, Next::sampleAgain, Next::sampleAgain, Next::verified}));
  // Unknown never matches.
  EXPECT_EQ(play(false, {{IndexingState::unknown, false}, {IndexingState::unknown, false}}),
            (std::vector<Next>{Next::sampleAgain, Next::sampleAgain}));
  // Every sample corrected: no verification, and at 180 s the wait fails.
  std::vector<Sample> corrected(181, Sample{IndexingState::disabled, true});
  const auto out = play(true, corrected);
  EXPECT_EQ(std::count(out.begin(), out.end(), Next::verified), 0);
  // Index and seconds are the same number here: the sample at 179 s is still allowed to continue,
  // and the one at exactly 180 s is already too late.
  EXPECT_EQ(out[179], Next::sampleAgain);
  EXPECT_EQ(out[180], Next::verificationFailed);
}

}  // namespace
}  // namespace velmora::mac
