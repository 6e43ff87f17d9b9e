// The discovery cache file: writing, the validity bounds, the seed, the cache-only restore and
// the repair of restored entries, on real files and project trees.

#include "ide_discovery/cache.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ide_discovery/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_discovery {
namespace {

namespace fs = std::filesystem;
using test::add_logo;
using test::make_project;
using test::product;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Passed to the readers as the current time, so that ages are exact to the millisecond and do not
// depend on the machine's clock.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// The evidence source and the last-seen value of 5 are deliberately recognisable: a repaired entry
// has lost `/old/path`, and a kept time is still 5. `id` is copied from `root` before `root` is
// moved into `project_root`; the other way round it would be left with a moved-from string.
IdeDiscoveryEntry cached_entry(std::string root, std::string name = "cached") {
  IdeDiscoveryEntry entry;
  entry.id = root;
  entry.display_name = std::move(name);
  entry.project_root = std::move(root);
  entry.evidence = {{"product_properties", "/old/path"}};
  entry.last_seen_unix_ms = 5;
  return entry;
}

IdeDiscoverySnapshot snapshot_of(std::vector<IdeDiscoveryEntry> entries, std::uint64_t observed = kNow) {
  IdeDiscoverySnapshot snapshot;
  snapshot.observed_at_unix_ms = observed;
  snapshot.mode = "filesystem";
  snapshot.coverage = IdeDiscoveryCoverage::complete;
  snapshot.search_root = "/cached/root";
  // Taken before `entries` is moved away two lines below, since afterwards the size would no
  // longer be the number of entries.
  snapshot.summary.matched = entries.size();
  snapshot.entries = std::move(entries);
  return snapshot;
}

// Keeps the order of the evidence, so a comparison with a list checks the sequence as well as the
// presence.
std::vector<std::string> markers(const IdeDiscoveryEntry& entry) {
  std::vector<std::string> out;
  for (const auto& item : entry.evidence) out.push_back(item.marker);
  return out;
}

class CacheTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Canonical because the temporary folder may itself be reached through a link, while the tests
  // compare against resolved roots. The `support` folder of `cache` does not exist at the start of
  // a test.
  fs::path base = fs::canonical(dir.path());
  fs::path cache = base / "support/ide-discovery-cache.json";

  // A failed ASSERT in here ends this helper but not the test that called it, so the test goes on
  // with whatever file is on disk.
  void write(const IdeDiscoverySnapshot& snapshot) {
    auto written = write_cache_snapshot(cache, snapshot);
    ASSERT_TRUE(written) << written.error().text();
  }
  // Puts raw text at the cache path without going through the cache writer, for content that the
  // writer would not produce: padding, bad bytes or repeated keys.
  void write_text(std::string_view text) {
    fs::create_directories(cache.parent_path());
    write_file(cache, text);
  }
};

TEST_F(CacheTest, WriteCreatesParentsAndRoundTrips) {
  const auto snapshot = snapshot_of({cached_entry("/p/a")});
  write(snapshot);
  const std::string text = read_file(cache);
  // The file holds exactly this text and no newline at the end, and reading it back gives an equal
  // snapshot. A change to the format therefore shows up here first.
  EXPECT_EQ(text, to_json_text(snapshot, true));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(read_ide_discovery_snapshot(text).value(), snapshot);
  // Only the cache itself is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(CacheTest, NonUtf8NameIsWrittenAndARefusedWriteLeavesNothing) {
  // The byte 0xff cannot occur in UTF-8, so this path works only if the name is passed on as bytes
  // and never converted to text.
  EXPECT_TRUE(write_cache_snapshot(base / "cache\xff.json", snapshot_of({})));
  EXPECT_TRUE(fs::is_regular_file(base / "cache\xff.json"));

  // A directory at the cache path stays as it was, and no temporary entry is left behind.
  fs::create_directories(base / "occupied/x");
  EXPECT_FALSE(write_cache_snapshot(base / "occupied", snapshot_of({})));
  // The two are the file written above and `occupied` itself; a third would be a temporary file
  // left by the refused write.
  EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 2);
  EXPECT_TRUE(fs::exists(base / "occupied/x"));
}

