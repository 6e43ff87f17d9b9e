#include "commands/attach_agents.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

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
