// Clone-target ownership markers: name shapes and the active-marker tests on real folders.

#include "clone_target_ownership/markers.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::clone_target_ownership {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Checks which file names count as ownership markers and when a marker on disk makes a folder
// owned. The name test works on strings alone, while the folder tests place a marker in a
// temporary tree and query either that folder or the folder and its ancestors. The queries return
// a result that holds a boolean or an error, so a folder without a marker and one that can't be
// read stay distinct.
const std::string kHex64(64, 'a');
const std::string kLocalMarker = ".velmora-clone-owner-" + kHex64 + ".marker";

// The plain form takes exactly 64 hexadecimal digits in either case, hence the refusals at 63, at
// 65 and for a g in the last place. The account form takes 32 letters or digits, not just
// hexadecimal ones, so Z passes and a hyphen doesn't.
TEST(CloneOwnershipMarkers, NameShapes) {
  struct Case {
    std::string name;
    bool marker;
  } cases[] = {
      {kLocalMarker, true},
      {".velmora-clone-owner-" + std::string(32, 'A') + std::string(32, '9') + ".marker", true},
      {".velmora-clone-owner-" + std::string(63, 'a') + ".marker", false},
      {".velmora-clone-owner-" + std::string(65, 'a') + ".marker", false},
      {".velmora-clone-owner-" + std::string(63, 'a') + "g.marker", false},
      {".velmora-clone-owner-" + kHex64 + ".marker.tmp", false},
      {".velmora-account-clone-owner-" + std::string(16, 'Z') + std::string(16, '7') + ".marker", true},
      {".velmora-account-clone-owner-" + std::string(31, 'a') + "-.marker", false},
      {".velmora-account-clone-owner-" + std::string(31, 'a') + ".marker", false},
      {"velmora-clone-owner-" + kHex64 + ".marker", false},
      {"", false},
  };
  // Printing the name on failure tells which row of the table broke.
  for (const auto& c : cases) EXPECT_EQ(is_clone_target_ownership_marker_name(c.name), c.marker) << c.name;
}

TEST(CloneOwnershipMarkers, OnlyARegularFileIsActiveAndAncestorsCount) {
  TempDir tmp;
  const fs::path target = tmp / "proj_1";
  fs::create_directories(target / "modules" / "configuration");

  // A directory and a symbolic link with a marker name don't count.
  fs::create_directory(target / kLocalMarker);
  EXPECT_FALSE(has_active_clone_target_ownership_marker(target).value());
  // Cleared so that the next kind of entry can take the same name.
  fs::remove(target / kLocalMarker);
  write_file(tmp / "elsewhere", "x");
  // The link leads to an existing regular file, so a check that followed links would wrongly count
  // it.
  fs::create_symlink(tmp / "elsewhere", target / kLocalMarker);
  EXPECT_FALSE(has_active_clone_target_ownership_marker_at_or_above(target / "modules").value());
  fs::remove(target / kLocalMarker);

  // From here on the marker stays in place, and the remaining checks differ only in the folder
  // they start from.
  write_file(target / kLocalMarker, "velmora-clone-owner-v1:x\n", 0600);
  EXPECT_TRUE(has_active_clone_target_ownership_marker(target).value());
  // The marker lies two levels up, so the walk has to go past the direct parent.
  EXPECT_TRUE(has_active_clone_target_ownership_marker_at_or_above(target / "modules" / "configuration").value());
  // Through a link: the canonical path is what is walked.
  fs::create_directory_symlink(target / "modules", tmp / "link");
  // By its spelling the link's parent is the temporary root, which has no marker. Only the
  // resolved path, proj_1/modules, leads up to it.
  EXPECT_TRUE(has_active_clone_target_ownership_marker_at_or_above(tmp / "link").value());
  // A sibling of the target is not inside it.
  fs::create_directory(tmp / "proj");
  // proj is a prefix of proj_1, so comparing paths as plain strings would take one for the other.
  EXPECT_FALSE(has_active_clone_target_ownership_marker_at_or_above(tmp / "proj").value());
}

// A missing folder gives an error rather than false, so a caller can't mistake it for one that
// nobody owns. Both queries keep to this.
TEST(CloneOwnershipMarkers, FailuresAreIoErrors) {
  TempDir tmp;
  auto missing = has_active_clone_target_ownership_marker_at_or_above(tmp / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<VelmoraError::Io>());
  auto listing = has_active_clone_target_ownership_marker(tmp / "missing");
  ASSERT_FALSE(listing.has_value());
  EXPECT_TRUE(listing.error().is<VelmoraError::Io>());
}

}  // namespace
}  // namespace velmora::clone_target_ownership
