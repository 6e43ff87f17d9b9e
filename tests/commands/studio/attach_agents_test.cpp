#include "commands/studio/attach_agents.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/temp_root.hpp"
#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "support/fake_studio_jvm.hpp"
#include "support/real_jvm.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

using ide_runtime::IdeInstallation;
using ide_runtime::RetiredDebugCategory;
using testing::FakeStudioJvm;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::VirtualDisplay;

TEST(HelperSummary, StatusAndOutput) {
  EXPECT_EQ(command_output_summary({" out \n", "\terr ", 3}), "status 3; outerr");
  EXPECT_EQ(command_output_summary({"", " \n", 0}), "status 0; no output");
  EXPECT_EQ(command_output_summary({std::string(1200, 'x'), "", 1}), "status 1; " + std::string(1000, 'x'));
}

TEST(AttachHelper, BoundedCommandKillsItsGroup) {
  auto command = process::credential_free_std_command("/bin/sh");
  command.argv.insert(command.argv.end(), {"-c", "echo started; sleep 30 & sleep 30"});
  const auto start = std::chrono::steady_clock::now();
  const auto run = run_bounded_helper_command(std::move(command), std::chrono::milliseconds(300));
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_TRUE(run->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(run->output.stdout_text, "started\n");

  auto quick = process::credential_free_std_command("/bin/sh");
  quick.argv.insert(quick.argv.end(), {"-c", "echo out; echo err >&2; exit 4"});
  const auto done = run_bounded_helper_command(std::move(quick), std::chrono::seconds(30));
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->timed_out);
  EXPECT_EQ(command_output_summary(done->output), "status 4; outerr");
}

// An IDE bundle whose runtime runs the system JDK's tools, and a JVM standing in for Studio.
class ObserverAttachRealJvm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
    const auto home = app_ / "Contents/jbr/Contents/Home";
    for (const char* tool : {"java", "javac"}) {
      testing::write_file_creating_parents(
          home / "bin" / tool, fmt::format("#!/bin/sh\nexec {}/bin/{} \"$@\"\n", testing::kJdk17Home.string(), tool),
          0755);
    }
    testing::write_file(home / "release", "JAVA_VERSION=\"17.0.2\"\n");
    ide_.app_path = app_.string();
  }

  TempDir dir_;
  std::filesystem::path app_ = dir_ / "Zedorizid Studio.app";
  IdeInstallation ide_;
};

TEST_F(ObserverAttachRealJvm, InstallsWithoutALoggingManagerAsPending) {
  testing::write_file(dir_ / "FakeStudio.java",
                      "public class FakeStudio { public static void main(String[] a) throws Exception {\n"
                      "  System.out.println(\"ready\"); System.out.flush(); Thread.sleep(600000); } }\n");
  platform::SpawnRequest request;
  request.program = (testing::kJdk17Home / "bin/java").string();
  request.argv = {request.program, "-Djava.awt.headless=true", (dir_ / "FakeStudio.java").string()};
  request.env = platform::current_environment();
  request.cwd = dir_.path();
  request.out = platform::Stdio::pipe();
  request.err = platform::Stdio::null();
  auto studio = platform::spawn(request);
  ASSERT_TRUE(studio) << studio.error().text();
  char ready[6] = {};
  ASSERT_EQ(::read(studio->stdout_pipe.get(), ready, 6), 6);

  const auto evidence = dir_ / "project/.idea/settings/system/log/velmora-build-cancel-events.log";
  int checks = 0;
  const std::vector<RetiredDebugCategory> retired = {{"com.intellij.compiler.server.BuildManager", "DEBUG"}};
  const auto installed =
      attach_build_cancel_observer(static_cast<std::uint32_t>(studio->pid), ide_, evidence, retired, [&]() -> Status {
        ++checks;
        return ok();
      });
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_FALSE(*installed);
  EXPECT_EQ(checks, 1);
  for (const auto& entry : std::filesystem::directory_iterator(platform::temporary_directory())) {
    EXPECT_THAT(entry.path().filename().string(),
                ::testing::Not(::testing::StartsWith(fmt::format("zedorizid-build-cancel-observer-{}-", ::getpid()))));
  }
  // The observer's listener is alive in the Studio JVM.
  auto jcmd = process::credential_free_std_command((testing::kJdk17Home / "bin/jcmd").string());
  jcmd.argv.insert(jcmd.argv.end(), {std::to_string(studio->pid), "GC.class_histogram"});
  const auto histogram = process::run_std_command_bounded(std::move(jcmd), "jcmd", 4'194'304);
  ASSERT_TRUE(histogram);
  EXPECT_THAT(histogram->stdout_text, HasSubstr("velmora.monitor.VelmoraBuildCancelObserverAgentV1$$Lambda"));

  // A refusal right before the attach is the call's error, and the directory still goes.
  const auto refused = attach_build_cancel_observer(static_cast<std::uint32_t>(studio->pid), ide_, evidence, retired,
                                                    [] { return Status(VelmoraError::message("not the Studio")); });
  EXPECT_EQ(refused.error().text(), "not the Studio");

  ::kill(studio->pid, SIGKILL);
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(studio->pidfd.get()), &info, WEXITED);
}

