/*
 * Exercises validate_project_build_task_root against real directory trees built in a temporary
 * directory. Accepted roots must come back as the canonical path, and refused ones must carry an
 * exact error text. One test walks a table of refusals, while the other changes HOME around a
 * single valid project to show that the home directory itself is refused.
 */
#include "commands/build/project_build_task_root.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

TEST(ProjectBuildTaskRoot, CanonicalProjectOrTheFirstRefusal) {
  testing::TempDir dir;
  // Resolved up front because results are compared with canonical paths; a temporary directory
  // reached through a link would otherwise break the equality checks.
  const fs::path base = fs::canonical(dir.path());
  const fs::path project = base / "pc";
  fs::create_directories(project / "modules/configuration");
  testing::write_file(project / "modules/configuration/product.properties", "");
  fs::create_directory_symlink(project, base / "link");
  fs::create_directories(base / "nested");
  // Points back at base, so nested/up/pc has a link among its parents but ends in the real pc
  // directory. That is accepted, unlike base/link, whose last component is the link.
  fs::create_directory_symlink(base, base / "nested/up");
  fs::create_directories(base / "bare");
  // Creates product.properties as a directory, so the marker exists but has the wrong type.
  fs::create_directories(base / "marker-dir/modules/configuration/product.properties");
  testing::write_file(base / "file", "");

  EXPECT_EQ(validate_project_build_task_root(project).value(), project);
  EXPECT_EQ(validate_project_build_task_root(base / "nested/up/pc").value(), project);
  struct Case {
    fs::path root;
    std::string message;
  };
  const std::string b = base.string();
  // The link targets a valid project, so only being a symlink can refuse it; file also lacks the
  // marker, yet the directory error must win.
  const Case refused[] = {
      {base / "link", "project build task root `" + b + "/link` must not be a symlink"},
      {base / "file", "project build task root `" + b + "/file` must be a directory"},
      {base / "missing",
       "project build task root `" + b + "/missing` is invalid: No such file or directory (os error 2)"},
      {base / "bare", "project build task root `" + b + "/bare` is missing modules/configuration/product.properties"},
      {base / "marker-dir", "project build task marker `" + b +
                                "/marker-dir/modules/configuration/product.properties` must be a regular file"},
      {"/", "project build task root `/` is too broad"},
  };
  for (const Case& c : refused) {
    const auto result = validate_project_build_task_root(c.root);
    ASSERT_FALSE(result) << c.root;
    EXPECT_EQ(result.error().text(), c.message);
  }
}

// Also when HOME reaches it through a link in its parents.
TEST(ProjectBuildTaskRoot, TheHomeDirectoryIsTooBroad) {
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path project = base / "home";
  fs::create_directories(project / "modules/configuration");
  testing::write_file(project / "modules/configuration/product.properties", "");
  fs::create_directories(base / "nested");
  fs::create_directory_symlink(base, base / "nested/up");
  // HOME is spelled through the link while the project is passed in canonical form, so comparing
  // the two as plain text would miss the match.
  testing::ScopedEnv home("HOME", (base / "nested/up/home").c_str());
  const auto result = validate_project_build_task_root(project);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "project build task root `" + project.string() + "` is too broad");
  // The same project passes once HOME is a sibling directory, which ties the refusal above to HOME
  // alone.
  testing::ScopedEnv elsewhere("HOME", (base / "nested").c_str());
  EXPECT_EQ(validate_project_build_task_root(project).value(), project);
}

}  // namespace
}  // namespace velmora::commands