TEST_F(CacheTest, SizeBoundIsExact) {
  const std::string text = to_json_text(snapshot_of({cached_entry("/p/a")}), true);
  // JSON allows white space after the document, so the padding changes the size and nothing else.
  // The file is exactly as long as the limit and still accepted; the one further down is a single
  // space longer and refused.
  write_text(text + std::string(kDiscoveryCacheSizeLimit - text.size(), ' '));
  auto seed = read_cache_seed(cache, kNow);
  EXPECT_EQ(seed.entries.size(), 1u);
  EXPECT_FALSE(seed.recovery_required);

  write_text(text + std::string(kDiscoveryCacheSizeLimit - text.size() + 1, ' '));
  seed = read_cache_seed(cache, kNow);
  EXPECT_TRUE(seed.entries.empty());
  EXPECT_EQ(seed.warnings,
            std::vector<std::string>{fmt::format("ignored oversized IDE discovery cache {}", cache.string())});
  // An oversized cache can be replaced, so it asks for recovery, but it does not mark the search
  // as truncated.
  EXPECT_TRUE(seed.recovery_required);
  EXPECT_FALSE(seed.truncated);
  auto restored = read_cache_snapshot(cache, 128, kNow);
  // Two levels are checked: the call itself succeeds, and the optional inside it is empty.
  // Oversized content counts as having no cache, not as an error.
  ASSERT_TRUE(restored);
  EXPECT_FALSE(*restored);
}

TEST_F(CacheTest, AgeBoundAndSchema) {
  struct Case {
    std::uint64_t observed;
    std::string schema;
    bool usable;
  };
  // An age of exactly the maximum is usable and one millisecond more is not. A time 1,000,000 ms
  // in the future is accepted, so a clock that was set back does not discard the cache. The last
  // row is fresh but has another schema.
  const std::vector<Case> cases = {
      {kNow - kDiscoveryCacheMaxAgeMs, "ide_discovery.v1", true},
      {kNow - kDiscoveryCacheMaxAgeMs - 1, "ide_discovery.v1", false},
      {kNow + 1'000'000, "ide_discovery.v1", true},
      {kNow, "ide_discovery.v2", false},
  };
  for (const auto& c : cases) {
    auto snapshot = snapshot_of({cached_entry("/p/a")}, c.observed);
    snapshot.schema_version = c.schema;
    snapshot.disk_usage_observed_at_unix_ms = 42;
    snapshot.entries[0].disk_usage = storage::ProjectDiskUsage{1, 2, 1, 50};
    write(snapshot);
    const auto seed = read_cache_seed(cache, kNow);
    EXPECT_EQ(seed.entries.size(), c.usable ? 1u : 0u) << c.observed;
    EXPECT_EQ(seed.recovery_required, !c.usable);
    // Age and schema are expected reasons to drop a cache, so they ask for recovery without a
    // warning. The two disk usage readers below apply the same bounds and return nothing for such
    // a file.
    EXPECT_TRUE(seed.warnings.empty());
    EXPECT_EQ(read_cached_disk_usage_observed_at(cache, kNow),
              c.usable ? std::optional<std::uint64_t>(42) : std::nullopt);
    EXPECT_EQ(read_cached_disk_usage_map(cache, kNow).size(), c.usable ? 1u : 0u);
  }
}

