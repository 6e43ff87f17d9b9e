// Which folders may be cloned, the numbered reservation with its marker, the ownership proof and
// the removal of exactly the reserved folder.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "project_clone/reservation.hpp"
#include "project_clone/clone_fixture.hpp"
#include "support/scoped_env.hpp"

namespace velmora::project_clone {
namespace {

using namespace testing;

// Builds folder trees under a temporary directory and takes them through validation, reservation,
// proof and removal. A reservation returns a plan and an ownership record, and both go into the
// later proof and removal, which compare them with the folder and marker on disk. Refusals are
// recognised by their text, so the tests also fix which check speaks first. The name here has the
// shape of a real marker, with a fixed token of 64 hexadecimal digits.
const std::string kMarkerName = ".velmora-clone-owner-" + std::string(64, 'a') + ".marker";

TEST(CloneSource, RefusalsInTheirOrder) {
  TempDir tmp;
  const fs::path project = tmp / "home/work/Claims";
  write_project_marker(project);
  fs::create_directory_symlink(project, tmp / "link");
  velmora::testing::write_file(tmp / "file", "x");
  fs::create_directories(tmp / "home/work/Bare");
  // Creates a directory where the regular marker file belongs, so a mere existence check would
  // accept it.
  fs::create_directories(tmp / "home/work/DirMarker/modules/configuration/product.properties");
  // The inner folder is a complete project and the ownership marker is in its parent, so the check
  // has to look at the folders above the source too.
  write_project_marker(tmp / "home/work/Marked/inner");
  velmora::testing::write_file(tmp / "home/work/Marked" / kMarkerName, "x");
  // Makes the temporary home the user's home directory, which is refused as too broad even though
  // it is an ordinary folder.
  velmora::testing::ScopedEnv home("HOME", (tmp / "home").c_str());
  // The first three refusals quote the path as it was given, the later ones its canonical form, so
  // these expected texts are built from the canonical folder.
  const std::string work = fs::canonical(tmp / "home/work").native();
  struct Case {
    fs::path path;
    std::string text;
  } cases[] = {
      {tmp / "missing", "project clone source `" + (tmp / "missing").native() + "` is invalid: "},
      {tmp / "link", "project clone source `" + (tmp / "link").native() + "` must not be a symlink"},
      {tmp / "file", "project clone source `" + (tmp / "file").native() + "` must be a directory"},
      {"/", "project clone source `/` is too broad"},
      {tmp / "home", "project clone source `" + fs::canonical(tmp / "home").native() + "` is too broad"},
      {tmp / "home/work/Marked/inner",
       "project clone source `" + work + "/Marked/inner` contains an active clone ownership marker"},
      {tmp / "home/work/Bare",
       "project clone source `" + work + "/Bare` is missing modules/configuration/product.properties"},
      {tmp / "home/work/DirMarker",
       "project clone marker `" + work + "/DirMarker/modules/configuration/product.properties` must be a regular file"},
  };
  for (const auto& c : cases) {
    const auto result = validate_project_clone_source(c.path);
    ASSERT_FALSE(result) << c.path;
    // Compares only the beginning, because the text for a missing folder goes on with a reason
    // that is not fixed here.
    EXPECT_EQ(result.error().text().substr(0, c.text.size()), c.text) << c.path;
  }
  const auto valid = validate_project_clone_source(project);
  ASSERT_TRUE(valid) << valid.error().text();
  EXPECT_EQ(*valid, fs::canonical(project));
  // A clone in progress beside the source does not block it: its marker is inside that target.
  write_file_creating_parents(tmp / "home/work/Other" / kMarkerName, "x");
  EXPECT_TRUE(validate_project_clone_source(project));
}

TEST(CloneReservation, TakesTheFirstFreeNumberWithAPrivateMarker) {
  TempDir tmp;
  const fs::path source = fs::canonical(tmp.path()) / "Claims";
  write_project_marker(source);
  // With Claims_1 and Claims_2 taken, the first free number is 3.
  fs::create_directory(source.parent_path() / "Claims_1");
  fs::create_directory(source.parent_path() / "Claims_2");
  auto reserved = reserve_next_clone_target(source);
  ASSERT_TRUE(reserved) << reserved.error().text();
  // Binds references into the result, so reserved has to outlive both names.
  auto& [plan, ownership] = *reserved;
  EXPECT_EQ(plan.clone_number, 3u);
  EXPECT_EQ(plan.target_project_root, source.parent_path() / "Claims_3");
  // The folder and its marker are open to the owner alone, from the reservation on.
  EXPECT_EQ(mode_of(plan.target_project_root), 0700u);
  EXPECT_EQ(mode_of(ownership.marker_path), 0600u);
  const std::string content = read_file(ownership.marker_path);
  EXPECT_EQ(content, ownership.marker_content);
  EXPECT_THAT(content, ::testing::MatchesRegex("velmora-clone-owner-v1:[0-9a-f]{64}\n"));
  // The text before the token is 23 characters long, so this takes the 64 digits after it. File
  // name and content must carry the same token.
  EXPECT_EQ(ownership.marker_name, ".velmora-clone-owner-" + content.substr(23, 64) + ".marker");
  EXPECT_TRUE(verify_clone_target_ownership(plan, ownership));

  // A changed marker byte, then a renamed target, fail the proof; neither is then removed.
  velmora::testing::write_file(ownership.marker_path, content + "x", 0600);
  auto edited = verify_clone_target_ownership(plan, ownership);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().text(), "project clone ownership marker does not match the reserved target");
  // Restores the marker, so the next refusal can only come from the rename.
  velmora::testing::write_file(ownership.marker_path, content, 0600);
  fs::rename(plan.target_project_root, source.parent_path() / "Elsewhere");
  // The moved folder still holds a valid marker, but nothing is left at the planned path. Removal
  // must refuse and not go looking for the folder.
  const auto renamed = remove_reserved_clone_target(plan, ownership);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text(),
            "project clone cleanup refused because the reserved target was renamed or removed");
  EXPECT_TRUE(fs::exists(source.parent_path() / "Elsewhere" / ownership.marker_name));
  // Once the same folder is back under its planned name, the proof holds again with the old
  // record.
  fs::rename(source.parent_path() / "Elsewhere", plan.target_project_root);
  // Removal has to cope with a target that already holds copied files, not just the marker.
  write_file_creating_parents(plan.target_project_root / "copied/file", "x");
  const auto removed = remove_reserved_clone_target(plan, ownership);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(fs::exists(plan.target_project_root));
}

