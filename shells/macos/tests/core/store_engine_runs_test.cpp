// The store's generic engine runs on the fake engine: one at a time, their status line, retained
// output and alert; sequences that stop at the first failure; and a detached program that is
// neither our child nor in our session, with its streams on /dev/null.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "runner/detached_process.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using testing::StoreHarness;

TEST(GenericEngineRuns, OneRunAtATimeWithItsOutcomeOnEveryPath) {
  StoreHarness h;
  auto& store = h.make();
  std::vector<std::string> ends;
  const auto key = ServerLifecycleController::serverReadinessRefreshKey("/w/p", "Server");
  const auto end = [&](bool ok) { ends.push_back(ok ? "ok" : "not ok"); };

  // Empty output shows "Completed."; the owner key is held for the run only.
  h.script("quiet", {"sleep:200", "exit:0"});
  ASSERT_TRUE(store.foreground().runArguments({"quiet"}, 10, key, {}, end));
  EXPECT_TRUE(store.foreground().isRunning());
  EXPECT_EQ(store.statusText(), "Running");
  EXPECT_TRUE(store.serverLifecycle().nativeStartupReadinessOwnerKeys().contains(key));
  EXPECT_FALSE(store.foreground().runArguments({"quiet"}, 10));  // the slot is busy
  ASSERT_TRUE(h.runUntil([&] { return ends.size() == 1; }));
  EXPECT_EQ(store.output(), "Completed.");
  EXPECT_TRUE(store.statusText().starts_with("Completed in ") && store.statusText().ends_with("s"));
  EXPECT_FALSE(store.foreground().isRunning() || store.foreground().hasCurrentTask());
  EXPECT_FALSE(store.serverLifecycle().nativeStartupReadinessOwnerKeys().contains(key));

  // A failure: the alert, its output, both callbacks.
  h.script("broken", {"out:half done", "err:it broke", "exit:3"});
  std::vector<bool> failures;  // each a confirmed command failure?
  const auto onFailure = [&](const EngineCallError& error) { failures.push_back(isConfirmedCommandFailure(error)); };
  ASSERT_TRUE(store.foreground().runArguments({"broken"}, 10, key, onFailure, end));
  ASSERT_TRUE(h.runUntil([&] { return ends.size() == 2; }));
  EXPECT_EQ(ends.back(), "not ok");
  EXPECT_EQ(failures, std::vector<bool>{true});
  EXPECT_EQ(store.statusText(), "Failed");
  ASSERT_TRUE(store.serverActionSafetyAlert());
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Command failed");
  EXPECT_NE(store.output().find("it broke"), std::string::npos);
  EXPECT_FALSE(store.serverLifecycle().nativeStartupReadinessOwnerKeys().contains(key));

  // A cancelled run leaves the output as it was (the start cleared it) and calls no failure.
  h.script("slow", {"sleep:5000", "exit:0"});
  ASSERT_TRUE(store.foreground().runArguments({"slow"}, 10, key, onFailure, end));
  h.settle();
  store.output.set("earlier");
  const auto before = store.output();
  store.foreground().cancelCurrentTask();
  ASSERT_TRUE(h.runUntil([&] { return ends.size() == 3; }));
  EXPECT_EQ(store.statusText(), "Cancelled");
  EXPECT_EQ(store.output(), before);
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_FALSE(store.foreground().isRunning() ||
               store.serverLifecycle().nativeStartupReadinessOwnerKeys().contains(key));
}

// "Cancel Running Command" without a deletion: the foreground command, with the status line saying so.
TEST(GenericEngineRuns, CancelRunningCommandCancelsTheForegroundCommand) {
  StoreHarness h;
  auto& store = h.make();
  store.foreground().cancelRunningCommand();  // nothing runs: nothing changes
  EXPECT_EQ(store.statusText(), "Idle");
  h.script("slow", {"sleep:5000", "exit:0"});
  bool ended = false;
  ASSERT_TRUE(store.foreground().runArguments({"slow"}, 10, std::nullopt, {}, [&](bool) { ended = true; }));
  h.settle();
  store.foreground().cancelRunningCommand();
  EXPECT_EQ(store.statusText(), "Cancelling");
  ASSERT_TRUE(h.runUntil([&] { return ended; }));
  EXPECT_EQ(store.statusText(), "Cancelled");
}