TEST_F(CacheTest, SeedOutcomesOfUnusableFiles) {
  EXPECT_TRUE(read_cache_seed(cache, kNow).warnings.empty());  // missing: nothing at all

  write_text("{\"schema_version\": \"ide_discovery.v1\", \xff}");
  auto seed = read_cache_seed(cache, kNow);
  ASSERT_EQ(seed.warnings.size(), 1u);
  EXPECT_TRUE(seed.warnings[0].starts_with(fmt::format("ignored malformed IDE discovery cache {}: ", cache.string())));
  EXPECT_TRUE(seed.recovery_required);
  EXPECT_FALSE(seed.truncated);
  // Unlike the oversized file, which reads as no snapshot, bytes that are not UTF-8 make this call
  // return an error.
  EXPECT_FALSE(read_cache_snapshot(cache, 128, kNow));  // not UTF-8 fails a cache-only read

  write_text(R"({"schema_version":"ide_discovery.v1","schema_version":"x"})");
  seed = read_cache_seed(cache, kNow);
  ASSERT_EQ(seed.warnings.size(), 1u);
  // Column 53 is the closing quote of the second key: the first key ends at column 17, its value
  // at 36, the comma is 37, and the repeated key runs from 38 to 53.
  EXPECT_EQ(seed.warnings[0], fmt::format("failed to decode IDE discovery cache {}: duplicate field `schema_version` "
                                          "at line 1 column 53",
                                          cache.string()));
  EXPECT_TRUE(seed.recovery_required);

  fs::remove(cache);
  // A directory at the cache path makes the read itself fail. This turns the flags round: the
  // search counts as truncated, but no recovery is asked for, because the content was never seen
  // to be bad.
  fs::create_directories(cache);
  seed = read_cache_seed(cache, kNow);
  ASSERT_EQ(seed.warnings.size(), 1u);
  EXPECT_TRUE(seed.warnings[0].starts_with(fmt::format("failed to read IDE discovery cache {}: ", cache.string())));
  EXPECT_TRUE(seed.truncated);
  EXPECT_FALSE(seed.recovery_required);
  auto restored = read_cache_snapshot(cache, 128, kNow);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().is<VelmoraError::Io>()) << restored.error().diagnostic();
  // The disk usage reader has no way to report the failure and falls back to an empty map.
  EXPECT_TRUE(read_cached_disk_usage_map(cache, kNow).empty());
}

TEST_F(CacheTest, SeedKeepsTheFirstOfEachKeyUpTo256) {
  // The blank root and the second `/p/0` must not use up places. With them the list has 302
  // entries but just 300 distinct roots, `/p/0` to `/p/299`, of which the first 256 are kept, so
  // index 255 is `/p/255`. None of these folders exist, which shows that the seed does not look at
  // the disk.
  std::vector<IdeDiscoveryEntry> entries{cached_entry("  "), cached_entry("/p/0", "first"),
                                         cached_entry("/p/0", "second")};
  for (int i = 1; i < 300; ++i) entries.push_back(cached_entry(fmt::format("/p/{}", i)));
  write(snapshot_of(entries));
  auto seed = read_cache_seed(cache, kNow);
  ASSERT_EQ(seed.entries.size(), 256u);
  EXPECT_EQ(seed.entries[0].display_name, "first");
  EXPECT_EQ(seed.entries[0].evidence, entries[1].evidence);  // not repaired here
  EXPECT_EQ(seed.entries[255].project_root, "/p/255");
  EXPECT_EQ(seed.warnings, std::vector<std::string>{"cached project-entry limit reached"});
  EXPECT_TRUE(seed.truncated);

  // Keeps the three special entries and `/p/1` to `/p/255`, which makes exactly 256 distinct
  // roots. A full seed is not a truncated one: the warning needs a 257th root.
  entries.resize(3 + 255);
  write(snapshot_of(entries));
  seed = read_cache_seed(cache, kNow);
  EXPECT_EQ(seed.entries.size(), 256u);
  EXPECT_TRUE(seed.warnings.empty());
  EXPECT_FALSE(seed.truncated);
}

// Both entries lead to the same folder, one of them through a link, so they share one key and the
// later value of 2 replaces 1. The entry without a size adds no key at all.
TEST_F(CacheTest, DiskUsageMapByPathKeyLaterWins) {
  const fs::path project = make_project(base / "p", product("ClaimCenter"));
  fs::create_directory_symlink(project, base / "alias");
  auto a = cached_entry((base / "alias").string());
  a.disk_usage = storage::ProjectDiskUsage{1, 10, 9, 10};
  auto b = cached_entry(project.string());
  b.disk_usage = storage::ProjectDiskUsage{2, 10, 8, 20};
  auto none = cached_entry((base / "other").string());
  write(snapshot_of({a, b, none}));
  const auto map = read_cached_disk_usage_map(cache, kNow);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(project.string()).used_bytes, 2u);
}

