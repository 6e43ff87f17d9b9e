// The router's own state over requests: supersession of open requests, refused requests, the
// clean-up when a Codex process exits, and teardown while a window mutation runs. The request flows
// are the test's own, running on the router's request threads against a manual main actor.

#include "codex_sessions/codex_window_router.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <semaphore>
#include <vector>

#include "codex_routing/codex_application_policy.hpp"
#include "codex_routing/codex_isolated_profile.hpp"
#include "codex_fixtures.hpp"
#include "platform/logger.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Marker = CodexIsolatedProfileOwnershipMarker;
using testing::codex::write;

constexpr const char* kThreadA = "019a0000-0000-7000-8000-00000000000a";
constexpr const char* kThreadB = "019a0000-0000-7000-8000-00000000000b";
const CodexDate kLaunch = CodexDate{} + std::chrono::seconds(1'700'000'000);

CodexSessionSummary session(const std::string& id) {
  CodexSessionSummary summary;
  summary.id = id;
  return summary;
}

// What the test's flows saw, in order.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard guard(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> copy() {
    std::lock_guard guard(mutex);
    return events;
  }
};

struct Fixture {
  testing::TempDir dir;
  // The app's main actor outlives the router's threads (the folder scan, a released request), which
  // may still hand their end back after the router is gone; so does this one.
  static ManualMainActor& processLivedActor() {
    static ManualMainActor actor;
    return actor;
  }
  ManualMainActor& actor = processLivedActor();
  int beeps = 0;
  std::map<std::int32_t, CodexRunningApplicationRecord> running;
  std::mutex runningMutex;
  CodexRunningApplicationLookup lookup = [this](std::int32_t pid) -> std::optional<CodexRunningApplicationRecord> {
    std::lock_guard guard(runningMutex);
    const auto it = running.find(pid);
    if (it == running.end()) return std::nullopt;
    return it->second;
  };
  std::unique_ptr<CodexWindowRouter> make(CodexWindowRouter::Flows flows) {
    return std::make_unique<CodexWindowRouter>(actor, [this] { ++beeps; }, std::move(flows), dir.path().string(),
                                               lookup);
  }
};

TEST(CodexWindowRouter, ANewOpenSupersedesTheCurrentOneAfterItsStartedMutation) {
  Fixture f;
  Journal journal;
  std::binary_semaphore releaseMutation(0);
  std::latch mutationStarted(1);
  CodexWindowRouter::Flows flows;
  flows.openSession = [&](const CodexWindowRouter::OpenRequest& request) {
    const auto& route = request.threadRoute;
    const auto& gate = request.gate;
    const auto& task = request.task;
    journal.add("begin " + route);
    if (route.ends_with(kThreadA)) {
      gate->performIfValid([&] {
        mutationStarted.count_down();
        releaseMutation.acquire();
        journal.add("mutation of A ends");
        return true;
      });
      // The request goes on until it is cancelled, as a flow polling the outside world does.
      while (!task.stop_requested()) std::this_thread::sleep_for(1ms);
      journal.add(std::string("A cancelled, gate ") + (gate->isValid() ? "valid" : "invalid"));
    }
  };
  auto router = f.make(std::move(flows));
  router->open(session(kThreadA));
  const auto first = router->routingRequestGate();
  mutationStarted.wait();
  router->open(session(kThreadB));
  EXPECT_FALSE(first->isValid());  // before the second call has returned anything to wait for
  ASSERT_NE(router->routingRequestGate(), first);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(journal.copy(), std::vector<std::string>{"begin codex://threads/" + std::string(kThreadA)});
  releaseMutation.release();
  ASSERT_TRUE(f.actor.runUntil([&] { return router->routingRequestGate() == nullptr; }, 5s));
  EXPECT_EQ(journal.copy(), (std::vector<std::string>{"begin codex://threads/" + std::string(kThreadA),
                                                      "mutation of A ends", "A cancelled, gate invalid",
                                                      "begin codex://threads/" + std::string(kThreadB)}));
  EXPECT_EQ(f.beeps, 0);
}

TEST(CodexWindowRouter, InvalidRequestsAreRefusedWithTheLineAndTheBell) {
  Fixture f;
  std::atomic<int> flowsRun = 0;
  std::binary_semaphore release(0);
  CodexWindowRouter::Flows flows;
  flows.openSession = [&](const CodexWindowRouter::OpenRequest&) {
    ++flowsRun;
    release.acquire();
  };
  flows.openNewSession = [&](const CodexWindowRouter::NewSessionRequest&) {
    ++flowsRun;
    return true;
  };
  auto router = f.make(std::move(flows));
  router->open(session(kThreadA));
  const auto current = router->routingRequestGate();
  std::vector<std::string> lines;
  Logger::setSink([&](const std::string& line) { lines.push_back(line); });
  for (const auto* id : {"not-a-uuid", "", "019a0000-0000-7000-8000-00000000000a/../x"}) router->open(session(id));
  std::vector<bool> completions;
  for (const auto* root : {"", "relative/alpha", "/"})
    router->openNewSession(root, [&](bool opened) { completions.push_back(opened); });
  Logger::setSink(nullptr);
  EXPECT_EQ(f.beeps, 6);
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.front(), "com.dunmere.velmora/CodexWindowRouter error: Rejected an invalid Codex session route");
  EXPECT_EQ(lines.back(),
            "com.dunmere.velmora/CodexWindowRouter error: Rejected a new Codex session request with an invalid project "
            "root");
  EXPECT_EQ(router->routingRequestGate(), current);
  EXPECT_TRUE(current->isValid());
  EXPECT_TRUE(completions.empty());  // never inside the call
  f.actor.runUntilIdle();
  EXPECT_EQ(completions, (std::vector<bool>{false, false, false}));
  release.release();
  ASSERT_TRUE(f.actor.runUntil([&] { return router->routingRequestGate() == nullptr; }, 5s));
  EXPECT_EQ(flowsRun, 1);
  EXPECT_EQ(router->runningNewSessionCount(), 0u);
}

