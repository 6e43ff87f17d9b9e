// The Codex session controller on the manual main actor with its virtual clock, over a Codex folder
// the tests write: when its 15 s monitoring runs, what it publishes, the acknowledgements it keeps,
// the automation switch, new-session requests, and the interim router's refusal.

#include "codex_sessions/codex_session_controller.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "codex_state_fixture.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace testing::codex;
using State = CodexSessionState;
using Date = CodexSessionSummary::Date;
using std::chrono::minutes;
using std::chrono::seconds;

// The moment at which the virtual clock stands at zero; now() adds the actor's time to it.
const Date kStart = at("2026-03-04T12:00:00.000Z");

// A router of the test's own: it records what it is asked and answers new sessions when told.
class RecordingRouter final : public CodexWindowRouting {
 public:
  void open(const CodexSessionSummary& session) override { opened.push_back(session.id); }
  void openNewSession(const std::string& projectRoot, std::function<void(bool)> completion) override {
    requested.push_back(projectRoot);
    // Kept and not called, so a request stays pending until the test answers it. Its index is the
    // same as in requested.
    completions.push_back(std::move(completion));
  }
  std::vector<std::string> opened;
  std::vector<std::string> requested;
  std::vector<std::function<void(bool)>> completions;
};

class CodexController : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so home_ has to stand before defaults_,
  // which takes its path from it.
  CodexController() : defaults_(home_.path() / "defaults.json") {}
  ~CodexController() override {
    // The controller goes first and the actor then runs until no task is left. The callbacks
    // capture this fixture, so they must be finished before its members are destroyed.
    controller_.reset();
    actor_.runUntil([] { return ActorTask::liveCount() == 0; }, std::chrono::seconds(20));
  }

  Date now() const { return kStart + actor_.now(); }
  fs::path codex() const { return home_.path() / ".codex"; }
  std::shared_ptr<CodexSessionController>& make(std::shared_ptr<CodexWindowRouting> router = nullptr) {
    // The new controller shares the folder and defaults_ with the one it replaces, so a second
    // make() acts as a restart of the app. Without an argument the recording router is used.
    controller_ = CodexSessionController::make(
        codex().string(), {actor_, defaults_, [this] { ++changes_; }, [this] { return now(); },
                           router ? router : router_, [this] { ++beeps_; }});
    return controller_;
  }
  // The four conditions of monitoring.
  void monitor() {
    // These calls meet three of the conditions. The fourth, the shortcuts preference, holds unless
    // a test turns it off.
    controller_->startMonitoring();
    controller_->setApplicationActive(true);
    controller_->setOverviewVisible(true);
  }
  // A thread of the state database with its rollout's last event.
  void addThread(CodexStateDatabase& db, const std::string& id, const std::string& lastEvent, Date activity,
                 const std::string& threadSource = "user") {
    // The last event goes into a rollout file that the row names by a path relative to the Codex
    // folder. Row and event carry the same activity time, so the two sources agree.
    write(codex() / "sessions" / (id + ".jsonl"), event(lastEvent, CodexLogLineGrammar::timestampText(activity)));
    db.insert({{"id", quoted(id)},
               {"rollout_path", quoted("sessions/" + id + ".jsonl")},
               {"cwd", quoted(home_.path().string())},
               {"title", quoted(id)},
               {"updated_at_ms", std::to_string(millis(activity))},
               {"created_at_ms", std::to_string(millis(activity - minutes(1)))},
               {"thread_source", quoted(threadSource)}});
  }
  bool settle(const std::function<bool()>& done) { return actor_.runUntil(done, std::chrono::seconds(20)); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& s : controller_->sessions()) out.push_back(s.id);
    return out;
  }
  State stateOf(const std::string& id) const {
    for (const auto& s : controller_->sessions())
      if (s.id == id) return s.state;
    // Reports the failure itself, so a missing thread can't pass where inactive is expected.
    ADD_FAILURE() << id << " is not published";
    return State::inactive;
  }

  testing::TempDir home_;
  ManualMainActor actor_;
  UserDefaults defaults_;
  std::shared_ptr<RecordingRouter> router_ = std::make_shared<RecordingRouter>();
  std::shared_ptr<CodexSessionController> controller_;
  int changes_ = 0;
  int beeps_ = 0;
};