// Adds three real projects, because a restore checks each cached root on disk. `beta` and `Beta`
// are two folders only on a case-sensitive file system, and the order test below relies on both.
class RestoreTest : public CacheTest {
 protected:
  fs::path alpha = make_project(base / "alpha", product("PolicyCenter"));
  fs::path beta = make_project(base / "beta", product("ClaimCenter"));
  fs::path beta_upper = make_project(base / "Beta", product("ClaimCenter"));
};

TEST_F(RestoreTest, FullFormRepairsAndKeepsWhatTheClassifierStored) {
  add_logo(alpha, "acme-logo.svg");
  auto a = cached_entry(alpha.string(), "alpha");
  a.application_name = "Server";
  a.product_name = "Stale";
  a.logo_path = (alpha / "modules/configuration/webresources/logos/acme-logo.svg").string();
  a.company_id = "stale";
  // Stale sources in a shuffled order. Product and logo items are rebuilt from disk, while the run
  // configuration item, which a restore does not compute again, is kept and moves to the front.
  a.evidence = {{"company_logo", "old"},
                {"product_properties", "old"},
                {"application_run_configurations", "Server"},
                {"disk_usage_cached_size", "old"}};
  a.disk_usage = storage::ProjectDiskUsage{99, 1, 1, 1};
  a.last_seen_unix_ms = 0;
  // Two entries that have to disappear: one whose folder does not exist, and one that spells
  // `alpha` with a trailing dot and so names a project already in the list.
  auto dead = cached_entry((base / "gone").string());
  auto again = cached_entry((base / "alpha/.").string(), "duplicate");
  auto b = cached_entry(beta.string(), "beta");
  auto upper = cached_entry(beta_upper.string(), "Beta");
  write(snapshot_of({a, dead, again, b, upper}));

  auto restored = read_cache_snapshot(cache, 128, kNow);
  ASSERT_TRUE(restored) << restored.error().text();
  ASSERT_TRUE(*restored);
  EXPECT_EQ((*restored)->search_root, "/cached/root");
  EXPECT_EQ((*restored)->observed_at_unix_ms, kNow);
  const auto& entries = (*restored)->entries;
  // Written as alpha, beta, Beta and returned as alpha, Beta, beta: names are sorted without
  // regard to case, and upper case goes first when they are otherwise equal. Plain byte order
  // would put `Beta` before `alpha`.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].display_name, "alpha");
  EXPECT_EQ(entries[1].display_name, "Beta");
  EXPECT_EQ(entries[2].display_name, "beta");

  const auto& r = entries[0];
  // The application name is trusted from the cache, but the product name is read again from the
  // project, so `Stale` becomes `PolicyCenter`. The company likewise follows from the logo's file
  // name and not from the cached `stale`.
  EXPECT_EQ(r.application_name, "Server");
  EXPECT_EQ(r.product_name, "PolicyCenter");
  EXPECT_EQ(r.product_version, "10.2.0");
  EXPECT_EQ(r.company_id, "acme");
  EXPECT_EQ(r.company_name, "Acme");
  EXPECT_EQ(markers(r), (std::vector<std::string>{"application_run_configurations", "product_properties",
                                                  "company_logo", "disk_usage_cached_size"}));
  ASSERT_TRUE(r.disk_usage);
  EXPECT_EQ(r.disk_usage->used_bytes, 99u);
  // The used size of 99 is kept from the cache, whereas the cached total of 1 is replaced with a
  // value for the real volume.
  EXPECT_GT(r.disk_usage->total_bytes, 1u);
  EXPECT_GT(r.last_seen_unix_ms, 5u);           // cached 0: now
  EXPECT_EQ(entries[1].last_seen_unix_ms, 5u);  // kept
  EXPECT_FALSE(entries[1].disk_usage);

  auto cut = read_cache_snapshot(cache, 2, kNow);
  ASSERT_TRUE(cut && *cut);
  EXPECT_EQ((*cut)->entries.size(), 2u);
}

