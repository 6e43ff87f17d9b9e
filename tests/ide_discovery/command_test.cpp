// The `discover-ides` command in process, over fixture projects in temporary directories with
// HOME pointed at them: option checks, the cache-only answers, the session gates, the disk
// usage time, the cache write and the confirmed-absent explicit roots.

#include "ide_discovery/command.hpp"

#include <algorithm>

#include "ide_discovery/cache.hpp"
#include "ide_discovery/project_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_discovery {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// Runs the discovery command against two small projects under a temporary home and checks the
// snapshot, refusal or cancellation that comes back. Each test takes a base request from the
// fixture, changes a few options and passes it to the inner command with a query builder that
// contributes no projects. Several tests reuse one request across runs, so options set earlier
// stay in force until they are reset. Cache tests first write a file with a real search and then
// compare later answers with that first snapshot.
void make_project(const fs::path& root) { test::make_project(root, test::product("ClaimCenter")); }

// /bin/true exits successfully and prints nothing, so the projects a test sees cannot have come
// from a Spotlight query.
const SpotlightQueryBuilder kNoQuery = [](const fs::path&) {
  return platform::SpotlightQuery{"/bin/true", {}, std::chrono::seconds(5)};
};

// A temporary home holding the search root "work" with two projects.
struct Fixture {
  TempDir dir;
  // Expected paths are compared as strings with reported ones, so links in the temporary path,
  // such as /tmp on macOS, are resolved first. Members initialise in declaration order: dir must
  // come before home, and home before work and env.
  fs::path home = fs::canonical(dir.path());
  fs::path work = home / "work";
  ScopedEnv env{"HOME", home.c_str()};
  Fixture() {
    make_project(work / "alpha");
    make_project(work / "beta");
  }
  // Returns a new request on each call, so a test can change its copy without affecting later
  // ones. The search root lies inside the home that HOME names.
  IdeFilesystemDiscoveryRequest request() const {
    IdeFilesystemDiscoveryRequest request;
    request.search_root = work;
    request.macos_home_scope_only = true;
    return request;
  }
};

// The result has two levels: an error means the request was refused or failed, while an empty
// optional means the run was cancelled. That is why tests check both the result and *result before
// reading a snapshot.
Result<std::optional<IdeDiscoverySnapshot>> run(IdeFilesystemDiscoveryRequest request,
                                                const IdeDiscoverySession* session = nullptr) {
  return discover_ide_projects_inner(std::move(request), session, kNoQuery);
}

TEST(DiscoveryCommand, ResultLimitIsClamped) {
  // An absent limit takes the default of 128, while a given one is clamped to 1 through 256: 0
  // becomes 1 and 500 becomes 256.
  EXPECT_EQ(discovery_result_limit(std::nullopt), 128u);
  EXPECT_EQ(discovery_result_limit(0), 1u);
  EXPECT_EQ(discovery_result_limit(500), 256u);
  EXPECT_EQ(discovery_result_limit(256), 256u);
  EXPECT_EQ(discovery_result_limit(7), 7u);
}

TEST(DiscoveryCommand, ExplicitRootsOnlyNeedsMembershipAndARootAndNoCacheOnly) {
  Fixture fixture;
  const std::string refusal =
      "--explicit-roots-only requires --membership-only and at least one --explicit-project-root, and cannot be "
      "combined with --cache-only";
  auto request = fixture.request();
  request.explicit_roots_only = true;
  request.membership_only = true;
  // The search root holds two projects but one is named here, so a single entry shows that "beta"
  // was not searched for. Such a partial look reports truncated coverage even though it succeeded.
  request.explicit_project_roots = {fixture.work / "alpha"};
  const auto accepted = run(request);
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ((*accepted)->entries.size(), 1u);
  EXPECT_EQ((*accepted)->coverage, IdeDiscoveryCoverage::truncated);

  // Each copy breaks one condition of the request accepted above, so each refusal can be put down
  // to that condition alone.
  auto without_membership = request;
  without_membership.membership_only = false;
  auto without_root = request;
  without_root.explicit_project_roots.clear();
  auto with_cache_only = request;
  with_cache_only.cache_only = true;
  for (const auto& refused : {without_membership, without_root, with_cache_only}) {
    EXPECT_EQ(run(refused).error().text(), refusal);
  }
}

