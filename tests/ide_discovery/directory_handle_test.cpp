// Discovery directories on real folders: no-follow opens, identity checks, bounded listings.

#include "ide_discovery/directory_handle.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::ide_discovery::directory_handle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Exercises discovery directories in two modes: bound ones, which also notice when another folder
// takes their place, and path-only ones, which go by the path alone. Tests build real folders,
// links and files, open them directly or through the queued form that is bound afterwards, and
// then swap things on disk to see what verification reports. Listing tests run on the same handles
// and tell apart candidates, a clone's marker and cancellation. This message is shared by the
// checks for a replaced folder, a redirected path and an unacceptable child name.
constexpr std::string_view kChanged = "io error: the discovery directory changed or is redirected";

// A bound open compares the given path with the one the kernel reports, so a temporary directory
// reached through a link would be refused before the test began.
fs::path canonical_temp(const TempDir& tmp) { return fs::canonical(tmp.path()); }

// ASSERT macros need a function that returns void, so this records the failure and returns an
// empty listing. The caller carries on and its own checks then run on no names.
DirectoryCandidates candidates_of(const Result<EntryOutcome>& outcome) {
  if (!outcome.has_value() || !std::holds_alternative<DirectoryCandidates>(*outcome)) {
    ADD_FAILURE() << "no candidates";
    return {};
  }
  return std::get<DirectoryCandidates>(*outcome);
}

TEST(DiscoveryDirectory, OpensBoundRefusesALinkAndNoticesAReplacement) {
  TempDir tmp;
  const fs::path root = canonical_temp(tmp);
  fs::create_directory(root / "projects");
  fs::create_directory_symlink(root / "projects", root / "link");

  auto linked = Directory::open(root / "link");
  ASSERT_FALSE(linked.has_value());
  // Linux refuses a linked directory under O_DIRECTORY | O_NOFOLLOW with ENOTDIR.
  const auto& refused = linked.error().as<VelmoraError::Io>()->error;
  // ELOOP is the usual error for a no-follow open of a link, so either code counts as the refusal.
  EXPECT_TRUE(refused.is(ENOTDIR) || refused.is(ELOOP)) << refused.text();

  auto dir = Directory::open(root / "projects");
  ASSERT_TRUE(dir.has_value()) << dir.error().text();
  EXPECT_TRUE(dir->is_bound());
  EXPECT_TRUE(dir->verify().has_value());

  // Another folder now stands at the path.
  fs::rename(root / "projects", root / "old");
  // The first folder was renamed, not removed, so its inode stays in use and the new folder cannot
  // be given the same one. Without that, the replacement might look identical.
  fs::create_directory(root / "projects");
  auto verified = dir->verify();
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().text(), kChanged);

  // A path reached through a linked parent is not the path the kernel reports.
  fs::create_directory_symlink(root, root / "alias");
  // The last component is a real directory, so the no-follow open alone would accept it. Comparing
  // the paths is what catches the link further up.
  auto through_alias = Directory::open(root / "alias" / "projects");
  ASSERT_FALSE(through_alias.has_value());
  EXPECT_EQ(through_alias.error().text(), kChanged);
}

TEST(DiscoveryDirectory, AQueuedPathOpensAtItsCanonicalPath) {
  TempDir tmp;
  const fs::path root = canonical_temp(tmp);
  fs::create_directories(root / "real" / "d");
  fs::create_directory_symlink(root / "real", root / "alias");
  write_file(root / "file", "x");

  // Opened through a linked parent, it is bound at the path the kernel reports.
  auto queued = Directory::open_queued(root / "alias" / "d");
  ASSERT_TRUE(queued.has_value()) << queued.error().text();
  // Where a direct open refuses a linked parent, the queued form accepts it and takes on the
  // resolved path.
  EXPECT_EQ(queued->canonical_path(), root / "real" / "d");
  // Binding consumes the queued directory, hence the move. From here on the handle works with the
  // resolved path, not the alias it was opened by.
  auto dir = std::move(*queued).bind();
  ASSERT_TRUE(dir.has_value()) << dir.error().text();
  EXPECT_TRUE(dir->is_bound());
  EXPECT_EQ(dir->path(), root / "real" / "d");
  EXPECT_TRUE(dir->verify().has_value());
  fs::rename(root / "real" / "d", root / "real" / "moved");
  fs::create_directory(root / "real" / "d");
  EXPECT_EQ(dir->verify().error().text(), kChanged);

  // What is not a directory of its own is refused as its metadata says.
  for (const auto& refused : {root / "alias", root / "file"}) {
    // Links are tolerated in the parents but not as the last component. A regular file gets the
    // same message as a link.
    EXPECT_EQ(Directory::open_queued(refused).error().text(),
              "io error: the directory is a symbolic link, junction, or other reparse point")
        << refused;
  }
  // A path that does not exist keeps the system's own error, so a caller can tell it from a path
  // of the wrong kind.
  EXPECT_TRUE(Directory::open_queued(root / "gone").error().as<VelmoraError::Io>()->error.is(ENOENT));
}

