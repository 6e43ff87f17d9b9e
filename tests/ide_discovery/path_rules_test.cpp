// Discovery path rules: containment, skipped folders, walk order, the validation fixture,
// the bounded read and the path key.

#include "ide_discovery/path_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_discovery {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Writes a file, creating its folders.
void put(const fs::path& path, std::string_view bytes) {
  // Folders that already exist are accepted, so a test can call this again for the same path to
  // replace the contents.
  fs::create_directories(path.parent_path());
  testing::write_file(path, bytes);
}

TEST(DiscoveryPathRules, Containment) {
  EXPECT_TRUE(path_components_are_inside("/a/b", "/a"));
  EXPECT_TRUE(path_components_are_inside("/a/b/", "/a/"));
  // Whole components are compared: `/ab` starts with the text `/a` but is not inside it.
  EXPECT_FALSE(path_components_are_inside("/ab", "/a"));
  EXPECT_FALSE(path_components_are_inside("/a", "/a/b"));
  EXPECT_FALSE(path_components_are_inside("/a/b", ""));
  // The two functions differ on an empty scope: this one finds no component that could mismatch
  // and accepts, while the other refuses.
  EXPECT_TRUE(canonical_path_components_are_inside("/a/b", ""));
  EXPECT_FALSE(canonical_path_components_are_inside("/ab", "/a"));

  // Both sides are made canonical: a link into the scope counts as inside.
  TempDir tmp;
  fs::create_directories(tmp / "scope" / "p");
  fs::create_directory_symlink(tmp / "scope" / "p", tmp / "link");
  EXPECT_TRUE(path_components_are_inside(tmp / "link", tmp / "scope"));
  // This variant compares the paths as given and does not resolve them. Seen that way, `link` lies
  // beside `scope`, so callers must pass paths that are already canonical.
  EXPECT_FALSE(canonical_path_components_are_inside(tmp / "link", tmp / "scope"));
}

