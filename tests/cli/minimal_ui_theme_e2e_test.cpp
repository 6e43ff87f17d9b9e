// `set-minimal-ui-theme` on the built engine with the fixture project's fake gwb and the Debian
// JDK: on then off byte for byte, a failing build restoring both sources, an interrupted engine
// ending the build's whole process group, and the crash matrix (killed after every durable step,
// the next run completes and the opposite run converges on the original bytes).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/engine_run.hpp"
#include "process/bounded_output.hpp"
#include "support/native_app_bundle.hpp"
#include "support/temp_dir.hpp"
#include "support/web_resources_project.hpp"
#include "theme/minimal_context.hpp"
#include "theme/minimal_transaction.hpp"
#include "theme/minimal_west_panel.hpp"
#include "theme/west_panel_fixture.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using theme::minimal::kLegacyHelperPath;
using theme::minimal::kLegacyTestPath;
using theme::minimal::kStylesheetPath;
using theme::minimal::kWestPanelPath;

// The fixture's gwb with the pids of its shell and of a sleeping grandchild written down.
constexpr std::string_view kThemeWrapper = R"sh(#!/bin/sh
echo "args: $0 $*"
"$JAVA_HOME/bin/java" -version 2>&1
echo $$ > .gwb-pid
: > .gwb-started
if [ -f .gwb-fork ]; then /bin/sleep 30 & echo $! > .gwb-grandchild; fi
if [ -f .gwb-sleep ]; then read seconds < .gwb-sleep; /bin/sleep "$seconds"; fi
if [ -f .gwb-exit ]; then read status < .gwb-exit; echo "webResources broke" >&2; exit "$status"; fi
)sh";

class MinimalUiThemeEngine : public ::testing::Test {
 protected:
  TempDir tmp;
  WebResourcesProject project{tmp / "project"};
  fs::path private_tmp = tmp / "tmp";
  const std::string stylesheet = ".mine { color: red; }\n";

  void SetUp() override {
    fs::create_directories(private_tmp);
    ::chmod(private_tmp.c_str(), 0700);
    fs::create_directories(tmp / "home");
    project.wrapper(kThemeWrapper);
    put(kStylesheetPath, stylesheet);
    put(kWestPanelPath, theme::testing::source(true));
  }
  void put(std::string_view relative, std::string_view text) const {
    fs::create_directories((project.root / relative).parent_path());
    write_file(project.root / relative, text, 0600);
  }
  std::string at(std::string_view relative) const { return read_file(project.root / relative); }
  // The theme's sources and every other entry beside them.
  std::map<std::string, std::string> sources() const {
    std::map<std::string, std::string> out;
    for (const auto* dir : {"modules/configuration/webresources/sass/customer", "modules/configuration/webresources/ts/comp",
                            "modules/configuration/webresources/ts/test/comp"}) {
      if (!fs::exists(project.root / dir)) continue;
      for (const auto& entry : fs::directory_iterator(project.root / dir)) {
        out[fs::relative(entry.path(), project.root).string()] = read_file(entry.path());
      }
    }
    return out;
  }
  EngineRun set(std::string_view enabled) const {
    return run_engine({"set-minimal-ui-theme", "--project-root", project.root.string(), "--enabled", std::string(enabled)},
                      {.env = {{"HOME", (tmp / "home").string()}, {"TMPDIR", private_tmp.string()}}});
  }
  // Once the sleeping build has forked its grandchild: the pid of the gwb's shell, its group's leader.
  pid_t wait_for_the_build(std::chrono::steady_clock::time_point started) const {
    while (!fs::exists(project.root / ".gwb-grandchild") &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return std::stoi(read_file(project.root / ".gwb-pid"));
  }
  // The crash driver; its exit code, or -1 when it was killed.
  int drive(bool enable, std::size_t kill_step) const {
    process::CommandSpec spec(helper_path("theme_crash_driver").string());
    spec.args = {project.root.string(), enable ? "on" : "off", std::to_string(kill_step)};
    spec.env["HOME"] = (tmp / "home").string();
    spec.env["TMPDIR"] = private_tmp.string();
    auto ran = process::run_bounded_process_output(spec, std::chrono::seconds(60), 1 << 16, 1 << 16);
    EXPECT_TRUE(ran) << ran.error().text();
    if (!ran) return -2;
    EXPECT_TRUE(ran->exit_code == 0 || ran->exit_code == -1) << ran->stderr_bytes;
    return ran->exit_code;
  }
};

TEST_F(MinimalUiThemeEngine, OnThenOffLeavesTheSourcesByteForByteRealJvm) {
  const auto before = sources();
  const auto on = set("on");
  ASSERT_EQ(on.exit_status, 0) << on.err;
  const auto json = nlohmann::ordered_json::parse(on.out);
  EXPECT_EQ(json["schema_version"], "minimal_ui_theme.v1");
  EXPECT_EQ(json["message"], "Minimal UI Theme was applied and Web Resources completed");
  EXPECT_EQ(json["effective_enabled"], true);
  EXPECT_EQ(json["web_resources_ran"], true);
  EXPECT_TRUE(fs::exists(project.root / ".gwb-started"));
  EXPECT_NE(at(kStylesheetPath), stylesheet);

  const auto again = set("on");
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(again.out)["message"],
            "Minimal UI Theme is already enabled and Web Resources is current");

