// Project root probing, product facts and the membership and full classifications, on real
// project trees in temporary directories.

#include "ide_discovery/classification.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ide_discovery/path_rules.hpp"
#include "ide_discovery/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_discovery {
namespace {

namespace fs = std::filesystem;
using test::add_logo;
using test::make_project;
using test::product;
using testing::TempDir;
using testing::write_file;

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  write_file(path, text);
}

// Order is kept, because several tests compare the whole sequence.
std::vector<std::string> markers(const IdeDiscoveryEntry& entry) {
  std::vector<std::string> out;
  for (const auto& item : entry.evidence) out.push_back(item.marker);
  return out;
}

// Returns the first match or null. The pointer leads into the entry's own vector, so it holds only
// while the entry lives and its evidence is not changed.
const IdeDiscoveryEvidence* find_evidence(const IdeDiscoveryEntry& entry, std::string_view marker) {
  for (const auto& item : entry.evidence) {
    if (item.marker == marker) return &item;
  }
  return nullptr;
}

bool has_marker(const IdeDiscoveryEntry& entry, std::string_view marker) { return find_evidence(entry, marker); }

// Turns the three outcomes into one string, so a mismatch prints the path or the reason. Whatever
// is neither found nor failed reads as `absent`.
std::string probe_text(const ExactProjectRootProbe& probe) {
  if (const auto* found = std::get_if<ProbeFound>(&probe)) return "found " + found->root.string();
  if (const auto* failed = std::get_if<ProbeFailed>(&probe)) return "failed " + failed->text;
  return "absent";
}

// Both values go into the XML unescaped, so they must stay free of quotes, ampersands and angle
// brackets.
std::string workspace_app(std::string_view name, std::string_view vm) {
  return fmt::format(R"(<configuration name="{}" type="Application" factoryName="Application">)"
                     R"(<option name="MAIN_CLASS_NAME" value="a.Main"/><option name="VM_PARAMETERS" value="{}"/>)"
                     R"(</configuration>)",
                     name, vm);
}

// A session whose owner check answers false from its `fail_at`-th call on.
struct CountingSession {
  // Declared before `session`, whose initialiser copies this pointer into the callback. Sharing
  // the counter keeps it valid for as long as the session holds the callback. `fetch_add` returns
  // the old count, hence the added 1: with `fail_at` 4 the first three calls compare 1, 2 and 3
  // and pass, and the fourth compares 4 with 4 and fails.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  IdeDiscoverySession session;
  explicit CountingSession(int fail_at)
      : session(IdeDiscoverySession::new_with_deadline(
            [calls = calls, fail_at] { return calls->fetch_add(1) + 1 < fail_at; }, std::nullopt)) {}
};

