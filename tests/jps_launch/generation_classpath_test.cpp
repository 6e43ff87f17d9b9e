/*
 * Writes IntelliJ project files to a temporary directory, resolves them into a classpath manifest
 * and checks the result. The fixture creates a complete project that resolves. Its tests then swap
 * single files or module entries and resolve again, comparing either the lists of the manifest or
 * the exact refusal text. A separate test without the fixture generates very large modules to find
 * the point where the manifest's entry bound takes effect.
 */
#include "jps_launch/generation_classpath.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "jps_state/path_root_index.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps::generation_classpath {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
// The fixture writes into directories that do not exist yet, so the parents have to be created
// along with the file.
constexpr auto write = [](const fs::path& path, std::string_view text) {
  testing::write_file_creating_parents(path, text);
};

// A project whose one module reaches every kind of classpath resource: named project and
// application libraries, a module library with an archive, a missing root, its own output
// directory and a JAR directory, both SDK entries, a jrt root and an explicit processor path.
class HeadlessJpsGenerationClasspath : public ::testing::Test {
 protected:
  HeadlessJpsGenerationClasspath() {
    write(root_ / ".idea/modules.xml",
          R"(<project><component name="ProjectModuleManager"><modules>)"
          R"(<module filepath="$PROJECT_DIR$/modules/app/app.iml"/></modules></component></project>)");
    write(root_ / ".idea/misc.xml",
          R"(<project><component name="ProjectRootManager" project-jdk-name="jdk17" project-jdk-type="JavaSDK"/>)"
          R"(</project>)");
    // The spaces around the home path must be trimmed, since the manifest is expected to hold the
    // plain SDK directory. The Python entry does no harm until a module asks for it, which one of
    // the refusal cases does.
    write(options_ / "jdk.table.xml", fmt::format(R"(<application><component name="ProjectJdkTable">)"
                                                  R"(<jdk><name value="jdk17"/><type value="JavaSDK"/>)"
                                                  R"(<homePath value=" {} "/></jdk>)"
                                                  R"(<jdk><name value="other"/><type value="Python"/></jdk>)"
                                                  R"(</component></application>)",
                                                  sdk_.string()));
    fs::create_directories(sdk_);
    // The source root has a URL that would not pass as a class root. The project still resolves,
    // so roots under SOURCES play no part in the classpath.
    write(root_ / ".idea/libraries/lib1.xml",
          R"(<component name="libraryTable"><library name="lib1"><CLASSES>)"
          R"(<root url="jar://$PROJECT_DIR$/lib/a.jar!/"/></CLASSES><SOURCES><root url="bad"/></SOURCES>)"
          R"(<jarDirectory url="file://$PROJECT_DIR$/jars" recursive="true"/></library></component>)");
    // The content would fail to parse, so a successful resolve shows that a file with an
    // upper-case extension is passed over.
    write(root_ / ".idea/libraries/ignored.XML", "not xml");
    // This library shares the name lib1 with the project one. The level keeps them apart: an order
    // entry without a level means the project table, and level="application" means this one.
    write(options_ / "applicationLibraries.xml",
          fmt::format(R"(<application><component name="libraryTable"><library name="lib1"><CLASSES>)"
                      R"(<root url="jar://{}!/"/></CLASSES></library></component></application>)",
                      (external_ / "ext.jar").string()));
    write(external_ / "ext.jar", "jar");
    write(root_ / "lib/a.jar", "jar");
    write(root_ / "modules/app/lib/local.jar", "jar");
    write(root_ / "proc/p.jar", "jar");
    // These must exist as directories, because a class root that is not on disk is listed among
    // the absent roots instead.
    fs::create_directories(root_ / "jars");
    fs::create_directories(root_ / "modules/app/out/production");
    fs::create_directories(root_ / "modules/app/src");
    module(R"(<orderEntry type="library" name="lib1"/>)"
           R"(<orderEntry type="library" name="lib1" level="application"/>)");
    // The disabled profile carries a useClasspath value that would be refused if it were read, as
    // "no" is in the refusal test. Resolving regardless shows that disabled profiles are skipped.
    write(root_ / ".idea/compiler.xml",
          R"(<project><component name="CompilerConfiguration"><annotationProcessing>)"
          R"(<profile name="on"><processorPath useClasspath="false"><entry name="$PROJECT_DIR$/proc/p.jar"/>)"
          R"(<entry name="$PROJECT_DIR$/modules/app/src"/></processorPath></profile>)"
          R"(<profile name="off" enabled="false"><processorPath useClasspath="maybe"/></profile>)"
          R"(</annotationProcessing></component></project>)");
  }
  // Replaces the whole module file, so entries from an earlier call are gone. The given entries
  // come after a fixed set that has to be accepted, including a module dependency and an entry
  // with no type at all.
  void module(std::string_view entries) {
    write(root_ / "modules/app/app.iml",
          fmt::format(R"(<module><component name="NewModuleRootManager">)"
                      R"(<output url="file://$MODULE_DIR$/out/production"/>)"
                      R"(<content url="file://$MODULE_DIR$"><sourceFolder url="file://$MODULE_DIR$/src"/></content>)"
                      R"(<orderEntry type="inheritedJdk"/><orderEntry type="jdk" jdkName="jdk17"/>)"
                      R"(<orderEntry type="sourceFolder"/><orderEntry type="module" module-name="x"/><orderEntry/>)"
                      R"({}</component></module>)",
                      entries));
  }
  // Each call makes its own observation and inputs, so neither object carries state over from
  // before a file was rewritten. The observation is declared first because the inputs are built on
  // it, and it must outlive them.
  Result<GenerationClasspathManifest> resolve_live() {
    generation_archive_observation::GenerationArchiveObservation observation;
    live::LiveInputs inputs(observation);
    return resolve(inputs, {root_, root_ / "ide", options_});
  }
  // Success becomes the word "resolved", so one string comparison covers both outcomes and a
  // failed check prints the actual refusal.
  std::string refusal() {
    const auto manifest = resolve_live();
    return manifest ? "resolved" : manifest.error().text();
  }

  testing::TempDir dir_, outside_;
  // The directories above must be declared first, since members are initialised in that order.
  // Canonical paths matter because the expected paths are compared exactly and the temporary
  // directory may itself be reached through a link.
  fs::path root_ = fs::canonical(dir_.path());
  fs::path options_ = root_ / ".idea/settings/config/options";
  fs::path external_ = fs::canonical(outside_.path()) / "libs";
  fs::path sdk_ = fs::canonical(outside_.path()) / "sdk";
};

TEST_F(HeadlessJpsGenerationClasspath, ResolvesEveryKindOfResource) {
  // The last JAR directory goes through the application home, root_ / "ide", which is never
  // created. The path ide/../modules/app/lib must still come out as modules/app/lib.
  module(R"(<orderEntry type="library" name="lib1"/><orderEntry type="library" name="lib1" level="application"/>)"
         R"(<orderEntry type="module-library"><library><CLASSES>)"
         R"(<root url="jar://$MODULE_DIR$/lib/local.jar!/"/><root url="file://$MODULE_DIR$/missing"/>)"
         R"(<root url="file://$MODULE_DIR$/out/production"/><root url="jrt://)" +
         sdk_.string() +
         R"(!/java.base"/></CLASSES>)"
         R"(<jarDirectory url="file://$APPLICATION_HOME_DIR$/../modules/app/lib"/></library></orderEntry>)");
  const auto manifest = resolve_live();
  ASSERT_TRUE(manifest) << manifest.error().text();
  std::vector<fs::path> archives{external_ / "ext.jar", root_ / "lib/a.jar", root_ / "modules/app/lib/local.jar",
                                 root_ / "proc/p.jar"};
  // The two temporary directories have no known order relative to each other, so the position of
  // ext.jar cannot be written down. The expected list is sorted with the path comparator instead.
  std::sort(archives.begin(), archives.end(), path_root_index::ComponentLess{});
  EXPECT_EQ(manifest->archives, archives);
  EXPECT_EQ(manifest->directories,
            (std::vector<fs::path>{root_ / "modules/app/out/production", root_ / "modules/app/src"}));
  EXPECT_EQ(manifest->absent_roots, (std::vector<fs::path>{root_ / "modules/app/missing"}));
  // The flag is the recursive attribute, and leaving the attribute out means false.
  EXPECT_EQ(manifest->jar_directories,
            (std::vector<GenerationJarDirectory>{{root_ / "jars", true}, {root_ / "modules/app/lib", false}}));
  ASSERT_EQ(manifest->jrt_roots.size(), 1U);
  EXPECT_EQ(manifest->jrt_roots[0], "jrt://" + sdk_.string() + "!/java.base");
  // The inherited and the module-specific entry both lead to jdk17, yet its home is listed once.
  EXPECT_EQ(manifest->sdk_homes, (std::vector<fs::path>{sdk_}));
  // Inside the project and apart from every source and output root.
  EXPECT_EQ(manifest->project_local_roots,
            (std::vector<fs::path>{root_ / "jars", root_ / "lib/a.jar", root_ / "modules/app/lib",
                                   root_ / "modules/app/lib/local.jar", root_ / "modules/app/missing",
                                   root_ / "proc/p.jar"}));

  // Neither library table is needed.
  fs::remove_all(root_ / ".idea/libraries");
  fs::remove(options_ / "applicationLibraries.xml");
  // The module must drop its library entries too, or they would be unresolved now that the tables
  // are gone. What remains is p.jar, which comes from the compiler model and not from the module.
  module("");
  const auto bare = resolve_live();
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->archives, (std::vector<fs::path>{root_ / "proc/p.jar"}));
}

