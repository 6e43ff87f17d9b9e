// Opening a session's window end to end through the router, on a scripted desktop whose Codex logs
// are real files: the branch the Codex processes decide, the focus of exactly the thread's window
// (then through the verified cache), one new window for a thread shown nowhere, and the refusals of
// what cannot be proved.

#include "codex_sessions/codex_open_session_flow.hpp"

#include "codex_sessions/codex_new_session_flow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "codex_scripted_desktop.hpp"
#include "platform/logger.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using testing::codex::ScriptedCodexDesktop;

// The three ids differ in their last digit alone and contain lower-case hex letters, so a match on
// a prefix would confuse them and the upper-cased form used further down is a different string.
const std::string kThread = "019a0000-0000-7000-8000-00000000000a";
const std::string kOther = "019a0000-0000-7000-8000-00000000000b";
const std::string kThird = "019a0000-0000-7000-8000-00000000000c";

constexpr const char* kFocused = "Focused the exact Codex process and window for the requested session";
constexpr const char* kOpenedNew = "Opened the requested session in a new window of the primary ChatGPT process";
constexpr const char* kNotAtomic =
    "Refused to create a session window because exact absence was not observed atomically across one ChatGPT process";

// Allocated once and never deleted, so an end posted late, even while the program exits, still
// finds a live object. Since the fixtures share it, they wait for a condition of their own and not
// for the actor to run dry.
ManualMainActor& processLivedActor() {
  // Request threads post their ends to the actor; it outlives every router of the run.
  static ManualMainActor* actor = new ManualMainActor();
  return *actor;
}

// Wires the real router, both flows and one scripted desktop together. Member order matters: paths
// are built from dir, and the facilities are built from desktop and windows, so these must be
// declared first.
struct Fixture {
  testing::TempDir dir;
  ScriptedCodexDesktop desktop{dir.path() / "Logs"};
  ManualMainActor& actor = processLivedActor();
  // Atomic because the beep callbacks may run on a request thread while the test reads the count.
  std::atomic<int> beeps = 0;
  std::mutex linesMutex;
  std::vector<std::string> lines;
  // One desktop object fills four facility slots, so a change made through one slot is seen
  // through the others. The log folder must be the path the desktop was constructed with, or the
  // router would read an empty place.
  CodexAccessibilityWindowRouter windows{{desktop, desktop, desktop, desktop, (dir.path() / "Logs").string(),
                                          (dir.path() / "state.json").string(), nullptr}};
  // The process list is computed at each call, so processes a test adds after the fixture is built
  // are still seen. URLs opened here reach the desktop's openedURLs, apart from those delivered to
  // a given process.
  CodexOpenSessionFlowFacilities facilities{windows, [this] { return codexRunningApplications(desktop); },
                                            [this](const std::string& url) { return desktop.openURL(url).has_value(); },
                                            (dir.path() / "state.json").string(), [this] { ++beeps; }};
  // Every bundle the launch considers is a Codex app here.
  CodexNewSessionFlowFacilities newSessions{
      windows, desktop, desktop,
      [](const std::string& bundle) -> std::optional<CodexApplicationCandidate> {
        // Just this one path yields a candidate and other bundle paths yield nullopt, which leaves
        // a launch exactly one application to choose.
        if (bundle != "/Applications/ChatGPT.app") return std::nullopt;
        return CodexApplicationCandidate{bundle, std::string(codex::kCodexBundleIdentifier), "1", std::nullopt};
      },
      (dir.path() / "state.json").string(), [this] { ++beeps; }};
  // A pointer, so that the router can be built after its flows are assembled and destroyed before
  // everything those flows refer to.
  std::unique_ptr<CodexWindowRouter> router;

