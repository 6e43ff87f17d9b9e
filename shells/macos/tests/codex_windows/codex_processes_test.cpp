// The running Codex processes read from /proc: the bundle above the executable decides, the launch
// date names one process generation, and exits arrive through pidfds.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/codex_windows/codex_processes.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

// A real copy of a binary is needed: for a script, /proc would show the interpreter as the
// executable, and for a link, its target, both outside the bundle. The copy throws if the target
// exists, so each bundle is made once.
fs::path makeBundle(const fs::path& at, const std::string& info) {
  fs::create_directories(at / "Contents" / "MacOS");
  fs::copy_file("/usr/bin/sleep", at / "Contents" / "MacOS" / "ChatGPT");
  testing::writeFile(at / "Contents" / "Info.json", info);
  return at / "Contents" / "MacOS" / "ChatGPT";
}

// The pointer leads into the caller's list and is valid only as long as that list. With a
// temporary list, only a comparison with null in the same expression is sound.
const CodexProcess* find(const std::vector<CodexProcess>& processes, pid_t pid) {
  const auto found = std::ranges::find(processes, pid, &CodexProcess::pid);
  return found == processes.end() ? nullptr : &*found;
}

TEST(CodexProcesses, ListsOnlyCodexBundlesWithTheirLaunchDateAndSeesThemExit) {
  TempDir dir;
  const auto codex = makeBundle(dir.path() / "ChatGPT.app",
                                R"({"CFBundleIdentifier": "com.openai.codex", "CFBundleExecutable": "ChatGPT"})");
  // One letter longer than the Codex identifier, so a match by prefix would wrongly list it.
  const auto other = makeBundle(dir.path() / "Other.app", R"({"CFBundleIdentifier": "com.openai.codexx"})");
  const auto loose = dir.path() / "loose";
  // The right identifier and a MacOS folder, but no Contents folder under an .app: the layout must
  // fit as well.
  fs::create_directories(loose / "MacOS");
  fs::copy_file("/usr/bin/sleep", loose / "MacOS" / "ChatGPT");
  testing::writeFile(loose / "Info.json", R"({"CFBundleIdentifier": "com.openai.codex"})");

  // The sleep of 30 seconds keeps the process alive through the checks; it is ended early by the
  // kill below.
  ChildProcess running(codex.string(), {"ChatGPT", "30"}, {}, dir.path() / "codex.log");
  ChildProcess foreign(other.string(), {"ChatGPT", "30"}, {}, dir.path() / "other.log");
  ChildProcess outside((loose / "MacOS" / "ChatGPT").string(), {"ChatGPT", "30"}, {}, dir.path() / "loose.log");
  auto processes = procCodexProcesses();
  std::this_thread::sleep_for(100ms);  // past the exec

  const auto listed = processes->running();
  const auto* found = find(listed, static_cast<pid_t>(running.pid()));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->bundle, dir.path() / "ChatGPT.app");
  ASSERT_TRUE(found->launchDate);
  // The launch date must be on the wall clock for this to hold: a time counted from boot would
  // give an age far beyond 20 seconds.
  const auto age = std::chrono::system_clock::now() - *found->launchDate;
  EXPECT_GT(age, 0s);
  EXPECT_LT(age, 20s);
  EXPECT_EQ(find(listed, static_cast<pid_t>(foreign.pid())), nullptr);
  EXPECT_EQ(find(listed, static_cast<pid_t>(outside.pid())), nullptr);

  const auto launched = *found->launchDate;
  EXPECT_TRUE(processes->launchDateStillMatches(found->pid, launched));
  // The date is compared exactly, with no tolerance, so that a later process given the same pid
  // does not pass for this one.
  EXPECT_FALSE(processes->launchDateStillMatches(found->pid, launched + 1ns));
  EXPECT_FALSE(processes->launchDateStillMatches(found->pid, launched - 1ns));
  EXPECT_FALSE(processes->launchDateStillMatches(static_cast<pid_t>(foreign.pid()), launched));

  // The watch is set while the process still runs, so its exit is seen whenever it comes.
  ASSERT_TRUE(processes->watch(found->pid));
  // A zero timeout only polls, and a live process yields an empty list.
  EXPECT_TRUE(processes->exited(0ms).empty());
  ASSERT_EQ(::kill(found->pid, SIGKILL), 0);
  // Reported once the process has ended, reaped or not: a zombie is no running application.
  EXPECT_EQ(processes->exited(5000ms), std::vector<pid_t>{found->pid});
  // An exit is handed out once; asking again does not repeat it.
  EXPECT_TRUE(processes->exited(0ms).empty());
  EXPECT_EQ(find(processes->running(), found->pid), nullptr);
  EXPECT_FALSE(processes->launchDateStillMatches(found->pid, launched));
}

TEST(CodexProcesses, ReadsBundleKeysAndRefusesWhatIsNoBundle) {
  TempDir dir;
  // The executable is a number, not a string: that key alone counts as absent, and the other two
  // are still read.
  testing::writeFile(dir.path() / "A.app" / "Contents" / "Info.json",
                     R"({"CFBundleIdentifier": "com.openai.codex", "CFBundleVersion": "2612", "CFBundleExecutable": 7})");
  const auto info = readBundleInfo(dir.path() / "A.app");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identifier, "com.openai.codex");
  EXPECT_EQ(info->version, "2612");
  EXPECT_FALSE(info->executable);
  // Valid JSON, but an array has no keys, so there is no bundle information.
  testing::writeFile(dir.path() / "B.app" / "Contents" / "Info.json", "[1, 2]");
  EXPECT_FALSE(readBundleInfo(dir.path() / "B.app"));
  EXPECT_FALSE(readBundleInfo(dir.path() / "C.app"));

  // Decided from the path's text alone, as none of these files exist.
  EXPECT_EQ(bundleOfExecutable("/x/ChatGPT.app/Contents/MacOS/ChatGPT"), fs::path("/x/ChatGPT.app"));
  // In turn: a folder without the .app ending, no MacOS folder, a relative path, and an executable
  // one level too deep.
  for (const char* path : {"/x/ChatGPT/Contents/MacOS/ChatGPT", "/x/ChatGPT.app/Contents/ChatGPT",
                           "ChatGPT.app/Contents/MacOS/ChatGPT", "/x/ChatGPT.app/Contents/MacOS/sub/ChatGPT"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(bundleOfExecutable(path));
  }
}

}  // namespace
}  // namespace velmora::mac::codex