TEST(DiscoveryDirectory, ChildDirectoriesInBothModes) {
  TempDir tmp;
  const fs::path root = canonical_temp(tmp);
  fs::create_directories(root / "a" / "real");
  write_file(root / "a" / "file", "x");
  fs::create_directory_symlink(root / "a" / "real", root / "a" / "linked");

  auto bound = Directory::open(root / "a");
  ASSERT_TRUE(bound.has_value());
  // This open returns a directory and not a result, so problems with the path show up in later
  // calls such as verify().
  const auto path_only = Directory::open_path_only(root / "a");
  EXPECT_FALSE(path_only.is_bound());
  for (const Directory* dir : std::initializer_list<const Directory*>{&*bound, &path_only}) {
    EXPECT_EQ(dir->child_directory("real").value(), root / "a" / "real");
    // A file or a link is a successful answer with no path: it exists but is not a folder to go
    // into.
    EXPECT_EQ(dir->child_directory("file").value(), std::nullopt);
    EXPECT_EQ(dir->child_directory("linked").value(), std::nullopt);
    // A child name must be a single real component. A slash or ".." could lead elsewhere, while
    // "." and the empty name would mean the directory itself.
    for (std::string_view bad : {"real/x", "..", ".", ""}) {
      auto refused = dir->child_directory(bad);
      ASSERT_FALSE(refused.has_value()) << bad;
      EXPECT_EQ(refused.error().text(), kChanged);
    }
    // An absent child is an error, unlike the file and the link, which give an empty answer.
    EXPECT_FALSE(dir->child_directory("missing").has_value());
  }
}

TEST(DiscoveryDirectory, PathOnlyVerifiesByCanonicalPathAlone) {
  TempDir tmp;
  const fs::path root = canonical_temp(tmp);
  fs::create_directory(root / "p");
  auto dir = Directory::open_path_only(root / "p");
  EXPECT_TRUE(dir.verify().has_value());
  fs::rename(root / "p", root / "q");
  fs::create_directory(root / "p");
  EXPECT_TRUE(dir.verify().has_value());  // no identity to compare in this mode
  fs::remove(root / "p");
  // The link leads to the original folder, yet verification fails because the path now resolves to
  // "q" and is itself a link.
  fs::create_directory_symlink(root / "q", root / "p");
  auto linked = dir.verify();
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().text(), "io error: the directory is a symbolic link, junction, or other reparse point");
}

TEST(DiscoveryDirectory, ListingsAreBoundedButAMarkerAnywhereSkips) {
  TempDir tmp;
  const fs::path root = canonical_temp(tmp);
  const fs::path big = root / "big";
  fs::create_directory(big);
  // With a limit of 4096, 904 of these folders stay unlisted, which is what more_entries has to
  // report.
  for (int i = 0; i < 5000; ++i) fs::create_directory(big / std::to_string(i));

  auto dir = Directory::open(big);
  ASSERT_TRUE(dir.has_value());
  const auto listed = candidates_of(dir->inspect_entries(4096, nullptr));
  EXPECT_EQ(listed.names.size(), 4096u);
  EXPECT_TRUE(listed.more_entries);

  // A directory with a marker name doesn't count; a regular file does, wherever it is listed.
  const std::string marker = ".velmora-clone-owner-" + std::string(64, 'f') + ".marker";
  fs::create_directory(big / marker);
  EXPECT_TRUE(std::holds_alternative<DirectoryCandidates>(dir->inspect_entries(4096, nullptr).value()));
  fs::remove(big / marker);
  write_file(big / marker, "x");
  // The listing order is up to the file system, so the marker may come after the first 4096 names
  // and the scan has to look past the limit. The same handle is inspected repeatedly, so each call
  // must list from the start.
  EXPECT_TRUE(std::holds_alternative<DirectoryOwnedByClone>(dir->inspect_entries(4096, nullptr).value()));
  auto path_only = Directory::open_path_only(big);
  // A limit of 10 among 5001 entries makes it likely that the marker lies beyond the names taken.
  EXPECT_TRUE(std::holds_alternative<DirectoryOwnedByClone>(path_only.inspect_entries(10, nullptr).value()));
}

TEST(DiscoveryDirectory, OnlyDirectoriesAreCandidatesAndACancelledSessionStops) {
  TempDir tmp;
  const fs::path root = canonical_temp(tmp);
  fs::create_directories(root / "d" / "sub");
  write_file(root / "d" / "file", "x");
  fs::create_directory_symlink(root / "d" / "sub", root / "d" / "link");
  // A FIFO is neither a file nor a folder, and opening one to read can block until a writer
  // appears.
  ASSERT_EQ(::mkfifo((root / "d" / "fifo").c_str(), 0600), 0);

  auto bound = Directory::open(root / "d");
  ASSERT_TRUE(bound.has_value());
  auto path_only = Directory::open_path_only(root / "d");
  for (Directory* dir : std::initializer_list<Directory*>{&*bound, &path_only}) {
    const auto listed = candidates_of(dir->inspect_entries(4096, nullptr));
    EXPECT_EQ(listed.names, std::vector<std::string>{"sub"});
    EXPECT_FALSE(listed.more_entries);
  }

  // The callback reports that the parent is alive and there is no deadline, so the explicit
  // cancel() is what stops the listing. It comes back as an outcome of its own, not as an error.
  auto session = IdeDiscoverySession::new_with_deadline([] { return true; }, std::nullopt);
  session.cancel();
  EXPECT_TRUE(std::holds_alternative<DirectoryInspectionCancelled>(bound->inspect_entries(4096, &session).value()));
}

}  // namespace
}  // namespace velmora::ide_discovery::directory_handle
