// The discovery search over real trees in temporary directories: the search root, the explicit
// roots, the cache seed, the file-name query (the real stand-in, and small scripts that behave
// like a query that fails, floods or hangs) and the bounded walk with its limits.

#include "ide_discovery/search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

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
using velmora::testing::write_file;

// The fixture call has to be qualified, because unqualified lookup would stop at this one-argument
// function.
void make_project(const fs::path& root) { test::make_project(root, test::product("ClaimCenter")); }

// Resolving the temporary folder first keeps any link in its own path out of the expected strings.
// fs::canonical throws for a path that does not exist, so the folder must be created beforehand.
fs::path real_path(const fs::path& path) { return fs::canonical(path); }

// A query that runs the given shell text instead of the search.
SpotlightQueryBuilder script_query(std::string script, std::chrono::milliseconds limit = std::chrono::seconds(20),
                                   std::vector<fs::path>* queried = nullptr) {
  // The builder may be called once for each queried root, so the script is copied into every query
  // and not moved out. `queried` is a plain pointer, and its vector must outlive the builder.
  return [script = std::move(script), limit, queried](const fs::path& root) {
    if (queried) queried->push_back(root);
    // With `sh -c`, the first argument after the script becomes `$0` and the next one `$1`. The
    // extra `sh` fills `$0`, so scripts find the queried root in `$1`.
    return platform::SpotlightQuery{"/bin/sh", {"-c", script, "sh", root.string()}, limit};
  };
}
// Succeeds without printing anything, so whatever a test finds with it comes from the walk, the
// explicit roots or the seed.
const SpotlightQueryBuilder kNoQuery = script_query("exit 0");

// With membership_only set, explicit roots are combined with the query and the walk. Left unset,
// as the explicit-roots test shows, a search that has explicit roots uses nothing else.
SearchArguments membership_search(const fs::path& root) {
  SearchArguments arguments;
  arguments.search_root = root;
  arguments.membership_only = true;
  return arguments;
}

// Sorting removes the order of discovery from the comparison, because ElementsAre checks positions
// too.
std::vector<std::string> roots_of(const DiscoveryResult& result) {
  std::vector<std::string> roots;
  for (const auto& entry : result.entries) roots.push_back(entry.project_root);
  std::sort(roots.begin(), roots.end());
  return roots;
}

// Compares whole messages, so a warning that merely contains the text does not count.
bool has_warning(const DiscoveryResult& result, const std::string& text) {
  return std::find(result.warnings.begin(), result.warnings.end(), text) != result.warnings.end();
}

TEST(SearchRoot, ResolvesWithAndWithoutTheHomeScope) {
  TempDir dir;
  const auto home = real_path(dir.path()) / "home";
  fs::create_directories(home / "work");
  fs::create_directories(dir / "elsewhere");
  // One request is carried through all three blocks, and each block builds on the fields left by
  // the one before. Moving a block changes what it tests.
  IdeFilesystemDiscoveryRequest request;
  {
    ScopedEnv env("HOME", home.c_str());
    EXPECT_EQ(*resolve_search_root(request), home);
    request.search_root = "relative/root";
    EXPECT_EQ(*resolve_search_root(request), fs::path("relative/root"));  // used as given

    request.macos_home_scope_only = true;
    // The scoped form returns the resolved path, so `work/../work` comes back as plain `work`,
    // whereas the unscoped form above keeps its path untouched.
    request.search_root = home / "work" / ".." / "work";
    EXPECT_EQ(*resolve_search_root(request), home / "work");
    request.search_root = dir / "elsewhere";  // outside the home: the home, without a warning
    EXPECT_EQ(*resolve_search_root(request), home);
    // A folder that does not exist cannot be resolved and falls back to the home, like one outside
    // it.
    request.search_root = home / "missing";
    EXPECT_EQ(*resolve_search_root(request), home);
  }
  {
    ScopedEnv env("HOME", "");  // empty counts as unset
    request.macos_home_scope_only = false;
    // The search root set in the first block has to be cleared, so that the unscoped request
    // depends on HOME alone.
    request.search_root.reset();
    EXPECT_EQ(resolve_search_root(request).error().text(), "failed to resolve IDE search root");
    request.macos_home_scope_only = true;
    EXPECT_EQ(resolve_search_root(request).error().text(), "failed to resolve HOME for macOS IDE filesystem discovery");
  }
  {
    // The named string keeps the pointer from c_str valid and supplies the path for the message.
    // The scope flag is still on from the block above; the text after the colon is left open
    // because it comes from the system.
    const auto gone = (dir / "gone").string();
    ScopedEnv env("HOME", gone.c_str());
    EXPECT_THAT(resolve_search_root(request).error().text(),
                HasSubstr("failed to canonicalize HOME `" + gone + "` for macOS IDE filesystem discovery: "));
  }
}