TEST(ProductMetadata, KeysValuesAndVersionRules) {
  TempDir dir;
  const fs::path file = dir / "product.properties";
  struct Case {
    std::string text;
    std::optional<std::string> name, version;
  };
  // What the rows fix: a comment after a value is cut off, with `#` as well as `;`, so `A;b` is
  // `A`. An empty name is skipped and the first filled one wins. Keys are case-sensitive. A
  // version needs all three numbers, of at most 12 digits each, and a suffix that breaks the rules
  // voids the whole version instead of being dropped.
  const std::vector<Case> cases = {
      {"product.name=PolicyCenter # inline\n", "PolicyCenter", std::nullopt},
      {"product.name=\nproduct.name = ClaimCenter\nproduct.name=Other\n", "ClaimCenter", std::nullopt},
      {"# product.name=Hidden\n; product.name=Hidden\nnoequals\nProduct.Name=Case\n", std::nullopt, std::nullopt},
      {"product.name=A;b\r\nproduct.majorversion=10\r\nproduct.minorversion=2\r\nproduct.patchversion=0\r\n"
       "product.patchsuffix=b\r\n",
       "A", "10.2.0b"},
      {"product.majorversion=10\nproduct.minorversion=2\nproduct.patchversion=0\nproduct.patchsuffix=b-1\n",
       std::nullopt, std::nullopt},
      {"product.majorversion=1234567890123\nproduct.minorversion=2\nproduct.patchversion=0\n", std::nullopt,
       std::nullopt},
      {"product.majorversion=123456789012\nproduct.minorversion=2\nproduct.patchversion=0\n", std::nullopt,
       "123456789012.2.0"},
      {"product.majorversion=10\nproduct.minorversion=2\n", std::nullopt, std::nullopt},
      {"product.majorversion=10\nproduct.minorversion=x\nproduct.patchversion=0\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    const auto metadata = read_product_metadata(file);
    EXPECT_EQ(metadata.product_name, c.name) << c.text;
    EXPECT_EQ(metadata.product_version, c.version) << c.text;
  }

  // Unreadable: a link, an oversized file, nothing at all.
  write_file(file, product("PolicyCenter") + std::string(kProductPropertiesLimit, '#'));
  // The file begins with a valid product name, so an empty result shows that an oversized file is
  // rejected as a whole and not read up to the limit.
  EXPECT_EQ(read_product_metadata(file), ZedorizidProductMetadata{});
  EXPECT_EQ(read_product_metadata(dir / "missing"), ZedorizidProductMetadata{});
}

// Anything that is simply not an acceptable project is `absent`. `failed` is kept for a root that
// cannot be judged within the scope, which in this test is just the last check.
TEST(ExactRootProbe, DecidesFoundAbsentAndFailed) {
  TempDir dir;
  const fs::path scope = fs::canonical(dir.path());
  const fs::path good = make_project(scope / "good", product("PolicyCenter"));

  EXPECT_EQ(probe_text(probe_exact_project_root(good, scope)), "found " + good.string());
  // The dot and the slash are normalised, and the answer carries the clean path.
  EXPECT_EQ(probe_text(probe_exact_project_root(scope / "good/./", scope)), "found " + good.string());
  EXPECT_EQ(probe_text(probe_exact_project_root(scope / "missing", scope)), "absent");
  // The path exists but is a file, which is as absent as a missing folder.
  EXPECT_EQ(probe_text(probe_exact_project_root(good / "modules/configuration/product.properties", scope)), "absent");

  fs::create_directory_symlink(good, scope / "linked");
  EXPECT_EQ(probe_text(probe_exact_project_root(scope / "linked", scope)), "absent");

  // The project is made with an ordinary file first, to get its folders. That file has to go
  // before the link can take its name, as creating a link over an existing file fails. The link's
  // target is a valid properties file, so only the link can be the reason for the refusal.
  const fs::path linked_file = make_project(scope / "linkedfile", "");
  fs::remove(linked_file / "modules/configuration/product.properties");
  fs::create_symlink(good / "modules/configuration/product.properties",
                     linked_file / "modules/configuration/product.properties");
  EXPECT_EQ(probe_text(probe_exact_project_root(linked_file, scope)), "absent");

  // One byte over the limit is refused, and the next project, exactly at the limit, is found. That
  // second file holds nothing but `#`, so a root needs the file to be there and within bounds, but
  // no product key in it.
  const fs::path big = make_project(scope / "big", std::string(kProductPropertiesLimit + 1, '#'));
  EXPECT_EQ(probe_text(probe_exact_project_root(big, scope)), "absent");
  const fs::path exact = make_project(scope / "exact", std::string(kProductPropertiesLimit, '#'));
  EXPECT_EQ(probe_text(probe_exact_project_root(exact, scope)), "found " + exact.string());

  // The project itself is intact; it is a parent folder's name that rules it out. The check has to
  // look at the path above the root too.
  const fs::path hidden = make_project(scope / ".velmora-delete-old/p", product("PolicyCenter"));
  EXPECT_EQ(probe_text(probe_exact_project_root(hidden, scope)), "absent");

  const fs::path cloning = make_project(scope / "clones/p", product("PolicyCenter"));
  // The marker lies beside the project, in its parent folder, and not inside it. While it is
  // there, the copy does not count as a project.
  write_file(scope / "clones" / (".velmora-clone-owner-" + std::string(64, 'a') + ".marker"), "");
  EXPECT_EQ(probe_text(probe_exact_project_root(cloning, scope)), "absent");

  // A properties file with the fixture marker line and version belongs to generated test data and
  // is turned away although the layout is that of a real project.
  const fs::path fixture =
      make_project(scope / "fixture", fmt::format("{}\nproduct.version={}\n", kFixtureMarkerLine, kFixtureVersion));
  EXPECT_EQ(probe_text(probe_exact_project_root(fixture, scope)), "absent");

  // The project is valid but lies outside this scope. That is an error with a reason rather than
  // `absent`, so the caller can tell a wrong scope from a missing project.
  EXPECT_EQ(probe_text(probe_exact_project_root(good, scope / "big")),
            fmt::format("failed root resolves outside scoped search root {}", (scope / "big").string()));
}

// Three answers are kept apart: a root, success without a root, and an error. A missing project is
// a success without a root, but any trouble with the scope is an error.
TEST(ExactRootValidation, ScopeErrorsAndAnswers) {
  TempDir dir;
  const fs::path scope = fs::canonical(dir.path());
  const fs::path good = make_project(scope / "good", product("ClaimCenter"));
  write_file(scope / "file", "");

  auto found = validate_exact_zedorizid_project_root(good, scope);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, good);

  auto missing = validate_exact_zedorizid_project_root(scope / "nope", scope);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto file_scope = validate_exact_zedorizid_project_root(good, scope / "file");
  ASSERT_FALSE(file_scope);
  EXPECT_EQ(file_scope.error().text(),
            fmt::format("exact project admission scope is not a directory: `{}`", (scope / "file").string()));

  auto no_scope = validate_exact_zedorizid_project_root(good, scope / "gone");
  ASSERT_FALSE(no_scope);
  // Compares just the beginning, since the rest is the system's own message and differs between
  // platforms.
  EXPECT_TRUE(no_scope.error().text().starts_with(
      fmt::format("failed to canonicalize exact project admission scope `{}`: ", (scope / "gone").string())));

  // The scope is a folder inside the project, so the root lies above it. The probe's reason is
  // passed on behind a prefix that names the root.
  auto outside = validate_exact_zedorizid_project_root(good, scope / "good/modules");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(),
            fmt::format("could not validate exact project root `{}`: root resolves outside scoped search root {}",
                        good.string(), (scope / "good/modules").string()));
}