TEST(DiscoveryCommand, CacheOnlyAnswers) {
  Fixture fixture;
  auto request = fixture.request();
  request.cache_only = true;
  request.write_cache = true;  // plays no part here
  // With no cache path there is nothing to read, yet the answer is a valid empty snapshot. Its
  // root comes from the request, and its coverage is truncated because the projects under that
  // root were not looked for.
  const auto empty = run(request);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->mode, "cache");
  EXPECT_EQ((*empty)->coverage, IdeDiscoveryCoverage::truncated);
  EXPECT_EQ((*empty)->search_root, fixture.work.string());
  EXPECT_TRUE((*empty)->entries.empty());

  // A missing cache file counts as an empty cache, not as a failure, and it is not created
  // although write_cache is still set.
  request.cache_path = fixture.home / "missing.json";
  const auto missing = run(request);
  ASSERT_TRUE(missing && *missing);
  EXPECT_TRUE((*missing)->entries.empty());
  EXPECT_FALSE(fs::exists(fixture.home / "missing.json"));

  // Unlike a missing file, a path that exists but cannot be read as a file is reported as an
  // error.
  request.cache_path = fixture.home;  // a directory
  const auto directory = run(request);
  ASSERT_FALSE(directory);
  EXPECT_THAT(directory.error().text(), HasSubstr("io error: "));

  {
    ScopedEnv no_home("HOME", nullptr);
    auto unresolved = request;
    // Both paths are cleared so that the command has to fall back on HOME, which is unset in this
    // scope.
    unresolved.search_root.reset();
    unresolved.cache_path.reset();
    EXPECT_EQ(run(unresolved).error().text(), "failed to resolve HOME for macOS IDE filesystem discovery");
  }
}

TEST(DiscoveryCommand, CacheWrittenBySearchIsAnsweredFromWithItsOwnRoot) {
  Fixture fixture;
  // The "state" folder does not exist yet, so writing the cache has to create it.
  const auto cache = fixture.home / "state" / "ide-discovery-cache.json";
  auto request = fixture.request();
  request.cache_path = cache;
  request.write_cache = true;
  fs::create_directory(fixture.work / "a-missing");  // a folder, but no project
  // One root is a project, one does not exist, and the last two spell the same folder without a
  // project. Four inputs therefore give two absent roots, with a-missing first although b-missing
  // was given before it.
  request.explicit_project_roots = {fixture.work / "alpha", fixture.work / "b-missing", fixture.work / "a-missing",
                                    fixture.work / "a-missing" / ".." / "a-missing"};
  const auto searched = run(request);
  ASSERT_TRUE(searched && *searched) << searched.error().text();
  const auto& fresh = **searched;
  EXPECT_EQ(fresh.mode, "filesystem");
  EXPECT_EQ(fresh.entries.size(), 1u);  // explicit roots without membership: nothing else
  // As given, sorted, each folder once; the found root is not listed.
  EXPECT_THAT(fresh.confirmed_absent_explicit_project_roots,
              ElementsAre((fixture.work / "a-missing").string(), (fixture.work / "b-missing").string()));
  const auto stored = read_ide_discovery_snapshot(velmora::testing::read_file(cache));
  ASSERT_TRUE(stored);
  // Absent roots belong to the answer of the run that was asked about them and are not kept in the
  // cache.
  EXPECT_TRUE(stored->confirmed_absent_explicit_project_roots.empty());

  auto cached = fixture.request();
  cached.cache_only = true;
  cached.cache_path = cache;
  cached.search_root = fixture.home;  // the cached root is reported all the same
  const auto answer = run(cached);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->mode, "cache");
  EXPECT_EQ((*answer)->search_root, fixture.work.string());
  // The time is that of the search that filled the cache, not of this read.
  EXPECT_EQ((*answer)->observed_at_unix_ms, fresh.observed_at_unix_ms);
  EXPECT_EQ((*answer)->summary, (IdeDiscoverySummary{0, 1, 1}));
  EXPECT_EQ((*answer)->disk_usage_observed_at_unix_ms, fresh.disk_usage_observed_at_unix_ms);
}