TEST_F(RestoreTest, ReducedFormClassifiesAfresh) {
  // The entries carry little more than a root, unlike those the cache writer stores. The doubled
  // braces are escapes for the formatter and come out as single ones. The wrong type of
  // `display_name` in the last entry does not make the file unusable.
  write_text(fmt::format(
      R"({{"schema_version":"ide_discovery.v1","observed_at_unix_ms":{},"search_root":" ",)"
      R"("entries":[{{"project_root":"{}","disk_usage":{{"used_bytes":7,"total_bytes":1,"available_bytes":1,"used_percent":1}},"last_seen_unix_ms":9}},)"
      R"({{"project_root":"{}"}},{{"project_root":"{}/."}},{{"project_root":"{}","display_name":3}}]}})",
      kNow, alpha.string(), beta.string(), beta.string(), (base / "gone").string()));
  auto restored = read_cache_snapshot(cache, 128, kNow);
  ASSERT_TRUE(restored && *restored);
  // A blank search root is read as no search root.
  EXPECT_FALSE((*restored)->search_root);
  const auto& entries = (*restored)->entries;
  // The second `beta` is the same folder with a dot, and `gone` does not exist, so two of the four
  // entries remain.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].project_root, alpha.string());
  EXPECT_EQ(entries[0].product_name, "PolicyCenter");
  EXPECT_EQ(entries[0].last_seen_unix_ms, 9u);
  EXPECT_EQ(entries[0].disk_usage->used_bytes, 7u);
  EXPECT_EQ(markers(entries[0]), (std::vector<std::string>{"product_properties", "disk_usage_cached_size"}));
  EXPECT_EQ(entries[1].project_root, beta.string());
  // This entry has no stored time, so it gets the current one. Half of `kNow` is a bound that both
  // the passed time and the real clock exceed.
  EXPECT_GT(entries[1].last_seen_unix_ms, kNow / 2);
}

TEST_F(RestoreTest, LogoKeptOnlyDirectlyInTheLogosFolderWithoutLinks) {
  const fs::path logos = alpha / "modules/configuration/webresources/logos";
  const fs::path direct = add_logo(alpha, "acme-logo.png");
  fs::create_directories(logos / "sub");
  write_file(logos / "sub/acme-logo.png", "");
  // The link leads to the accepted logo, so its refusal is due to the link and not to its target.
  fs::create_symlink(direct, logos / "linked-logo.png");
  write_file(logos / "notes.txt", "");

  struct Case {
    std::optional<std::string> logo;
    bool kept;
  };
  // Just the absolute path of a logo file directly in the folder is kept. The relative path names
  // that same file and is refused all the same, as are a file one level deeper and one that is no
  // logo.
  const std::vector<Case> cases = {
      {direct.string(), true},
      {(logos / "sub/acme-logo.png").string(), false},
      {(logos / "linked-logo.png").string(), false},
      {(logos / "notes.txt").string(), false},
      {"modules/configuration/webresources/logos/acme-logo.png", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto entry = cached_entry(alpha.string());
    entry.logo_path = c.logo;
    entry.company_id = "x";
    entry.company_name = "X";
    auto repaired = sanitize_cached_membership_entry(entry, alpha);
    EXPECT_EQ(repaired.logo_path.has_value(), c.kept) << c.logo.value_or("none");
    // The company is derived from the logo, so identifier, name and evidence have to go together
    // with it; otherwise an entry would name a company with nothing to show for it.
    EXPECT_EQ(repaired.company_id.has_value(), c.kept);
    EXPECT_EQ(repaired.company_name.has_value(), c.kept);
    const auto found = markers(repaired);
    EXPECT_EQ(std::count(found.begin(), found.end(), "company_logo"), c.kept ? 1 : 0);
  }

  // A logos folder reached through a link loses the logo too.
  fs::rename(logos, alpha / "real-logos");
  // The old path still leads to the file, now by way of the linked folder, so it is the link in a
  // parent that costs the logo. This comes last because it moves the folder the cases above use.
  fs::create_directory_symlink(alpha / "real-logos", logos);
  auto entry = cached_entry(alpha.string());
  entry.logo_path = direct.string();
  EXPECT_FALSE(sanitize_cached_membership_entry(entry, alpha).logo_path);
}

TEST_F(RestoreTest, RepairFillsABlankDisplayName) {
  // A blank name is replaced by the folder's name. Low confidence rises to high, since the project
  // has just been confirmed on disk, and the evidence points to the real file instead of
  // `/old/path`.
  auto entry = cached_entry(alpha.string(), "  ");
  entry.confidence = IdeDiscoveryConfidence::low;
  auto repaired = sanitize_cached_membership_entry(entry, alpha);
  EXPECT_EQ(repaired.display_name, "alpha");
  EXPECT_EQ(repaired.confidence, IdeDiscoveryConfidence::high);
  EXPECT_EQ(repaired.evidence,
            (std::vector<IdeDiscoveryEvidence>{
                {"product_properties", (alpha / "modules/configuration/product.properties").string()}}));
}

TEST(ValidatedCachedRoot, OnlyExistingProjects) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path project = make_project(base / "p", product("ClaimCenter"));
  fs::create_directory_symlink(project, base / "alias");
  // A trailing dot or slash is normalised away, so that different spellings of a root give one
  // path. The folder `base` exists but is not a project, and existence alone is not enough.
  EXPECT_EQ(validated_cached_project_root(project.string() + "/."), project);
  EXPECT_EQ(validated_cached_project_root(project.string() + "/"), project);
  EXPECT_FALSE(validated_cached_project_root((base / "alias").string()));  // a link is no project root
  EXPECT_FALSE(validated_cached_project_root(" "));
  EXPECT_FALSE(validated_cached_project_root((base / "gone").string()));
  EXPECT_FALSE(validated_cached_project_root(base.string()));
}

