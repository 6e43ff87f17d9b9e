// The Open IDE flow: a Studio of the project that already runs is focused, not launched again
// (in-process, and end to end under a virtual display), and the operation lease wait is bounded.

#include "commands/open_ide/open_ide.hpp"

#include <chrono>

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "build_accelerator/locks.hpp"
#include "platform/app_activation.hpp"
#include "platform/temp_root.hpp"
#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "process_scan/scan_lookups.hpp"
#include "support/fake_studio.hpp"
#include "support/fake_studio_jvm.hpp"
#include "support/real_jvm.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A FakeStudio bundle that also passes the exact installation check, and its project with a
// wrapper that leaves a mark when it runs.
struct RunningStudioProject {
  testing::FakeStudio studio;
  fs::path root;
  RunningStudioProject() {
    testing::write_file(studio.bundle() / "Contents/Info.plist", "<plist><string>JetBrains</string></plist>\n");
    // The doubled braces are fmt escapes for literal JSON braces. Launch os and arch come from the
    // native Studio constants, so the entry fits whichever machine runs the test.
    testing::write_file(studio.bundle() / "Contents/Resources/product-info.json",
                        fmt::format(R"({{"version":"2024.1","productCode":"IC","buildNumber":"241.15989.150",)"
                                    R"("launch":[{{"os":"{}","arch":"{}","launcherPath":"../MacOS/idea"}}]}})",
                                    ide::native_studio::kNativeLaunchOs, ide::native_studio::native_launch_arch()));
    // Canonical because the tests compare this path as text with error messages and hand it to the
    // lease and the process scan.
    root = fs::canonical(studio.project("proj"));
    // $0 is the path the script was started by, so running the wrapper creates gwb.ran next to it.
    // The tests take the absence of that file as proof that no launch happened.
    testing::write_file(root / "gwb", "#!/bin/sh\ntouch \"$0.ran\"\n", 0755);
  }
  // Sets only the project and the bundle; a test that needs another field, such as
  // focus_existing_only, changes the returned copy.
  ide_runtime::OpenIdeRequest request() const {
    ide_runtime::OpenIdeRequest request;
    request.project_root = root;
    request.ide_app_path = studio.bundle();
    return request;
  }
};

// RealJvm for namespaces of its own: a run that went wrong would reach the account's lease and broker state.
// A Studio without a window (and no display): the focus writes the project's files, then fails
// the activation; the Studio still runs, so the failure stands.
TEST(OpenIdeFlowRealJvm, ARunningStudioIsHandedToTheFocusNotLaunchedAgain) {
  const RunningStudioProject project;
  const auto running = project.studio.launch_native(project.root);
  ::unsetenv("DISPLAY");
  // The error has to be the same for both values: once a running Studio is found,
  // focus_existing_only makes no difference to the path taken.
  for (const bool focus_only : {false, true}) {
    auto request = project.request();
    request.focus_existing_only = focus_only;
    const auto report = open_ide(request);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(),
              fmt::format("failed to activate existing IDE process {}: macOS rejected activation for selected IDE app "
                          "`{}`",
                          running->pid(), project.studio.bundle().string()));
  }
  EXPECT_FALSE(fs::exists(project.root / "gwb.ran"));
  // The failed focus must not have left a trusted-paths file in the project's config either.
  EXPECT_FALSE(fs::exists(project.root / ".idea/settings/config/options/trusted-paths.xml"));
}