TEST(SearchWalk, FindsProjectsSkipsToolFoldersAndNeverDescendsIntoAProject) {
  TempDir dir;
  const auto root = real_path(dir.path());
  make_project(root / "work" / "alpha");
  make_project(root / "work" / "alpha" / "nested");  // inside a project: never reached
  make_project(root / "deep" / "a" / "b" / "beta");
  make_project(root / "Library" / "gamma");
  make_project(root / "work" / "node_modules" / "delta");
  make_project(root / ".git" / "epsilon");
  // A folder with the marker's name does not make a project and draws no refusal, so the walk
  // carries on and reaches `zeta` beside it.
  fs::create_directories(root / "folder" / "modules" / "configuration" / "product.properties");  // a folder
  make_project(root / "folder" / "zeta");
  fs::create_directories(root / "linked" / "modules" / "configuration");
  // The link target is a regular file with product text, so it is the link itself that gets the
  // marker refused, not its content.
  write_file(root / "target.properties", "product.name=X\n");
  fs::create_symlink(root / "target.properties", root / "linked" / "modules" / "configuration" / "product.properties");
  make_project(root / "linked" / "eta");  // below a refused marker: not walked

  const auto result = discover_from_root_with_disk_usage_cache_guarded(membership_search(root), nullptr, kNoQuery);
  ASSERT_TRUE(result);
  EXPECT_THAT(roots_of(*result), ElementsAre((root / "deep/a/b/beta").string(), (root / "folder/zeta").string(),
                                             (root / "work/alpha").string()));
  EXPECT_TRUE(has_warning(*result, "rejected unsafe or oversized project marker under " + (root / "linked").string()));
  // The refused marker leaves `linked` unexplored, so the result cannot claim to be complete even
  // though no limit was reached.
  EXPECT_TRUE(result->truncated);
  // The three projects found are the only candidates; the refused marker and the skipped folders
  // are not counted.
  EXPECT_EQ(result->candidates_seen, 3u);
}

TEST(SearchWalk, InspectsDepthNineButNotBelowIt) {
  TempDir dir;
  const auto root = real_path(dir.path());
  fs::path nine = root;
  for (int depth = 1; depth <= 9; ++depth) nine /= "d" + std::to_string(depth);
  // The marker lies further down, in `modules/configuration`. The limit applies to the folders
  // walked, not to the marker path checked from a project's folder.
  make_project(nine);  // the project's own folder is at depth 9
  // `other` is depth 1 and the folder named `9` is depth 9. It is empty, so reaching the limit
  // here hides nothing and must not warn.
  fs::create_directories(root / "other" / "2" / "3" / "4" / "5" / "6" / "7" / "8" / "9");
  auto result = discover_from_root_with_disk_usage_cache_guarded(membership_search(root), nullptr, kNoQuery);
  ASSERT_TRUE(result);
  EXPECT_THAT(roots_of(*result), ElementsAre(nine.string()));
  EXPECT_TRUE(result->warnings.empty());
  EXPECT_FALSE(result->truncated);

  // Now a folder exists at depth 10. The walk does not enter it, so this project stays unfound and
  // the warning reports that something was left out.
  make_project(root / "other" / "2" / "3" / "4" / "5" / "6" / "7" / "8" / "9" / "ten");
  result = discover_from_root_with_disk_usage_cache_guarded(membership_search(root), nullptr, kNoQuery);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->entries.size(), 1u);
  EXPECT_THAT(result->warnings, ElementsAre("directory depth limit reached at 9"));
  EXPECT_TRUE(result->truncated);
}

