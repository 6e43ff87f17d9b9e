// The inspection's single repeat and the dry run's refusal when the state changes under it, in
// process: the broker's side comes from a launch model of the test's own, everything else is the
// engine's (files, locks, the Studio scan). The project locks live in the account home, so these
// tests run in a private namespace with a home of their own (their names end in PrivateHome).

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "build_accelerator/locks.hpp"
#include "build_accelerator_commands/commands.hpp"
#include "build_accelerator_commands/studio_scan.hpp"
#include "confined_fs/stage_hook.hpp"
#include "jps_launch/launch_status.hpp"
#include "support/build_project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::build_accelerator {
namespace {

namespace fs = std::filesystem;
using headless_jps::HeadlessJpsStatus;
using headless_jps::LaunchStatusInputs;

const std::string kDigest(64, 'a');

// Where the locks go unless a home is given; these tests must not reach the real one.
const char* why_not_private() {
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr || entry->pw_dir == nullptr) return "the account has no home";
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == entry->pw_dir) return nullptr;
  }
  return "the account home is not private here (ctest runs these tests in namespaces of their own)";
}

struct AcceleratedProject {
  testing::TempDir dir;
  fs::path root = fs::canonical(testing::write_build_project(dir / "project"));
  fs::path app = dir / "IDEA.app";
  fs::path settings = root / ".idea/settings/config/options/ide.general.xml";
  AcceleratedProject() {
    testing::write_file_creating_parents(app / "Contents/Resources/product-info.json", "{}");
    testing::write_file_creating_parents(
        settings, "<application>\n  <component name=\"Registry\">\n    <entry key=\"x\" value=\"1\" />\n  </component>\n"
                  "</application>\n");
  }
};

// The broker's answers, one per inspection in order: a `cold` status of the selection's launch, or
// nothing (the observer then reports the broker unavailable). Past the script's end it stays cold.
class ScriptedBroker final : public headless_jps::LaunchModel {
 public:
  std::vector<bool> answers;
  std::size_t inspections = 0;

  Status validate_inspection_application(const fs::path&, std::string_view) override { return ok(); }
  Result<LaunchStatusInputs> discover_build_main_launch(const fs::path& root, const std::optional<fs::path>& ide,
                                                        const std::optional<std::string>&) override {
    LaunchStatusInputs launch;
    launch.project_root = root;
    launch.product_build = "IU-243.1";
    launch.jdk_version = "17.0.9";
    launch.generation_fingerprint = kDigest;
    launch.ide_home = fs::canonical(*ide / "Contents");
    launch.java_executable = launch.ide_home / "jbr/bin/java";
    launch.compile_server_root = root / ".idea/settings/system/compile-server";
    launch.fs_state_path = launch.compile_server_root / "fs_state.dat";
    return launch;
  }
  Result<HeadlessJpsStatus> inspect_selection_for_launch(const LaunchStatusInputs& launch,
                                                         std::string_view application) override {
    const bool answers_now = inspections >= answers.size() || answers[inspections];
    ++inspections;
    if (!answers_now) return VelmoraError::message("the broker did not answer");
    headless_jps::HeadlessJpsIdentity identity = headless_jps::launch_identity(launch);
    identity.application_name = std::string(application);
    identity.request_kind = "application_make";
    identity.scope_parameter_fingerprint = kDigest;
    identity.request_fingerprint = kDigest;
    return headless_jps::status_for_launch(launch, std::move(identity), {});
  }
};

bool reports_code(const BuildAcceleratorReport& report, std::string_view code) {
  return std::find(report.warning_codes.begin(), report.warning_codes.end(), code) != report.warning_codes.end();
}

TEST(BuildAcceleratorInspectionPrivateHome, AnUnhealthyInspectionIsRepeatedOnceAndTheRepeatIsReported) {
  if (const char* why = why_not_private()) GTEST_SKIP() << why;
  const AcceleratedProject project;
  const struct {
    std::vector<bool> answers;
    std::size_t inspections;
    bool unhealthy;  // the reported result
  } cases[] = {
      {{true}, 1, false},                // healthy at once: no repeat
      {{false, true}, 2, false},         // the repeat's result is the one reported
      {{false, false, true}, 2, true},   // only one repeat, whatever it says
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers.size());
    ScriptedBroker broker;
    broker.answers = c.answers;
    headless_jps::SelectionObserver observer(broker);
    auto report = inspect_build_accelerator_with_inspector({project.root, "Server", project.app}, observer);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(broker.inspections, c.inspections);
    EXPECT_EQ(reports_code(*report, "broker_unhealthy"), c.unhealthy);
    EXPECT_TRUE(reports_code(*report, "not_started"));
  }
}

// A change between the dry run's read of the state and its report: the settings file rewritten, or
// the project lock file appearing, right after the first read of the settings.
TEST(BuildAcceleratorDryRunPrivateHome, AStateChangeDuringTheDryRunIsRefused) {
  if (const char* why = why_not_private()) GTEST_SKIP() << why;
  const AcceleratedProject project;
  const BuildAcceleratorContext context = *resolve_context(project.root);
  const fs::path lock_file = *build_accelerator_lock_directory(context) / (context.project_id + ".lock");
  ScriptedBroker broker;
  BuildAcceleratorServices services;
  services.launch_model = &broker;
  services.studio_scan = engine_studio_scanner();
  // Rewritten in place with as many bytes, so the read that just ended stays a sound read.
  const auto rewrite_settings = [&] {
    const std::string text = testing::read_file(project.settings);
    std::fstream file(project.settings, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(text.find("value=\"1\"") + 7));
    file.put('2');
  };
  const auto take_the_lock = [&] { ASSERT_TRUE(BuildAcceleratorLock::acquire_named(context, "lock")); };
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {{"nothing changes", {}}, {"settings rewritten", rewrite_settings}, {"lock file made", take_the_lock}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(lock_file, ignored);
    bool changed = false;
    const auto previous = confined_fs::set_stage_hook([&](std::string_view stage, std::string_view name) {
      if (changed || !c.change || stage != "after the bytes were read" || name != "ide.general.xml") return;
      changed = true;
      c.change();
    });
    const auto report = set_build_accelerator({project.root, "Server", project.app, true, true}, services);
    confined_fs::set_stage_hook(previous);
    if (!c.change) {
      ASSERT_TRUE(report) << report.error().text();
      EXPECT_TRUE(report->dry_run);
      EXPECT_FALSE(fs::exists(lock_file));
      continue;
    }
    EXPECT_TRUE(changed);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(),
              "Build Accelerator state changed while preparing the read-only dry run; retry the request");
  }
}

}  // namespace
}  // namespace velmora::build_accelerator