TEST(SnapshotAssembly, FromResultAndEmpty) {
  DiscoveryResult result;
  result.entries = {cached_entry("/p/a"), cached_entry("/p/b")};
  result.warnings = {"w"};
  result.directories_seen = 10;
  result.candidates_seen = 3;
  result.cache_recovery_required = true;
  auto snapshot = snapshot_from_result("filesystem", "/home/u", result, 77);
  EXPECT_EQ(snapshot.schema_version, "ide_discovery.v1");
  EXPECT_EQ(snapshot.observed_at_unix_ms, 77u);
  EXPECT_FALSE(snapshot.disk_usage_observed_at_unix_ms);
  EXPECT_EQ(snapshot.mode, "filesystem");
  EXPECT_EQ(snapshot.coverage, IdeDiscoveryCoverage::complete);
  EXPECT_TRUE(snapshot.cache_recovery_required);
  EXPECT_EQ(snapshot.platform, "macos");
  EXPECT_EQ(snapshot.search_root, "/home/u");
  // The first two numbers are copied from the result; the third is the number of entries, here 2.
  // Coverage is complete because `truncated` was left at its default.
  EXPECT_EQ(snapshot.summary, (IdeDiscoverySummary{10, 3, 2}));
  EXPECT_EQ(snapshot.entries, result.entries);
  EXPECT_EQ(snapshot.scan_warnings, result.warnings);
  EXPECT_TRUE(snapshot.confirmed_absent_explicit_project_roots.empty());

  const auto empty = empty_snapshot("/home/u");
  EXPECT_EQ(empty.mode, "cache");
  // An empty snapshot says nothing about which projects exist, so its coverage is truncated rather
  // than complete, and callers cannot take it for a finished search with no hits.
  EXPECT_EQ(empty.coverage, IdeDiscoveryCoverage::truncated);
  EXPECT_FALSE(empty.cache_recovery_required);
  EXPECT_EQ(empty.summary, IdeDiscoverySummary{});
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_GT(empty.observed_at_unix_ms, 0u);
}

}  // namespace
}  // namespace velmora::ide_discovery