TEST(SearchWalk, StopsAtTwentyThousandDirectories) {
  // 40,000 folders are made and removed: in memory where the system offers it.
  std::optional<ScopedEnv> in_memory;
  // This must run before the TempDir is built, because it decides where temporary folders go.
  // Being declared first, the override is also undone after the folder has been removed.
  if (fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0) in_memory.emplace("TMPDIR", "/dev/shm");
  TempDir dir;
  const auto root = real_path(dir.path());
  // The root, five folders and 19,994 folders below them: 20,000 in all.
  std::size_t made = 0;
  for (int top = 0; top < 5; ++top) {
    const auto folder = root / ("t" + std::to_string(top));
    fs::create_directory(folder);
    // Four folders get 3,999 children and the last one 3,998: 4 x 3,999 + 3,998 = 19,994. The
    // shorter last folder leaves the total exactly at the limit.
    for (int i = 0; i < (top == 4 ? 3998 : 3999); ++i, ++made) fs::create_directory(folder / std::to_string(i));
  }
  ASSERT_EQ(made, 19'994u);
  auto result = discover_from_root_with_disk_usage_cache_guarded(membership_search(root), nullptr, kNoQuery);
  ASSERT_TRUE(result);
  // Reaching the limit exactly is still a full walk, so there is no warning yet.
  EXPECT_EQ(result->directories_seen, 20'000u);
  EXPECT_TRUE(result->warnings.empty());

  // This is folder 20,001. The count stays at 20,000, and the warning shows that the walk stopped
  // with work left.
  fs::create_directory(root / "t4" / "one-more");
  result = discover_from_root_with_disk_usage_cache_guarded(membership_search(root), nullptr, kNoQuery);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->directories_seen, 20'000u);
  EXPECT_THAT(result->warnings, ElementsAre("directory limit reached at 20000"));
  EXPECT_TRUE(result->truncated);
}

TEST(SearchWalk, ResultLimitKeepsTheFirstProjectsAndWarns) {
  TempDir dir;
  const auto root = real_path(dir.path());
  // The third project makes the limit of 2 take effect, and the walk takes the names in order, so
  // `c` is the one dropped.
  for (auto name : {"a", "b", "c"}) make_project(root / name);
  auto arguments = membership_search(root);
  arguments.result_limit = 2;
  const auto result = discover_from_root_with_disk_usage_cache_guarded(arguments, nullptr, kNoQuery);
  ASSERT_TRUE(result);
  EXPECT_THAT(roots_of(*result), ElementsAre((root / "a").string(), (root / "b").string()));
  EXPECT_THAT(result->warnings, ElementsAre("result limit reached at 2"));
  EXPECT_TRUE(result->truncated);
}

TEST(SearchWalk, ASearchRootThatIsALinkIsNotWalkedButExplicitRootsAreTaken) {
  TempDir dir;
  const auto real = real_path(dir.path()) / "real";
  make_project(real / "alpha");
  make_project(real / "beta");
  const auto link = real_path(dir.path()) / "link";
  fs::create_directory_symlink(real, link);
  auto arguments = membership_search(link);
  arguments.explicit_project_roots = {real / "alpha"};
  arguments.own_scope = true;
  const auto result = discover_from_root_with_disk_usage_cache_guarded(arguments, nullptr, kNoQuery);
  ASSERT_TRUE(result);
  // `beta` sits beside `alpha` in the real folder. Its absence shows that nothing behind the link
  // was walked.
  EXPECT_THAT(roots_of(*result), ElementsAre((real / "alpha").string()));
  ASSERT_EQ(result->warnings.size(), 1u);
  EXPECT_THAT(result->warnings[0], HasSubstr("search root is not a safe local directory " + link.string() + ": "));
}

TEST(SearchExplicitRoots, UseOnlyTheExplicitRootsWithoutMembership) {
  TempDir dir;
  const auto root = real_path(dir.path());
  make_project(root / "home" / "alpha");
  make_project(root / "home" / "beta");
  make_project(root / "outside");
  ScopedEnv env("HOME", (root / "home").c_str());
  SearchArguments arguments;
  arguments.search_root = root / "home";
  // The three roots cover three outcomes: `alpha` is taken, `outside` is refused with a warning
  // because it lies beyond the search root, and `missing` is dropped without one.
  arguments.explicit_project_roots = {root / "home" / "alpha", root / "outside", root / "home" / "missing"};
  std::vector<fs::path> queried;
  auto result = discover_from_root_with_disk_usage_cache_guarded(
      arguments, nullptr, script_query("exit 0", std::chrono::seconds(5), &queried));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->entries.size(), 1u);  // full classification of alpha only: no query, no walk
  // The recording vector proves that no query was built. `beta`, which lies under the search root
  // but is not in the result, proves the same for the walk.
  EXPECT_TRUE(queried.empty());
  EXPECT_THAT(result->warnings, ElementsAre("could not validate explicit project root " + (root / "outside").string() +
                                            ": root resolves outside scoped search root " + (root / "home").string()));

  // Explicit roots only: always truncated, even when every root is found.
  arguments = membership_search(root / "home");
  arguments.explicit_project_roots = {root / "home" / "alpha"};
  // Unlike the first search, this one sets membership_only, so this flag is what keeps `beta` out.
  arguments.explicit_roots_only = true;
  result = discover_from_root_with_disk_usage_cache_guarded(arguments, nullptr, kNoQuery);
  ASSERT_TRUE(result);
  EXPECT_THAT(roots_of(*result), ElementsAre((root / "home/alpha").string()));
  EXPECT_TRUE(result->warnings.empty());
  EXPECT_TRUE(result->truncated);
}

TEST(SearchSeed, CachedProjectsAreRepairedReplacedOrDropped) {
  TempDir dir;
  const auto root = real_path(dir.path());
  make_project(root / "alpha");
  auto arguments = membership_search(root);
  // Naming `alpha` as an explicit root puts a fresh entry in the result before the seed is
  // applied, so the cached entry has something to replace.
  arguments.explicit_project_roots = {root / "alpha"};
  IdeDiscoveryEntry alpha;
  alpha.project_root = (root / "alpha").string();
  alpha.display_name = "Cached Alpha";
  alpha.last_seen_unix_ms = 1;
  // No folder is created for this entry, so its root fails the check against the disk.
  IdeDiscoveryEntry gone;
  gone.project_root = (root / "gone").string();
  arguments.seed.entries = {alpha, gone};
  // The warning, the truncated flag and the recovery flag of the seed must all reach the result,
  // although this search meets no limit of its own.
  arguments.seed.warnings = {"cached project-entry limit reached"};
  arguments.seed.truncated = true;
  arguments.seed.recovery_required = true;

  const auto result = discover_from_root_with_disk_usage_cache_guarded(arguments, nullptr, kNoQuery);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->entries.size(), 1u);  // the cached alpha replaced the fresh one in place
  EXPECT_EQ(result->entries[0].display_name, "Cached Alpha");
  // Explicit root, seed and walk all lead to the same folder, which counts as one candidate.
  EXPECT_EQ(result->candidates_seen, 1u);
  EXPECT_THAT(result->warnings, ElementsAre("cached project-entry limit reached"));  // gone: dropped silently
  EXPECT_TRUE(result->truncated);
  EXPECT_TRUE(result->cache_recovery_required);
}

