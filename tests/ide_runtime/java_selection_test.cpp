/*
 * Pins which Java home is chosen for an IntelliJ project from its misc.xml, its project-local JDK
 * tables, a run configuration's alternative JRE and the runtimes found under HOME. Fixture helpers
 * write these inputs into a temporary project root, and resolve() or error_text() then runs the
 * selection against what is on disk at that moment. The tests therefore work in stages: a later
 * write changes the input for the expectations after it, while files from earlier stages stay in
 * place. The tests at the end check path expansion and candidate matching on literal values,
 * without the fixture.
 */
#include "ide_runtime/java_selection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ide_runtime/profile_fixtures.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

using testing::TempDir;
using testing::profile::put;
using testing::profile::put_java_home;

// The host's own JDKs (17 and 25 here) lie in the system roots; the fixtures use other feature
// versions so that only they can match.
class JavaSelection : public ::testing::Test {
 protected:
  // HOME is redirected so that JDKs under `.jdks` are the ones a test puts there, not those of the
  // user running it.
  JavaSelection() : home_env_("HOME", home_.path().c_str()) {}

  // Builds the whole file, so a later call in the same test replaces the earlier selection. The
  // name and type go into the XML unescaped and must not contain markup characters.
  void misc(std::string_view name, std::string_view type = "JavaSDK") {
    put(root_ / ".idea" / "misc.xml",
        fmt::format(R"(<project version="4"><component name="ProjectRootManager" version="2" )"
                    R"(project-jdk-name="{}" project-jdk-type="{}"/></project>)",
                    name, type));
  }
  // A nullopt home leaves the homePath element out altogether, which is the case that produces the
  // "has no homePath" diagnostic.
  static std::string jdk_entry(std::string_view name, std::optional<std::string_view> home_path) {
    return fmt::format(R"(<jdk version="2"><name value="{}"/><type value="JavaSDK"/>{}</jdk>)", name,
                       home_path ? fmt::format(R"(<homePath value="{}"/>)", *home_path) : "");
  }
  // `which` must be 0 or 1: 0 is the table under .idea/settings/config/options, 1 the one under
  // .idea/options. Table 0 is consulted first.
  void table(int which, std::string_view entries) {
    put(project_jdk_table_paths(root_.path())[static_cast<std::size_t>(which)],
        fmt::format(R"(<application><component name="ProjectJdkTable">{}</component></application>)", entries));
  }
  // The alternative JRE is switched on whatever `jre` holds, so nullopt stands for "enabled but
  // undefined". A test that wants it off must clear the flag itself.
  project::IdeaRunConfiguration application(std::optional<std::string> jre) const {
    project::IdeaRunConfiguration app;
    app.name = "Server";
    app.alternative_jre_path_enabled = true;
    app.alternative_jre_path = std::move(jre);
    return app;
  }
  Result<IntellijJavaRuntime> resolve(const project::IdeaRunConfiguration* app = nullptr) {
    return resolve_intellij_java_runtime(root_.path(), app);
  }
  // An unexpected success becomes the text "(resolved)", so the comparison fails readably instead
  // of asking a successful result for its error.
  std::string error_text(const project::IdeaRunConfiguration* app = nullptr) {
    auto result = resolve(app);
    return result ? std::string("(resolved)") : result.error().text();
  }

  // Declaration order matters: home_ must exist before home_env_ takes its path, and on
  // destruction the HOME override goes away before the directory it names.
  TempDir home_;
  TempDir root_;
  testing::ScopedEnv home_env_;
};

// Having nothing configured is a success that holds a default-constructed runtime, not an error.
TEST_F(JavaSelection, NothingConfigured) {
  EXPECT_EQ(*resolve(), IntellijJavaRuntime{});
  put(root_ / ".idea" / "misc.xml", R"(<project><component name="Other"/></project>)");
  EXPECT_EQ(*resolve(), IntellijJavaRuntime{});
  // A name made only of blanks counts as no selection.
  misc("  ");
  EXPECT_EQ(*resolve(), IntellijJavaRuntime{});
  auto disabled = application("/nowhere");
  disabled.alternative_jre_path_enabled = false;
  EXPECT_EQ(*resolve(&disabled), IntellijJavaRuntime{});
  EXPECT_EQ(text_name(resolve()->source), "none");
}

