/*
 * Checks how an Application's main class is placed on the production or the test side of an
 * IntelliJ module's classpath, and how that decides whether tests are included in a build. The
 * fixture writes a small two-module project to disk, and each test adds sources, class files or
 * JARs and asks for a verdict. Module files are rewritten between questions, while files already
 * added stay and can affect later answers in the same test. The last test goes one level up, to
 * the launch plan, which combines the verdict with the Make policy.
 */
#include "jps_launch/application_scope.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "jps_launch/build_process_metadata.hpp"
#include "jps_launch/launch_plan.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace velmora::headless_jps::application_scope {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
constexpr auto write = [](const fs::path& path, std::string_view text) {
  testing::write_file_creating_parents(path, text);
};

// The entry holds a single `x`, not a class file. That is enough because a class is found by its
// entry name.
std::string jar_with(const std::string& entry) {
  testing::ZipSpec spec;
  testing::ZipEntrySpec file;
  file.name = entry;
  file.data = "x";
  spec.entries.push_back(file);
  return testing::build_zip(spec);
}

TEST(HeadlessJpsMainClassIdentity, ClassFileAndSourceCandidates) {
  // Surrounding blanks are trimmed. The class file keeps `$Inner`, while the source candidates
  // drop it, because a nested class lives in its outer class's source file.
  const auto nested = IdeaMainClassIdentity::parse("  a.b.Main$Inner ");
  ASSERT_TRUE(nested) << nested.error().text();
  EXPECT_EQ(nested->class_file, "a/b/Main$Inner.class");
  EXPECT_EQ(nested->source_candidates, (std::vector<std::string>{"a/b/Main.java", "a/b/Main.gs"}));
  EXPECT_EQ(IdeaMainClassIdentity::parse("Main")->source_candidates[1], "Main.gs");
  // In turn: an empty package segment, a hyphen, a name of 1,025 characters, an empty name and a
  // tab inside the name.
  for (const std::string& name :
       std::vector<std::string>{"a..b.Main", "a.b.Main-1", std::string(1'025, 'a'), "", "a.\tb"}) {
    EXPECT_EQ(IdeaMainClassIdentity::parse(name).error().text(),
              "selected Application MAIN_CLASS_NAME has an unsupported identity")
        << name;
  }
  // The characters are all acceptable, but nothing precedes the `$`, so there is no outer class to
  // name a source file. This case has its own message.
  EXPECT_EQ(IdeaMainClassIdentity::parse("a.b.$Main").error().text(),
            "selected Application MAIN_CLASS_NAME is invalid");
}

// Module `app` depends on `shared` through a TEST scope; `app` has a module library JAR.
class HeadlessJpsApplicationScope : public ::testing::Test {
 protected:
  HeadlessJpsApplicationScope() {
    write(root_ / ".idea/modules.xml", R"(<project><modules><module filepath="$PROJECT_DIR$/app/app.iml"/>)"
                                       R"(<module filepath="$PROJECT_DIR$/shared/shared.iml"/></modules></project>)");
    app("");
    shared("");
    application_.name = "Server";
    // The blanks are deliberate: the module must still be found as `app`.
    application_.module_name = " app ";
  }
  // Replaces the whole module file, so the extra entries of an earlier call are gone after the
  // next one.
  void app(std::string_view extra) {
    write(root_ / "app/app.iml",
          fmt::format(
              R"(<module><output url="file://$MODULE_DIR$/out"/><output-test url="file://$MODULE_DIR$/test-out"/>)"
              R"(<content url="file://$MODULE_DIR$"><sourceFolder url="file://$MODULE_DIR$/src"/>)"
              R"(<sourceFolder url="file://$MODULE_DIR$/test" isTestSource="true"/>)"
              R"(<sourceFolder url="file://$MODULE_DIR$/res" type="java-resource"/></content>)"
              R"(<orderEntry type="inheritedJdk"/><orderEntry type="module" module-name="shared" scope="TEST"/>)"
              R"({}</module>)",
              extra));
  }
  void shared(std::string_view extra) {
    write(root_ / "shared/shared.iml",
          fmt::format(R"(<module><output url="file://$MODULE_DIR$/out"/>)"
                      R"(<content url="file://$MODULE_DIR$"><sourceFolder url="file://$MODULE_DIR$/src"/></content>)"
                      R"({}</module>)",
                      extra));
  }
  std::string verdict(std::string main_class) {
    // The name stays set in the fixture after the call, and each later verdict overwrites it.
    application_.main_class_name = std::move(main_class);
    const auto found = resolve(build_process_metadata::LiveInputs(), root_, application_);
    return found ? (*found ? "test" : "production") : found.error().text();
  }

  testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it. The canonical form also has to match
  // the paths quoted in error messages.
  fs::path root_ = fs::canonical(dir_.path());
  project::IdeaRunConfiguration application_;
};

TEST_F(HeadlessJpsApplicationScope, ProductionTestAndAmbiguousClasses) {
  // The verdict comes from the file's path. Other cases here write just `x` and are still found.
  write(root_ / "app/src/a/b/Main.java", "class Main {}");
  EXPECT_EQ(verdict("a.b.Main"), "production");
  EXPECT_EQ(verdict("a.b.Main$Inner"), "production");  // the outer class's source
  write(root_ / "app/test/t/T.gs", "class T");
  EXPECT_EQ(verdict("t.T"), "test");
  // A compiled class in the test output is enough, without any source.
  write(root_ / "app/test-out/o/O.class", "x");
  EXPECT_EQ(verdict("o.O"), "test");
  // The file lies in a `java-resource` folder, which isn't searched for sources, so the class
  // stays unresolved.
  write(root_ / "app/res/r/R.java", "x");
  EXPECT_EQ(verdict("r.R"),
            "selected Application MAIN_CLASS_NAME `r.R` is unresolved in the exact IntelliJ module "
            "classpath");
  // The source and the class in `out` are both production hits and agree with each other. It is
  // the copy in `test-out` that makes the name ambiguous.
  write(root_ / "app/out/a/b/Main.class", "x");
  write(root_ / "app/test-out/a/b/Main.class", "x");
  EXPECT_EQ(verdict("a.b.Main"),
            "selected Application MAIN_CLASS_NAME `a.b.Main` is ambiguous between production and test classpaths");
  // Every hit in a module reached through a TEST scope is a test hit.
  write(root_ / "shared/src/s/S.java", "x");
  EXPECT_EQ(verdict("s.S"), "test");
  // The module does inherit a JDK, but a class from there gets a refusal of its own instead of a
  // production verdict.
  EXPECT_EQ(verdict("java.lang.Object"), "ordinary Application Make cannot prove a JDK-owned MAIN_CLASS_NAME");
}

TEST_F(HeadlessJpsApplicationScope, LibrariesAndRefusals) {
  write(root_ / "app/lib/dep.jar", jar_with("l/L.class"));
  // The JAR sits one level below `jars`, so only a recursive jarDirectory can reach it.
  write(root_ / "app/jars/deep/other.jar", jar_with("j/J.class"));
  // The root `absent` doesn't exist on disk and must be passed over without an error.
  app(R"(<orderEntry type="module-library"><library><CLASSES><root url="jar://$MODULE_DIR$/lib/dep.jar!/"/>)"
      R"(<root url="file://$MODULE_DIR$/absent"/></CLASSES>)"
      R"(<jarDirectory url="file://$MODULE_DIR$/jars" recursive="true"/></library></orderEntry>)");
  EXPECT_EQ(verdict("l.L"), "production");
  EXPECT_EQ(verdict("j.J"), "production");
  // The same directory without `recursive` no longer reaches `jars/deep`, so the class that was
  // found above is now unresolved.
  app(R"(<orderEntry type="module-library"><library>)"
      R"(<jarDirectory url="file://$MODULE_DIR$/jars"/></library></orderEntry>)");
  EXPECT_EQ(verdict("j.J"),
            "selected Application MAIN_CLASS_NAME `j.J` is unresolved in the exact IntelliJ module classpath");

  // The file exists but has no bytes, so it isn't a readable archive. It must be refused by path
  // rather than count as a library without classes.
  write(root_ / "app/lib/empty.jar", "");
  // Attribute values are matched exactly: scope `test` is refused although the fixture's `TEST` is
  // accepted, and recursive `1` is refused although `true` works.
  const struct {
    std::string extra;
    std::string expected;
  } cases[] = {
      {R"(<orderEntry type="library" name="x" level="project"/>)",
       "module `app` uses a named library that cannot be proven for ordinary Application Make classpath semantics"},
      {R"(<orderEntry type="module-library"><library><CLASSES><root url="file://$MODULE_DIR$/lib/empty.jar"/>)"
       R"(</CLASSES></library></orderEntry>)",
       fmt::format("Application classpath root `{}` has an unsupported identity",
                   (root_ / "app/lib/empty.jar").string())},
      {R"(<orderEntry type="module-library" scope="test"/>)",
       "IntelliJ module `app` has unsupported dependency scope `test`"},
      {R"(<orderEntry type="module" module-name="ghost"/>)", "Application dependency module `ghost` is unresolved"},
      {R"(<orderEntry type="module"/>)", "module `app` has an invalid module dependency"},
      {R"(<orderEntry type="module-library"><library><jarDirectory url="file://$MODULE_DIR$/jars" recursive="1"/>)"
       R"(</library></orderEntry>)",
       "module `app` has unsupported jarDirectory recursive `1`"},
  };
  for (const auto& entry : cases) {
    app(entry.extra);
    // No file for `a.Main` exists, yet the message names the bad entry. A classpath that can't be
    // trusted is reported ahead of an unresolved class.
    EXPECT_EQ(verdict("a.Main"), entry.expected) << entry.extra;
  }
  // Restores a valid module file, so the module name is the only thing wrong in the checks that
  // follow.
  app("");
  application_.module_name = "other";
  EXPECT_EQ(verdict("a.Main"), "selected Application module `other` is absent from the IntelliJ model");
  application_.module_name.reset();
  EXPECT_EQ(verdict("a.Main"), "selected Application has no module for Make classpath resolution");
}

TEST_F(HeadlessJpsApplicationScope, IncludeTestsVerdict) {
  write(root_ / "app/test/t/T.java", "x");
  application_.main_class_name = "t.T";
  // Hides the fixture's verdict() and takes both inputs as optionals, so that either one can be
  // left out.
  const auto verdict = [&](std::optional<project::IdeaRunConfiguration> application,
                           std::optional<HeadlessJpsBuildScope> scope) -> std::string {
    std::optional<SelectedMakePolicy> policy;
    if (scope) policy = SelectedMakePolicy{*scope, false};
    const auto include = launch_plan::selected_include_tests(root_, application, policy);
    if (!include) return include.error().text();
    // There are three outcomes besides an error: an empty inner value means nothing was proved,
    // otherwise it holds true or false.
    return !*include ? "not proved" : **include ? "true" : "false";
  };
  EXPECT_EQ(verdict(std::nullopt, std::nullopt), "not proved");
  // The application and the policy must be given together or not at all, so either one alone is
  // refused.
  EXPECT_EQ(verdict(application_, std::nullopt), "standalone JPS Application scope and Make policy are inconsistent");
  EXPECT_EQ(verdict(std::nullopt, HeadlessJpsBuildScope::Application),
            "standalone JPS Application scope and Make policy are inconsistent");
  EXPECT_EQ(verdict(application_, HeadlessJpsBuildScope::Project),
            "selected Application resolved an unsupported project-wide Make policy");
  // The class has its source under the test root, so tests have to be included.
  EXPECT_EQ(verdict(application_, HeadlessJpsBuildScope::Application), "true");
  application_.main_class_name = "unknown.Main";
  // The class exists nowhere, yet this scope still answers true instead of reporting it as
  // unresolved.
  EXPECT_EQ(verdict(application_, HeadlessJpsBuildScope::ApplicationIncludingOsgi), "true");
}

}  // namespace
}  // namespace velmora::headless_jps::application_scope