TEST(SearchSpotlight, TheStandInFindsProjectsOfTheRootAndItsProjectFolders) {
  TempDir dir;
  const auto root = real_path(dir.path());
  make_project(root / "IdeaProjects" / "alpha");
  // `target` is a skipped folder name, so a hit below it is dropped even though the project is
  // well formed.
  make_project(root / "IdeaProjects" / "target" / "ignored");
  make_project(root / "Projects" / "x" / "beta");
  fs::create_directories(root / "real-rust");
  // The link has the name of a known project folder and points to a real directory, so its absence
  // from the queried list is due to the link alone.
  fs::create_directory_symlink(root / "real-rust", root / "RustroverProjects");

  std::vector<fs::path> queried;
  // Records each root and then hands over to the real builder, so the test sees both the questions
  // asked and their results.
  const SpotlightQueryBuilder recorded = [&](const fs::path& query_root) {
    queried.push_back(query_root);
    return default_spotlight_query(query_root);
  };
  {
    ScopedEnv env("HOME", root.c_str());
    const auto result = discover_from_root_with_disk_usage_cache_guarded(membership_search(root), nullptr, recorded);
    ASSERT_TRUE(result);
    EXPECT_THAT(queried, ElementsAre(root / "IdeaProjects", root / "Projects"));  // not the home, not a link
    EXPECT_THAT(roots_of(*result),
                ElementsAre((root / "IdeaProjects/alpha").string(), (root / "Projects/x/beta").string()));
    EXPECT_TRUE(result->warnings.empty()) << result->warnings[0];
  }
  // Without this the second list would still begin with the roots of the first search.
  queried.clear();
  {
    // The search root is no longer the home, so it is queried itself, ahead of its project
    // folders. `alpha` and `beta` are then reachable through two queries each, but appear once in
    // the result.
    ScopedEnv env("HOME", "/nonexistent-home");
    const auto result = discover_from_root_with_disk_usage_cache_guarded(membership_search(root), nullptr, recorded);
    ASSERT_TRUE(result);
    EXPECT_THAT(queried, ElementsAre(root, root / "IdeaProjects", root / "Projects"));
    EXPECT_EQ(result->entries.size(), 2u);
  }
}

