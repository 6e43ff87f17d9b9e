#include "ide_runtime/build_cancel_events.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

using testing::TempDir;

class CancelEvidence : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path root_ = dir_ / "project";
  std::filesystem::path path_ = idea_build_user_cancel_event_path(root_);
  std::string refusal(std::string_view what, const std::filesystem::path& path) const {
    return fmt::format("refusing to write IDEA Cancel-click evidence through non-plain {} `{}`", what, path.string());
  }
};

TEST_F(CancelEvidence, EnsureCreatesOnceAndKeepsLines) {
  std::filesystem::create_directories(root_);
  ASSERT_TRUE(ensure_idea_build_user_cancel_event_file(root_, path_));
  EXPECT_EQ(path_, root_ / ".idea/settings/system/log/velmora-build-cancel-events.log");
  EXPECT_EQ(testing::read_file(path_), "");
  testing::write_file(path_, "line\n");
  ASSERT_TRUE(ensure_idea_build_user_cancel_event_file(root_, path_));
  EXPECT_EQ(testing::read_file(path_), "line\n");
}

TEST_F(CancelEvidence, Refusals) {
  std::filesystem::create_directories(root_ / ".idea");
  std::filesystem::create_directories(dir_ / "elsewhere/system/log");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", root_ / ".idea/settings");
  EXPECT_EQ(ensure_idea_build_user_cancel_event_file(root_, path_).error().text(),
            refusal("directory", root_ / ".idea/settings"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere/system/log/velmora-build-cancel-events.log"));
  std::filesystem::remove(root_ / ".idea/settings");

  std::filesystem::create_directories(path_.parent_path());
  testing::write_file(dir_ / "target", "");
  std::filesystem::create_symlink(dir_ / "target", path_);
  EXPECT_EQ(validate_idea_build_user_cancel_event_path(root_, path_).error().text(), refusal("file", path_));
  std::filesystem::remove(path_);
  // A dangling link passes the check but is never taken for the file.
  std::filesystem::create_symlink(dir_ / "nothing", path_);
  EXPECT_TRUE(validate_idea_build_user_cancel_event_path(root_, path_));
  EXPECT_EQ(ensure_idea_build_user_cancel_event_file(root_, path_).error().text(), refusal("file", path_));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nothing"));

  EXPECT_EQ(validate_idea_build_user_cancel_event_path(root_, dir_ / "other/x.log").error().text(),
            fmt::format("refusing to write IDEA Cancel-click evidence outside project root: `{}`",
                        (dir_ / "other/x.log").string()));
}

}  // namespace
}  // namespace velmora::ide_runtime