TEST(DiscoveryPathRules, SkippedAndHiddenNames) {
  // Has 32 digits in both cases, the length a generated folder name needs after its prefix.
  // substr(1) leaves 31, which is too short, and adding `g` restores the length with a character
  // that is not a hex digit, so neither name is skipped.
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  struct Case {
    std::string name;
    bool skipped;
  } cases[] = {
      {"library", true},
      {"Library", true},
      {"node_modules", true},
      {".git", true},
      {"$Recycle.Bin", true},
      {"Program Files (x86)", true},
      {"TARGET", true},
      {"velmora-jps-" + hex32, true},
      {"VL-Input-Capture-" + hex32, true},
      {"velmora-jps-" + hex32.substr(1), false},
      {"velmora-jps-" + hex32.substr(1) + "g", false},
      {".velmora-delete-x", true},
      {".VELMORA-DELETE-abc", true},
      {"projects", false},
      {"libraryx", false},
      {"git", false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_skip_directory_name(c.name), c.skipped) << c.name;

  // The root has no folder name of its own and is skipped as well.
  EXPECT_TRUE(should_skip_directory("/"));
  // With a trailing slash std::filesystem reports an empty filename, so the rule has to look past
  // it to find `Downloads`.
  EXPECT_TRUE(should_skip_directory("/home/u/Downloads/"));
  // The byte 0xFF cannot occur in UTF-8, and a folder whose name is not valid text is skipped.
  EXPECT_TRUE(should_skip_directory(std::string("/home/u/bad\xff")));
  EXPECT_FALSE(should_skip_directory("/home/u/dev"));

  EXPECT_TRUE(path_has_hidden_project_component("/x/.Velmora-Delete-123/proj"));
  EXPECT_TRUE(path_has_hidden_project_component("/x/vl-execution-tree-" + hex32 + "/proj"));
  // The delete prefix counts only with its leading dot.
  EXPECT_FALSE(path_has_hidden_project_component("/x/velmora-delete-1/proj"));
  EXPECT_FALSE(path_has_hidden_project_component("/x/y"));
}

TEST(DiscoveryPathRules, SiblingsAreWalkedInPriorityOrder) {
  TempDir tmp;
  auto dir = [&](const std::string& name) {
    fs::create_directories(tmp / name);
    return tmp / name;
  };
  const auto plain_b = dir("beta");
  // On a file system that ignores case, this and `beta` would be the same folder.
  const auto plain_B = dir("Beta");
  const auto plain_a = dir("alpha");
  const auto sources = dir("sources");
  const auto idea = dir("IdeaProjects");
  const auto zedorizid = dir("Zedorizid");
  const auto modules = dir("m");
  fs::create_directories(modules / "modules");
  const auto configuration = dir("c");
  fs::create_directories(configuration / "modules" / "configuration");
  const auto project = dir("z-project");
  put(project / "modules" / "configuration" / "product.properties", "product.name=X\n");
  const auto rust = dir("RustroverProjects");

  // A lower number is walked earlier. The more of the project layout is present, the lower it
  // gets: the properties file gives 0, `modules/configuration` gives 1, `modules` alone gives 2,
  // and a plain folder gets 10.
  EXPECT_EQ(directory_discovery_priority(project), 0u);
  EXPECT_EQ(directory_discovery_priority(configuration), 1u);
  EXPECT_EQ(directory_discovery_priority(modules), 2u);
  EXPECT_EQ(directory_discovery_priority(plain_a), 10u);
  // Probed relative to the open parent, every sibling gets the same priority.
  const platform::UniqueFd parent(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& sibling : {plain_b, sources, idea, zedorizid, modules, configuration, project, rust}) {
    EXPECT_EQ(directory_discovery_priority_at(parent.get(), sibling.filename().native()),
              directory_discovery_priority(sibling))
        << sibling;
  }

  // `Zedorizid`, `IdeaProjects`, `RustroverProjects` and `sources` contain no project layout, so
  // their names alone place them behind the three recognised layouts and ahead of the plain
  // folders.
  auto sorted = sorted_discovery_dirs(
      {plain_b, plain_a, sources, rust, idea, zedorizid, plain_B, modules, configuration, project});
  // Ties on the lower-case name ("beta") fall back to the path: "Beta" < "beta" bytewise.
  std::vector<fs::path> expected = {project, configuration, modules, zedorizid, idea,
                                    rust,    sources,       plain_a, plain_B,   plain_b};
  EXPECT_EQ(sorted, expected);
}

TEST(DiscoveryPathRules, ValidationFixtureNeedsBothLines) {
  TempDir tmp;
  const std::string marker(kFixtureMarkerLine);
  // Both lines must match in full after trimming. Line endings with a carriage return, blanks
  // around `=` and a note after `;` are tolerated, but a leading `#` disables the line and the
  // suffix `-2` makes it a different version.
  struct Case {
    std::string properties;
    bool fixture;
  } cases[] = {
      {marker + "\r\nproduct.version = 0.0-validation-only ; note\n", true},
      {"  " + marker + "  \nproduct.version=0.0-validation-only", true},
      {marker + "\n", false},
      {"product.version=0.0-validation-only\n", false},
      {marker + "\n# product.version=0.0-validation-only\n", false},
      {marker + "\nproduct.version=0.0-validation-only-2\n", false},
  };
  for (const auto& c : cases) {
    put(tmp / "modules" / "configuration" / "product.properties", c.properties);
    auto fixture = is_macos_windows_runtime_validation_fixture(tmp.path());
    ASSERT_TRUE(fixture.has_value());
    EXPECT_EQ(*fixture, c.fixture) << c.properties;
  }

  put(tmp / "other.properties", marker + "\nproduct.version=0.0-validation-only\n");
  // The regular file has to go first, because create_symlink fails on an existing path. The link's
  // target holds both lines, so getting an error instead of `true` shows that the link itself is
  // refused.
  fs::remove(tmp / "modules" / "configuration" / "product.properties");
  fs::create_symlink(tmp / "other.properties", tmp / "modules" / "configuration" / "product.properties");
  EXPECT_FALSE(is_macos_windows_runtime_validation_fixture(tmp.path()).has_value());
}

TEST(DiscoveryPathRules, BoundedReadRefusesWhatItCannotTrust) {
  TempDir tmp;
  put(tmp / "ok", "abc");
  // The limit is inclusive: three bytes pass with a limit of 3 and are refused with 2.
  EXPECT_EQ(read_bounded_discovery_text(tmp / "ok", 3).value(), "abc");

  auto too_big = read_bounded_discovery_text(tmp / "ok", 2);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().text(), "io error: the metadata file is unsafe or exceeds its size limit");
  EXPECT_EQ(too_big.error().as<VelmoraError::Io>()->error.kind, IoKind::invalid_data);

  fs::create_symlink(tmp / "ok", tmp / "link");
  // The target is a small readable file well under the limit, so the refusal is due to the link,
  // although the message is shared with the size check.
  EXPECT_EQ(read_bounded_discovery_text(tmp / "link", 100).error().text(),
            "io error: the metadata file is unsafe or exceeds its size limit");
  fs::create_directory(tmp / "dir");
  EXPECT_FALSE(read_bounded_discovery_text(tmp / "dir", 100).has_value());

  // 0xE9 is an accented letter in Latin-1, but in UTF-8 it opens a sequence whose remaining bytes
  // are absent here.
  put(tmp / "latin1", "caf\xe9");
  EXPECT_EQ(read_bounded_discovery_text(tmp / "latin1", 100).error().text(),
            "io error: the metadata file is not valid UTF-8");

  auto missing = read_bounded_discovery_text(tmp / "missing", 100);
  ASSERT_FALSE(missing.has_value());
  // A missing file keeps its ENOENT, so callers can tell absence from a refusal, which carries the
  // kind `invalid_data`.
  EXPECT_TRUE(missing.error().as<VelmoraError::Io>()->error.is(ENOENT));
}