  Fixture() {
    desktop.recordSelectedProjectsIn(dir.path() / "state.json");
    // The sink is global to the process and captures this fixture, so the destructor has to remove
    // it. The lock is needed because lines may arrive from request threads while a test searches
    // them.
    Logger::setSink([this](const std::string& line) {
      std::lock_guard guard(linesMutex);
      lines.push_back(line);
    });
    CodexWindowRouter::Flows flows;
    // The facilities are looked up through the fixture when a request runs, not when the router is
    // built. That lets a test script the desktop, or replace a facility, between construction and
    // the press.
    flows.openSession = [this](const CodexWindowRouter::OpenRequest& request) {
      CodexOpenSessionFlow::run(request, facilities);
    };
    flows.openNewSession = [this](const CodexWindowRouter::NewSessionRequest& request) {
      return CodexNewSessionFlow::run(request, newSessions);
    };
    router = std::make_unique<CodexWindowRouter>(actor, [this] { ++beeps; }, std::move(flows),
                                                 (dir.path() / "tmp").string(), codexRunningApplicationLookup(desktop));
  }
  ~Fixture() {
    // The router goes first, while the flows' captured fixture is still whole. The sink is cleared
    // next, since a line logged afterwards would otherwise be appended to a destroyed vector.
    router.reset();
    Logger::setSink(nullptr);
  }

  // Presses the session and waits until its request ended.
  void press(const std::string& thread, const std::string& title = "Fix login") {
    // The default title and the last folder of the project root, "billing", equal what the tests
    // give the thread's own window. The match by looks depends on both.
    CodexSessionSummary session;
    session.id = thread;
    session.title = title;
    session.projectRoots = {"/work/billing"};
    router->open(session);
    // The request's end is posted to the actor, so the wait must pump it. 20 s exceeds the
    // attempt's 15 s deadline, which lets a timed-out request end and log its reason. A failed
    // ASSERT leaves only this helper, and the test goes on.
    ASSERT_TRUE(actor.runUntil([&] { return router->routingRequestGate() == nullptr; }, 20s));
  }
  // Presses the new-session button for a project folder; whether a session was opened.
  std::optional<bool> create(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    // Empty means no answer yet, which differs from an answer of false. After a timeout the empty
    // value equals neither true nor false, so the caller's comparison fails as well.
    std::optional<bool> opened;
    router->openNewSession(root.string(), [&](bool result) { opened = result; });
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(actor.runUntil([&] { return opened.has_value(); }, 30s));
    return opened;
  }
  bool logged(const std::string& text) {
    std::lock_guard guard(linesMutex);
    // Compares the whole message up to the end of the line and ignores whatever prefix the logger
    // adds. A longer message that merely begins with the text does not count.
    return std::ranges::any_of(lines, [&](const auto& line) { return line.ends_with(": " + text); });
  }
  bool loggedStart(const std::string& text) {
    std::lock_guard guard(linesMutex);
    // For messages whose tail is not fixed, such as the cache line that goes on after "renderer
    // window 2, in ".
    return std::ranges::any_of(lines, [&](const auto& line) { return line.find(": " + text) != std::string::npos; });
  }
  std::string allLines() {
    std::lock_guard guard(linesMutex);
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
  }
};

TEST(CodexOpenSession, TheCodexProcessesDecideBeforeAnyWindowIsRead) {
  struct Case {
    const char* name;
    // A count of -1 removes the display and adds no process, as the loop below then never runs.
    // Thirteen is one more than the largest set that is searched.
    int processes;
    bool launchDates;
    bool launchInFlight;
    const char* line;
    bool handedToHandler;
  };
  const Case cases[] = {
      {"none running", 0, true, false, "Opened the requested session in a newly launched regular ChatGPT application",
       true},
      {"no launch date", 1, false, false,
       "Refused to launch another ChatGPT process because an existing process is not safely routable", false},
      {"thirteen", 13, true, false, "Refused to search an unbounded ChatGPT process set", false},
      {"launch being verified", 1, true, true,
       "Refused a session route while the regular ChatGPT launch is still being verified", false},
      {"no X display, no Codex running", -1, true, false, CodexAccessibilityWindowRouter::noWindowList, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.processes < 0) f.desktop.removeDisplay();
    for (int i = 0; i < c.processes; ++i) {
      f.desktop.addProcess(500 + i, c.launchDates ? std::optional(ScriptedCodexDesktop::launchedAMinuteAgo())
                                                  : std::nullopt);
      f.desktop.addWindow(500 + i, kOther, "Other", "billing");
    }
    f.router->isRegularCodexLaunchInFlight = c.launchInFlight;
    // Taken after the setup, so that the later comparison covers the press alone: the decision
    // must fall without reading one accessibility tree.
    const auto readsBefore = f.desktop.treeReads();
    f.press(kThread);
    EXPECT_TRUE(f.logged(c.line)) << f.allLines();
    EXPECT_EQ(f.desktop.treeReads(), readsBefore);
    EXPECT_EQ(f.desktop.openedURLs(),
              c.handedToHandler ? std::vector<std::string>{"codex://threads/" + kThread} : std::vector<std::string>{});
    // A refusal beeps exactly once and a hand-over to the URL handler not at all.
    EXPECT_EQ(f.beeps, c.handedToHandler ? 0 : 1);
  }
}