// Blank means nothing but spaces: a name with spaces around it is returned untrimmed. A trailing
// slash is ignored, so `/p/pc/` gives `pc`. The root folder has no last component and 0xff is not
// valid UTF-8, so both get the fallback.
TEST(DisplayName, FinalComponentUnlessBlank) {
  EXPECT_EQ(project_display_name("/p/   "), "Zedorizid Project");
  EXPECT_EQ(project_display_name("/p/ Policy "), " Policy ");
  EXPECT_EQ(project_display_name("/p/pc/"), "pc");
  EXPECT_EQ(project_display_name("/"), "Zedorizid Project");
  EXPECT_EQ(project_display_name("/p/\xff"), "Zedorizid Project");
}

TEST(MembershipClassification, OnlyIdentityAndProduct) {
  TempDir dir;
  const fs::path root = make_project(fs::canonical(dir.path()) / "pc", product("PolicyCenter"));
  auto entry = classify_zedorizid_membership_project(root);
  ASSERT_TRUE(entry);
  // A whole entry is compared, so any further field that this light classification began to fill
  // would fail the test. The time cannot be predicted; it is copied from the result and checked
  // separately for being set.
  IdeDiscoveryEntry expected;
  expected.id = root.string();
  expected.display_name = "pc";
  expected.product_name = "PolicyCenter";
  expected.product_version = "10.2.0";
  expected.project_root = root.string();
  expected.evidence = {{"product_properties", (root / "modules/configuration/product.properties").string()}};
  expected.last_seen_unix_ms = entry->last_seen_unix_ms;
  EXPECT_EQ(*entry, expected);
  EXPECT_GT(entry->last_seen_unix_ms, 0u);

  write_file(root / "modules/configuration/product.properties", "other=1\n");
  // A readable file without a product name still makes a project, under a generic name.
  EXPECT_EQ(classify_zedorizid_membership_project(root)->product_name, "Zedorizid");

  fs::remove(root / "modules/configuration/product.properties");
  // The link may be made before its target exists. The target then gets valid content, so the
  // refusal comes from the link alone.
  fs::create_symlink(dir / "elsewhere", root / "modules/configuration/product.properties");
  write_file(dir / "elsewhere", product("PolicyCenter"));
  EXPECT_FALSE(classify_zedorizid_membership_project(root));
}

class FullClassificationTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path base = fs::canonical(dir.path());

  // Passes no cached size and does not prefer one, so the size is measured. A null session means
  // that nothing can cancel the run.
  std::optional<IdeDiscoveryEntry> classify(const fs::path& root, const IdeDiscoverySession* session = nullptr) {
    return classify_zedorizid_project_with_cached_disk_usage_guarded(root, std::nullopt, false, session);
  }
};

// Gives a ClaimCenter project every general input, to show that those are read while the fields
// specific to PolicyCenter stay unset, even though the workspace would offer applications to
// inspect.
TEST_F(FullClassificationTest, ClaimCenterProjectCarriesNoPolicyCenterState) {
  const fs::path root = make_project(base / "cc", product("ClaimCenter"));
  put(root / ".idea/workspace.xml",
      fmt::format(
          R"(<project version="4"><component name="RunManager" selected="Application.Dev">{}{}</component></project>)",
          workspace_app("Server", "-Dgw.port=8080"), workspace_app("Dev", "-Dgw.port=8180")));
  put(root / "modules/configuration/config/config.properties", "");
  put(root / "modules/configuration/config/config.dev.properties", "");
  put(root / ".idea/settings/config/options/other.xml",
      R"(<application><component name="PropertyService"><![CDATA[{"keyToString":{"power.save.mode":"true"}}]]></component></application>)");
  const fs::path logo = add_logo(root, "acme-logo.svg");

  auto entry = classify(root);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->id, root.string());
  EXPECT_EQ(entry->project_root, root.string());
  EXPECT_EQ(entry->display_name, "cc");
  EXPECT_EQ(entry->product_name, "ClaimCenter");
  EXPECT_EQ(entry->product_version, "10.2.0");
  // The workspace selects `Dev`, which beats the usual preference for `Server`. The list keeps
  // document order, whereas the ports are a map sorted by name.
  EXPECT_EQ(entry->application_name, "Dev");
  EXPECT_EQ(entry->available_applications, (std::vector<std::string>{"Server", "Dev"}));
  EXPECT_EQ(entry->available_environments, (std::vector<std::string>{"local", "dev"}));
  // No configuration sets an environment property, so this stays empty although environments
  // themselves were found.
  EXPECT_EQ(entry->application_environments.size(), 0u);
  EXPECT_EQ(entry->application_server_ports, (std::map<std::string, std::uint16_t>{{"Dev", 8180}, {"Server", 8080}}));
  EXPECT_EQ(entry->power_save_mode, true);
  EXPECT_FALSE(entry->fast_server_mode);
  EXPECT_FALSE(entry->productmodel_verification_skip);
  EXPECT_FALSE(entry->minimal_ui_theme);
  EXPECT_TRUE(entry->application_fast_server_modes.empty());
  EXPECT_TRUE(entry->runtime_candidates.empty());
  EXPECT_FALSE(entry->server_launch_profile_recommendation);
  EXPECT_EQ(entry->confidence, IdeDiscoveryConfidence::high);
  EXPECT_EQ(entry->company_id, "acme");
  EXPECT_EQ(entry->logo_path, logo.string());
  ASSERT_TRUE(entry->disk_usage);
  EXPECT_GT(entry->disk_usage->used_bytes, 0u);

  // The evidence, in the order of the steps; the runtime items depend on the machine.
  std::vector<std::string> fixed;
  // What is left has no item for the disk usage: a measured size leaves no evidence, in contrast
  // to one taken from the cache.
  for (const auto& marker : markers(*entry)) {
    if (marker != "runtime_candidates" && marker != "runtime_discovery_warning") fixed.push_back(marker);
  }
  EXPECT_EQ(fixed,
            (std::vector<std::string>{"product_properties", "application_run_configurations", "environment_options",
                                      "database_capabilities", "selected_application_run_configuration",
                                      "application_server_ports", "studio_power_save_mode", "company_logo"}));
  // Applications and environments are listed in the order they were found. The capabilities and
  // ports come from maps and are sorted, so `dev` precedes `local` there. With no database
  // configuration every environment is reported as unsupported.
  EXPECT_EQ(find_evidence(*entry, "application_run_configurations")->source, "Server, Dev");
  EXPECT_EQ(find_evidence(*entry, "environment_options")->source, "local, dev");
  EXPECT_EQ(find_evidence(*entry, "database_capabilities")->source, "dev=Unsupported, local=Unsupported");
  EXPECT_EQ(find_evidence(*entry, "selected_application_run_configuration")->source, "Dev");
  EXPECT_EQ(find_evidence(*entry, "application_server_ports")->source, "Dev=8180, Server=8080");
  EXPECT_EQ(find_evidence(*entry, "studio_power_save_mode")->source, "true");
  EXPECT_EQ(find_evidence(*entry, "company_logo")->source, logo.string());
}