TEST_F(CodexController, MonitoringRunsEveryFifteenSecondsWhileAllFourConditionsHold) {
  auto db = std::make_unique<CodexStateDatabase>(codex() / "state_1.sqlite", kAllColumns);
  addThread(*db, "first", "task_started", kStart - seconds(10));
  make();
  controller_->startMonitoring();
  controller_->setApplicationActive(true);
  actor_.runUntilIdle();
  // The overview is not visible yet, and one missing condition is enough to keep monitoring off.
  EXPECT_FALSE(controller_->isMonitoring());
  controller_->setOverviewVisible(true);
  ASSERT_TRUE(controller_->isMonitoring());
  // Repeating calls whose conditions already hold must not start a second task, which would show
  // below as a second timer.
  controller_->setOverviewVisible(true);
  controller_->startMonitoring();
  // A timer due in exactly 15 s shows that the pass is over and the task is asleep. Advancing the
  // clock earlier could move it before the timer exists.
  ASSERT_TRUE(settle([&] { return actor_.timersDueAt(actor_.now() + seconds(15)) == 1; }));
  EXPECT_EQ(ids(), std::vector<std::string>{"first"});
  EXPECT_EQ(stateOf("first"), State::active);
  // The next pass only after 15 s; an unchanged database still ages the states.
  addThread(*db, "second", "task_complete", kStart);
  actor_.advance(seconds(14));
  actor_.runUntilIdle();
  EXPECT_EQ(ids().size(), 1u);
  actor_.advance(seconds(1));
  ASSERT_TRUE(settle([&] { return ids().size() == 2; }));
  ASSERT_TRUE(settle([&] { return actor_.timersDueAt(actor_.now() + seconds(15)) == 1; }));
  // Latest activity first: "second" is from the start time, "first" from 10 s before it.
  EXPECT_EQ(ids(), (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(stateOf("second"), State::recentlyCompleted);
  // Twenty passes make 300 s. With the 15 s above and the 10 s before the start, the last event of
  // "first" is then 325 s old. The clock moves one pass at a time because each pass sets the timer
  // for the next.
  for (int i = 0; i < 20; ++i) {
    actor_.advance(seconds(15));
    ASSERT_TRUE(settle([&] { return actor_.timersDueAt(actor_.now() + seconds(15)) == 1; }));
  }
  EXPECT_EQ(stateOf("first"), State::inactive);

  // Any condition going stops it; coming back starts a new task that reads at once.
  controller_->setApplicationActive(false);
  EXPECT_FALSE(controller_->isMonitoring());
  controller_->setApplicationActive(true);
  EXPECT_TRUE(controller_->isMonitoring());
  controller_->setShowsCodexOverviewShortcuts(false);
  EXPECT_FALSE(controller_->isMonitoring());
  EXPECT_FALSE(CodexOverviewShortcutsPreference::load(defaults_));
  addThread(*db, "third", "task_started", now());
  actor_.advance(minutes(5));
  actor_.runUntilIdle();
  // Five minutes with the preference off must bring no read, so the new thread stays unseen.
  EXPECT_EQ(ids().size(), 2u);
  controller_->setShowsCodexOverviewShortcuts(true);
  // The clock is not advanced here, so the thread can only come from a read made as monitoring
  // restarts.
  ASSERT_TRUE(settle([&] { return ids().size() == 3; }));
  controller_->setOverviewVisible(false);
  EXPECT_FALSE(controller_->isMonitoring());
}

TEST_F(CodexController, AReadThatFailsKeepsTheListAndOnlyAgesIt) {
  {
    // The scope closes the test's own connection before the file is read and then removed.
    CodexStateDatabase db(codex() / "state_1.sqlite", kAllColumns);
    addThread(db, "busy", "task_started", kStart);
  }
  make();
  monitor();
  ASSERT_TRUE(settle([&] { return ids().size() == 1; }));
  // From now on the only database in the folder can't be queried, so the passes find nothing new
  // to publish.
  fs::remove(codex() / "state_1.sqlite");
  write(codex() / "state_2.sqlite", "not a database at all, so it cannot be queried");
  // 21 passes are 315 s, enough for the state to turn inactive from its age alone.
  for (int i = 0; i < 21; ++i) {
    ASSERT_TRUE(settle([&] { return actor_.timersDueAt(actor_.now() + seconds(15)) == 1; }));
    actor_.advance(seconds(15));
  }
  ASSERT_TRUE(settle([&] { return stateOf("busy") == State::inactive; }));
  EXPECT_EQ(ids(), std::vector<std::string>{"busy"});
}

TEST_F(CodexController, OpeningARecentCompletionAcknowledgesIt) {
  {
    CodexStateDatabase db(codex() / "state_1.sqlite", kAllColumns);
    // A completion with a millisecond fraction that seconds as a double cannot hold exactly.
    addThread(db, "done", "task_complete", kStart - minutes(10) + std::chrono::milliseconds(1));
    addThread(db, "busy", "task_started", kStart - seconds(5));
    addThread(db, "old", "task_complete", kStart - minutes(90));
  }
  make();
  monitor();
  ASSERT_TRUE(settle([&] { return ids().size() == 3; }));
  EXPECT_EQ(stateOf("done"), State::recentlyCompleted);
  const auto before = changes_;
  // One still runs and the other completed 90 minutes ago. Neither is a recent completion, so
  // opening them must reach the router but store and publish nothing.
  for (const auto* id : {"busy", "old"}) {
    for (const auto& s : controller_->sessions())
      if (s.id == id) controller_->open(s);
  }
  EXPECT_TRUE(controller_->acknowledgedCompletions().empty());
  EXPECT_FALSE(defaults_.object(CodexSessionController::acknowledgedCompletionsKey));
  EXPECT_EQ(changes_, before);
  // Activity order puts "busy" at 0 and "done" at 1. This is a copy, taken before open() changes
  // the published state.
  const auto done = controller_->sessions()[1];
  ASSERT_EQ(done.id, "done");
  controller_->open(done);
  EXPECT_EQ(router_->opened, (std::vector<std::string>{"busy", "old", "done"}));
  EXPECT_EQ(stateOf("done"), State::completed);
  // Puts the value on disk, since the next line reads the file through a separate UserDefaults
  // object.
  ASSERT_TRUE(defaults_.synchronize());
  const auto stored = UserDefaults(home_.path() / "defaults.json").object(CodexSessionController::acknowledgedCompletionsKey);
  ASSERT_TRUE(stored);
  // Computed as double seconds in one step from the exact time, so the stored value can be
  // compared for equality.
  const auto completion =
      std::chrono::duration<double>((kStart - minutes(10) + std::chrono::milliseconds(1)).time_since_epoch()).count();
  EXPECT_EQ(std::get<UserDefaults::Dictionary>(*stored), (UserDefaults::Dictionary{{"done", completion}}));
  // A new controller (a new run of the app) still shows it completed.
  make();
  monitor();
  ASSERT_TRUE(settle([&] { return ids().size() == 3; }));
  EXPECT_EQ(stateOf("done"), State::completed);
}

TEST_F(CodexController, AcknowledgementsAreBounded) {
  using C = CodexSessionController;
  const double t = std::chrono::duration<double>(kStart.time_since_epoch()).count();
  // Both limits are inclusive: 172800 s (48 hours) back and 300 s ahead stay, and anything beyond
  // them goes. An empty id and a value that is not a number go as well.
  const std::map<std::string, double> edges = {
      {"", t}, {"48h", t - 172800}, {"older", t - 172800.001}, {"ahead", t + 300}, {"further", t + 300.5},
      {"nan", std::nan("")}};
  EXPECT_EQ(C::boundedAcknowledgedCompletions(edges, kStart),
            (std::map<std::string, double>{{"48h", t - 172800}, {"ahead", t + 300}}));
  std::map<std::string, double> many;
  // These run from t - 3000 to t - 1002, all newer than the two ties. The total is 2001, one over
  // the limit of 2000, so one of the oldest must go, and between equal times the smaller key
  // stays.
  for (int i = 0; i < 1999; ++i) many["k" + std::to_string(i)] = t - 3000 + i;
  many["tie-a"] = t - 5000;
  many["tie-b"] = t - 5000;
  const auto bounded = C::boundedAcknowledgedCompletions(many, kStart);
  EXPECT_EQ(bounded.size(), 2000u);
  EXPECT_TRUE(bounded.contains("tie-a"));
  EXPECT_FALSE(bounded.contains("tie-b"));

  // Loading skips what is not a number, and a value of another type is no map at all.
  ASSERT_TRUE(defaults_.set(C::acknowledgedCompletionsKey,
                            UserDefaults::Dictionary{{"a", t}, {"b", std::string("x")}, {"c", std::int64_t(1)},
                                                     {"d", std::int64_t(static_cast<std::int64_t>(t))}}));
  // "c" is a number, but one second after the epoch is far older than 48 hours. "d" was cut to
  // whole seconds when stored, hence the floor.
  EXPECT_EQ(C::loadAcknowledgedCompletions(defaults_, kStart), (std::map<std::string, double>{{"a", t}, {"d", std::floor(t)}}));
  ASSERT_TRUE(defaults_.set(C::acknowledgedCompletionsKey, std::string("not a dictionary")));
  EXPECT_TRUE(C::loadAcknowledgedCompletions(defaults_, kStart).empty());

  // Loaded bounded but not written back; a pass writes only when pruning changes the map.
  ASSERT_TRUE(defaults_.set(C::acknowledgedCompletionsKey, UserDefaults::Dictionary{{"a", t}, {"stale", t - 200000}}));
  fs::create_directories(codex());
  make();
  EXPECT_EQ(controller_->acknowledgedCompletions(), (std::map<std::string, double>{{"a", t}}));
  monitor();
  ASSERT_TRUE(settle([&] { return actor_.timersDueAt(actor_.now() + seconds(15)) == 1; }));
  // The map was already bounded when loaded, so the pass finds nothing to prune and the stored
  // copy keeps its stale entry.
  EXPECT_EQ(std::get<UserDefaults::Dictionary>(*defaults_.object(C::acknowledgedCompletionsKey)).size(), 2u);
  // 48 hours later the entry goes at the next pass, and the map is written.
  actor_.advance(std::chrono::hours(48));
  ASSERT_TRUE(settle([&] { return actor_.timersDueAt(actor_.now() + seconds(15)) == 1; }));
  // At exactly 48 hours the entry is still within the inclusive limit, so it takes one more pass,
  // 15 s later, to drop it.
  actor_.advance(seconds(15));
  ASSERT_TRUE(settle([&] { return controller_->acknowledgedCompletions().empty(); }));
  EXPECT_TRUE(std::get<UserDefaults::Dictionary>(*defaults_.object(C::acknowledgedCompletionsKey)).empty());
}

TEST_F(CodexController, TheAutomationSwitch) {
  {
    CodexStateDatabase db(codex() / "state_1.sqlite", kAllColumns);
    addThread(db, "mine", "task_started", kStart);
    // The leading space and the capital are deliberate: the source must count as automation all
    // the same.
    addThread(db, "cron", "task_started", kStart, " Automation");
  }
  make();
  controller_->setShowsCodexAutomationThreads(true);
  EXPECT_TRUE(CodexAutomationThreadPreference::load(defaults_));
  actor_.runUntilIdle();
  EXPECT_TRUE(ids().empty());  // monitoring is not wanted: no read
  monitor();
  ASSERT_TRUE(settle([&] { return ids().size() == 2; }));
  // Off: they go at once, without waiting for a read, also with monitoring stopped.
  controller_->setOverviewVisible(false);
  controller_->setShowsCodexAutomationThreads(false);
  EXPECT_EQ(ids(), std::vector<std::string>{"mine"});
  EXPECT_FALSE(CodexAutomationThreadPreference::load(defaults_));
  // On again while monitoring is wanted: one extra read brings them back before the next tick.
  controller_->setOverviewVisible(true);
  // Waits until the restarted pass has finished and its timer is pending. The clock then stands
  // still, so the thread can come back only through the extra read.
  ASSERT_TRUE(settle([&] { return actor_.timersDueAt(actor_.now() + seconds(15)) == 1; }));
  controller_->setShowsCodexAutomationThreads(true);
  ASSERT_TRUE(settle([&] { return ids().size() == 2; }));
  // The extra read neither adds a second timer nor moves the pending one.
  EXPECT_EQ(actor_.timersDueAt(actor_.now() + seconds(15)), 1u);
}

TEST_F(CodexController, NewSessionRequestsPerProject) {
  fs::create_directories(home_.path() / "proj");
  fs::create_directory_symlink(home_.path() / "proj", home_.path() / "link");
  const auto root = (home_.path() / "proj").string();
  make();
  controller_->openNewSession(root);
  EXPECT_TRUE(controller_->sessionCreationState().isCreating(root));
  // The link and the trailing slash lead to the same canonical root, whose request is still
  // pending, so the router isn't asked again.
  controller_->openNewSession((home_.path() / "link").string() + "/");
  EXPECT_EQ(router_->requested.size(), 1u);
  router_->completions[0](false);
  EXPECT_FALSE(controller_->sessionCreationState().isCreating(root));
  EXPECT_EQ(controller_->sessionCreationState().failureMessage(root), CodexSessionCreationState::genericFailureMessage);
  controller_->openNewSession(root);
  // A retry keeps the old message while it is pending; the success below is what clears it.
  EXPECT_TRUE(controller_->sessionCreationState().failureMessage(root));
  router_->completions[1](true);
  EXPECT_EQ(controller_->sessionCreationState(), CodexSessionCreationState{});
  // A root without a canonical form goes to the router, which refuses it; nothing is recorded.
  controller_->openNewSession("relative/root");
  controller_->openNewSession("   ");
  // Two requests for the real root and two for roots without a canonical form. The one through the
  // link was not passed on.
  EXPECT_EQ(router_->requested.size(), 4u);
  router_->completions[2](true);
  EXPECT_EQ(controller_->sessionCreationState(), CodexSessionCreationState{});
  // A completion after the controller went does nothing.
  controller_->openNewSession(root);
  // Copied out so that it can be called after the controller is gone, as a slow router might do.
  auto late = router_->completions.back();
  controller_.reset();
  late(false);

  make();
  // A path has to be absolute or begin with ~; blank text, relative paths and the bare root
  // directory are refused.
  for (const auto& [root, creatable] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {"  ", false}, {"relative/dir", false}, {"/", false}, {"~/proj", true}, {root, true}})
    EXPECT_EQ(controller_->canCreateSession(root), creatable) << root;
}

TEST_F(CodexController, TheInterimRouterRefusesAndTheRailShowsTheFailure) {
  std::vector<std::string> logged;
  // The sink refers to a local vector, so it has to be removed before the test returns.
  Logger::setSink([&](const std::string& line) { logged.push_back(line); });
  fs::create_directories(home_.path() / "proj");
  const auto root = (home_.path() / "proj").string();
  make(std::make_shared<UnavailableCodexWindowRouter>(actor_, [this] { ++beeps_; }));
  controller_->openNewSession(root);
  // The refusal comes through the actor and not within the call, so the request is seen as pending
  // until the actor runs.
  EXPECT_TRUE(controller_->sessionCreationState().isCreating(root));
  actor_.runUntilIdle();
  EXPECT_EQ(controller_->sessionCreationState().failureMessage(root), "Couldn\u2019t open a new ChatGPT Work session.");
  CodexSessionSummary session;
  session.id = kThread;
  controller_->open(session);
  Logger::setSink(nullptr);
  // One beep and one log line for the new session, and one of each for opening the existing
  // session.
  EXPECT_EQ(beeps_, 2);
  EXPECT_EQ(logged, (std::vector<std::string>(
                        2, "com.dunmere.velmora/CodexWindowRouter error: Codex window routing is not available yet")));
}

}  // namespace
}  // namespace velmora::mac