// The running Studio is the fixture JVM started from the bundle's own runtime with Studio's
// arguments and a frame on a display of the test's own; `open-ide` as the user runs it.
class FocusRealJvm : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running. The other members can therefore
  // dereference the display name without checking it, and the bundle is sure to have its runtime.
  void SetUp() override {
    if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
    if (!display_.name()) GTEST_SKIP() << "no Xvfb";
    project_.studio.install_bundled_jdk(testing::kJdk17Home);
    ::setenv("DISPLAY", display_.name()->c_str(), 1);
  }
  // Starts java from inside the bundle, with a home path in the bundle and a properties file in
  // the project, which ties the process to both. Entries in more are added after these, and a test
  // uses them to change how the JVM behaves.
  std::unique_ptr<testing::FakeStudioJvm> start_studio(std::vector<std::string> more = {}) const {
    std::vector<std::string> properties = {
        "-Didea.home.path=" + (project_.studio.bundle() / "Contents").string(), "-Didea.platform.prefix=Studio",
        "-Didea.properties.file=" + (project_.root / ".idea/settings/idea.properties").string()};
    properties.insert(properties.end(), more.begin(), more.end());
    return std::make_unique<testing::FakeStudioJvm>(std::vector<std::string>{"ui"}, properties, display_.name(),
                                                    project_.studio.bundle() / "Contents/jbr/Contents/Home/bin/java",
                                                    "com.intellij.idea.Main");
  }
  // Inside the fixture this name hides the free open_ide, so the TEST_F bodies run the engine as a
  // separate process. A failed run is recorded and gives a null JSON value; callers check is_null
  // before they index into the report.
  nlohmann::json open_ide(std::vector<std::string> arguments) const {
    auto command = process::credential_free_std_command(velmora::testing::engine_path().string());
    command.argv.insert(command.argv.end(), {"open-ide", "--project-root", project_.root.string(), "--ide-app-path",
                                             project_.studio.bundle().string()});
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    // Passed explicitly so that the engine works on the same display as the Studio JVM.
    command.env.push_back("DISPLAY=" + *display_.name());
    const auto run = process::run_std_command_bounded(std::move(command), "Velmora", 1 << 20);
    EXPECT_TRUE(run && run->status == 0) << (run ? run->stderr_text : run.error().text());
    if (!run || run->status != 0) return nullptr;
    // The whole of stdout has to be one JSON document; with anything else in it, parse throws and
    // the test fails.
    return nlohmann::json::parse(run->stdout_text);
  }
  // Lists what is left in the temporary directory under this prefix. Tests call it after the
  // engine has exited and expect nothing. The match is by prefix alone, so an entry left there by
  // something else would count too.
  std::vector<std::string> helper_directories() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(platform::temporary_directory())) {
      if (entry.path().filename().string().starts_with("zedorizid-")) out.push_back(entry.path().string());
    }
    return out;
  }

  testing::VirtualDisplay display_;
  RunningStudioProject project_;
};

TEST_F(FocusRealJvm, TheRunningStudioIsBroughtToTheFrontWithPowerSave) {
  const auto studio = start_studio();
  const auto report = open_ide({"--power-save-mode", "on"});
  ASSERT_FALSE(report.is_null());
  const auto pid = std::to_string(studio->pid());
  EXPECT_EQ(report["launch_kind"], "activate_existing_ide");
  // launched is true for a focus as well; launch_kind is what tells an activation from a new
  // start.
  EXPECT_EQ(report["launched"], true);
  EXPECT_EQ(report["message"], "Existing IDE process " + pid + " activated");
  // The process id appears as a string, like the other arguments of the command.
  EXPECT_EQ(report["command"], nlohmann::json({"macos-activate-existing-ide-by-pid", "--pid", pid, "--ide-app-path",
                                               project_.studio.bundle().string()}));
  EXPECT_EQ(report["power_save_mode"], true);
  std::vector<std::string> codes;
  for (const auto& diagnostic : report["diagnostics"]) codes.push_back(diagnostic["code"]);
  // Other diagnostics may be present and their order is free; only these two codes are required.
  EXPECT_THAT(codes, ::testing::IsSupersetOf({"existing_ide_power_save_mode_applied", "existing_ide_process"}));
  // Asks the JVM itself, so the mode is confirmed in the running process and not only in the
  // engine's report.
  EXPECT_THAT(studio->ask("dump"), ::testing::StartsWith("power=true "));
  EXPECT_EQ(*platform::frontmost_window_process(), static_cast<pid_t>(studio->pid()));
  EXPECT_FALSE(fs::exists(project_.root / "gwb.ran"));
  EXPECT_THAT(helper_directories(), ::testing::IsEmpty());
}

TEST_F(FocusRealJvm, TheBuildAcceleratorBesideARunningStudioIsOnlyInspected) {
  const auto studio = start_studio();
  // The first element spells out its pair type because the type of the list is deduced from it;
  // the second can then be a plain braced pair. Both rounds use the same Studio, which must
  // survive the first.
  for (const auto& [choice, code] :
       {std::pair<std::string, std::string>{"on", "build_accelerator_inactive_while_ide_running"},
        {"off", "build_accelerator_observed"}}) {
    SCOPED_TRACE(choice);
    const auto report = open_ide({"--build-accelerator", choice});
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["launch_kind"], "activate_existing_ide");
    EXPECT_EQ(report["build_accelerator"]["schema_version"], "build_accelerator.v2");
    // The accelerator's diagnostic is expected last, after those of the focus. The full report is
    // printed on a mismatch, since the code alone would say little.
    EXPECT_EQ(report["diagnostics"].back()["code"], code) << report.dump();
  }
  EXPECT_FALSE(fs::exists(project_.root / "gwb.ran"));
}