  const auto off = set("off");
  ASSERT_EQ(off.exit_status, 0) << off.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(off.out)["message"], "Minimal UI Theme was removed and Web Resources completed");
  EXPECT_EQ(sources(), before);
}

TEST_F(MinimalUiThemeEngine, AFailingBuildRestoresBothSourcesRealJvm) {
  const auto before = sources();
  write_file(project.root / ".gwb-exit", "2\n");
  const auto failed = set("on");
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.out, "");
  // Both of the build's outputs reach the user.
  EXPECT_TRUE(failed.err.starts_with("command `gwb webResources` failed with status 2: webResources broke\n")) << failed.err;
  EXPECT_NE(failed.err.find("args: ./. webResources"), std::string::npos) << failed.err;
  EXPECT_EQ(sources(), before);
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// Whether any process other than a zombie is still in the group.
bool group_has_live_members(pid_t group) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z') return true;
  }
  return false;
}

TEST_F(MinimalUiThemeEngine, AnInterruptedEngineEndsTheWholeBuildAndRestoresRealJvm) {
  const auto before = sources();
  write_file(project.root / ".gwb-sleep", "30\n");
  write_file(project.root / ".gwb-fork", "");
  EngineRun result;
  std::thread engine([&] { result = set("on"); });
  const auto started = std::chrono::steady_clock::now();
  const pid_t leader = wait_for_the_build(started);
  const pid_t engine_pid = parent_of(leader);  // the wrapper's parent is the engine
  ASSERT_GT(engine_pid, 1);
  ASSERT_EQ(::kill(engine_pid, SIGTERM), 0);
  engine.join();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "Minimal UI Theme Web Resources build was interrupted before it completed\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_FALSE(group_has_live_members(leader));
  EXPECT_EQ(sources(), before);
}