// Breaks four inputs at once. Each failure becomes its own evidence item and leaves its field
// empty, while the project as a whole is still classified: one unreadable file must not hide a
// project.
TEST_F(FullClassificationTest, FailedInspectionsBecomeErrorEvidence) {
  const fs::path root = make_project(base / "broken", product("ClaimCenter"));
  put(root / ".idea/workspace.xml", "<project><broken");
  put(root / "modules/configuration/config/database-config.xml", "<!DOCTYPE x><database-config/>");
  put(root / ".idea/settings/config/options/other.xml", "<settings/>");
  const fs::path patterns = root / "modules/configuration/config/resources/productmodel/policylinepatterns";
  fs::create_directories(patterns);
  write_file(patterns / "Huge.xml", "");
  // Resizing works only on an existing file, hence the empty write before it. The size is one byte
  // more than 8 * 1024 * 1024 = 8,388,608.
  fs::resize_file(patterns / "Huge.xml", 8'388'609);

  auto entry = classify(root);
  ASSERT_TRUE(entry);
  for (std::string_view marker : {"application_run_configuration_error", "environment_discovery_error",
                                  "power_save_mode_discovery_error", "apd_discovery_error"}) {
    EXPECT_TRUE(has_marker(*entry, marker)) << marker;
  }
  EXPECT_FALSE(find_evidence(*entry, "application_run_configuration_error")->source.empty());
  EXPECT_EQ(entry->application_name, "");
  EXPECT_TRUE(entry->available_environments.empty());
  EXPECT_FALSE(entry->power_save_mode);
  EXPECT_FALSE(entry->apd);
  // A failed inspection leaves its error item instead of the ordinary one, never both, so readers
  // can rely on the ordinary item meaning success.
  EXPECT_FALSE(has_marker(*entry, "application_run_configurations"));
  EXPECT_FALSE(has_marker(*entry, "environment_options"));
}

TEST_F(FullClassificationTest, PolicyCenterWithoutItsInspectionsOrRuntimeJarHasDegradedRecords) {
  const fs::path root = make_project(base / "pc", product("PolicyCenter"));
  put(root / ".idea/workspace.xml",
      fmt::format(R"(<project version="4"><component name="RunManager">{}</component></project>)",
                  workspace_app("Server", "-Dgw.pm.skipvalidation=true -Dgw.port=8080")));

  auto entry = classify(root);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->fast_server_mode);
  // Without a runtime JAR the capability is inspected for real and reports it missing.
  EXPECT_EQ(entry->fast_server_mode->status, "unsupported");
  EXPECT_EQ(entry->fast_server_mode->capability_status, "unsupported_no_jar");
  // Read from the application's VM parameters, and so true even though the mode itself is
  // unsupported. The two facts are independent of each other.
  EXPECT_TRUE(entry->fast_server_mode->skip_validation_property_enabled);
  ASSERT_EQ(entry->application_fast_server_modes.size(), 1u);
  // The record at the top of the entry is that of the chosen application, here the only one.
  EXPECT_EQ(entry->application_fast_server_modes.at("Server"), *entry->fast_server_mode);
  EXPECT_FALSE(has_marker(*entry, "fast_server_mode_discovery_error"));
  EXPECT_TRUE(has_marker(*entry, "fast_server_mode"));
  EXPECT_FALSE(entry->productmodel_verification_skip);  // no JAR to name
  // The inspection did run, so its evidence is there although the field has no value.
  EXPECT_TRUE(has_marker(*entry, "productmodel_verification_skip"));

  // The recipe is inspected for real: none of its files exist, so it is not enabled and its rows say why.
  EXPECT_FALSE(find_evidence(*entry, "fast_server_mode_project_discovery_error"));
  EXPECT_FALSE(entry->fast_server_mode->project_recipe_enabled);
  std::vector<std::string> rows;
  // Collects the row identifiers alone, because the test asks which parts of the recipe were
  // looked at and not what each row says.
  for (const auto& component : entry->fast_server_mode->components) rows.push_back(component.id);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "config_common"), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "build_gradle"), rows.end());

  // The theme is inspected for real: the project has no customer.scss to configure.
  EXPECT_EQ(entry->minimal_ui_theme, (IdeDiscoveryMinimalUiTheme{false, true, false, false, false}));
  EXPECT_FALSE(has_marker(*entry, "minimal_ui_theme_discovery_error"));
  EXPECT_TRUE(has_marker(*entry, "minimal_ui_theme"));

  // The PolicyCenter items come after the runtime evidence and before the logo and size.
  const auto all = markers(*entry);
  // Gives the position in the evidence, or the length of the list for a marker that is not there.
  // A comparison therefore means something only after both markers have been checked for presence,
  // as is done above.
  const auto at = [&](std::string_view marker) { return std::find(all.begin(), all.end(), marker) - all.begin(); };
  EXPECT_LT(at("fast_server_mode"), at("minimal_ui_theme"));
}

