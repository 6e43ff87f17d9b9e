/*
 * Checks two inspections that come before a native IDE build: whether the selected installation
 * has a usable executable, and where a profile directory named in idea.properties really lies.
 * Each test puts files and links in a temporary directory and folds the possible results into one
 * string, so that ready, unavailable, absent and refused cases can be compared in the same way.
 * The files are real because the answers depend on permission bits and on where symbolic links
 * lead.
 */
#include "ide_runtime/native_build_inspection.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

TEST(NativeBuildInspection, TheExecutableMustBeAPlainExecutableFile) {
  testing::TempDir dir;
  // Resolves links in the temporary path itself, so a refusal can only come from the links made
  // below and the expected paths match as text.
  const fs::path base = fs::canonical(dir.path());
  write_file(base / "idea", "#!/bin/sh\n", 0755);
  write_file(base / "plain", "", 0644);
  // The link leads to a file that would be accepted. It is still refused as not plain, so the path
  // itself is examined and not just its target.
  fs::create_symlink(base / "idea", base / "link");
  IdeInstallation installation;
  installation.app_path = "/Applications/Studio.app";
  // Sets the executable on the shared installation and gives either the reason it is unavailable
  // or "ready" with the path. An unusable executable is an ordinary value of the inspection, not
  // an error.
  const auto reason = [&](std::optional<fs::path> executable) -> std::string {
    installation.executable_path = executable ? std::optional<std::string>(executable->string()) : std::nullopt;
    const auto inspected = inspect_ide_script_executable(installation).value();
    if (const auto* unavailable = std::get_if<UnavailableNativeRoute>(&inspected)) return unavailable->reason;
    return "ready " + std::get<ReadyIdeScriptExecutable>(inspected).path.string();
  };
  EXPECT_EQ(reason(std::nullopt),
            "selected IntelliJ app `/Applications/Studio.app` has no verified executable for native Build Project");
  EXPECT_EQ(reason(base / "gone"),
            "selected IntelliJ executable `" + (base / "gone").string() + "` is unavailable for native Build Project");
  EXPECT_EQ(reason(base / "link"), "selected IntelliJ executable `" + (base / "link").string() + "` is not a plain file");
  EXPECT_EQ(reason(base / "plain"), "selected IntelliJ executable `" + (base / "plain").string() + "` is not executable");
  EXPECT_EQ(reason(base / "idea"), "ready " + (base / "idea").string());
}

TEST(NativeBuildInspection, ProfileDirectoriesMustLieStrictlyInsideTheProject) {
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path root = base / "pc";
  fs::create_directories(root / ".idea/settings/config");
  fs::create_directories(base / "outside");
  // This entry lies inside the project by name but leads outside it, so comparing path text alone
  // would wrongly accept it.
  fs::create_directory_symlink(base / "outside", root / "escape");
  const fs::path properties = root / ".idea/settings/idea.properties";
  // Rewrites the properties file for each case. The prefix "error: " marks a refusal, while "none"
  // means the lookup succeeded but yielded no directory.
  const auto outcome = [&](const std::string& text) -> std::string {
    write_file(properties, text);
    const auto path = project_local_idea_profile_path(root, properties, "idea.config.path");
    if (!path) return "error: " + path.error().text();
    return *path ? path->value().string() : "none";
  };
  const std::string outside = "error: native IntelliJ Build Project refuses `idea.config.path` outside `" + root.string() + "`";
  EXPECT_EQ(outcome("idea.config.path=$PROJECT_DIR$/.idea/settings/config\n"), (root / ".idea/settings/config").string());
  // A relative value starts from the project root, not from the folder of the properties file. The
  // latter would give .idea/settings/.idea/settings/config.
  EXPECT_EQ(outcome("idea.config.path=.idea/settings/config\n"), (root / ".idea/settings/config").string());
  // With the root at base/pc, this value resolves to base/outside, which exists but is not below
  // the root.
  EXPECT_EQ(outcome("idea.config.path=$PROJECT_DIR$/../outside\n"), outside);
  EXPECT_EQ(outcome("idea.config.path=escape\n"), outside);
  // The project root itself is refused too, since a profile directory has to be below it.
  EXPECT_EQ(outcome("idea.config.path=" + root.string() + "\n"), outside);
  // A directory that does not exist yet is no error; it just gives no path. A blank value is
  // treated the same way.
  EXPECT_EQ(outcome("idea.config.path=.idea/settings/not-yet\n"), "none");
  EXPECT_EQ(outcome("idea.config.path=   \n"), "none");
  // Lines starting with # or ! are comments and do not count as entries, so a single entry remains
  // here.
  EXPECT_EQ(outcome("# idea.config.path=a\n! idea.config.path=b\nidea.config.path=.idea/settings/config\n"),
            (root / ".idea/settings/config").string());
  // Two entries are refused even though their values agree.
  EXPECT_EQ(outcome("idea.config.path=.idea/settings/config\nidea.config.path=.idea/settings/config\n"),
            "error: Studio idea.properties file `" + properties.string() + "` contains multiple `idea.config.path` entries");
}

}  // namespace
}  // namespace velmora::ide_runtime
