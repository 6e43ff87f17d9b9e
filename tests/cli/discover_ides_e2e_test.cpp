// `discover-ides` through the built binary with a temporary HOME holding fixture projects: the
// search prints the snapshot and writes the cache, a cache-only run answers from it, and the
// parent guard prints only for the engine's real parent.

#include <unistd.h>

#include <filesystem>

#include "engine_run.hpp"
#include "ide_discovery/records.hpp"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;
using testing::EngineOptions;
using testing::run_engine;

// Gives each test a private home with two small projects and runs the engine's IDE discovery
// against it. Results are read back through the engine's own snapshot reader, so the tests check
// parsed fields as well as the exact text. The cases follow a search that writes a cache and a
// second run that answers from it, then the parent check, and finally option combinations that
// must be refused with exit status 1 and nothing on stdout.
struct Home {
  testing::TempDir dir;
  fs::path home = fs::canonical(dir.path());
  // Declared after home because its initialiser uses that path. Every run gets this HOME, so
  // discovery does not depend on the real user's projects.
  EngineOptions options{.env = {{"HOME", home.string()}}};
  Home() {
    for (auto name : {"alpha", "beta"}) {
      const auto root = home / "IdeaProjects" / name / "modules/configuration";
      fs::create_directories(root);
      testing::write_file(root / "product.properties", "product.name=ClaimCenter\n");
    }
  }
};

TEST(DiscoverIdesCommand, SearchesWritesTheCacheAndAnswersFromIt) {
  Home fixture;
  const auto cache = fixture.home / "state" / "ide-discovery-cache.json";
  const auto searched = run_engine({"discover-ides", "--search-root", (fixture.home / "IdeaProjects").string(),
                                    "--membership-only", "--cache-path", cache.string(), "--write-cache"},
                                   fixture.options);
  ASSERT_EQ(searched.exit_status, 0) << searched.err;
  EXPECT_EQ(searched.err, "");
  EXPECT_EQ(searched.out.find('\n'), searched.out.size() - 1);  // compact, one line
  const auto snapshot = ide_discovery::read_ide_discovery_snapshot(searched.out);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_EQ(snapshot->mode, "filesystem");
  EXPECT_EQ(snapshot->search_root, (fixture.home / "IdeaProjects").string());
  ASSERT_EQ(snapshot->entries.size(), 2u);
  // The entries are checked by position, so alpha must come before beta.
  EXPECT_EQ(snapshot->entries[0].project_root, (fixture.home / "IdeaProjects/alpha").string());
  EXPECT_EQ(snapshot->entries[1].display_name, "beta");
  EXPECT_EQ(snapshot->coverage, ide_discovery::IdeDiscoveryCoverage::complete) << searched.out;
  ASSERT_TRUE(fs::exists(cache));

  // No search root is given here, and the mode must read "cache" instead of "filesystem", so both
  // entries have to come from the file written by the first run.
  const auto cached =
      run_engine({"discover-ides", "--cache-only", "--cache-path", cache.string(), "--pretty"}, fixture.options);
  ASSERT_EQ(cached.exit_status, 0) << cached.err;
  EXPECT_TRUE(cached.out.starts_with("{\n  \"schema_version\": \"ide_discovery.v1\",\n"));
  const auto answered = ide_discovery::read_ide_discovery_snapshot(cached.out);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->mode, "cache");
  EXPECT_EQ(answered->entries.size(), 2u);
}

TEST(DiscoverIdesCommand, ParentGuardPrintsOnlyForTheRealParent) {
  Home fixture;
  // The engine runs as this test's child.
  const auto own = std::to_string(::getpid());
  // The test's own pid is the true parent of the engine, so the snapshot is printed. Without
  // --search-root the search starts at HOME, as the next checks show.
  const auto guarded = run_engine({"discover-ides", "--membership-only", "--parent-pid", own}, fixture.options);
  ASSERT_EQ(guarded.exit_status, 0) << guarded.err;
  const auto snapshot = ide_discovery::read_ide_discovery_snapshot(guarded.out);
  ASSERT_TRUE(snapshot) << guarded.out;
  EXPECT_EQ(snapshot->search_root, fixture.home.string());
  EXPECT_EQ(snapshot->entries.size(), 2u);

  // Pid 1 is not the engine's parent. A mismatch is not an error: the run exits with 0 and prints
  // nothing on either stream.
  const auto stranger = run_engine({"discover-ides", "--membership-only", "--parent-pid", "1"}, fixture.options);
  EXPECT_EQ(stranger.exit_status, 0) << stranger.err;
  EXPECT_EQ(stranger.out, "");
  EXPECT_EQ(stranger.err, "");

  // The parent pid is correct this time, so the refusal comes from combining the guard with
  // --write-cache, and no cache file may appear.
  const auto writing = run_engine(
      {"discover-ides", "--parent-pid", own, "--write-cache", "--cache-path", (fixture.home / "cache.json").string()},
      fixture.options);
  EXPECT_EQ(writing.exit_status, 1);
  EXPECT_EQ(writing.out, "");
  EXPECT_EQ(writing.err, "parent-guarded IDE discovery is output-only; the owning shell must publish its cache\n");
  EXPECT_FALSE(fs::exists(fixture.home / "cache.json"));
}

TEST(DiscoverIdesCommand, ExplicitRootsOnlyIsCheckedBeforeAnythingIsRead) {
  Home fixture;
  // Membership-only is present and cache-only is absent, so the missing --explicit-project-root is
  // the one condition that fails.
  const auto refused = run_engine({"discover-ides", "--explicit-roots-only", "--membership-only"}, fixture.options);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "--explicit-roots-only requires --membership-only and at least one --explicit-project-root, and cannot "
            "be combined with --cache-only\n");
}

}  // namespace
}  // namespace velmora::cli