// An index of everything under `base`, built as updatedb builds the system's.
fs::path build_index(const fs::path& base) {
  const auto index = base / "index.db";
  // The prune options are emptied because a system's updatedb settings often leave out temporary
  // folders, which would give an empty index. The single quotes keep spaces in the path together,
  // so the path itself must not contain one.
  const std::string command =
      "updatedb --require-visibility no --prunepaths '' --prunefs '' --prunenames '' "
      "--database-root '" +
      base.string() + "' --output '" + index.string() + "'";
  // std::system waits for the command to end, so the index is complete before its path is
  // returned.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return index;
}

TEST(SearchSpotlight, TheStandInAsksTheIndexForTheQueriedRootOnly) {
  TempDir dir;
  const auto base = real_path(dir.path());
  // Read as a glob, this name would also match `root 1x`, and the project in that sibling folder
  // would slip into the hits.
  const auto root = base / "root [1]*";  // its glob characters are literal in the query
  auto deep = root;
  // Eleven nested folders put the project at depth 12, beyond the walk's limit of 9, so finding it
  // proves that the index was used.
  for (int depth = 0; depth < 11; ++depth) deep /= "d" + std::to_string(depth);
  make_project(deep / "deep");  // deeper than the walk goes
  make_project(root / "other" / "empty");
  make_project(base / "root 1x" / "sibling");
  make_project(base / "outside");
  // The order matters: the index is built after the projects exist and before one is removed, so
  // it holds a stale hit, which must be dropped.
  const auto index = build_index(base);
  fs::remove_all(root / "other");  // gone since the index was built
  const SpotlightQueryBuilder in_index = [&](const fs::path& queried) {
    return platform::spotlight_name_query(queried, "product.properties", index);
  };

  ScopedEnv env("HOME", "/nonexistent-home");
  const auto result = discover_from_root_with_disk_usage_cache_guarded(membership_search(root), nullptr, in_index);
  ASSERT_TRUE(result);
  EXPECT_THAT(roots_of(*result), ElementsAre((deep / "deep").string()));
  // The walk may add its own warning about the deep folders, so only messages from the lookup are
  // ruled out.
  for (const auto& warning : result->warnings) EXPECT_THAT(warning, ::testing::Not(HasSubstr("Spotlight")));

  // A root the index holds nothing for, and an index that does not exist: no hits, no warning.
  fs::create_directories(base / "empty");
  // Both cases go through the same checks. `empty` was created after the index was built, so the
  // existing index has no record of it.
  for (const auto& query : {in_index, SpotlightQueryBuilder([&](const fs::path& queried) {
                              return platform::spotlight_name_query(queried, "product.properties", base / "none.db");
                            })}) {
    const auto none =
        discover_from_root_with_disk_usage_cache_guarded(membership_search(base / "empty"), nullptr, query);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->entries.empty());
    EXPECT_TRUE(none->warnings.empty()) << none->warnings[0];
  }
}

TEST(SearchSpotlight, HitsAreFilteredByShapeScopeAndSkippedFolders) {
  TempDir dir;
  // The search root is a subfolder, which leaves room for a project next to it that a hit can
  // reach through `..`.
  const auto root = real_path(dir.path()) / "root";
  make_project(root / "a" / "alpha");
  make_project(root / "node_modules" / "skipped");
  make_project(real_path(dir.path()) / "outside");
  // Case of the three last components does not matter; the hits are read, the walk finds none.
  const std::string script =
      "printf '%s\\n' \"$1/a/alpha/Modules/Configuration/Product.Properties\" "
      "\"$1/node_modules/skipped/modules/configuration/product.properties\" "
      "\"$1/../outside/modules/configuration/product.properties\" \"$1/a/alpha/modules/product.properties\" "
      "'not a path'";
  ScopedEnv env("HOME", "/nonexistent-home");
  // Of the five printed lines only the first survives. The others lie in a skipped folder, climb
  // out of the root, lack the `configuration` folder, or are not a path.
  const auto result =
      discover_from_root_with_disk_usage_cache_guarded(membership_search(root), nullptr, script_query(script));
  ASSERT_TRUE(result);
  EXPECT_THAT(roots_of(*result), ElementsAre((root / "a/alpha").string()));
  // Hits that do not fit are ordinary query noise and are dropped without a warning.
  EXPECT_TRUE(result->warnings.empty());
  EXPECT_EQ(result->candidates_seen, 1u);  // the walk met alpha again as a taken project
}