TEST(DiscoveryPathRules, PathKeyIsTheCanonicalDisplayText) {
  TempDir tmp;
  fs::create_directories(tmp / "p");
  fs::create_directory_symlink(tmp / "p", tmp / "alias");
  const std::string canonical = fs::canonical(tmp / "p").string();
  // Links are resolved, so a folder reached under two names has a single key.
  EXPECT_EQ(path_key(tmp / "alias"), canonical);
  EXPECT_EQ(path_key(tmp / "p" / "." / ""), canonical);
  // A path that does not exist cannot be made canonical, so its text is the key as given, with
  // case and trailing slash kept.
  EXPECT_EQ(path_key("/no/such/Folder/"), "/no/such/Folder/");
}

TEST(DiscoveryPathRules, CanonicalDirectoryNeedsDirectoryMetadata) {
  TempDir tmp;
  fs::create_directories(tmp / "d");
  fs::create_directory_symlink(tmp / "d", tmp / "l");
  struct stat st {};
  // lstat describes the link itself. stat would follow it and report a directory, and the refusal
  // expected next would have nothing to act on.
  ASSERT_EQ(::lstat((tmp / "l").c_str(), &st), 0);
  EXPECT_EQ(canonical_discovery_directory_with_metadata(tmp / "l", st).error().text(),
            "io error: the directory is a symbolic link, junction, or other reparse point");
  ASSERT_EQ(::lstat((tmp / "d").c_str(), &st), 0);
  EXPECT_EQ(canonical_discovery_directory_with_metadata(tmp / "d" / ".", st).value(), fs::canonical(tmp / "d"));

  // Reading the path's own metadata itself: the same answers, through a linked parent too.
  testing::write_file(tmp / "file", "x");
  EXPECT_EQ(canonical_discovery_directory(tmp / "l").error().text(),
            "io error: the directory is a symbolic link, junction, or other reparse point");
  // A regular file gets the same message as a link, so this text alone does not prove that a link
  // was found.
  EXPECT_EQ(canonical_discovery_directory(tmp / "file").error().text(),
            "io error: the directory is a symbolic link, junction, or other reparse point");
  EXPECT_EQ(canonical_discovery_directory(tmp / "d" / ".").value(), fs::canonical(tmp / "d"));
  fs::create_directories(tmp / "d" / "inner");
  EXPECT_EQ(canonical_discovery_directory(tmp / "l" / "inner").value(), fs::canonical(tmp / "d" / "inner"));
  EXPECT_TRUE(canonical_discovery_directory(tmp / "gone").error().as<VelmoraError::Io>()->error.is(ENOENT));
}

}  // namespace
}  // namespace velmora::ide_discovery
