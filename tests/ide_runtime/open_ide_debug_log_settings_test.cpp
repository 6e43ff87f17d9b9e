#include "ide_runtime/open_ide_debug_log_settings.hpp"

#include <gtest/gtest.h>

#include "ide_runtime/profile_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using testing::profile::put;

struct DebugSettingsFixture {
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "project";
  fs::path options = root / ".idea/settings/config/options";
  DebugSettingsFixture() { fs::create_directories(root); }
};

TEST(DebugLogSettingsPreparation, NothingToDoWithoutFilesOrChoice) {
  DebugSettingsFixture f;
  auto preparation = open_ide_debug_log_settings_prepared_files(f.root, std::nullopt);
  ASSERT_TRUE(preparation) << preparation.error().text();
  EXPECT_TRUE(preparation->files.empty());
  EXPECT_TRUE(preparation->diagnostics.empty());
  EXPECT_EQ(write_open_ide_debug_log_settings_now(f.root, std::nullopt), false);
}

TEST(DebugLogSettingsPreparation, PowerSaveAndRetiredDefaults) {
  DebugSettingsFixture f;
  put(f.options / "log-categories.xml",
      "<application>\n  <component name=\"Logs.Categories\"><![CDATA[{\"categories\":[{\"category\":"
      "\"org.jetbrains.jps.cmdline.BuildMain\",\"level\":\"DEBUG\"},{\"category\":\"mine\",\"level\":\"ALL\"}]}]]>"
      "</component>\n</application>\n");
  auto preparation = open_ide_debug_log_settings_prepared_files(f.root, true);
  ASSERT_TRUE(preparation) << preparation.error().text();
  ASSERT_EQ(preparation->files.size(), 2u);
  EXPECT_EQ(preparation->files[0].path, f.options / "other.xml");
  EXPECT_TRUE(std::holds_alternative<ExpectedAbsent>(preparation->files[0].expected_current));
  EXPECT_EQ(preparation->files[1].path, f.options / "log-categories.xml");
  EXPECT_TRUE(std::holds_alternative<ExpectedMatches>(preparation->files[1].expected_current));
  std::vector<std::string> codes;
  for (const auto& diagnostic : preparation->diagnostics) codes.push_back(diagnostic.code);
  EXPECT_EQ(codes,
            (std::vector<std::string>{"project_legacy_debug_log_settings_prepared", "project_power_save_mode_prepared",
                                      "project_debug_log_settings_prepared"}));
  EXPECT_EQ(preparation->diagnostics[1].message,
            "Project-local Studio Power Save Mode will be enabled before opening or focusing Studio");
  EXPECT_EQ(preparation->diagnostics[1].source, "true");

  ASSERT_EQ(write_open_ide_debug_log_settings_now(f.root, true), true);
  EXPECT_EQ(testing::read_file(f.options / "log-categories.xml"),
            "<application>\n  <component name=\"Logs.Categories\"><![CDATA[{\"categories\":[{\"category\":\"mine\","
            "\"level\":\"ALL\"}]}]]></component>\n</application>\n");
  EXPECT_EQ(write_open_ide_debug_log_settings_now(f.root, true), false);
}

TEST(DebugLogSettingsPreparation, NonPlainFilesAreRefusedAllOrNothing) {
  DebugSettingsFixture f;
  fs::create_directories(f.options / "log-categories.xml");
  const auto preparation = open_ide_debug_log_settings_prepared_files(f.root, true);
  ASSERT_FALSE(preparation);
  EXPECT_EQ(preparation.error().text(), "refusing to update Studio debug log categories through non-plain file `" +
                                            (f.options / "log-categories.xml").string() + "`");
  put(f.dir / "target.xml", "<application/>");
  fs::create_symlink(f.dir / "target.xml", f.options / "other.xml");
  EXPECT_EQ(open_ide_debug_log_settings_prepared_files(f.root, std::nullopt).error().text(),
            "refusing to update Studio legacy debug log settings through non-plain file `" +
                (f.options / "other.xml").string() + "`");
}

}  // namespace
}  // namespace velmora::ide_runtime