TEST_F(ObserverAttachRealJvm, RetiresTheFormerDefaultsLive) {
  FakeStudioJvm studio({"logging"});
  const std::vector<RetiredDebugCategory> retired = {{"com.intellij.compiler.server.BuildManager", "DEBUG"},
                                                     {"my.user.Category", "TRACE"}};
  const auto installed =
      attach_build_cancel_observer(studio.pid(), ide_, dir_ / "events.log", retired, [] { return ok(); });
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_TRUE(*installed);
  // The retired default goes from the categories, the saved property and its logger; the user's
  // category at another level stays.
  EXPECT_EQ(studio.ask("dump"),
            "power=null buildManager=null user=FINE logging=[#my.user.Category:DEBUG;] saved=#my.user.Category");
}

TEST_F(ObserverAttachRealJvm, AnAncestorAtWarnKeepsEverything) {
  FakeStudioJvm studio({"logging"}, {"-Dfake.ancestor.warn=true"});
  const std::vector<RetiredDebugCategory> retired = {{"com.intellij.compiler.server.BuildManager", "DEBUG"}};
  const auto installed =
      attach_build_cancel_observer(studio.pid(), ide_, dir_ / "events.log", retired, [] { return ok(); });
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_FALSE(*installed);
  EXPECT_EQ(studio.ask("dump"),
            "power=null buildManager=FINE user=FINE logging=[#com.intellij.compiler.server.BuildManager:DEBUG;"
            "#my.user.Category:DEBUG;] saved=#com.intellij.compiler.server.BuildManager,#my.user.Category");
}

