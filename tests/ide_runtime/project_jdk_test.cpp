/*
 * Checks how the SDK that a project names in .idea/misc.xml is read, turned into a Java version
 * requirement, written to and read from JSON, and matched with the runtimes on the machine. The
 * first tests call the parsing functions on a bare temporary root. The ProjectRuntimeDiscovery
 * tests lay out a home and a project, run discover_project_runtime and inspect the evidence it
 * returns. They look runtimes up by id and compare list sizes with one another, so other Java
 * installations in the list do not disturb them.
 */
#include "ide_runtime/project_jdk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ide_runtime/java_selection.hpp"
#include "ide_runtime/profile_fixtures.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

using testing::TempDir;
using testing::profile::put;
using testing::profile::put_ide_app;
using testing::profile::put_java_home;

// Puts the components inside a project element. Tests call it several times on one root, each time
// to move misc.xml to the next state.
void put_misc(const std::filesystem::path& root, std::string_view components) {
  put(root / ".idea" / "misc.xml", fmt::format("<project version=\"4\">{}</project>", components));
}

// Writes a table with a single SDK to the second path of project_jdk_table_paths, so that function
// must return at least two paths. Discovery is later expected to report this same path as
// table_source.
void put_table(const std::filesystem::path& root, std::string_view name, std::string_view home_path) {
  put(project_jdk_table_paths(root)[1],
      fmt::format(R"(<application><jdk><name value="{}"/><homePath value="{}"/></jdk></application>)", name,
                  home_path));
}

// The result points into the evidence passed in, so it is valid only while that object lives and
// its candidate list is left unchanged. Null means that no candidate has the id.
const RuntimeCandidate* find_runtime(const ProjectRuntimeEvidence& evidence, std::string_view id) {
  for (const auto& runtime : evidence.runtime_candidates) {
    if (runtime.id == id) return &runtime;
  }
  return nullptr;
}

TEST(ProjectJdkMisc, FirstProjectRootManagerDecides) {
  TempDir root;
  EXPECT_EQ(read_project_jdk_name(root.path()), std::nullopt);
  // The first component has a type but no name, the second a name. Expecting no name shows that
  // reading stops at the first ProjectRootManager and does not merge the two. The type also comes
  // back without its surrounding blanks.
  put_misc(root.path(), R"(<component name="ProjectRootManager" project-jdk-type=" JavaSDK "/>)"
                        R"(<component name="ProjectRootManager" project-jdk-name="corretto-17"/>)");
  EXPECT_EQ(read_project_jdk_name(root.path()), std::nullopt);
  EXPECT_EQ(read_project_jdk_kind(root.path()), "JavaSDK");
  put_misc(root.path(), R"(<component name="ProjectRootManager" project-jdk-name="  corretto-17 "/>)");
  EXPECT_EQ(read_project_jdk_name(root.path()), "corretto-17");
  EXPECT_EQ(read_project_jdk_kind(root.path()), std::nullopt);
  // A file with a document type declaration and no SDK component gives an absent name, not an
  // error the caller must handle.
  put(root / ".idea" / "misc.xml", "<!DOCTYPE x><project/>");
  EXPECT_EQ(read_project_jdk_name(root.path()), std::nullopt);
}