TEST_F(FullClassificationTest, PreferCachedReusesTheCachedSize) {
  const fs::path root = make_project(base / "p", product("ClaimCenter"));
  const storage::ProjectDiskUsage cached{123, 1000, 500, 12};
  // The size of 123 is invented, so finding it in the result proves that nothing was measured. The
  // item for a cached size is the last of the evidence.
  auto entry = classify_zedorizid_project_with_cached_disk_usage_guarded(root, cached, true, nullptr);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->disk_usage);
  EXPECT_EQ(entry->disk_usage->used_bytes, 123u);
  EXPECT_EQ(entry->evidence.back().marker, "disk_usage_cached_size");

  // Preferring the cache also means not measuring when it has nothing: the entry is complete but
  // has no size, which keeps this path quick.
  auto without = classify_zedorizid_project_with_cached_disk_usage_guarded(root, std::nullopt, true, nullptr);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->disk_usage);
}

TEST_F(FullClassificationTest, LostProductPropertiesOrEndedSessionYieldNothing) {
  const fs::path root = make_project(base / "p", product("ClaimCenter"));
  // The owner check answers false from the first call, so the classification stops before it has
  // an entry. The project is intact, so only the session can be the reason.
  auto ended = IdeDiscoverySession::new_with_deadline([] { return false; }, std::nullopt);
  EXPECT_FALSE(classify(root, &ended));
  EXPECT_TRUE(ended.is_cancelled());

  fs::remove(root / "modules/configuration/product.properties");
  EXPECT_FALSE(classify(root));
}

class CollectTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path base = fs::canonical(dir.path());
  // Stays empty, for the tests in which no cached size should be found.
  CachedDiskUsageMap no_cache;
};

TEST_F(CollectTest, EachProjectOnceWithinTheLimit) {
  // Room for two entries. Each call returns true as long as the search may go on, which includes
  // projects already known and those over the limit.
  DiscoveryCollector collector(2);
  const fs::path a = make_project(base / "a", product("ClaimCenter"));
  const fs::path b = make_project(base / "b", product("ClaimCenter"));
  const fs::path c = make_project(base / "c", product("ClaimCenter"));
  fs::create_directory_symlink(a, base / "a-link");

  EXPECT_TRUE(collect_classified_project_guarded(a, true, no_cache, false, collector, nullptr));
  // `a/.` is the project from the line above. It is passed over without an entry, a warning or a
  // count.
  EXPECT_TRUE(collect_exact_project_root_guarded(base / "a/.", base, "explicit project root", true, no_cache, false,
                                                 collector, nullptr));
  EXPECT_EQ(collector.entries.size(), 1u);
  EXPECT_TRUE(collector.warnings.empty());
  EXPECT_FALSE(collector.truncated);

  EXPECT_TRUE(collect_classified_project_guarded(b, true, no_cache, false, collector, nullptr));
  EXPECT_TRUE(collect_classified_project_guarded(c, true, no_cache, false, collector, nullptr));
  EXPECT_TRUE(collect_classified_project_guarded(c, true, no_cache, false, collector, nullptr));
  EXPECT_EQ(collector.entries.size(), 2u);
  // Neither the repeat of `a` nor the two attempts with `c` count as candidates. `c` was not
  // stored, so its second attempt meets the limit again and the warning appears twice.
  EXPECT_EQ(collector.candidates_seen, 2u);
  EXPECT_EQ(collector.warnings, (std::vector<std::string>{"result limit reached at 2", "result limit reached at 2"}));
  EXPECT_TRUE(collector.truncated);
}