TEST(SearchSpotlight, FailuresAndLimitsBecomeWarnings) {
  TempDir dir;
  const auto root = real_path(dir.path());
  make_project(root / "alpha");
  const std::string shown = root.string();
  ScopedEnv env("HOME", "/nonexistent-home");
  // Runs one search with the given query and returns its warnings. Every failure must leave
  // `alpha` found and the result marked as truncated, so those checks live here once for all
  // cases.
  const auto search = [&](const SpotlightQueryBuilder& query) {
    auto result = discover_from_root_with_disk_usage_cache_guarded(membership_search(root), nullptr, query);
    EXPECT_TRUE(result);
    EXPECT_EQ(result->entries.size(), 1u);  // the walk still runs
    EXPECT_TRUE(result->truncated);
    return result->warnings;
  };

  // The program does not exist, so it cannot be started, and the message ends with a reason. A
  // program that runs and exits with an error gets the same warning without one.
  const auto missing = search([](const fs::path&) {
    return platform::SpotlightQuery{"/nonexistent/mdfind", {}, std::chrono::seconds(5)};
  });
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_THAT(missing[0], HasSubstr("Spotlight lookup failed for " + shown + ": "));

  // Hits printed before a failing exit still count.
  EXPECT_THAT(search(script_query("echo \"$1/alpha/modules/configuration/product.properties\"; exit 1")),
              ElementsAre("Spotlight lookup failed for " + shown));

  // `exec` replaces the shell with sleep, so ending the query leaves no child behind. The 200 ms
  // limit is far below the 30 seconds it would take.
  const auto hung = search(script_query("exec sleep 30", std::chrono::milliseconds(200)));
  ASSERT_EQ(hung.size(), 1u);
  EXPECT_THAT(hung[0], HasSubstr("Spotlight output read failed for " + shown + ": the search did not finish"));

  // 10,001 lines: the last one is not processed.
  EXPECT_THAT(search(script_query("i=0; while [ $i -lt 10001 ]; do echo x; i=$((i+1)); done")),
              ElementsAre("Spotlight output limit reached for " + shown));
  // 4 x 1024 x 1024 is 4,194,304, so this output is one byte over 4 MiB. It contains no newline,
  // which keeps the line limit from being the one that is hit.
  EXPECT_THAT(search(script_query("head -c 4194305 /dev/zero")),
              ElementsAre("Spotlight output limit reached for " + shown));
}

TEST(SearchSpotlight, ExactlyTenThousandLinesAreRead) {
  TempDir dir;
  const auto root = real_path(dir.path());
  ScopedEnv env("HOME", "/nonexistent-home");
  const auto result = discover_from_root_with_disk_usage_cache_guarded(
      membership_search(root), nullptr, script_query("i=0; while [ $i -lt 10000 ]; do echo x; i=$((i+1)); done"));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->warnings.empty());
  EXPECT_FALSE(result->truncated);
}

TEST(SearchSpotlight, CancellingTheSessionKillsTheQueryAndEndsTheSearch) {
  TempDir dir;
  const auto root = real_path(dir.path());
  const auto pid_file = root / "query.pid";
  ScopedEnv env("HOME", "/nonexistent-home");
  // No deadline is passed, so the session ends through the cancel call below.
  const auto session = IdeDiscoverySession::new_with_deadline({}, std::nullopt);
  // Waits up to 1,000 x 10 ms for the script to report its process id and then cancels in any
  // case, so the test cannot wait forever. The session is declared first, since the thread is
  // joined on destruction and uses it until then.
  std::jthread canceller([&] {
    for (int i = 0; i < 1000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    session.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  // The id is written to a temporary name and then renamed, so the waiting thread cannot see a
  // half-written file. `exec` keeps the process id, which makes the recorded number that of the
  // sleep itself.
  const auto result = discover_from_root_with_disk_usage_cache_guarded(
      membership_search(root), &session,
      script_query("echo $$ > \"$1/query.tmp\" && mv \"$1/query.tmp\" \"$1/query.pid\"; exec sleep 30"));
  EXPECT_FALSE(result);  // cancelled
  // Five seconds is well below both the 30-second sleep and the script's own 20-second limit, so
  // an early return must come from the cancellation.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const pid_t pid = std::stoi(velmora::testing::read_file(pid_file));
  // Signal 0 delivers nothing and only checks whether the process exists. A killed process that
  // has not been waited for would still be found, so the failure shows that it was reaped as well.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

}  // namespace
}  // namespace velmora::ide_discovery
