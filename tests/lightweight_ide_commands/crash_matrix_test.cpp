// The crash matrix: the set command killed right after each of its durable steps in turn (state
// writes, marker and final writes, removals), N = 1, 2, … until a run completes. After every kill
// the same command converges on the managed files and the opposite one on the user's bytes.

#include <gtest/gtest.h>

#include <map>

#include "lightweight_ide/inspection_fixture.hpp"
#include "process/bounded_output.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using velmora::testing::write_file_creating_parents;

constexpr std::string_view kBuild = "223.8836.41";

// The project's files without the restoration states and the pointer, whose ids and times differ
// from run to run.
std::map<std::string, std::string> settings_tree(const fs::path& root) {
  auto files = testing::project_tree(root);
  std::erase_if(files,
                [](const auto& file) { return file.first.find(".velmora-lightweight-ide") != std::string::npos; });
  return files;
}

class LightweightIdeCrashMatrix : public testing::InspectionProject {
 protected:
  void SetUp() override {
    InspectionProject::SetUp();
    const auto profile = context.profile_config_dir;
    write_file_creating_parents(profile / "options/ui.lnf.xml",
                                "<application>\n  <component name=\"UISettings\">\n    <option "
                                "name=\"EDITOR_TAB_LIMIT\" value=\"30\" />\n  </component>\n</application>\n");
    write_file_creating_parents(profile / "options/editor.xml",
                                "<application>\n  <component name=\"CodeVisionSettings\">\n    <option "
                                "name=\"enabled\" value=\"true\" />\n  </component>\n</application>\n");
    write_file_creating_parents(profile / "options/ide.general.xml",
                                "<application>\n  <component name=\"Registry\">\n    <entry key=\"x\" value=\"1\" "
                                "/>\n  </component>\n</application>\n");
    write_file_creating_parents(root / ".idea/settings/idea.properties", "idea.cycle.buffer.size=1024\n");
    write_file_creating_parents(root / "modules/configuration/build.gradle", "plugins {}\n");
  }

  // Runs the driver; the exit code, or -1 when it was killed.
  int run(bool enabled, std::size_t kill_step) const {
    process::CommandSpec spec(velmora::testing::helper_path("lightweight_ide_crash_driver").string());
    spec.args = {root.string(), enabled ? "on" : "off", std::string(kBuild), std::to_string(kill_step)};
    spec.env["HOME"] = dir.path().string();
    spec.env["TMPDIR"] = dir.path().string();
    auto ran = process::run_bounded_process_output(spec, std::chrono::seconds(60), 1 << 16, 1 << 16);
    EXPECT_TRUE(ran) << ran.error().text();
    if (!ran) return -2;
    EXPECT_TRUE(ran->exit_code == 0 || ran->exit_code == -1) << ran->stderr_bytes;
    return ran->exit_code;
  }

  // Kills `enabled` at every step in turn; after each kill the repeated command gives
  // `converged` and the opposite command `opposite` (both without the state files).
  void matrix(bool enabled, const std::map<std::string, std::string>& converged,
              const std::map<std::string, std::string>& opposite) {
    std::size_t step = 1;
    for (; step < 200; ++step) {
      SCOPED_TRACE(::testing::Message() << (enabled ? "on" : "off") << " killed after step " << step);
      if (run(enabled, step) == 0) break;
      ASSERT_EQ(run(enabled, 0), 0);
      EXPECT_EQ(settings_tree(root), converged);
      ASSERT_EQ(run(!enabled, 0), 0);
      EXPECT_EQ(settings_tree(root), opposite);
      // Back where the first kill started: the opposite command straight after the same kill.
      ASSERT_EQ(run(enabled, step), -1);
      ASSERT_EQ(run(!enabled, 0), 0);
      EXPECT_EQ(settings_tree(root), opposite);
    }
    EXPECT_GT(step, 10u);  // the transaction has many durable steps; every one was cut
  }
};

// The user's files and the managed ones, each proven by an uninterrupted run.
TEST_F(LightweightIdeCrashMatrix, AKilledTurnOnConvergesBothWays) {
  const auto original = testing::project_tree(root);
  ASSERT_EQ(run(true, 0), 0);
  const auto managed = settings_tree(root);
  ASSERT_NE(managed, original);
  ASSERT_EQ(run(false, 0), 0);
  ASSERT_EQ(testing::project_tree(root), original);

  matrix(true, managed, original);
  ASSERT_EQ(run(false, 0), 0);
  EXPECT_EQ(testing::project_tree(root), original);
}

TEST_F(LightweightIdeCrashMatrix, AKilledTurnOffConvergesBothWays) {
  const auto original = testing::project_tree(root);
  ASSERT_EQ(run(true, 0), 0);
  const auto managed = settings_tree(root);

  matrix(false, original, managed);
  ASSERT_EQ(run(false, 0), 0);
  EXPECT_EQ(testing::project_tree(root), original);
}

}  // namespace
}  // namespace velmora::lightweight_ide
