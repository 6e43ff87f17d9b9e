/*
 * Tests how a project's runtime jar is found from its declared version, and then the more general
 * helpers that score jars, walk a directory for them and run the `jar` command. Each location test
 * builds a throwaway project: jars in version directories under one coordinate root, plus an
 * optional Gradle script or properties file that declares a version. A declared version narrows
 * the lookup to that version's jar, while without one a single jar is accepted and several are
 * refused. Steps inside a test build on the tree left by the steps before them, so their order
 * matters. Most error texts are compared whole, so rewording a message in the tested code fails
 * here.
 */
#include "jar/runtime_jar_location.hpp"

#include <gtest/gtest.h>

#include "jar/jar_tool.hpp"
#include "support/temp_dir.hpp"

namespace velmora::jar {
namespace {

using velmora::testing::TempDir;
using velmora::testing::write_file_creating_parents;

// Joins path parts and creates nothing, so a test can name the root before it exists or put a link
// in its place.
std::filesystem::path coordinate_root(const std::filesystem::path& project) {
  return project / "repository/com/zedorizid/pc/pc";
}

// The content is just the word `jar`, not an archive: these tests expect such files to be found,
// so the path and the file type are what count. Version 10.2.4 becomes `10.2.4/pc-10.2.4.jar`
// under the coordinate root.
void put_jar(const std::filesystem::path& project, const std::string& version) {
  write_file_creating_parents(coordinate_root(project) / version / ("pc-" + version + ".jar"), "jar");
}

// Flattens three outcomes into one string so that a table can hold them: a failure gets the prefix
// `error: `, a success without a version becomes `none`, and anything else is the version itself.
std::string version_or_error(const std::filesystem::path& project) {
  auto version = declared_policycenter_runtime_version(project);
  if (!version) return "error: " + version.error().text();
  return version->value_or("none");
}

TEST(RuntimeJarLocation, NumericDottedVersionsAndJarNames) {
  // Two parts are the minimum and every part needs digits: `10.0` passes, while `10`, `10.` and
  // `1..2` do not.
  for (const auto* good : {"10.2.4", "10.0", "0.0.0.1"}) EXPECT_TRUE(is_numeric_dotted_version(good)) << good;
  for (const auto* bad : {"10", "10.", ".1", "1..2", "10.2-SNAPSHOT", "", "a.b"}) {
    EXPECT_FALSE(is_numeric_dotted_version(bad)) << bad;
  }
  EXPECT_EQ(policycenter_runtime_jar_version("/r/pc-10.2.4.jar"), "10.2.4");
  // The whole text between `pc-` and `.jar` has to be a dotted version. Here it would be
  // `typeloader-10.2.4`, so a sibling artifact is not taken for the runtime jar. The suffix is
  // matched with its case, which is why `.JAR` is refused below.
  EXPECT_EQ(policycenter_runtime_jar_version("/r/pc-typeloader-10.2.4.jar"), std::nullopt);
  EXPECT_EQ(policycenter_runtime_jar_version("/r/pc-10.jar"), std::nullopt);
  EXPECT_EQ(policycenter_runtime_jar_version("/r/pc-1.0.JAR"), std::nullopt);
}

TEST(RuntimeJarLocation, DeclaredVersionFromBuildThenProductMetadata) {
  // An empty `build` or `product` means that the file is not written at all, not that it is
  // written empty.
  struct Case {
    std::string build;
    std::string product;
    std::string expected;
  };
  // Ends before the version, so each case supplies the version and the closing quote itself.
  const std::string pom = "importPom 'com.zedorizid.pc:pc-parent:";
  // The build cases show that commented-out declarations are ignored, that one version declared
  // twice counts once, and that two different versions are an error which lists them sorted:
  // 10.2.5 is written first but 10.2.4 is named first. A `-SNAPSHOT` suffix is dropped, while an
  // incomplete `10.2.` declares nothing. Product metadata joins three keys, so 10, 2 and 4 give
  // 10.2.4; a missing patch key gives `none`, but a patch of `4a` is an error. When both files
  // declare a version, the build script wins.
  const std::vector<Case> cases = {
      {pom + "10.2.4'\n", "", "10.2.4"},
      {"/* " + pom + "10.2.4'\n still comment */\n// " + pom + "10.2.5'\n", "", "none"},
      {pom + "10.2.4'\r\n" + pom + "10.2.4'\n", "", "10.2.4"},
      {pom + "10.2.5'\n" + pom + "10.2.4'\n", "",
       "error: PolicyCenter build metadata declares multiple pc-parent versions: 10.2.4, 10.2.5"},
      {"dependency 'com.zedorizid.pc:pc-parent:10.2.4'\n", "", "none"},
      {pom + "10.2.4-SNAPSHOT'\n", "", "10.2.4"},
      {pom + "10.2.'\n", "", "none"},
      {"", "product.majorversion = 10\nproduct.minorversion=2\n# x=y\nproduct.patchversion = 4\n", "10.2.4"},
      {"", "product.majorversion=10\nproduct.minorversion=2\nproduct.patchversion=4a\n",
       "error: PolicyCenter product metadata declares an invalid runtime version `10.2.4a`"},
      {"", "product.majorversion=10\nproduct.minorversion=2\n", "none"},
      {pom + "9.1.0'\n", "product.majorversion=10\nproduct.minorversion=2\nproduct.patchversion=4\n", "9.1.0"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh directory for each case keeps one case's files from declaring a version for the
    // next.
    const TempDir project;
    if (!cases[i].build.empty()) write_file_creating_parents(project / "modules/script/gw-build.gradle", cases[i].build);
    if (!cases[i].product.empty()) {
      write_file_creating_parents(project / "modules/configuration/product.properties", cases[i].product);
    }
    EXPECT_EQ(version_or_error(project.path()), cases[i].expected) << i;
  }
}

TEST(RuntimeJarLocation, FindsTheDeclaredOrTheSingleJar) {
  const TempDir project;
  // A project without a repository is a success with no jar, not an error.
  EXPECT_EQ(find_productmodel_verification_jar(project.path()).value(), std::nullopt);
  put_jar(project.path(), "10.2.4");
  EXPECT_EQ(find_productmodel_verification_jar(project.path()).value(),
            coordinate_root(project.path()) / "10.2.4/pc-10.2.4.jar");
  put_jar(project.path(), "9.1.0");
  // With two jars and no declaration the lookup refuses to choose. The message has to name 10.2.4
  // before 9.1.0, which is the order of the text and not of the version numbers.
  EXPECT_EQ(find_productmodel_verification_jar(project.path()).error().text(),
            "multiple canonical PolicyCenter runtime jars were found under `" +
                coordinate_root(project.path()).string() +
                "` and project build metadata did not declare one pc-parent version: " +
                (coordinate_root(project.path()) / "10.2.4/pc-10.2.4.jar").string() + ", " +
                (coordinate_root(project.path()) / "9.1.0/pc-9.1.0.jar").string());
  write_file_creating_parents(project / "modules/script/gw-build.gradle",
                              "importPom 'com.zedorizid.pc:pc-parent:9.1.0'\n");
  EXPECT_EQ(find_productmodel_verification_jar(project.path()).value(),
            coordinate_root(project.path()) / "9.1.0/pc-9.1.0.jar");
  // A declared version that has no jar yields nothing; the lookup does not fall back to the two
  // jars that are present.
  write_file_creating_parents(project / "modules/script/gw-build.gradle",
                              "importPom 'com.zedorizid.pc:pc-parent:11.0.0'\n");
  EXPECT_EQ(find_productmodel_verification_jar(project.path()).value(), std::nullopt);

  // Reached through a link to the project: accepted; a linked version directory is no candidate.
  const TempDir other;
  std::filesystem::create_symlink(project.path(), other / "link");
  // The script still declares 11.0.0, which would make the lookup return nothing, so it has to go
  // before the undeclared search can be tested again.
  std::filesystem::remove(project / "modules/script/gw-build.gradle");
  // Frees the name 9.1.0 for the link made below. If that link counted as a candidate, there would
  // be two jars again and the lookup would fail.
  std::filesystem::remove_all(coordinate_root(project.path()) / "9.1.0");
  std::filesystem::create_directories(other / "elsewhere/9.1.0");
  write_file_creating_parents(other / "elsewhere/9.1.0/pc-9.1.0.jar", "jar");
  std::filesystem::create_directory_symlink(other / "elsewhere/9.1.0", coordinate_root(project.path()) / "9.1.0");
  // The result keeps the path as the caller spelled it, through `link`, rather than the resolved
  // project path.
  EXPECT_EQ(find_productmodel_verification_jar(other / "link").value(),
            coordinate_root(other / "link") / "10.2.4/pc-10.2.4.jar");
}

TEST(RuntimeJarLocation, RefusesLinkedOrEscapingRoots) {
  const TempDir project;
  const TempDir outside;
  std::filesystem::create_directories(outside / "pc/10.2.4");
  // Creates just the parent, because the last component must be free for the link.
  std::filesystem::create_directories(project / "repository/com/zedorizid/pc");
  std::filesystem::create_directory_symlink(outside / "pc", coordinate_root(project.path()));
  EXPECT_EQ(find_productmodel_verification_jar(project.path()).error().text(),
            "PolicyCenter runtime coordinate root `" + coordinate_root(project.path()).string() +
                "` must be a real directory");
  const TempDir escaping;
  // Here the link sits higher up, at `repository`. The coordinate root itself is then a real
  // directory, but it resolves outside the project, hence a different message from the one above.
  std::filesystem::create_directories(outside / "repository/com/zedorizid/pc/pc");
  std::filesystem::create_directory_symlink(outside / "repository", escaping / "repository");
  EXPECT_EQ(find_productmodel_verification_jar(escaping.path()).error().text(),
            "PolicyCenter runtime coordinate root `" + coordinate_root(escaping.path()).string() +
                "` escapes project root `" + escaping.path().string() + "`");
  const TempDir declared;
  write_file_creating_parents(declared / "modules/script/gw-build.gradle",
                              "importPom 'com.zedorizid.pc:pc-parent:10.2.4'\n");
  // Writing a file below `pc-10.2.4.jar` turns that name into a directory. A declared jar of the
  // wrong type is an error, unlike a declared jar that is absent.
  write_file_creating_parents(coordinate_root(declared.path()) / "10.2.4/pc-10.2.4.jar/inner", "x");
  EXPECT_EQ(find_productmodel_verification_jar(declared.path()).error().text(),
            "declared PolicyCenter runtime jar `" +
                (coordinate_root(declared.path()) / "10.2.4/pc-10.2.4.jar").string() + "` must be a plain file");
}

TEST(JarTool, ScoresCandidatesAndSkipsLinks) {
  // The score comes from the path text, as no file is created for these names. The same directory
  // gives 160 for the plain jar but 30 for its `-sources` sibling.
  EXPECT_EQ(jar_candidate_score("/r/repository/com/zedorizid/pc/pc/10.2.3/pc-10.2.3.jar"), 160u);
  EXPECT_EQ(jar_candidate_score("/r/repository/com/zedorizid/pc/pc/10.2.3/pc-10.2.3-sources.jar"), 30u);
  EXPECT_EQ(jar_candidate_score("/r/lib/test.jar"), 0u);
  EXPECT_EQ(jar_candidate_score("/r/lib/pc-10.jar"), 30u);
  EXPECT_EQ(jar_candidate_score("/r/lib/policycenter-x.jar"), 15u);

  const TempDir dir;
  write_file_creating_parents(dir / "pc/pc/10.2.3/pc-10.2.3.jar", "a");
  write_file_creating_parents(dir / "pc/pc/10.2.3/pc-10.2.3-sources.jar", "b");
  write_file_creating_parents(dir / "lib/test.jar", "c");
  write_file_creating_parents(dir / "lib/pc-1.0.JAR", "d");
  // A link to the best jar under another name; the walk must still report the real path.
  std::filesystem::create_symlink(dir / "pc/pc/10.2.3/pc-10.2.3.jar", dir / "lib/pc-9.9.9.jar");
  std::uint64_t score = 0;
  std::optional<std::filesystem::path> best;
  // The walk reports through `score` and `best`, which the caller owns and initialises.
  ASSERT_TRUE(walk_jars(dir.path(), score, best));
  EXPECT_EQ(best, dir / "pc/pc/10.2.3/pc-10.2.3.jar");
  EXPECT_EQ(score, 160u);

  const TempDir only_test;
  write_file_creating_parents(only_test / "test.jar", "c");
  // Both values still hold the previous winner, with its 160 points, and would hide what the
  // second walk finds.
  score = 0;
  best.reset();
  ASSERT_TRUE(walk_jars(only_test.path(), score, best));
  // A jar that scores 0 is not chosen, even when it is the sole one, yet the walk itself succeeds.
  // A missing directory, by contrast, is a failure.
  EXPECT_EQ(best, std::nullopt);
  EXPECT_FALSE(walk_jars(only_test / "absent", score, best));
}

TEST(JarTool, RunsTheJdksJarToolAndReportsItsFailure) {
  const TempDir dir;
  // Starts the real `jar` command, so the test needs one it can run. The check covers just the
  // start of the message, up to the status, and leaves the text after it open.
  const auto missing = run_jar("tf", (dir / "absent.jar").string(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("command `jar` failed with status 1: ")) << missing.error().text();
  {
    // The inner scope ends the workspace's life before the check below, which shows that its
    // destructor removes a directory tree with nested content.
    TempWorkspace workspace(dir / "workspace");
    std::filesystem::create_directories(workspace.path() / "extracted/deep");
    write_file_creating_parents(workspace.path() / "extracted/deep/a.txt", "a");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "workspace"));
}

}  // namespace
}  // namespace velmora::jar