TEST(GenericEngineRuns, ASequenceNumbersItsStepsAndStopsAtTheFirstFailure) {
  StoreHarness h;
  auto& store = h.make();
  std::vector<std::string> progress;
  std::optional<bool> done;
  const auto onProgress = [&](int step, int count) {
    progress.push_back(std::to_string(step) + "/" + std::to_string(count) + " " + store.statusText());
  };
  h.script("first", {"out:  one\\n", "exit:0"});
  h.script("second", {"exit:0"});
  store.foreground().runArgumentSequence({{"first"}, {"second"}}, "Generate SQL", 10, onProgress,
                                         [&](bool ok) { done = ok; });
  ASSERT_TRUE(h.runUntil([&] { return done.has_value(); }));
  EXPECT_TRUE(*done);
  EXPECT_EQ(progress, (std::vector<std::string>{"1/2 Generate SQL 1/2", "2/2 Generate SQL 2/2"}));
  EXPECT_EQ(store.output(), "[1/2] one\n[2/2] Completed.");
  EXPECT_TRUE(store.statusText().starts_with("Completed in "));

  // The second of three fails: no third run, and only the failure's output is kept.
  done.reset();
  h.script("fails", {"err:bad step", "exit:2"});
  h.script("third", {"exit:0"});
  store.foreground().runArgumentSequence({{"first"}, {"fails"}, {"third"}}, "Generate SQL", 10, {},
                                         [&](bool ok) { done = ok; });
  ASSERT_TRUE(h.runUntil([&] { return done.has_value(); }));
  EXPECT_FALSE(*done);
  EXPECT_EQ(h.calls("third"), 0);
  EXPECT_EQ(store.statusText(), "Failed");
  ASSERT_TRUE(store.serverActionSafetyAlert());
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Generate SQL failed");
  EXPECT_EQ(store.output().find("[1/3]"), std::string::npos);
  EXPECT_NE(store.output().find("bad step"), std::string::npos);

  // No commands: done at once, with empty output.
  done.reset();
  store.foreground().runArgumentSequence({}, "Generate SQL", 10, {}, [&](bool ok) { done = ok; });
  ASSERT_TRUE(h.runUntil([&] { return done.has_value(); }));
  EXPECT_TRUE(*done);
  EXPECT_EQ(store.output(), "");
}

std::string readLink(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

TEST(GenericEngineRuns, ADetachedEngineIsNeitherOurChildNorInOurSession) {
  StoreHarness h;
  auto& store = h.make();
  const auto pidFile = h.home.path() / "detached.pid";
  ASSERT_TRUE(store.foreground().launchDetachedEngineProcess({"pid-file:" + pidFile.string(), "sleep:1500"}));
  pid_t pid = 0;
  for (int i = 0; i < 200 && pid == 0; ++i) {
    std::ifstream in(pidFile);
    if (!(in >> pid)) pid = 0;
    if (pid == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pid, 0);
  const auto fd = "/proc/" + std::to_string(pid) + "/fd/";
  EXPECT_EQ(readLink(fd + "0"), "/dev/null");
  EXPECT_EQ(readLink(fd + "1"), "/dev/null");
  EXPECT_EQ(readLink(fd + "2"), "/dev/null");
  EXPECT_NE(::getsid(pid), ::getsid(0));
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  EXPECT_NE(parent, ::getpid());

  const auto missing = launchDetachedProcess((h.home.path() / "no-such-engine").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace velmora::mac
