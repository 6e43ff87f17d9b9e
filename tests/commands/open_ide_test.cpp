// The Open IDE flow in-process: a Studio of the project that already runs is handed to the focus
// (which this system refuses before any write), and the operation lease wait is bounded.

#include "commands/open_ide.hpp"

#include <chrono>

#include "build_accelerator/locks.hpp"
#include "process_scan/scan_lookups.hpp"
#include "support/fake_studio.hpp"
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
    testing::write_file(studio.bundle() / "Contents/Resources/product-info.json",
                        fmt::format(R"({{"version":"2024.1","productCode":"IC","buildNumber":"241.15989.150",)"
                                    R"("launch":[{{"os":"{}","arch":"{}","launcherPath":"../MacOS/idea"}}]}})",
                                    ide::native_studio::kNativeLaunchOs, ide::native_studio::native_launch_arch()));
    root = fs::canonical(studio.project("proj"));
    testing::write_file(root / "gwb", "#!/bin/sh\ntouch \"$0.ran\"\n", 0755);
  }
  ide_runtime::OpenIdeRequest request() const {
    ide_runtime::OpenIdeRequest request;
    request.project_root = root;
    request.ide_app_path = studio.bundle();
    return request;
  }
};

// RealJvm for namespaces of its own: a run that went wrong would reach the account's lease and broker state.
TEST(OpenIdeFlowRealJvm, ARunningStudioIsHandedToTheFocusNotLaunchedAgain) {
  const RunningStudioProject project;
  const auto running = project.studio.launch_native(project.root);
  const auto properties = testing::read_file(project.root / ".idea/settings/idea.properties");
  for (const bool focus_only : {false, true}) {
    const auto report = open_ide_with_mode(project.request(), focus_only, std::nullopt, std::nullopt);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(),
              "macOS does not report a running application for IDE process " + std::to_string(running->pid()));
  }
  EXPECT_FALSE(fs::exists(project.root / "gwb.ran"));
  EXPECT_EQ(testing::read_file(project.root / ".idea/settings/idea.properties"), properties);
  EXPECT_FALSE(fs::exists(project.root / ".idea/settings/config/options/trusted-paths.xml"));
}

// RealJvm: the operation lease lives under the account database's home, private in this test's namespaces.
TEST(OpenIdeFlowRealJvm, TheOperationLeaseWaitIsBounded) {
  const RunningStudioProject project;
  auto held = build_accelerator::try_acquire_build_accelerator_operation_lease(project.root);
  ASSERT_TRUE(held && *held) << (held ? "busy" : held.error().text());
  OpenIdeEnvironment environment;
  environment.operation_lease_wait = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto report = open_ide_with_mode(project.request(), false, std::nullopt, std::nullopt, environment);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text(), "refusing to open Studio for `" + project.root.string() +
                                       "` because another Velmora operation still holds its operation lease");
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
  testing::write_file_creating_parents(
      sources,
      "package com.intellij.idea;\npublic class Main {\n  public static void main(String[] a) throws "
      "Exception { System.out.println(\"ready\"); System.out.flush(); Thread.sleep(60000); }\n}\n");
  const fs::path classes = project.studio.base() / "classes";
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
  EXPECT_EQ(*found, std::vector<std::uint32_t>{static_cast<std::uint32_t>(studio.pid())});
}

}  // namespace
}  // namespace velmora::commands