// A requirement is a major version and a flag for needing a JetBrains Runtime. The cases go down
// the order of precedence: enabled Alternative JRE path, project SDK in misc.xml, Studio profile.
TEST(ProjectJdkMisc, JavaRequirementSources) {
  TempDir root;
  EXPECT_EQ(infer_java_runtime_requirement(root.path(), nullptr, nullptr), std::nullopt);
  // The version is taken from the SDK name: corretto-17 gives 17. Without an SDK type the flag
  // stays false; the next step adds the type and only the flag changes.
  put_misc(root.path(), R"(<component name="ProjectRootManager" project-jdk-name=" corretto-17 "/>)");
  EXPECT_EQ(infer_java_runtime_requirement(root.path(), nullptr, nullptr), (JavaRuntimeRequirement{17, false}));
  put_misc(root.path(), R"(<component name="ProjectRootManager" project-jdk-name="corretto-17" )"
                        R"(project-jdk-type="JetBrains Runtime"/>)");
  EXPECT_EQ(infer_java_runtime_requirement(root.path(), nullptr, nullptr), (JavaRuntimeRequirement{17, true}));

  // An Alternative JRE whose final component has no digits does not decide.
  project::IdeaRunConfiguration app;
  app.alternative_jre_path_enabled = true;
  // The 21 stands in a parent directory, and the last component, custom, has no digits. The answer
  // therefore stays at 17 from misc.xml. With /opt/jbr-21 the last component does carry a number,
  // and 21 overrides 17.
  app.alternative_jre_path = "/opt/jdk21/custom";
  EXPECT_EQ(infer_java_runtime_requirement(root.path(), &app, nullptr), (JavaRuntimeRequirement{17, true}));
  app.alternative_jre_path = "/opt/jbr-21";
  EXPECT_EQ(infer_java_runtime_requirement(root.path(), &app, nullptr), (JavaRuntimeRequirement{21, true}));
  // The path is still set to /opt/jbr-21, but with the switch off it is ignored and 17 from
  // misc.xml applies again.
  app.alternative_jre_path_enabled = false;
  EXPECT_EQ(infer_java_runtime_requirement(root.path(), &app, nullptr), (JavaRuntimeRequirement{17, true}));

  // The Studio profile's requirement comes last, made a JetBrains Runtime by the SDK type.
  StudioProfileDefaults profile;
  profile.java_runtime_requirement = JavaRuntimeRequirement{11, false};
  // The name custom holds no digits, so misc.xml supplies no version and the profile's 11 is used.
  // The SDK type still counts and turns the profile's false into true; once the type is removed,
  // the flag is the profile's own.
  put_misc(root.path(), R"(<component name="ProjectRootManager" project-jdk-name="custom" )"
                        R"(project-jdk-type="JetBrains Runtime"/>)");
  EXPECT_EQ(infer_java_runtime_requirement(root.path(), nullptr, &profile), (JavaRuntimeRequirement{11, true}));
  put_misc(root.path(), R"(<component name="ProjectRootManager" project-jdk-name="custom"/>)");
  EXPECT_EQ(infer_java_runtime_requirement(root.path(), nullptr, &profile), (JavaRuntimeRequirement{11, false}));
}

// Pins the key order and the omission of absent optionals. The kind is assigned after source but
// has to appear before it, so the order belongs to the record and not to the assignments.
TEST(ProjectJdkRecord, JsonForm) {
  ProjectJdk jdk;
  jdk.id = "project_jdk:corretto-17";
  jdk.name = "corretto-17";
  jdk.source = "/p/.idea/misc.xml";
  nlohmann::ordered_json json = jdk;
  EXPECT_EQ(json.dump(), R"({"id":"project_jdk:corretto-17","name":"corretto-17","source":"/p/.idea/misc.xml"})");
  jdk.kind = "JavaSDK";
  jdk.matched_runtime_id = "jdk:/x";
  json = jdk;
  EXPECT_EQ(json.dump(), R"({"id":"project_jdk:corretto-17","name":"corretto-17","kind":"JavaSDK",)"
                         R"("source":"/p/.idea/misc.xml","matched_runtime_id":"jdk:/x"})");
  EXPECT_EQ(*read_project_jdk(json.dump()), jdk);

  // A null optional reads as absent, an unknown key is ignored and missing keys take their
  // defaults, so the result equals an empty record.
  EXPECT_EQ(*read_project_jdk(R"({"version":null,"extra":[1]})"), ProjectJdk{});
  // A repeated key is an error that names the field; neither a nor b is silently preferred.
  const auto repeated = read_project_jdk(R"({"name":"a","name":"b"})");
  ASSERT_FALSE(repeated);
  EXPECT_THAT(repeated.error().text(), ::testing::HasSubstr("duplicate field `name`"));
  // Optionals accept null but not a value of the wrong type. The id may be missing, as the empty
  // record above shows, yet an explicit null for it is refused.
  EXPECT_FALSE(read_project_jdk(R"({"home_path":5})"));
  EXPECT_FALSE(read_project_jdk(R"({"id":null})"));
}

// Gives each test its own home and project directory, with HOME pointing at the former, so that
// runtimes under .jdks and bundles under Applications can be planted for discovery.
class ProjectRuntimeDiscovery : public ::testing::Test {
 protected:
  // The path of home_ is used to set HOME, so home_ must stay declared before home_env_: members
  // are initialized in declaration order. Destruction runs in reverse, so the environment guard
  // goes before the directory it points to.
  ProjectRuntimeDiscovery() : home_env_("HOME", home_.path().c_str()) {}
  TempDir home_;
  TempDir root_;
  testing::ScopedEnv home_env_;
};