TEST(CodexOpenSession, FocusesExactlyTheThreadsWindowThenThroughTheVerifiedCache) {
  // Pressed from our own app (no Codex window active: the presentation ties the log's owner to a
  // window) and with another Codex window active (its focus anchors the creation-order binding).
  for (const bool codexActive : {false, true}) {
    SCOPED_TRACE(codexActive ? "a Codex window active" : "no Codex window active");
    Fixture f;
    f.desktop.addProcess(700);
    // Renderer windows are numbered in the order they are added: this one is 1, the target 2 and
    // the third 3. Hence the "renderer window 2" expected in the log.
    const auto other = f.desktop.addWindow(700, kOther, "Ship it", "billing");
    const auto target = f.desktop.addWindow(700, kThread, "Fix login", "billing");
    f.desktop.addWindow(700, kThird, "Release notes", "claims");
    f.desktop.setActive(codexActive ? std::optional(other) : std::nullopt);

    f.press(kThread);
    EXPECT_TRUE(f.logged(kFocused)) << f.allLines();
    // The focus rests on the log's owner of the window, not on its looks alone.
    EXPECT_TRUE(f.logged("Focused existing ChatGPT PID 700, renderer window 2, for the exact requested session"))
        << f.allLines();
    EXPECT_EQ(f.desktop.active(), target);
    EXPECT_EQ(f.beeps, 0);
    EXPECT_EQ(f.router->verifiedThreadCandidateCache().entries().size(), 1u);

    // Away and back: the verified window is tried first and decides, the id in either letter case.
    f.desktop.setActive(other);
    std::string upper = kThread;
    // The lambda takes unsigned char because std::toupper is undefined for negative values other
    // than EOF.
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    f.press(upper);
    EXPECT_TRUE(f.loggedStart("Verified-thread cache focused existing ChatGPT PID 700, renderer window 2, in "))
        << f.allLines();
    EXPECT_EQ(f.desktop.active(), target);
    // Still the three windows of the setup, and no URL delivered: both presses were served by
    // focusing alone.
    EXPECT_EQ(f.desktop.windowCount(700), 3u);
    EXPECT_TRUE(f.desktop.delivered().empty());
  }
}

// No owner in the logs names the thread, but exactly one window shows its title and project in
// two stable scans: that window is focused, and, resting on looks alone, never remembered.
TEST(CodexOpenSession, AWindowTiedOnlyByItsLooksIsFocusedButNotRemembered) {
  Fixture f;
  f.desktop.addProcess(700);
  // An empty thread id leaves the logs without an owner for either window. The titles differ
  // within the same project, so just one window fits the session.
  f.desktop.addWindow(700, "", "Ship it", "billing");
  const auto target = f.desktop.addWindow(700, "", "Fix login", "billing");
  f.press(kThread);
  EXPECT_TRUE(f.logged("Stable Accessibility presentation fallback focus result: true")) << f.allLines();
  EXPECT_TRUE(f.logged(kFocused)) << f.allLines();
  EXPECT_EQ(f.desktop.active(), target);
  EXPECT_TRUE(f.router->verifiedThreadCandidateCache().entries().empty());
  EXPECT_EQ(f.beeps, 0);
}