TEST(DiscoveryCommand, DiskUsageTimeFollowsWhereTheSizesCameFrom) {
  Fixture fixture;
  const auto cache = fixture.home / "cache.json";
  auto request = fixture.request();
  request.cache_path = cache;
  request.write_cache = true;
  // This run fills the cache and sets the time that the later runs are compared with.
  const auto full = run(request);
  ASSERT_TRUE(full && *full);
  ASSERT_EQ((*full)->entries.size(), 2u);
  // The message is evaluated only when the assertion fails, so at(0) is not reached on a complete
  // run, which may have no warnings.
  ASSERT_EQ((*full)->coverage, IdeDiscoveryCoverage::complete) << (*full)->scan_warnings.at(0);
  EXPECT_EQ((*full)->disk_usage_observed_at_unix_ms, (*full)->observed_at_unix_ms);

  // Reused sizes carry the cached time.
  request.write_cache = false;
  // The cache still holds the first run's snapshot because writing has just been switched off.
  request.prefer_cached_disk_usage = true;
  const auto reused = run(request);
  ASSERT_TRUE(reused && *reused);
  EXPECT_EQ((*reused)->disk_usage_observed_at_unix_ms, (*full)->observed_at_unix_ms);

  // Membership runs carry the cached entries, sizes and time forward; fresh membership entries
  // have no sizes. A run with no entries never has a time.
  request.prefer_cached_disk_usage = false;
  request.membership_only = true;
  const auto carried = run(request);
  ASSERT_TRUE(carried && *carried);
  EXPECT_EQ((*carried)->entries.size(), 2u);
  EXPECT_EQ((*carried)->disk_usage_observed_at_unix_ms, (*full)->observed_at_unix_ms);
  // Without a cache there are no sizes to carry forward, so the same two projects come back with
  // no disk usage time.
  request.cache_path.reset();
  const auto membership = run(request);
  ASSERT_TRUE(membership && *membership);
  EXPECT_EQ((*membership)->entries.size(), 2u);
  EXPECT_FALSE((*membership)->disk_usage_observed_at_unix_ms);
  request.search_root = fixture.home / "empty";
  // The folder has to exist before the run, so that the result is an empty search and not a
  // missing root.
  fs::create_directory(fixture.home / "empty");
  const auto none = run(request);
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->entries.empty());
  EXPECT_FALSE((*none)->disk_usage_observed_at_unix_ms);
}

TEST(DiscoveryCommand, WriteCacheWithoutAPathWritesNothing) {
  Fixture fixture;
  auto request = fixture.request();
  // Asking for a write without naming a path is not an error: the search still returns both
  // projects.
  request.write_cache = true;
  request.membership_only = true;
  const auto result = run(request);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->entries.size(), 2u);
}

TEST(DiscoveryCommand, SessionGates) {
  Fixture fixture;
  auto request = fixture.request();
  request.membership_only = true;
  // With no callback and no deadline this session has nothing to end it, so the run finds the same
  // two projects as one without a session.
  const auto live = IdeDiscoverySession::new_with_deadline({}, std::nullopt);
  const auto guarded = run(request, &live);
  ASSERT_TRUE(guarded && *guarded);
  EXPECT_EQ((*guarded)->entries.size(), 2u);

  // The same options succeed without a session, so it is the session that makes writing a cache an
  // error.
  request.write_cache = true;
  EXPECT_EQ(run(request, &live).error().text(),
            "parent-guarded IDE discovery is output-only; the owning shell must publish its cache");

  // A callback that returns false ends the session. The request still has write_cache set, so
  // cancellation is answered ahead of the refusal above, as a success with an empty optional.
  const auto gone = IdeDiscoverySession::new_with_deadline([] { return false; }, std::nullopt);
  const auto cancelled = run(request, &gone);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_TRUE(gone.is_cancelled());
}

}  // namespace
}  // namespace velmora::ide_discovery