TEST_F(ObserverAttachRealJvm, CancelClicksUnderAVirtualDisplay) {
  VirtualDisplay display;
  if (!display.name()) GTEST_SKIP() << "no Xvfb";
  FakeStudioJvm studio({"ui"}, {}, display.name());
  const auto first = dir_ / "project/.idea/settings/system/log/first.log";
  const auto second = dir_ / "project/.idea/settings/system/log/velmora-build-cancel-events.log";
  ASSERT_TRUE(attach_build_cancel_observer(studio.pid(), ide_, first, {}, [] { return ok(); }));
  // A second attach reuses the listener and moves it to the new file.
  ASSERT_TRUE(attach_build_cancel_observer(studio.pid(), ide_, second, {}, [] { return ok(); }));
  EXPECT_EQ(studio.ask("click-other"), "clicked");
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_EQ(studio.ask("click"), "clicked");
  EXPECT_EQ(studio.ask("click"), "clicked");  // within 250 ms of the first: dropped
  const auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(second));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_THAT(lines()[0],
              ::testing::MatchesRegex(
                  "WASKICI_NMLU_SNOJM_WYXQHB_DAVQW_E5\t[0-9]+\tcom\\.intellij\\.compiler\\.progress\\.CompilerTask"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(studio.ask("click"), "clicked");
  EXPECT_EQ(lines().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(first));
}

// The Power Save agent and its attacher as the engine writes them, packed by the JDK's jar tool.
TEST_F(ObserverAttachRealJvm, PowerSaveAgentSwitchesTheMode) {
  TempDir helper;
  testing::write_file_creating_parents(helper / "velmora/power/VelmoraPowerSaveAgentV2.java",
                                       ide_runtime::power_save_agent_source());
  testing::write_file(helper / "VelmoraPowerSaveAttacher.java", ide_runtime::power_save_attacher_source());
  testing::write_file(helper / "manifest.txt",
                      "Manifest-Version: 1.0\nAgent-Class: velmora.power.VelmoraPowerSaveAgentV2\n"
                      "Boot-Class-Path: zedorizid-power-save-agent.jar\n\n");
  const auto run = [&](std::string tool, std::vector<std::string> args) {
    auto command = process::credential_free_std_command((testing::kJdk17Home / "bin" / tool).string());
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.cwd = helper.path();
    return process::run_std_command_bounded(std::move(command), tool, 65'536);
  };
  ASSERT_EQ(run("javac", {"--add-modules", "jdk.attach", "velmora/power/VelmoraPowerSaveAgentV2.java",
                          "VelmoraPowerSaveAttacher.java"})
                ->status,
            0);
  ASSERT_EQ(run("jar", {"cfm", "zedorizid-power-save-agent.jar", "manifest.txt", "velmora/power"})->status, 0);
  FakeStudioJvm studio({});
  const auto result = helper / "result.txt";
  const auto attach = [&](std::string_view choice) {
    return run("java", {"--add-modules", "jdk.attach", "-cp", helper.path().string(), "VelmoraPowerSaveAttacher",
                        std::to_string(studio.pid()), (helper / "zedorizid-power-save-agent.jar").string(),
                        fmt::format("{}::{}", choice, result.string())});
  };
  ASSERT_EQ(attach("TRUE")->status, 0);
  EXPECT_EQ(testing::read_file(result), "ok");
  EXPECT_THAT(studio.ask("dump"), ::testing::StartsWith("power=true "));
  ASSERT_EQ(attach("yes")->status, 0);
  EXPECT_THAT(studio.ask("dump"), ::testing::StartsWith("power=false "));
  EXPECT_NE(run("java", {"-cp", helper.path().string(), "VelmoraPowerSaveAttacher", "1"})->status, 0);
}

// The engine's own Power Save attach: sources written, compiled, packed and attached, the result
// judged, the diagnostic appended, the helper directory gone.
TEST_F(ObserverAttachRealJvm, PowerSaveAppliedToTheRunningIde) {
  const auto leftovers = [] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(platform::temporary_directory())) {
      if (entry.path().filename().string().starts_with(fmt::format("zedorizid-power-save-agent-{}-", ::getpid())))
        out.push_back(entry.path().string());
    }
    return out;
  };
  FakeStudioJvm studio({});
  std::vector<ide_runtime::OpenIdeDiagnostic> diagnostics;
  const auto on = apply_existing_ide_power_save_mode(studio.pid(), ide_, true, diagnostics);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_THAT(studio.ask("dump"), ::testing::StartsWith("power=true "));
  ASSERT_TRUE(apply_existing_ide_power_save_mode(studio.pid(), ide_, false, diagnostics));
  EXPECT_THAT(studio.ask("dump"), ::testing::StartsWith("power=false "));
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_EQ(diagnostics[0],
            (ide_runtime::OpenIdeDiagnostic{
                "info", "existing_ide_power_save_mode_applied",
                fmt::format("Applied Power Save Mode on to existing IDE process {} through JetBrains PowerSaveMode API",
                            studio.pid()),
                std::to_string(studio.pid())}));
  EXPECT_THAT(diagnostics[1].message, HasSubstr("Power Save Mode off"));
  EXPECT_TRUE(leftovers().empty());

  // A JVM without IntelliJ's Power Save class: the agent's stack trace is the detail.
  testing::write_file(dir_ / "Bare.java",
                      "public class Bare { public static void main(String[] a) throws Exception {\n"
                      "  System.out.println(\"ready\"); System.out.flush(); Thread.sleep(600000); } }\n");
  platform::SpawnRequest request;
  request.program = (testing::kJdk17Home / "bin/java").string();
  request.argv = {request.program, "-Djava.awt.headless=true", (dir_ / "Bare.java").string()};
  request.env = platform::current_environment();
  request.err = platform::Stdio::null();
  auto bare = platform::spawn(request);
  ASSERT_TRUE(bare) << bare.error().text();
  char ready[6] = {};
  ASSERT_EQ(::read(bare->stdout_pipe.get(), ready, 6), 6);
  const auto failed =
      apply_existing_ide_power_save_mode(static_cast<std::uint32_t>(bare->pid), ide_, true, diagnostics);
  ASSERT_FALSE(failed);
  EXPECT_THAT(
      failed.error().text(),
      ::testing::AllOf(::testing::StartsWith(fmt::format("failed to apply Power Save Mode through JetBrains "
                                                         "PowerSaveMode API for existing IDE process {}: status ",
                                                         bare->pid)),
                       HasSubstr("IDE-side agent result: java.lang.ClassNotFoundException: "
                                 "com/intellij/ide/PowerSaveMode")));
  EXPECT_EQ(diagnostics.size(), 2u);
  EXPECT_TRUE(leftovers().empty());
  ::kill(bare->pid, SIGKILL);
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(bare->pidfd.get()), &info, WEXITED);
}