TEST(CodexOpenSession, AThreadShownNowhereOpensInOneNewWindowOfTheOneProcess) {
  Fixture f;
  f.desktop.addProcess(700);
  f.desktop.addWindow(700, kOther, "Ship it", "billing");
  f.desktop.addWindow(700, kThird, "Release notes", "claims");
  // The desktop can now show this thread on request, yet no window shows it, so the search ends in
  // absence and not in an unknown owner.
  f.desktop.knowThread(kThread, "Fix login", "billing");
  f.press(kThread);
  EXPECT_TRUE(f.logged(kOpenedNew)) << f.allLines();
  EXPECT_EQ(f.desktop.windowCount(700), 3u);
  // The URL goes to process 700 directly. Two windows plus the one it opens give the count of 3
  // above and renderer window 3 below.
  EXPECT_EQ(f.desktop.delivered(), (std::vector<std::pair<pid_t, std::string>>{{700, "codex://threads/" + kThread}}));
  EXPECT_EQ(f.desktop.active(), f.desktop.xidShowing(700, kThread));
  EXPECT_EQ(f.beeps, 0);
  // The new window is proved to show the thread: the next press focuses it without a search.
  f.press(kThread);
  EXPECT_TRUE(f.loggedStart("Verified-thread cache focused existing ChatGPT PID 700, renderer window 3, in "))
      << f.allLines();
  EXPECT_EQ(f.desktop.windowCount(700), 3u);
}