TEST_F(MinimalUiThemeEngine, TheLossOfTheNativeParentEndsTheBuildAndRestoresRealJvm) {
  const auto before = sources();
  write_file(project.root / ".gwb-sleep", "30\n");
  write_file(project.root / ".gwb-fork", "");
  const NativeAppBundle app = make_native_app_bundle(tmp / "Applications");
  // The shell becomes the engine, so the app is the engine's direct parent.
  const std::string script = "exec \"$0\" set-minimal-ui-theme --project-root \"$1\" --enabled on --native-parent-pid $PPID";
  std::thread runner([&] {
    run_under_app(app.executable, "/bin/sh", {"-c", script, engine_path().string(), project.root.string()},
                  {{"HOME", (tmp / "home").string()}, {"TMPDIR", private_tmp.string()}});
  });
  const auto started = std::chrono::steady_clock::now();
  const pid_t leader = wait_for_the_build(started);
  const pid_t engine = parent_of(leader);
  const pid_t owner = parent_of(engine);
  ASSERT_GT(owner, 1);
  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  runner.join();
  // The orphaned engine notices within a watch interval, ends the build and restores the sources.
  const auto engine_running = [engine] {
    std::ifstream stat("/proc/" + std::to_string(engine) + "/stat");
    std::string line;
    return std::getline(stat, line) && line.substr(line.rfind(')') + 2, 1) != "Z";
  };
  while (engine_running() && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(engine_running());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_FALSE(group_has_live_members(leader));
  EXPECT_EQ(sources(), before);
}

TEST_F(MinimalUiThemeEngine, KilledAfterEveryDurableStepTheNextRunFinishesRealJvm) {
  const auto original = sources();
  ASSERT_EQ(drive(true, 0), 0);
  const auto applied = sources();
  ASSERT_EQ(drive(false, 0), 0);
  ASSERT_EQ(sources(), original);
  // Only the theme's documented temporary siblings may stay behind a kill; they never block a run.
  const auto without_temporaries = [this] {
    auto tree = sources();
    std::erase_if(tree, [](const auto& entry) { return entry.first.ends_with(".minimal-ui-theme.tmp"); });
    return tree;
  };
  std::size_t step = 1;
  for (; step < 100; ++step) {
    SCOPED_TRACE(::testing::Message() << "on killed after step " << step);
    if (drive(true, step) == 0) break;
    ASSERT_EQ(drive(true, 0), 0);
    EXPECT_EQ(without_temporaries(), applied);
    ASSERT_EQ(drive(false, 0), 0);
    EXPECT_EQ(without_temporaries(), original);
    ASSERT_EQ(drive(true, step), -1);
    ASSERT_EQ(drive(false, 0), 0);
    EXPECT_EQ(without_temporaries(), original);
  }
  EXPECT_GE(step, 9u);  // the pending write, the west panel write and the journal's removal, three steps each
}

TEST_F(MinimalUiThemeEngine, AnInterruptedRetirementOfTheEarlierChangeIsFinishedRealJvm) {
  // The earlier change in place: its west panel patch, helper and test.
  std::string west = theme::testing::replace_all(theme::testing::source(false), "gwTypes\";\n",
                                                 "gwTypes\";\nimport {syncAbsoluteWestPanelOffsets} from "
                                                 "\"./gwWestPanelLayout\";\n");
  west = theme::testing::replace_all(west, "min\");\n    if (recalculateCenterPanel)",
                                     "min\");\n    syncAbsoluteWestPanelOffsets(wp);\n    if (recalculateCenterPanel)");
  const auto lay_out = [&] {
    for (const auto& entry : sources()) fs::remove(project.root / entry.first);
    put(kStylesheetPath, stylesheet);
    put(kWestPanelPath, west);
    put(kLegacyHelperPath, theme::minimal_west_panel::accepted_earlier_helper_texts()[1]);
    put(kLegacyTestPath, theme::minimal::accepted_earlier_test_text());
  };
  lay_out();
  ASSERT_EQ(drive(false, 0), 0);
  const auto retired = sources();
  ASSERT_EQ(retired.size(), 4u);  // the two sources and the two quarantined files
  std::size_t step = 1;
  for (; step < 100; ++step) {
    SCOPED_TRACE(::testing::Message() << "off killed after step " << step);
    lay_out();
    if (drive(false, step) == 0) break;
    // Enabling waits for the pending disable; an off run finishes it.
    const auto on = set("on");
    EXPECT_TRUE(on.exit_status == 0 || on.err.find("cannot enable while an earlier disable cleanup is pending") !=
                                           std::string::npos)
        << on.err;
    if (on.exit_status == 0) continue;  // killed before the first write: nothing was pending
    ASSERT_EQ(drive(false, 0), 0);
    auto tree = sources();
    std::erase_if(tree, [](const auto& entry) { return entry.first.ends_with(".minimal-ui-theme.tmp"); });
    EXPECT_EQ(tree.size(), 4u);
    EXPECT_EQ(at(kStylesheetPath), stylesheet);
    EXPECT_EQ(at(kWestPanelPath), theme::testing::source(false));
  }
  EXPECT_GE(step, 10u);
}

}  // namespace
}  // namespace velmora::testing