TEST_F(ObserverAttachRealJvm, RuntimeRefusals) {
  std::filesystem::remove(app_ / "Contents/jbr/Contents/Home/bin/javac");
  std::filesystem::create_symlink(testing::kJdk17Home / "bin/javac", app_ / "Contents/jbr/Contents/Home/bin/javac");
  EXPECT_EQ(attach_build_cancel_observer(7, ide_, dir_ / "e.log", {}, [] { return ok(); }).error().text(),
            fmt::format("cannot attach IDEA Cancel-click observer to process 7: bundled JetBrains runtime `{}` does "
                        "not provide executable java/javac with Attach API",
                        (app_ / "Contents/jbr/Contents/Home").string()));
  std::vector<ide_runtime::OpenIdeDiagnostic> diagnostics;
  EXPECT_EQ(apply_existing_ide_power_save_mode(7, ide_, true, diagnostics).error().text(),
            fmt::format("cannot apply Power Save Mode to existing IDE process 7: bundled JetBrains runtime `{}` does "
                        "not provide executable java/javac with Attach API",
                        (app_ / "Contents/jbr/Contents/Home").string()));
  std::filesystem::remove_all(app_ / "Contents/jbr");
  EXPECT_EQ(apply_existing_ide_power_save_mode(7, ide_, true, diagnostics).error().text(),
            fmt::format("cannot apply Power Save Mode to existing IDE process 7: selected IDE `{}` does not expose a "
                        "bundled JetBrains runtime with Attach API",
                        app_.string()));
  EXPECT_EQ(attach_build_cancel_observer(7, ide_, dir_ / "e.log", {}, [] { return ok(); }).error().text(),
            fmt::format("cannot attach IDEA Cancel-click observer to process 7: selected IDE `{}` does not expose a "
                        "bundled JetBrains runtime with Attach API",
                        app_.string()));
}

}  // namespace
}  // namespace velmora::commands