TEST_F(ProjectRuntimeDiscovery, SdkHomeKnownToTheInventory) {
  const auto inventoried = put_java_home(home_ / ".jdks" / "corretto-19", "19.0.2");
  put_misc(root_.path(),
           R"(<component name="ProjectRootManager" project-jdk-name="corretto-19" project-jdk-type="JavaSDK"/>)");
  // The table points at a home the inventory already finds under .jdks, so the project SDK should
  // link to that candidate by id and not add another.
  put_table(root_.path(), "corretto-19", inventoried.string());
  auto evidence = discover_project_runtime(root_.path());
  const auto id = fmt::format("jdk:{}", inventoried.string());
  ASSERT_NE(find_runtime(evidence, id), nullptr);
  const auto count = evidence.runtime_candidates.size();
  ASSERT_TRUE(evidence.project_jdk);
  // The values after the kind are the home, the launcher, the version, the misc.xml path, the
  // table path and the matched runtime id. The version 19.0.2 is the one in the release file of
  // that home.
  EXPECT_EQ(*evidence.project_jdk, (ProjectJdk{"project_jdk:corretto-19", "corretto-19", std::string("JavaSDK"),
                                               inventoried.string(), (inventoried / "bin" / "java").string(),
                                               std::string("19.0.2"), (root_ / ".idea" / "misc.xml").string(),
                                               project_jdk_table_paths(root_.path())[1].string(), id}));

  // The same home spelled in other letter case is the same runtime: the list is unchanged.
  put_table(root_.path(), "corretto-19", (home_ / ".jdks" / "CORRETTO-19").string());
  evidence = discover_project_runtime(root_.path());
  EXPECT_EQ(evidence.runtime_candidates.size(), count);
  // The id keeps the spelling the inventory found, corretto-19, although the table now says
  // CORRETTO-19.
  EXPECT_EQ(evidence.project_jdk->matched_runtime_id, id);
  EXPECT_EQ(evidence.project_jdk->version, "19.0.2");
}

TEST_F(ProjectRuntimeDiscovery, SdkHomeUnknownToTheInventoryIsAppended) {
  const auto sdk = put_java_home(root_ / "sdks" / "temurin-19", "19.0.1");
  put_misc(root_.path(), R"(<component name="ProjectRootManager" project-jdk-name="temurin-19"/>)");
  // The $PROJECT_DIR$ macro must expand to the project root. The resulting home lies in the
  // project, outside .jdks, and only the table leads to it; the source project_jdk_table records
  // that.
  put_table(root_.path(), "temurin-19", "$PROJECT_DIR$/sdks/temurin-19");
  const auto evidence = discover_project_runtime(root_.path());
  const auto id = fmt::format("jdk:{}", sdk.string());
  const auto* appended = find_runtime(evidence, id);
  ASSERT_NE(appended, nullptr);
  EXPECT_EQ(appended->source, "project_jdk_table");
  EXPECT_EQ(evidence.project_jdk->matched_runtime_id, id);
  EXPECT_EQ(evidence.project_jdk->kind, std::nullopt);
  // Adding a runtime must leave the list ordered by kind. Only the kind is compared, so the order
  // inside one kind is not fixed here.
  EXPECT_TRUE(std::is_sorted(evidence.runtime_candidates.begin(), evidence.runtime_candidates.end(),
                             [](const RuntimeCandidate& a, const RuntimeCandidate& b) {
                               return static_cast<int>(a.kind) < static_cast<int>(b.kind);
                             }));
}

TEST_F(ProjectRuntimeDiscovery, SdkFoundByNameAmongTheRuntimes) {
  const auto runtime = put_java_home(home_ / ".jdks" / "corretto-19.0.9", "19.0.9");
  put_misc(root_.path(), R"(<component name="ProjectRootManager" project-jdk-name="Corretto-19.0.9"/>)");
  // The table has no entry for the SDK's name, so the home has to come from a runtime of the same
  // name, compared without regard to case: Corretto-19.0.9 finds corretto-19.0.9. As the table
  // contributed nothing, table_source stays absent.
  put_table(root_.path(), "broken", "/nowhere");
  const auto evidence = discover_project_runtime(root_.path());
  ASSERT_TRUE(evidence.project_jdk);
  EXPECT_EQ(evidence.project_jdk->home_path, runtime.string());
  EXPECT_EQ(evidence.project_jdk->java_executable, (runtime / "bin" / "java").string());
  EXPECT_EQ(evidence.project_jdk->version, "19.0.9");
  EXPECT_EQ(evidence.project_jdk->matched_runtime_id, fmt::format("jdk:{}", runtime.string()));
  EXPECT_EQ(evidence.project_jdk->table_source, std::nullopt);
}