// The project SDK set up here is usable throughout, so the errors below also show that a bad
// alternative JRE does not fall back to it.
TEST_F(JavaSelection, AlternativeJrePath) {
  misc("corretto-19");
  table(0, jdk_entry("corretto-19", "$PROJECT_DIR$/sdk"));
  put_java_home(root_ / "sdk", "19.0.1");

  auto blank = application("  ");
  EXPECT_EQ(error_text(&blank),
            "IntelliJ Application `Server` enables Alternative JRE but does not define ALTERNATIVE_JRE_PATH");
  auto missing = application(std::nullopt);
  EXPECT_EQ(error_text(&missing),
            "IntelliJ Application `Server` enables Alternative JRE but does not define ALTERNATIVE_JRE_PATH");

  put_java_home(root_ / "jdk19", "19.0.2");
  // A path reference yields a runtime without a JDK name, hence the nullopt in the expected value.
  auto direct = application("$PROJECT_DIR$/jdk19");
  EXPECT_EQ(*resolve(&direct), (IntellijJavaRuntime{root_ / "jdk19", std::nullopt,
                                                    IntellijJavaRuntimeSource::application_alternative_jre_path}));

  // A path reference that is not usable is refused; the JDK table is never consulted for it.
  put_java_home(root_ / "jdk19", "11.0.2");
  // Only the installed version changed, from 19.0.2 to 11.0.2, so the home no longer fits the 19
  // in the reference.
  EXPECT_EQ(error_text(&direct),
            "IntelliJ Application `Server` enables Alternative JRE `$PROJECT_DIR$/jdk19` but it is not a usable Java "
            "home");

  auto named = application("corretto-19");
  EXPECT_EQ(*resolve(&named), (IntellijJavaRuntime{root_ / "sdk", std::string("corretto-19"),
                                                   IntellijJavaRuntimeSource::application_alternative_jre_jdk_table}));

  // For a bare name the message also mentions the JDK table, since that is a second place where
  // the name could have been found.
  auto unknown = application("zulu-19");
  EXPECT_EQ(error_text(&unknown),
            "IntelliJ Application `Server` enables Alternative JRE `zulu-19` but it is not a usable Java home or "
            "project-local JDK table entry");

  // A bare name absent from the tables resolves through an inventoried runtime, ASCII case ignored.
  put_java_home(home_ / ".jdks" / "ZULU-19", "19.0.3");
  // The path keeps the directory's own case, while the reported name keeps the configured
  // spelling.
  EXPECT_EQ(*resolve(&unknown), (IntellijJavaRuntime{home_ / ".jdks" / "ZULU-19", std::string("zulu-19"),
                                                     IntellijJavaRuntimeSource::discovered_runtime_candidate}));
}

TEST_F(JavaSelection, ProjectSdkFromTheJdkTable) {
  // The version 19 fits, so the refusal comes from the `jbr` in the SDK name, which asks for a
  // JetBrains Runtime.
  misc("jbr-19");
  table(1, jdk_entry("jbr-19", "$PROJECT_DIR$/plain-jdk"));
  put_java_home(root_ / "plain-jdk", "19.0.1");
  EXPECT_EQ(error_text(), fmt::format("IntelliJ Project SDK `jbr-19` resolves to `{}` but that Java home is "
                                      "incompatible with the requested runtime",
                                      (root_ / "plain-jdk").string()));

  // The same version under a directory called jbr-19 is accepted, so here the kind is recognised
  // from the home's path.
  table(1, jdk_entry("jbr-19", "$PROJECT_DIR$/jbr-19"));
  put_java_home(root_ / "jbr-19", "19.0.1");
  EXPECT_EQ(*resolve(), (IntellijJavaRuntime{root_ / "jbr-19", std::string("jbr-19"),
                                             IntellijJavaRuntimeSource::project_sdk_jdk_table}));

  // A JetBrains Runtime type makes any versioned SDK name require the JetBrains Runtime kind.
  misc("19", "JetBrains Runtime");
  table(1, jdk_entry("19", "$PROJECT_DIR$/plain-jdk"));
  EXPECT_THAT(error_text(), ::testing::HasSubstr("incompatible with the requested runtime"));
  // With the default JavaSDK type the kind requirement is gone, and the same plain-jdk home is
  // accepted.
  misc("19");
  EXPECT_EQ(resolve()->source, IntellijJavaRuntimeSource::project_sdk_jdk_table);
}

TEST_F(JavaSelection, ProjectSdkMissingFromTheTables) {
  misc("liberica-13");
  // A missing table file and a table lacking the entry give different messages, and both stop the
  // selection instead of using whatever Java is around.
  EXPECT_EQ(error_text(),
            "IntelliJ Project SDK `liberica-13` is selected in .idea/misc.xml but no project-local "
            "jdk.table.xml was found; refusing to launch with ambient Java");
  table(1, jdk_entry("other", "/opt/other"));
  EXPECT_EQ(error_text(),
            "IntelliJ Project SDK `liberica-13` is selected but was not found in project-local "
            "jdk.table.xml; refusing to launch with ambient Java");

  // The first table's entry without homePath decides: the second table is not read.
  table(0, jdk_entry("liberica-13", std::nullopt));
  table(1, jdk_entry("liberica-13", "$PROJECT_DIR$/sdk"));
  put_java_home(root_ / "sdk", "13.0.1");
  // project_jdk_home is called directly because resolve() does not hand back the diagnostics.
  LiveInputs inputs = LiveInputs::create(root_.path());
  std::vector<std::string> diagnostics;
  // The outer result is a success and only the inner optional is empty, which lets the caller go
  // on to the inventory.
  EXPECT_EQ(*java_selection::project_jdk_home(inputs, "liberica-13", diagnostics), std::nullopt);
  EXPECT_EQ(diagnostics, std::vector<std::string>{fmt::format("IntelliJ JDK `liberica-13` in {} has no homePath",
                                                              project_jdk_table_paths(root_.path())[0].string())});
  // ...and the inventory is tried next.
  put_java_home(home_ / ".jdks" / "Liberica-13", "13.0.2");
  EXPECT_EQ(*resolve(), (IntellijJavaRuntime{home_ / ".jdks" / "Liberica-13", std::string("liberica-13"),
                                             IntellijJavaRuntimeSource::discovered_runtime_candidate}));
}