TEST(CloneReservation, ProofRefusesPlansThatAreNotTheSiblingTarget) {
  TempDir tmp;
  const fs::path source = fs::canonical(tmp.path()) / "Claims";
  write_project_marker(source);
  auto reserved = reserve_next_clone_target(source);
  ASSERT_TRUE(reserved);
  const auto& [plan, ownership] = *reserved;
  // The ownership record stays genuine and only the plan is altered, so the refusals come from the
  // plan. The second case has the right name under another parent, and the third pairs the real
  // Claims_1 with number 2, for which Claims_2 would be expected.
  struct Case {
    ProjectClonePlan plan;
    std::string text;
  } cases[] = {
      {{source, source, 1}, "project clone ownership check refused the source project as target"},
      {{source, tmp / "x/Claims_1", 1},
       "project clone ownership check refused non-sibling target `" + (tmp / "x/Claims_1").native() + "`"},
      {{source, plan.target_project_root, 2},
       "project clone ownership check refused unexpected target `" + plan.target_project_root.native() + "`"},
  };
  for (const auto& c : cases) {
    const auto proof = verify_clone_target_ownership(c.plan, ownership);
    ASSERT_FALSE(proof) << c.text;
    EXPECT_EQ(proof.error().text(), c.text);
  }
}

}  // namespace
}  // namespace velmora::project_clone