// Runs discovery twice in one process with different values of HOME. An inventory remembered for
// the first home must not answer for the second: first-19 has to vanish and second-19 to appear.
TEST_F(ProjectRuntimeDiscovery, InventoryIsKeyedByItsRoots) {
  put_java_home(home_ / ".jdks" / "first-19", "19.0.1");
  const auto first = discover_project_runtime(root_.path());
  EXPECT_NE(find_runtime(first, fmt::format("jdk:{}", (home_ / ".jdks" / "first-19").string())), nullptr);
  EXPECT_FALSE(first.project_jdk);

  TempDir other_home;
  put_java_home(other_home / ".jdks" / "second-19", "19.0.2");
  // Overrides the fixture's HOME for the rest of this test. As a local it is destroyed before the
  // fixture's own guard, so the two unwind in the right order.
  testing::ScopedEnv other("HOME", other_home.path().c_str());
  const auto second = discover_project_runtime(root_.path());
  EXPECT_EQ(find_runtime(second, fmt::format("jdk:{}", (home_ / ".jdks" / "first-19").string())), nullptr);
  EXPECT_NE(find_runtime(second, fmt::format("jdk:{}", (other_home / ".jdks" / "second-19").string())), nullptr);
}

TEST_F(ProjectRuntimeDiscovery, IdeSelection) {
  // Without hints and without IDEA_HOME nothing is selected, even with one IDE installed.
  put_ide_app(home_ / "Applications" / "IntelliJ IDEA Alpha.app", "223.8617.56");
  auto evidence = discover_project_runtime(root_.path());
  EXPECT_FALSE(evidence.ide_installation);
  // Only the last warning is compared, because earlier steps of discovery may add others before
  // it.
  EXPECT_EQ(evidence.warnings.back(),
            "no project IDEA_HOME or Studio compatibility metadata was found; not "
            "selecting a default IntelliJ IDEA installation");

  // With hints, the one installation that matches them is selected.
  put(root_ / "idea" / "build.txt", "IC-223.8617.56");
  evidence = discover_project_runtime(root_.path());
  ASSERT_TRUE(evidence.ide_installation);
  EXPECT_EQ(evidence.ide_installation->app_path, (home_ / "Applications" / "IntelliJ IDEA Alpha.app").string());
}

// The two bundles differ only in name, so the build number in idea/build.txt fits both. Discovery
// must select neither and say so, giving the number of matches, the hint and where the hint was
// read.
TEST_F(ProjectRuntimeDiscovery, TwoMatchingInstallationsAreNotChosenBetween) {
  put_ide_app(home_ / "Applications" / "IntelliJ IDEA Alpha.app", "223.8617.56");
  put_ide_app(home_ / "Applications" / "IntelliJ IDEA Beta.app", "223.8617.56");
  put(root_ / "idea" / "build.txt", "223.8617.56");
  const auto evidence = discover_project_runtime(root_.path());
  EXPECT_FALSE(evidence.ide_installation);
  EXPECT_EQ(evidence.warnings.back(),
            "project Studio compatibility metadata matches 2 installed IntelliJ IDEA "
            "candidates; refusing to choose one by enumeration order "
            "(exact=223.8617.56 from legacy_idea_build_txt)");
}

TEST_F(ProjectRuntimeDiscovery, UnusableIdeaHomeWithoutHintsGivesBothWarnings) {
  // The directory exists but holds no bundle contents, so the IDEA_HOME read from start.sh is
  // found and then fails validation.
  std::filesystem::create_directories(root_ / "Broken.app");
  put(root_ / "start.sh", fmt::format("IDEA_HOME={}\n", (root_ / "Broken.app").string()));
  const auto evidence = discover_project_runtime(root_.path());
  EXPECT_FALSE(evidence.ide_installation);
  ASSERT_GE(evidence.warnings.size(), 2u);
  // The IDEA_HOME warning is second to last because selection adds one more after it. Only its
  // start is compared, as the rest is the text of the validation error.
  EXPECT_THAT(
      evidence.warnings[evidence.warnings.size() - 2],
      ::testing::StartsWith(fmt::format("project IDEA_HOME `{}` was not usable: ", (root_ / "Broken.app").string())));
}

}  // namespace
}  // namespace velmora::ide_runtime