TEST_F(JavaSelection, MalformedAndOversizedMetadata) {
  misc("liberica-13");
  // A table that cannot be parsed is noted and passed over, so the second table still supplies the
  // home. An entry without homePath, by contrast, ends the table search.
  put(project_jdk_table_paths(root_.path())[0], "<application><unclosed></application>");
  table(1, jdk_entry("liberica-13", "$PROJECT_DIR$/sdk"));
  put_java_home(root_ / "sdk", "13.0.1");
  LiveInputs inputs = LiveInputs::create(root_.path());
  std::vector<std::string> diagnostics;
  auto found = java_selection::project_jdk_home(inputs, "liberica-13", diagnostics);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->first, root_ / "sdk");
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_THAT(diagnostics[0],
              ::testing::StartsWith(fmt::format("failed to parse IntelliJ JDK table from {}: xml parse error: ",
                                                project_jdk_table_paths(root_.path())[0].string())));

  std::string oversized = "<application>";
  // One byte over the bound is the smallest refused size. Unlike a parse failure this ends the
  // whole selection, although the second table is still usable.
  oversized.resize(kMetadataByteBound + 1, ' ');
  put(project_jdk_table_paths(root_.path())[0], oversized);
  EXPECT_EQ(error_text(), fmt::format("runtime selection metadata rejected: {}: input exceeds the 4-MiB metadata byte "
                                      "bound",
                                      project_jdk_table_paths(root_.path())[0].string()));

  // The oversized table is still on disk, yet the error is an Xml one: misc.xml is dealt with
  // before the tables, and damage to it is not passed over.
  put(root_ / ".idea" / "misc.xml", "<project><component name=\"ProjectRootManager\"></project>");
  const auto malformed = resolve();
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().is<VelmoraError::Xml>());
}

TEST(JavaSelectionPaths, ExpandPath) {
  EXPECT_EQ(java_selection::expand_path("  file:///Users/me/jdk  ", "/p", std::nullopt), "/Users/me/jdk");
  EXPECT_EQ(java_selection::expand_path("$USER_HOME$/jdk", "/p", std::nullopt), "$USER_HOME$/jdk");
  // Both $PROJECT_DIR$ occurrences are replaced as plain text, so "a/" followed by "/p" gives
  // "a//p".
  EXPECT_EQ(java_selection::expand_path("$USER_HOME$/a/$PROJECT_DIR$/$PROJECT_DIR$", "/p", std::filesystem::path("/h")),
            "/h/a//p//p");
  EXPECT_EQ(project_jdk_table_paths("/p")[0], "/p/.idea/settings/config/options/jdk.table.xml");
  EXPECT_EQ(project_jdk_table_paths("/p")[1], "/p/.idea/options/jdk.table.xml");
}

TEST(JavaSelectionPaths, CandidateQueryMatches) {
  // Each candidate adds one property to the one before: jdk17 gains a version and a name that
  // matches no query, and jbr17 differs from it only in kind.
  RuntimeCandidate unversioned;
  unversioned.name = "Corretto-17";
  unversioned.home_path = "/Opt/JDKs/c17";
  RuntimeCandidate jdk17 = unversioned;
  jdk17.name = "something";
  jdk17.version = "17.0.9";
  RuntimeCandidate jbr17 = jdk17;
  jbr17.kind = RuntimeCandidateKind::Jbr;

  const auto query = [](std::string_view reference) {
    return RuntimeCandidateQuery::create(reference, "/project", std::filesystem::path("/home/me"));
  };
  EXPECT_TRUE(query("corretto-17").matches(unversioned));    // by name
  EXPECT_TRUE(query("/opt/jdks/c17").matches(unversioned));  // by path, case ignored
  EXPECT_FALSE(query("zulu-17").matches(unversioned));       // no version to compare
  EXPECT_TRUE(query("zulu-17").matches(jdk17));              // by feature version
  EXPECT_TRUE(query("zulu-17").matches(jbr17));              // a required JDK accepts either kind
  // The feature version 17 agrees, so the kind alone decides.
  EXPECT_FALSE(query("jbr-17").matches(jdk17));
  EXPECT_TRUE(query("jbr-17").matches(jbr17));
  EXPECT_FALSE(query("custom").matches(jdk17));  // no feature version: no kind rule
  auto in_home = unversioned;
  in_home.home_path = "/home/me/jdk";
  EXPECT_TRUE(query("$USER_HOME$/jdk").matches(in_home));  // by the expanded path
}

}  // namespace
}  // namespace velmora::ide_runtime