TEST_F(FocusRealJvm, AStudioThatExitsMidFocusIsReportedUnavailable) {
  auto studio = start_studio({"-Dfake.exit.on.power.save=true"});
  // An exited child keeps its process id as a zombie until its parent waits for it. The engine is
  // a different process and cannot do that, so the test must reap the JVM while the engine is
  // still running.
  studio->reap_in_background();
  // The power save option matters even with the value off: the JVM was started to exit on a power
  // save request, and this is what causes one.
  const auto report = open_ide({"--power-save-mode", "off"});
  // A Studio that disappears is a normal outcome for the engine: it still exits with 0 and prints
  // a report, otherwise this would be null.
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["launch_kind"], "existing_ide_unavailable");
  EXPECT_EQ(report["launched"], false);
  EXPECT_EQ(report["message"], "Existing IDE exited before it could be focused");
  const auto& diagnostics = report["diagnostics"];
  // Must be an ASSERT: the size is unsigned, and subtracting 2 from a shorter list would wrap
  // round to a huge index.
  ASSERT_GE(diagnostics.size(), 2u);
  EXPECT_EQ(diagnostics[diagnostics.size() - 2]["code"], "existing_ide_unavailable");
  EXPECT_EQ(diagnostics.back()["code"], "existing_ide_became_unavailable");
  EXPECT_EQ(diagnostics.back()["message"],
            "Exact Studio process " + std::to_string(studio->pid()) + " exited before guarded focus completed");
  EXPECT_FALSE(fs::exists(project_.root / "gwb.ran"));
  EXPECT_THAT(helper_directories(), ::testing::IsEmpty());
}

// RealJvm: the operation lease lives under the account database's home, private in this test's namespaces.
TEST(OpenIdeFlowRealJvm, TheOperationLeaseWaitIsBounded) {
  const RunningStudioProject project;
  // Two levels: an error means the attempt failed, an empty value means that someone else holds
  // the lease. held must stay in scope until open_ide returns, because it is what makes the lease
  // busy.
  auto held = build_accelerator::try_acquire_build_accelerator_operation_lease(project.root);
  ASSERT_TRUE(held && *held) << (held ? "busy" : held.error().text());
  OpenIdeEnvironment environment;
  environment.operation_lease_wait = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto report = open_ide(project.request(), environment);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text(), "refusing to open Studio for `" + project.root.string() +
                                       "` because another Velmora operation still holds its operation lease");
  // The wait is set to 300 ms, so 3 s leaves ample room for a slow machine and still catches a
  // wait that ignores the setting.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(fs::exists(project.root / "gwb.ran"));
}

// The bundle's runtime made from the JDK runs, and a JVM it starts with Studio's arguments is the
// project's high-confidence Studio.
TEST(OpenIdeFlowRealJvm, TheBundledRuntimeRunsAStudioTheScanProves) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  const RunningStudioProject project;
  project.studio.install_bundled_jdk(testing::kJdk17Home);
  const fs::path home = project.studio.bundle() / "Contents/jbr/Contents/Home";
  const fs::path sources = project.studio.base() / "src/com/intellij/idea/Main.java";
  // The class has the name of Studio's main class, because the command line is part of what the
  // scan looks at. It prints a line, flushes it and sleeps for a minute, which keeps the process
  // alive during the scan.
  testing::write_file_creating_parents(
      sources,
      "package com.intellij.idea;\npublic class Main {\n  public static void main(String[] a) throws "
      "Exception { System.out.println(\"ready\"); System.out.flush(); Thread.sleep(60000); }\n}\n");
  const fs::path classes = project.studio.base() / "classes";
  // Compiles with the bundle's own javac, so a runtime that was not installed properly already
  // fails here. The single quotes keep paths with spaces whole in the shell.
  ASSERT_EQ(
      std::system(
          ("'" + (home / "bin/javac").string() + "' -d '" + classes.string() + "' '" + sources.string() + "'").c_str()),
      0);
  testing::ReportingChild studio(
      {(home / "bin/java").string(), "-Didea.home.path=" + (project.studio.bundle() / "Contents").string(),
       "-Didea.platform.prefix=Studio",
       "-Didea.properties.file=" + (project.root / ".idea/settings/idea.properties").string(), "-cp", classes.string(),
       "com.intellij.idea.Main"},
      {});
  const auto found = process_scan::find_high_confidence_project_studio_process_ids(project.root);
  ASSERT_TRUE(found) << found.error().text();
  // Compares the whole list: the child has to be found, and no other process may be taken for this
  // project's Studio.
  EXPECT_EQ(*found, std::vector<std::uint32_t>{static_cast<std::uint32_t>(studio.pid())});
}

}  // namespace
}  // namespace velmora::commands