TEST(CodexWindowRouter, NewSessionsRunSideBySideAndReportOnce) {
  Fixture f;
  const auto root = f.dir.path() / "projects" / "alpha";
  fs::create_directories(root);
  std::latch bothStarted(2);
  Journal journal;
  CodexWindowRouter::Flows flows;
  flows.openNewSession = [&](const CodexWindowRouter::NewSessionRequest& request) {
    const auto& route = request.route;
    const auto& name = request.projectName;
    journal.add(route + " " + name);
    bothStarted.arrive_and_wait();  // neither waits for the other to end
    return true;
  };
  auto router = f.make(std::move(flows));
  std::vector<bool> completions;
  router->openNewSession(root.string(), [&](bool opened) { completions.push_back(opened); });
  router->openNewSession(root.string(), [&](bool opened) { completions.push_back(opened); });
  EXPECT_EQ(router->runningNewSessionCount(), 2u);
  ASSERT_TRUE(f.actor.runUntil([&] { return completions.size() == 2; }, 5s));
  EXPECT_EQ(completions, (std::vector<bool>{true, true}));
  EXPECT_EQ(router->runningNewSessionCount(), 0u);
  const auto expected = "codex://threads/new?path=" + root.string() + " alpha";
  EXPECT_EQ(journal.copy(), (std::vector<std::string>{expected, expected}));
}

TEST(CodexWindowRouter, ACodexExitForgetsOnlyThatProcess) {
  Fixture f;
  const auto self = static_cast<std::int32_t>(::getpid());
  f.running[self] = {CodexApplicationLaunchPolicy::bundleIdentifier, false, kLaunch};
  const std::string name = std::string(Marker::directoryNamePrefix) + "0000000A-0000-4000-8000-000000000000";
  const auto folder = f.dir.path() / name;
  fs::create_directories(folder / "Default");
  write(folder / Marker::fileName, Marker(self, kLaunch, name).encoded());
  auto router = f.make({});
  ASSERT_TRUE(f.actor.runUntil([&] { return router->isolatedUserDataDirectoriesByProcessID().contains(self); }, 5s));

  const std::int32_t other = self + 1;
  auto reference = [](std::int32_t pid, std::int64_t renderer) {
    return CodexWindowReference{pid, renderer, {":1." + std::to_string(pid), "/w/" + std::to_string(renderer)}};
  };
  mergeDiscoveredWindows(router->knownWindows(), {reference(self, 1), reference(self, 2), reference(other, 1)});
  auto remember = [&](const char* thread, std::int32_t pid) {
    CodexExistingWindowCandidate candidate;
    candidate.reference = reference(pid, 1);
    candidate.processLaunchDate = kLaunch;
    router->verifiedThreadCandidateCache().record(candidate, thread, pid, kLaunch, 1,
                                                  {candidate.reference.element});
  };
  remember(kThreadA, self);
  remember(kThreadB, other);
  const std::map<std::int32_t, std::optional<CodexDate>> live{{self, kLaunch}, {other, kLaunch}};

  // An application no entry names: nothing changes.
  router->applicationTerminated(other + 1000);
  EXPECT_EQ(router->knownWindows().size(), 3u);
  EXPECT_TRUE(fs::exists(folder));

  router->applicationTerminated(self);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(router->isolatedUserDataDirectoriesByProcessID().empty());
  EXPECT_EQ(router->knownWindows().size(), 1u);
  EXPECT_TRUE(router->knownWindows().contains({other, 1}));
  EXPECT_FALSE(router->verifiedThreadCandidateCache().value(kThreadA, live));
  EXPECT_TRUE(router->verifiedThreadCandidateCache().value(kThreadB, live));
}

TEST(CodexWindowRouter, ReleasedWhileAMutationRunsThatMutationFinishesAndNoOtherStarts) {
  Fixture f;
  std::binary_semaphore releaseMutation(0);
  std::latch mutationStarted(1);
  std::atomic<int> mutations = 0;
  std::atomic<bool> ended = false;
  CodexWindowRouter::Flows flows;
  flows.openSession = [&](const CodexWindowRouter::OpenRequest& request) {
    const auto& gate = request.gate;
    const auto& task = request.task;
    gate->performIfValid([&] {
      ++mutations;
      mutationStarted.count_down();
      releaseMutation.acquire();
      return true;
    });
    while (!task.stop_requested()) std::this_thread::sleep_for(1ms);
    // A later step of the released request is refused by its gate.
    gate->performIfValid([&] { return ++mutations; });
    ended = true;
  };
  auto router = f.make(std::move(flows));
  router->open(session(kThreadA));
  mutationStarted.wait();
  router.reset();
  releaseMutation.release();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ended);
  EXPECT_EQ(mutations, 1);
  f.actor.runUntilIdle();  // its end, handed to a router that is gone, does nothing
}

}  // namespace
}  // namespace velmora::mac
