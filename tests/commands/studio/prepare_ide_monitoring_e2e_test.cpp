// `prepare-ide-monitoring` end to end: the built engine on a project with one server Application,
// without a Studio, with the fake Studio JVM (started from the bundle's own runtime with Studio's
// arguments, attached to for real) and with two of them. RealJvm: the namespaces of its own keep
// other tests' Studios out of its scans.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "project/zedorizid_project.hpp"
#include "support/fake_studio.hpp"
#include "support/fake_studio_jvm.hpp"
#include "support/real_jvm.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kProperty = "velmora.ide.console.output.file";

class PrepareIdeMonitoringRealJvm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
    testing::write_file(studio_.bundle() / "Contents/Info.plist", "<plist><string>JetBrains</string></plist>\n");
    testing::write_file(studio_.bundle() / "Contents/Resources/product-info.json",
                        fmt::format(R"({{"version":"2024.1","productCode":"IC","buildNumber":"241.15989.150",)"
                                    R"("launch":[{{"os":"{}","arch":"{}","launcherPath":"../MacOS/idea"}}]}})",
                                    ide::native_studio::kNativeLaunchOs, ide::native_studio::native_launch_arch()));
    studio_.install_bundled_jdk(testing::kJdk17Home);
    root_ = fs::canonical(studio_.project("proj"));
    fs::remove(root_ / ".idea/settings/idea.properties");
    testing::write_file(root_ / ".idea/workspace.xml",
                        "<?xml version=\"1.0\"?>\n<project version=\"4\">\n  <component name=\"RunManager\">\n"
                        "    <configuration name=\"Server\" type=\"Application\" factoryName=\"Application\">\n"
                        "      <option name=\"MAIN_CLASS_NAME\" value=\"com.zedorizid.commons.jetty."
                        "GWServerJettyServerMain\" />\n      <option name=\"VM_PARAMETERS\" value=\"-Xmx2g\" />\n"
                        "    </configuration>\n  </component>\n</project>\n");
  }
  json prepare(std::vector<std::string> more = {}) const {
    auto command = process::credential_free_std_command(velmora::testing::engine_path().string());
    command.argv.insert(command.argv.end(), {"prepare-ide-monitoring", "--project-root", root_.string(),
                                             "--ide-app-path", studio_.bundle().string()});
    command.argv.insert(command.argv.end(), more.begin(), more.end());
    const auto run = process::run_std_command_bounded(std::move(command), "Velmora", 1 << 20);
    EXPECT_TRUE(run && run->status == 0) << (run ? run->stderr_text : run.error().text());
    if (!run || run->status != 0) return nullptr;
    return json::parse(run->stdout_text);
  }
  std::unique_ptr<testing::FakeStudioJvm> start_studio() const {
    return std::make_unique<testing::FakeStudioJvm>(
        std::vector<std::string>{"logging"},
        std::vector<std::string>{"-Djava.awt.headless=true",
                                 "-Didea.home.path=" + (studio_.bundle() / "Contents").string(),
                                 "-Didea.platform.prefix=Studio",
                                 "-Didea.properties.file=" + (root_ / ".idea/settings/idea.properties").string()},
        std::nullopt, studio_.bundle() / "Contents/jbr/Contents/Home/bin/java", "com.intellij.idea.Main");
  }
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_regular_file()) out[entry.path().string()] = testing::read_file(entry.path());
    }
    return out;
  }
  static std::vector<std::string> codes(const json& report) {
    std::vector<std::string> out;
    for (const auto& diagnostic : report.value("diagnostics", json::array())) out.push_back(diagnostic["code"]);
    return out;
  }

  testing::FakeStudio studio_;
  fs::path root_;
};

TEST_F(PrepareIdeMonitoringRealJvm, ADryRunPlansAndARealRunArmsWithoutAStudio) {
  const auto before = files();
  const auto planned = prepare({"--dry-run"});
  ASSERT_FALSE(planned.is_null());
  EXPECT_EQ(files(), before);
  EXPECT_EQ(planned["cancel_click_observer_status"], "dry_run");
  EXPECT_EQ(planned["studio_properties_changed"], true);
  EXPECT_EQ(planned["ide_console_captures"],
            json::parse(R"([{"application_name":"Server","changed":true,"reused":false}])"));
  EXPECT_THAT(codes(planned), ::testing::Contains("ide_console_capture_reservation_planned"));
  EXPECT_FALSE(planned.contains("ide_pid"));

  const auto report = prepare();
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["cancel_click_observer_status"], "ide_not_running");
  EXPECT_EQ(
      report["message"],
      "Project-local IDEA logging settings are prepared; Cancel-click observation awaits a running Studio process");
  const fs::path evidence = root_ / ".idea/settings/system/log/velmora-build-cancel-events.log";
  EXPECT_EQ(report["cancel_event_path"], evidence.string());
  EXPECT_EQ(testing::read_file(evidence), "");
  EXPECT_THAT(codes(report), ::testing::Contains("ide_console_capture_armed"));
  // One saved output file, the property naming the same file, an empty owner-only file.
  project::ZedorizidProject project(root_);
  const auto server = project.find_run_configuration_by_type_and_name("Application", "Server");
  ASSERT_TRUE(server) << server.error().text();
  const auto capture = server->consistent_ide_console_capture_path(kProperty);
  ASSERT_TRUE(capture);
  EXPECT_EQ(server->ide_console_capture_references(kProperty), std::vector<std::string>{*capture});
  struct stat st {};
  ASSERT_EQ(::stat(capture->c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // At once again: the unused capture is kept.
  const auto again = prepare();
  EXPECT_EQ(again["ide_console_captures"],
            json::parse(R"([{"application_name":"Server","changed":false,"reused":true}])"));
}

TEST_F(PrepareIdeMonitoringRealJvm, TheObserverIsAttachedToTheOneStudioAndTwoAreAmbiguous) {
  const auto studio = start_studio();
  const auto report = prepare();
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["cancel_click_observer_status"], "attached");
  EXPECT_EQ(report["ide_pid"], studio->pid());
  EXPECT_THAT(codes(report), ::testing::IsSupersetOf(
                                 {"idea_logging_defaults_retired_live", "idea_build_cancel_click_observer_attached"}));
  // The observer's classes are loaded in the Studio JVM.
  auto jcmd = process::credential_free_std_command((testing::kJdk17Home / "bin/jcmd").string());
  jcmd.argv.insert(jcmd.argv.end(), {std::to_string(studio->pid()), "GC.class_histogram"});
  const auto histogram = process::run_std_command_bounded(std::move(jcmd), "jcmd", 4'194'304);
  ASSERT_TRUE(histogram);
  EXPECT_THAT(histogram->stdout_text, ::testing::HasSubstr("velmora.monitor.VelmoraBuildCancelObserverAgentV1"));

  const auto second = start_studio();
  const auto ambiguous = prepare();
  ASSERT_FALSE(ambiguous.is_null());
  EXPECT_EQ(ambiguous["cancel_click_observer_status"], "skipped_ambiguous");
  EXPECT_THAT(codes(ambiguous), ::testing::Contains("idea_build_cancel_click_observer_skipped"));
}

}  // namespace
}  // namespace velmora::commands
