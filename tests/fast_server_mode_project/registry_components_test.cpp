/*
 * Checks the two analyses that plan edits to plugin registry files: the asynchronous warmup and
 * the optional startup plugins. Neither call writes; each returns a status, the mutations to make
 * with their before and after bytes, and guards naming the contents the plan was based on. The
 * tests put files into a bare project tree, run an analysis and compare that plan exactly. Both
 * analyses are all or nothing: one part that fails its checks empties the list of mutations.
 */
#include "fast_server_mode_project/registry_components.hpp"

#include <gtest/gtest.h>

#include "fast_server_mode_project/warmup_sources.hpp"
#include "support/temp_dir.hpp"

namespace velmora::fast_server_mode_project {
namespace registry_components_test {

namespace fs = std::filesystem;

const std::string kRegistry(kAsyncWarmupRegistryPath);
const std::string kAccount = "modules/configuration/config/plugin/registry/AccountSearchPlugin.gwp";
const std::string kEtl = "modules/configuration/config/plugin/registry/IETLProductModelLoaderPlugin.gwp";

// A project with just the directories these analyses look in and no files, so a test decides which
// parts exist. Keep tmp declared before root, because members are initialized in order and root is
// computed from it.
struct RegistryProject {
  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  RegistryProject() {
    fs::create_directories(root / "modules/configuration/config/plugin/registry");
    fs::create_directories(root / fs::path(kAsyncWarmupPluginPath).parent_path());
  }
  void put(const std::string& relative, const std::string& bytes) const { testing::write_file(root / relative, bytes); }
  // Writes both warmup sources with the embedded bytes, so they pass their checks and the registry
  // file alone decides the result.
  void install_sources() const {
    put(std::string(kAsyncWarmupPluginPath), std::string(embedded_async_warmup_plugin_source()));
    put(std::string(kRatebookPrimerPath), std::string(embedded_ratebook_primer_source()));
  }
};

// Replaces the first occurrence only. A search text that is not found fails the test and names
// itself, so a case cannot silently run on unmodified bytes.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Joins status and warning so one comparison covers both: a bare "active" also proves there is no
// warning, while a refusal reads "warning: " and then its text.
std::string outcome(const ComponentAnalysis& analysis) {
  return analysis.report.status + (analysis.report.warning ? ": " + *analysis.report.warning : "");
}

// Starts with no files, then breaks one part, then installs all three in their managed form.
TEST(FastServerModeRegistry, WarmupCreatesAllThreeFilesOrNone) {
  const RegistryProject project;
  const auto created = analyze_async_ratebook_warmup(project.root);
  EXPECT_EQ(outcome(created), "inactive");
  ASSERT_EQ(created.mutations.size(), 3U);
  // A missing before value means the file must not exist yet and will be created. The guards say
  // the same for all three paths.
  EXPECT_EQ(created.mutations[2], (FileMutation{kRegistry, std::nullopt, managed_async_warmup_registry()}));
  EXPECT_EQ(created.guards, (std::vector<FileGuard>{{std::string(kAsyncWarmupPluginPath), std::nullopt},
                                                    {std::string(kRatebookPrimerPath), std::nullopt},
                                                    {kRegistry, std::nullopt}}));

  // One broken part drops every mutation; the guards stay.
  project.put(std::string(kRatebookPrimerPath), "final class RatebookPrimer {}\n");
  const auto refused = analyze_async_ratebook_warmup(project.root);
  EXPECT_EQ(refused.report.status, "warning");
  EXPECT_TRUE(refused.mutations.empty());
  // The guards remain after the refusal, so the result still tells which three files it looked at.
  EXPECT_EQ(refused.guards.size(), 3U);
  EXPECT_TRUE(refused.report.warning->ends_with(
      "No asynchronous rating warmup files were changed because every source and registry part must pass the same "
      "atomic preflight."));

  project.install_sources();
  project.put(kRegistry, managed_async_warmup_registry());
  EXPECT_EQ(outcome(analyze_async_ratebook_warmup(project.root)), "active");
}

// Starts from the managed registry text and varies one aspect per case. Differences in known
// values are edited back, while a change of structure or class is refused.
TEST(FastServerModeRegistry, WarmupRegistryIsEditedOnlyInItsAuditedShape) {
  const RegistryProject project;
  project.install_sources();
  const std::string managed = managed_async_warmup_registry();
  const std::string prefix = "warning: Fast Server Mode did not change the common registry file: ";
  // The "edits:" prefix is six characters long, which is what substr(6) strips below to get the
  // expected bytes after the edit.
  struct Case {
    std::string bytes;
    std::string expected;  // the outcome, or "edits:<after>"
  };
  // Changes three values, but only two need an edit: disabled goes back from true to false and
  // delaySeconds from 30 to 15. The uppercase FALSE is accepted as equal to false, so the expected
  // result leaves it as written.
  std::string two_edits = replaced(replaced(replaced(managed, "disabled=\"false\"", "disabled=\"true\""),
                                            "\"delaySeconds\" value=\"15\"", "\"delaySeconds\" value=\"30\""),
                                   "value=\"false\"/>", "value=\"FALSE\"/>");
  // This case and the next both end up with seven params instead of six. An unknown name gives the
  // general message, while a repeated delaySeconds also gets its own count, expected once and
  // found 2.
  const std::string seventh = replaced(managed, "  </plugin-gosu>", "    <param name=\"extra\" value=\"1\"/>\n  </plugin-gosu>");
  const std::string duplicate =
      replaced(managed, "    <param name=\"enableInProd\"", "    <param name=\"delaySeconds\" value=\"15\"/>\n    <param name=\"enableInProd\"");
  // In the last case a plugin-java stands beside the plugin-gosu, which makes one plugin-gosu
  // element but two implementation elements, hence the two numbers in the message.
  const std::vector<Case> cases = {
      {two_edits, "edits:" + replaced(replaced(two_edits, "disabled=\"true\"", "disabled=\"false\""),
                                      "\"delaySeconds\" value=\"30\"", "\"delaySeconds\" value=\"15\"")},
      {replaced(managed, "<plugin\n", "<plugin xmlns:x=\"urn:x\"\n"),
       "warning: The allowlisted registry file contains a namespace declaration or namespaced attribute."},
      {seventh, prefix + "plugin-gosu must contain exactly 6 direct, unqualified params with the audited unique names."},
      {duplicate, prefix +
                      "plugin-gosu must contain exactly 6 direct, unqualified params with the audited unique names; "
                      "`delaySeconds` expected once, found 2."},
      {replaced(managed, "gw.rating.startup.AsyncRateBookWarmupStartablePlugin", "x.Other"),
       "warning: The allowlisted registry file has an unsupported plugin-gosu class."},
      {replaced(managed, "  <plugin-gosu", "  <plugin-java/>\n  <plugin-gosu"),
       "warning: The allowlisted registry file has an unsupported or ambiguous implementation: expected exactly one "
       "direct, unqualified plugin-gosu and no alternate implementation elements, found 1 plugin-gosu element(s) and "
       "2 direct implementation element(s)."},
  };
  for (const auto& c : cases) {
    project.put(kRegistry, c.bytes);
    const auto analysis = analyze_async_ratebook_warmup(project.root);
    // The registry guard comes last and holds the exact bytes that were read, in refused cases as
    // well as in edited ones.
    EXPECT_EQ(analysis.guards.back(), (FileGuard{kRegistry, c.bytes}));
    if (c.expected.starts_with("edits:")) {
      EXPECT_EQ(outcome(analysis), "inactive");
      ASSERT_EQ(analysis.mutations.size(), 1U);
      EXPECT_EQ(analysis.mutations[0], (FileMutation{kRegistry, c.bytes, c.expected.substr(6)}));
    } else {
      EXPECT_EQ(outcome(analysis), c.expected);
      EXPECT_TRUE(analysis.mutations.empty());
    }
  }
}

// Covers the optional entries when none exist, when two can be changed, when one is unsuitable,
// and when a recorded one has vanished.
TEST(FastServerModeRegistry, OptionalPluginsPresentAreSuppressedAllOrNone) {
  const RegistryProject project;
  const auto none = analyze_optional_startup_plugins(project.root, std::nullopt);
  EXPECT_EQ(outcome(none), "not_applicable");
  EXPECT_EQ(none.report.effect,
            "No audited optional startup registry entries are present under "
            "modules/configuration/config/plugin/registry; Fast Server Mode leaves missing entries absent.");

  const std::string account =
      "<plugin interface=\"IStartablePlugin\" name=\"AccountSearchPlugin\">\n  <plugin-gosu\n"
      "    gosuclass=\"com.tarnwick.pc.solr.search.account.AccountSearchPlugin\"/>\n</plugin>\n";
  // This plugin is not disabled like the account search one; it is switched to an empty
  // implementation class. The two files together cover both ways of suppressing a plugin.
  const std::string etl =
      "<plugin interface=\"IETLProductModelLoaderPlugin\" name=\"IETLProductModelLoaderPlugin\">\n"
      "  <plugin-gosu gosuclass=\"gw.plugin.etlprodmodloader.impl.ETLProductModelLoaderPlugin\"/>\n</plugin>\n";
  project.put(kAccount, account);
  project.put(kEtl, etl);
  const auto planned = analyze_optional_startup_plugins(project.root, std::nullopt);
  EXPECT_EQ(outcome(planned), "inactive");
  EXPECT_EQ(planned.report.effect,
            "In modules/configuration/config/plugin/registry, Fast Server Mode sets disabled=\"true\" in "
            "AccountSearchPlugin.gwp, switches IETLProductModelLoaderPlugin.gwp to "
            "gw.plugin.etlprodmodloader.impl.ETLProductModelLoaderEmptyPlugin; only registry entries present in this "
            "PolicyCenter project are changed, and missing entries remain absent.");
  ASSERT_EQ(planned.mutations.size(), 2U);
  EXPECT_EQ(planned.mutations[0].after, replaced(account, "<plugin-gosu\n", "<plugin-gosu disabled=\"true\"\n"));
  // The interface and name attributes also end in LoaderPlugin and a quote. The closing slash in
  // the search text makes the replacement hit the class name instead.
  EXPECT_EQ(planned.mutations[1].after, replaced(etl, "LoaderPlugin\"/>", "LoaderEmptyPlugin\"/>"));
  // Absent entries are guarded too: two files present plus four absent make six, so a file that
  // appears after the analysis can be noticed.
  EXPECT_EQ(planned.guards.size(), 6U);  // four still absent

  // The ETL file is still suitable, yet the unknown class in the account file blocks it as well.
  // Unlike the warmup analysis, a refusal here returns no guards.
  project.put(kAccount, replaced(account, "account.AccountSearchPlugin", "account.Other"));
  const auto refused = analyze_optional_startup_plugins(project.root, std::nullopt);
  EXPECT_EQ(refused.report.status, "warning");
  EXPECT_TRUE(refused.mutations.empty());
  EXPECT_TRUE(refused.guards.empty());
  EXPECT_TRUE(refused.report.warning->starts_with(
      "`" + kAccount + "`: plugin-gosu class `com.tarnwick.pc.solr.search.account.Other` is not the audited original "
                       "`com.tarnwick.pc.solr.search.account.AccountSearchPlugin` or managed "
                       "`com.tarnwick.pc.solr.search.account.AccountSearchPlugin` class"));

  // A registry file the recipe recorded must not have disappeared.
  fs::remove(project.root / kAccount);
  // Absence alone is acceptable, as the first part of the test shows. With a record for the file
  // it becomes a warning, because the recorded original would have no file to go back to.
  ProjectState state;
  state.files[kAccount] = FileProvenance{};
  EXPECT_NE(analyze_optional_startup_plugins(project.root, state).report.warning->find(
                "is missing even though Fast Server Mode still has restoration provenance for it"),
            std::string::npos);
  project.put(kEtl, replaced(etl, "LoaderPlugin\"/>", "LoaderEmptyPlugin\"/>"));
  // With no record passed in, the missing account file no longer matters, and the one entry
  // present is already in its managed form.
  EXPECT_EQ(outcome(analyze_optional_startup_plugins(project.root, std::nullopt)), "active");
}

}  // namespace registry_components_test
}  // namespace velmora::fast_server_mode_project