TEST_F(HeadlessJpsGenerationClasspath, RefusesWhatTheModelCannotProve) {
  // The untouched fixture has to resolve first. Otherwise a refusal further down could come from
  // the fixture and not from the change under test.
  EXPECT_EQ(refusal(), "resolved");
  const struct {
    std::string entries;
    std::string expected;
  } cases[] = {
      {R"(<orderEntry type="weird"/>)", "IntelliJ module classpath uses unsupported orderEntry type `weird`"},
      {R"(<orderEntry type="jdk" jdkName=" "/>)", "module-specific JDK entry has no jdkName"},
      {R"(<orderEntry type="jdk" jdkName="other"/>)", "module SDK `other` is not a supported Java SDK"},
      {R"(<orderEntry type="jdk" jdkName="none"/>)",
       "module SDK `none` is missing or ambiguous in the isolated JDK table"},
      {R"(<orderEntry type="library"/>)", "named IntelliJ library has no name"},
      {R"(<orderEntry type="library" name="lib1" level="module"/>)",
       "named IntelliJ library `lib1` has unsupported level `module`"},
      {R"(<orderEntry type="library" name="lib2"/>)", "named IntelliJ library `lib2` at level `project` is unresolved"},
      {R"(<orderEntry type="module-library"><library><CLASSES><root/></CLASSES></library></orderEntry>)",
       "module-library class root has no URL"},
      {R"(<orderEntry type="module-library"><library><CLASSES><root url="jar://$MODULE_DIR$/lib/local.jar!/x"/>)"
       R"(</CLASSES></library></orderEntry>)",
       "module-library class root uses an unsupported classpath URL"},
      {R"(<orderEntry type="module-library"><library><CLASSES><root url="jrt:///x"/></CLASSES></library>)"
       R"(</orderEntry>)",
       "module-library class root uses a malformed jrt URL"},
      {R"(<orderEntry type="module-library"><library><CLASSES><root url="jrt:///x!/a b"/></CLASSES></library>)"
       R"(</orderEntry>)",
       "module-library class root uses an invalid jrt module identity"},
      {R"(<orderEntry type="module-library"><library><CLASSES><root url="file://$X$/a"/></CLASSES></library>)"
       R"(</orderEntry>)",
       "module-library class root contains an unresolved path macro"},
      {R"(<orderEntry type="module-library"><library><CLASSES><root url="file://a"/></CLASSES></library>)"
       R"(</orderEntry>)",
       "module-library class root is not absolute"},
      {R"(<orderEntry type="module-library"><jarDirectory/></orderEntry>)", "module-library JAR directory has no URL"},
      {R"(<orderEntry type="module-library"><jarDirectory url="jar://x"/></orderEntry>)",
       "module-library JAR directory uses an unsupported URL"},
      {R"(<orderEntry type="module-library"><jarDirectory url="file://$MODULE_DIR$/lib" recursive="yes"/>)"
       R"(</orderEntry>)",
       "module-library JAR directory has invalid recursive value `yes`"},
  };
  // Every case rewrites the module from scratch, so it adds just its own entries to the accepted
  // set.
  for (const auto& entry : cases) {
    module(entry.entries);
    EXPECT_EQ(refusal(), entry.expected) << entry.entries;
  }
  module("");

  // A link in place of a class directory.
  fs::create_directory_symlink(root_ / "jars", root_ / "link");
  // The link leads to a real directory, so the refusal is about the link itself and not about a
  // bad target.
  module(R"(<orderEntry type="module-library"><library><CLASSES><root url="file://$PROJECT_DIR$/link"/>)"
         R"(</CLASSES></library></orderEntry>)");
  EXPECT_EQ(refusal(), fmt::format("module-library class root `{}` is a symbolic link", (root_ / "link").string()));
  module("");

  // The module names no library at this point, yet the duplicate is refused. The whole table is
  // checked, not just the libraries in use.
  write(root_ / ".idea/libraries/again.xml", R"(<component><library name="lib1"><CLASSES/></library></component>)");
  EXPECT_EQ(refusal(), "IntelliJ library `lib1` at level `project` is ambiguous");
  write(root_ / ".idea/libraries/again.xml", R"(<component><library name=" "/></component>)");
  EXPECT_EQ(refusal(), "IntelliJ library has an invalid name");
  write(root_ / ".idea/libraries/again.xml",
        R"(<component><library name="l"><jarDirectory url="file:///x" recursive="1"/></library></component>)");
  EXPECT_EQ(refusal(), "IntelliJ library JAR directory has invalid recursive value `1`");
  fs::remove(root_ / ".idea/libraries/again.xml");
  // A directory with a matching name is refused rather than skipped. Just the fact of the refusal
  // is checked here, not its wording.
  fs::create_directories(root_ / ".idea/libraries/dir.xml");
  EXPECT_NE(refusal(), "resolved");
  fs::remove(root_ / ".idea/libraries/dir.xml");

  // Both the SDK name and a Java type are missing here, and the message is about the type, so the
  // type is checked before the name.
  write(root_ / ".idea/misc.xml", R"(<project><component name="ProjectRootManager" project-jdk-type="Python"/>)"
                                  R"(</project>)");
  EXPECT_EQ(refusal(), "inherited SDK model is ambiguous or not a Java SDK");
  write(root_ / ".idea/misc.xml", R"(<project><component name="ProjectRootManager"/></project>)");
  EXPECT_EQ(refusal(), "inherited SDK has no bounded project SDK name");
  write(root_ / ".idea/misc.xml", R"(<project/>)");
  EXPECT_EQ(refusal(), "inherited SDK has no ProjectRootManager");
  // The type is left out for the rest of the test. The final check still resolves, so a missing
  // type is accepted while a wrong one is not.
  write(root_ / ".idea/misc.xml", R"(<project><component name="ProjectRootManager" project-jdk-name="jdk17"/>)"
                                  R"(</project>)");
  // The table is saved so that it can be put back afterwards, because the closing check needs a
  // project that resolves.
  const std::string table = testing::read_file(options_ / "jdk.table.xml");
  // Both entries have the same home, but a repeated name alone makes the SDK ambiguous.
  write(options_ / "jdk.table.xml", R"(<application><jdk><name value="jdk17"/><homePath value="/a"/></jdk>)"
                                    R"(<jdk><name value="jdk17"/><homePath value="/a"/></jdk></application>)");
  EXPECT_EQ(refusal(), "module SDK `jdk17` is missing or ambiguous in the isolated JDK table");
  write(options_ / "jdk.table.xml", R"(<application><jdk><name value="jdk17"/></jdk></application>)");
  EXPECT_EQ(refusal(), "module SDK `jdk17` has no home path");
  write(options_ / "jdk.table.xml", table);

  const std::string compiler = testing::read_file(root_ / ".idea/compiler.xml");
  // The processor path sits directly under the project element, with no component or profile
  // around it, and is checked all the same.
  write(root_ / ".idea/compiler.xml", R"(<project><processorPath useClasspath="no"/></project>)");
  EXPECT_EQ(refusal(), "annotation processor path has invalid useClasspath value `no`");
  write(root_ / ".idea/compiler.xml", R"(<project><processorPath useClasspath="false"/></project>)");
  EXPECT_EQ(refusal(), "explicit annotation processor profile has no bounded processor path");
  write(root_ / ".idea/compiler.xml", R"(<project><processorPath useClasspath="false"><entry/></processorPath>)"
                                      R"(</project>)");
  EXPECT_EQ(refusal(), "annotation processor path entry has no path");
  // The complaint is that the path is not absolute, not that it is missing, so an entry's url
  // attribute is read as well as the name that the fixture uses.
  write(root_ / ".idea/compiler.xml", R"(<project><processorPath useClasspath="false"><entry url="x:/"/>)"
                                      R"(</processorPath></project>)");
  EXPECT_EQ(refusal(), "annotation processor path is not absolute");
  // Unlike the library tables, the compiler model is required, and removing it leads to a refusal.
  fs::remove(root_ / ".idea/compiler.xml");
  EXPECT_NE(refusal().find("IntelliJ compiler model"), std::string::npos);
  write(root_ / ".idea/compiler.xml", compiler);
  // Shows that every earlier change has been undone well enough for the project to resolve again.
  EXPECT_EQ(refusal(), "resolved");
}

// The manifest admits fewer than MAX_BUDGET_ENTRIES distinct entries: a project of module
// libraries with missing roots (cheap to list), spread over modules that stay under the model's
// file bound, resolved with as many entries as the bound admits and with one more.
TEST(HeadlessJpsGenerationClasspathBound, AdmitsEntriesUpToTheManifestBoundAndRefusesOneMore) {
  const testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path options = root / ".idea/settings/config/options";
  // The directory stays empty. The generated modules name neither an SDK nor a library, so no JDK
  // table is needed.
  fs::create_directories(options);
  write(root / ".idea/compiler.xml", R"(<project><component name="CompilerConfiguration"/></project>)");
  constexpr std::size_t kPerModule = 40'000;
  const auto write_roots = [&](std::size_t count) {
    std::string registry = R"(<project><component name="ProjectModuleManager"><modules>)";
    // Splits the roots into modules of at most kPerModule. A count of 90,000 would give three
    // modules with 40,000, 40,000 and 10,000 roots, the last one cut short by std::min. None of
    // the roots is created on disk.
    for (std::size_t module = 0; module * kPerModule < count; ++module) {
      registry += fmt::format(R"(<module filepath="$PROJECT_DIR$/m{0}/m{0}.iml"/>)", module);
      std::string roots;
      for (std::size_t index = module * kPerModule; index < std::min(count, (module + 1) * kPerModule); ++index) {
        roots += fmt::format(R"(<root url="file://$MODULE_DIR$/{}"/>)", index);
      }
      // Only the first module has a source root and an output, so the entries besides the
      // missing roots stay the same whatever the count.
      const std::string_view own_roots =
          module == 0 ? R"(<output url="file://$MODULE_DIR$/out"/><content url="file://$MODULE_DIR$">)"
                        R"(<sourceFolder url="file://$MODULE_DIR$/src"/></content>)"
                      : "";
      write(root / fmt::format("m{0}/m{0}.iml", module),
            fmt::format(R"(<module><component name="NewModuleRootManager">{}<orderEntry type="module-library">)"
                        R"(<library><CLASSES>{}</CLASSES></library></orderEntry></component></module>)",
                        own_roots, roots));
    }
    write(root / ".idea/modules.xml", registry + "</modules></component></project>");
  };
  const auto resolved = [&]() -> Result<GenerationClasspathManifest> {
    generation_archive_observation::GenerationArchiveObservation observation;
    live::LiveInputs inputs(observation);
    return resolve(inputs, {root, root / "ide", options});
  };

  // project_local_roots is left out of the sum because it repeats paths that the other lists
  // already hold.
  const auto entries = [](const GenerationClasspathManifest& manifest) {
    return manifest.archives.size() + manifest.directories.size() + manifest.absent_roots.size() +
           manifest.jar_directories.size() + manifest.jrt_roots.size() + manifest.sdk_homes.size();
  };
  write_roots(1);
  const auto one = resolved();
  ASSERT_TRUE(one) << one.error().text();
  // With a single missing root, everything else in the manifest is a fixed overhead. Measuring it
  // avoids writing down a number that would change with the template above.
  const std::size_t others = entries(*one) - 1;

  // The missing roots and the overhead add up to MAX_BUDGET_ENTRIES - 1, the largest total
  // admitted. The later run adds one root, which brings the total to MAX_BUDGET_ENTRIES and must
  // fail.
  write_roots(MAX_BUDGET_ENTRIES - 1 - others);
  const auto at_limit = resolved();
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(entries(*at_limit), MAX_BUDGET_ENTRIES - 1);
  write_roots(MAX_BUDGET_ENTRIES - others);
  const auto over = resolved();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "generation metadata graph exceeds its retained entry/text bound");
}

}  // namespace
}  // namespace velmora::headless_jps::generation_classpath