TEST(CodexOpenSession, WhatCannotBeProvedIsRefusedAndNoWindowIsMade) {
  struct Case {
    const char* name;
    std::function<void(ScriptedCodexDesktop&)> script;
    const char* line;
  };
  const Case cases[] = {
      {"absent in two processes",
       [](ScriptedCodexDesktop& d) {
         // Each process can be searched, but their absences are observed one after the other, and
         // the thread could move between the two looks.
         d.addProcess(700);
         d.addWindow(700, kOther, "Ship it", "billing");
         d.addProcess(701);
         d.addWindow(701, kThird, "Release notes", "claims");
       },
       kNotAtomic},
      {"absent in one process beside one without a launch date",
       [](ScriptedCodexDesktop& d) {
         d.addProcess(700);
         d.addWindow(700, kOther, "Ship it", "billing");
         // Process 701 is not searched for lack of a launch date, but it still counts as a Codex
         // process, so absence in 700 proves nothing about it.
         d.addProcess(701, std::nullopt);
       },
       kNotAtomic},
      {"a window whose owner is unknown",
       [](ScriptedCodexDesktop& d) {
         d.addProcess(700);
         d.addWindow(700, kOther, "Ship it", "billing");
         // With no owner, title or project, this window might be the requested one, so the thread
         // cannot be called absent.
         d.addWindow(700, "", "", "");
       },
       "Refused to create a duplicate window because existing Codex window ownership could not be proved"},
      {"no accessibility",
       [](ScriptedCodexDesktop& d) {
         d.addProcess(700);
         d.addWindow(700, kThread, "Fix login", "billing");
         d.setEnabled(false);
       },
       "Accessibility permission is required to open the requested session in the primary ChatGPT process"},
      {"the thread's window refuses the focus",
       [](ScriptedCodexDesktop& d) {
         d.addProcess(700);
         d.addWindow(700, kThread, "Fix login", "billing");
         // The window is found and then declines. That must end as a failure, without a second
         // window for the same thread and without a cache entry.
         d.change(700, [](auto& process) { process.refusesFocus = true; });
       },
       "Failed to focus the exact existing Codex window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.script(f.desktop);
    const auto windowsBefore = f.desktop.windowCount(700);
    f.press(kThread);
    EXPECT_TRUE(f.logged(c.line)) << f.allLines();
    EXPECT_EQ(f.beeps, 1);
    EXPECT_EQ(f.desktop.windowCount(700), windowsBefore);
    EXPECT_TRUE(f.desktop.delivered().empty());
    EXPECT_TRUE(f.desktop.openedURLs().empty());
    EXPECT_EQ(f.router->verifiedThreadCandidateCache().entries().size(), 0u);
  }
}

TEST(CodexNewSession, OpensInOneNewWindowOfTheRunningProcess) {
  Fixture f;
  f.desktop.addProcess(700);
  f.desktop.addWindow(700, kOther, "Ship it", "billing");
  const auto root = f.dir.path() / "projects" / "billing";
  EXPECT_EQ(f.create(root), true) << f.allLines();
  EXPECT_EQ(f.desktop.delivered(),
            (std::vector<std::pair<pid_t, std::string>>{{700, "codex://threads/new?path=" + root.string()}}));
  EXPECT_EQ(f.desktop.windowCount(700), 2u);
  EXPECT_TRUE(f.desktop.launches().empty());
  // The list after the colon must name 700 alone, which shows that no second process appeared.
  EXPECT_TRUE(f.logged("Opened a new Codex session in a native window of existing ChatGPT PID 700; regular PIDs after: 700"))
      << f.allLines();
  EXPECT_FALSE(f.router->isRegularCodexLaunchInFlight);
  EXPECT_EQ(f.beeps, 0);
}

TEST(CodexNewSession, LaunchesTheAppOnceWhenNoneRunsAndProvesTheSession) {
  Fixture f;
  const auto root = f.dir.path() / "projects" / "claims";
  EXPECT_EQ(f.create(root), true) << f.allLines();
  // The URL travels with the launch itself, so nothing is delivered separately afterwards. ASSERT
  // stops the test here, as the later checks presume this launch.
  ASSERT_EQ(f.desktop.launches(), (std::vector<std::pair<std::string, std::string>>{
                                      {"/Applications/ChatGPT.app", "codex://threads/new?path=" + root.string()}}));
  EXPECT_TRUE(f.logged("Launched exactly one regular ChatGPT PID 901 and verified its new-session window and project route"))
      << f.allLines();
  EXPECT_TRUE(f.desktop.delivered().empty());
  EXPECT_EQ(f.desktop.windowCount(901), 1u);
  // The flag must be down again once the launch is verified, because while it is set further
  // requests are refused.
  EXPECT_FALSE(f.router->isRegularCodexLaunchInFlight);
  EXPECT_EQ(f.beeps, 0);
}

TEST(CodexNewSession, RefusesWhatWouldStartASecondProcessOrCannotLaunch) {
  struct Case {
    const char* name;
    // Takes the whole fixture, since the cases alter the router's flag and the application lookup
    // as well as the desktop.
    std::function<void(Fixture&)> script;
    const char* line;
  };
  const Case cases[] = {
      {"a process without a launch date", [](Fixture& f) { f.desktop.addProcess(700, std::nullopt); },
       "Refused to launch another ChatGPT process because an existing process is not safely routable"},
      {"a launch being verified", [](Fixture& f) { f.router->isRegularCodexLaunchInFlight = true; },
       "Refused a new-session request while the regular ChatGPT launch is still being verified"},
      {"no Codex app installed",
       [](Fixture& f) { f.newSessions.inspectApplication = [](const std::string&) { return std::nullopt; }; },
       "No canonical ChatGPT application is available for the regular new-session launch"},
      {"no X display", [](Fixture& f) { f.desktop.removeDisplay(); }, CodexAccessibilityWindowRouter::noWindowList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.script(f);
    // Comparing with false also rules out a request that never answered, which would be empty.
    EXPECT_EQ(f.create(f.dir.path() / "projects" / "billing"), false);
    EXPECT_TRUE(f.logged(c.line)) << f.allLines();
    EXPECT_EQ(f.beeps, 1);
    EXPECT_TRUE(f.desktop.launches().empty());
    EXPECT_TRUE(f.desktop.delivered().empty());
  }
}

}  // namespace
}  // namespace velmora::mac
