#include "commands/attach_agents.hpp"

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
#include "support/real_jvm.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

using ide_runtime::IdeInstallation;
using ide_runtime::RetiredDebugCategory;
using ::testing::HasSubstr;
using testing::TempDir;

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

// The fixture JVM of tests/fixtures/fake_studio_jvm, compiled once per test program: `FakeStudio`
// with the class folders a test asks for on its class path, driven over standard input.
const std::filesystem::path& fake_studio_classes() {
  static TempDir dir;
  static const bool compiled = [] {
    const auto fixture = std::filesystem::path(VELMORA_TEST_FIXTURE_DIR) / "fake_studio_jvm";
    for (const char* part : {"core", "logging", "ui"}) {
      auto javac = process::credential_free_std_command((testing::kJdk17Home / "bin/javac").string());
      javac.argv.insert(javac.argv.end(), {"-d", (dir / part).string(), "-cp", (dir / "core").string()});
      for (const auto& entry : std::filesystem::recursive_directory_iterator(fixture / part)) {
        if (entry.path().extension() == ".java") javac.argv.push_back(entry.path().string());
      }
      const auto run = process::run_std_command_bounded(std::move(javac), "javac", 65'536);
      if (!run || run->status != 0) return false;
    }
    return true;
  }();
  EXPECT_TRUE(compiled);
  return dir.path();
}

class FakeStudioJvm {
 public:
  FakeStudioJvm(const std::vector<std::string>& parts, std::vector<std::string> properties = {},
                std::optional<std::string> display = std::nullopt) {
    std::string classpath = (fake_studio_classes() / "core").string();
    for (const auto& part : parts) classpath += ":" + (fake_studio_classes() / part).string();
    platform::SpawnRequest request;
    request.program = (testing::kJdk17Home / "bin/java").string();
    request.argv = {request.program};
    request.argv.insert(request.argv.end(), properties.begin(), properties.end());
    request.argv.insert(request.argv.end(), {"-cp", classpath, "FakeStudio"});
    for (const auto& entry : platform::current_environment()) {
      if (!entry.starts_with("DISPLAY=")) request.env.push_back(entry);
    }
    if (display) request.env.push_back("DISPLAY=" + *display);
    request.in = platform::Stdio::pipe();
    request.err = platform::Stdio::null();
    auto child = platform::spawn(request);
    EXPECT_TRUE(child) << child.error().text();
    child_ = std::move(*child);
    EXPECT_EQ(line(), "ready");
  }
  ~FakeStudioJvm() {
    ::kill(child_.pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(child_.pidfd.get()), &info, WEXITED);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid); }
  std::string ask(std::string_view command) {
    const std::string text = std::string(command) + "\n";
    EXPECT_EQ(::write(child_.stdin_pipe.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return line();
  }

 private:
  std::string line() {
    std::string out;
    char c = 0;
    while (::read(child_.stdout_pipe.get(), &c, 1) == 1 && c != '\n') out.push_back(c);
    return out;
  }
  platform::SpawnedChild child_;
};

// An X server of its own (Xvfb picks a free display and names it), killed at the end.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    platform::SpawnRequest request;
    request.program = "Xvfb";
    request.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
    request.env = platform::current_environment();
    request.err = platform::Stdio::null();
    auto child = platform::spawn(request);
    if (!child) return;
    child_ = std::move(*child);
    char c = 0;
    std::string number;
    while (::read(child_.stdout_pipe.get(), &c, 1) == 1 && c != '\n') number.push_back(c);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(child_.pidfd.get()), &info, WEXITED);
  }
  const std::optional<std::string>& name() const { return name_; }

 private:
  platform::SpawnedChild child_;
  std::optional<std::string> name_;
};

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

TEST_F(ObserverAttachRealJvm, RuntimeRefusals) {
  std::filesystem::remove(app_ / "Contents/jbr/Contents/Home/bin/javac");
  std::filesystem::create_symlink(testing::kJdk17Home / "bin/javac", app_ / "Contents/jbr/Contents/Home/bin/javac");
  EXPECT_EQ(attach_build_cancel_observer(7, ide_, dir_ / "e.log", {}, [] { return ok(); }).error().text(),
            fmt::format("cannot attach IDEA Cancel-click observer to process 7: bundled JetBrains runtime `{}` does "
                        "not provide executable java/javac with Attach API",
                        (app_ / "Contents/jbr/Contents/Home").string()));
  std::filesystem::remove_all(app_ / "Contents/jbr");
  EXPECT_EQ(attach_build_cancel_observer(7, ide_, dir_ / "e.log", {}, [] { return ok(); }).error().text(),
            fmt::format("cannot attach IDEA Cancel-click observer to process 7: selected IDE `{}` does not expose a "
                        "bundled JetBrains runtime with Attach API",
                        app_.string()));
}

}  // namespace
}  // namespace velmora::commands
