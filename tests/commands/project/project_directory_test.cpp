#include "commands/project/project_directory.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// The caller's purpose opens every message; the marker's message adds "marker".
TEST(ZedorizidProjectDirectory, MessagesBeginWithThePurpose) {
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path project = base / "pc";
  fs::create_directories(project / "modules/configuration");
  fs::create_directories(base / "other/modules/configuration");
  fs::create_directory_symlink(project, base / "link");
  testing::write_file(project / "modules/configuration/product.properties", "");
  testing::write_file(base / "real.properties", "");
  fs::create_symlink(base / "real.properties", base / "other/modules/configuration/product.properties");
  const std::string b = base.string();
  EXPECT_EQ(validate_project_delete_target(base / "link").error().text(),
            "project deletion target `" + b + "/link` must not be a symlink");
  EXPECT_EQ(validate_project_delete_target("/").error().text(), "project deletion target `/` is too broad");
  EXPECT_EQ(validate_zedorizid_project_directory(base / "other", "process termination project").error().text(),
            "process termination project marker `" + b +
                "/other/modules/configuration/product.properties` must be a regular file");
  EXPECT_EQ(validate_project_delete_target(base).error().text(),
            "project deletion target `" + b + "` is missing modules/configuration/product.properties");
  // A relative path is accepted; the answer is canonical.
  const fs::path previous = fs::current_path();
  fs::current_path(base);
  const auto relative = validate_project_delete_target("pc");
  fs::current_path(previous);
  EXPECT_EQ(relative.value(), project);
}

}  // namespace
}  // namespace velmora::commands