TEST_F(CollectTest, ProblemsBecomeWarnings) {
  DiscoveryCollector collector(128);
  const fs::path inside = base / "scope";
  fs::create_directories(inside);
  const fs::path outside = make_project(base / "out", product("ClaimCenter"));

  // Four problems follow, and each call still returns true: a bad root is noted but must not stop
  // the search for others.
  EXPECT_TRUE(collect_exact_project_root_guarded(outside, inside, "explicit project root", true, no_cache, false,
                                                 collector, nullptr));
  EXPECT_TRUE(collect_classified_project_guarded(base / "gone", true, no_cache, false, collector, nullptr));
  // The same missing folder as before, but this way in probes the root first and gets `absent`,
  // which is an ordinary answer. So four calls leave three warnings.
  EXPECT_TRUE(collect_exact_project_root_guarded(base / "gone", base, "Spotlight project root", true, no_cache, false,
                                                 collector, nullptr));
  // A folder that is not a project passes the walk's hand-over but yields no entry.
  fs::create_directories(base / "plain");
  EXPECT_TRUE(collect_classified_project_guarded(base / "plain", true, no_cache, false, collector, nullptr));

  ASSERT_EQ(collector.warnings.size(), 3u);
  EXPECT_EQ(collector.warnings[0],
            fmt::format("could not validate explicit project root {}: root resolves outside scoped search root {}",
                        outside.string(), inside.string()));
  EXPECT_TRUE(collector.warnings[1].starts_with(
      fmt::format("project root changed during discovery {}: ", (base / "gone").string())));
  EXPECT_EQ(collector.warnings[2],
            fmt::format("project root changed while it was classified {}", (base / "plain").string()));
  // A root that could not be judged might have been a project, so the result must not pass for a
  // complete one.
  EXPECT_TRUE(collector.truncated);
  EXPECT_TRUE(collector.entries.empty());
}

TEST_F(CollectTest, CachedSizeIsFoundByPathKey) {
  DiscoveryCollector collector(128);
  const fs::path root = make_project(base / "p", product("ClaimCenter"));
  fs::create_directory_symlink(root, base / "alias");
  // The key is built from the link, while the project is collected by its real path. The size of
  // 77 is found only if both resolve to the same key.
  const CachedDiskUsageMap cached{{path_key(base / "alias"), storage::ProjectDiskUsage{77, 100, 50, 77}}};
  ASSERT_TRUE(collect_classified_project_guarded(root, false, cached, true, collector, nullptr));
  ASSERT_EQ(collector.entries.size(), 1u);
  ASSERT_TRUE(collector.entries[0].disk_usage);
  EXPECT_EQ(collector.entries[0].disk_usage->used_bytes, 77u);
}

TEST_F(CollectTest, ASessionEndingDuringTheRuntimeStepStopsTheSearch) {
  const fs::path root = make_project(base / "p", product("ClaimCenter"));
  // Checks: collecting (1), classification start (2), after the project facts (3), after the
  // runtime evidence (4).
  CountingSession counting(4);
  DiscoveryCollector collector(128);
  EXPECT_FALSE(collect_classified_project_guarded(root, false, no_cache, false, collector, &counting.session));
  // Cancelling is not a problem of the project. Nothing is stored, no warning is written and the
  // result is not marked as truncated; the false return value alone tells the caller to stop.
  EXPECT_TRUE(collector.warnings.empty());
  EXPECT_TRUE(collector.entries.empty());
  EXPECT_FALSE(collector.truncated);
  EXPECT_TRUE(counting.session.is_cancelled());

  // Ended before anything: nothing is counted either.
  auto ended = IdeDiscoverySession::new_with_deadline([] { return false; }, std::nullopt);
  EXPECT_FALSE(collect_classified_project_guarded(root, true, no_cache, false, collector, &ended));
  // The 1 comes from the first run, which counted the project before it was cancelled. The second
  // run stopped ahead of the count.
  EXPECT_EQ(collector.candidates_seen, 1u);
}

}  // namespace
}  // namespace velmora::ide_discovery
