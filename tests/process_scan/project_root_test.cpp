/*
 * Checks how project roots are derived from single path tokens and from whole command lines, and
 * how a command line is matched against a known root. The first test is purely lexical and needs
 * no files; the tests on Tree use real directories in which
 * modules/configuration/product.properties marks a root. Links recur because some functions keep
 * the spelling they were given while others also try the canonical form.
 */
#include "process_scan/project_root.hpp"

#include <unistd.h>

#include "process_scan/path_key.hpp"
#include "support/temp_dir.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;

// A temporary tree with named project roots (each with its marker file).
struct Tree {
  // Must stay ahead of base, whose initialiser reads it.
  testing::TempDir dir;
  // Canonical, so that expected paths still match when the temporary directory is itself reached
  // through a link.
  fs::path base = fs::canonical(dir.path());
  fs::path project(const std::string& rel) {
    const fs::path root = base / rel;
    fs::create_directories(root / "modules/configuration");
    testing::write_file(root / "modules/configuration/product.properties", "product.name=x\n");
    return root;
  }
};

using Opt = std::optional<fs::path>;

TEST(ProjectRootLexical, ModulesConfigurationAndIdeaSegments) {
  // Outer blanks and quotes are stripped and the segments match in either case, while the returned
  // prefix keeps its spelling and separators. When the pair of segments occurs twice the first one
  // wins, and a path with nothing in front of it gives no root.
  const std::vector<std::pair<std::string, Opt>> modules = {
      {"/p/a/modules/configuration/lib", fs::path("/p/a")},
      {"  \"'/P/A/Modules/Configuration'\" ", fs::path("/P/A")},
      {"C:\\p\\a\\modules\\configuration\\x", fs::path("C:\\p\\a")},
      {"/p/a/modules/configuration/x\\modules\\configuration", fs::path("/p/a")},
      {"/modules/configuration/x", std::nullopt},
      {"/p/a/modules/config", std::nullopt},
  };
  for (const auto& [token, want] : modules)
    EXPECT_EQ(project_root_from_modules_configuration_path(token), want) << token;

  // Here backslashes come back as slashes, so C:\p\a gives C:/p/a, and something must follow the
  // .idea segment for it to count.
  const std::vector<std::pair<std::string, Opt>> idea = {
      {"/p/a/.idea/workspace.xml", fs::path("/p/a")},
      {"'C:\\p\\a\\.IDEA\\x'", fs::path("C:/p/a")},
      {"/.idea/x", std::nullopt},
      {"/p/a/.idea", std::nullopt},
  };
  for (const auto& [token, want] : idea) EXPECT_EQ(project_root_from_idea_scoped_path(token), want) << token;

  // The file must be absolute and sit directly inside a .idea directory, whose name is matched
  // without regard to case.
  EXPECT_EQ(exact_studio_project_root_from_idea_properties_file("/p/a/.IDEA/idea.properties"), fs::path("/p/a"));
  EXPECT_EQ(exact_studio_project_root_from_idea_properties_file("p/a/.idea/idea.properties"), std::nullopt);
  EXPECT_EQ(exact_studio_project_root_from_idea_properties_file("/p/a/idea.properties"), std::nullopt);
}

TEST(ProjectRootFromExistingPathToken, WalksUpAtMostTwelveDirectories) {
  Tree t;
  const fs::path a = t.project("a");
  fs::create_directories(a / "build");
  const fs::path deep11 = a / "1/2/3/4/5/6/7/8/9/10/11";
  const fs::path deep12 = a / "1/2/3/4/5/6/7/8/9/10/11/12";
  // Creates deep11 on the way. The file.txt and missing names used below are never created, so
  // those walks start at deep11.
  fs::create_directories(deep12);

  const std::vector<std::pair<std::string, Opt>> cases = {
      {"@" + (a / "build/args.txt").string(), a},  // the file need not exist: starts at its parent
      {"\"" + (a / "build").string() + "\"", a / "build/.."},
      {a.string(), a},
      {(deep11).string(), a},  // start plus 11 ancestors reaches the root
      {(deep11 / "file.txt").string(), a},
      {deep11.string() + "/", a},  // a trailing separator is no extra directory
      {deep11.string() + "//missing/", a},
      {(deep12).string(), std::nullopt},  // the root would be the 13th directory
      {"@", std::nullopt},
      {"relative/path", std::nullopt},
      {(t.base / "none/x").string(), std::nullopt},
  };
  for (const auto& [token, want] : cases) {
    const Opt got = project_root_from_existing_path_token(token);
    // Stops the test on a mismatch, so that both optionals hold a value when they are dereferenced
    // below.
    ASSERT_EQ(got.has_value(), want.has_value()) << token;
    if (got) {
      // Both sides are canonicalised because a root may be spelled in another way, such as
      // build/.. for the project itself.
      EXPECT_EQ(fs::canonical(*got), fs::canonical(*want)) << token;
    }
  }
  // The root comes back as the token's own prefix, not canonicalised.
  fs::create_directory_symlink(a, t.base / "link");
  // Path equality compares the text, so returning the link's target would fail here.
  EXPECT_EQ(project_root_from_existing_path_token((t.base / "link/build/x").string()), t.base / "link");
}

TEST(InferProjectRootsFromCommandLine, ProvesEveryCandidateInSourceOrder) {
  Tree t;
  const fs::path a = t.project("a");
  const fs::path b = t.project("b");
  const fs::path c = t.project("c");
  // Must exist, since the @ token below names a file that does not and the search starts from its
  // parent.
  fs::create_directories(a / "build");
  fs::create_directory_symlink(a, t.base / "link");
  const std::string A = a.string(), B = b.string(), C = c.string();
  using Roots = std::vector<fs::path>;

  // The devroot and classpath file properties are taken before the general token scan: in the
  // second case b is written first, yet a leads the result. A root named twice is listed once, as
  // in the first case.
  const std::vector<std::pair<std::string, Roots>> cases = {
      {"java -Dgw.devroot.dir=" + A + " -cp " + A + "/modules/configuration/config/x.xml Main", {a}},
      {"java -cp " + B + "/modules/configuration/lib -Dgw.devroot.dir=" + A, {a, b}},
      {"java -Dgw.classpath.file=" + C + "/modules/configuration/cp.txt " + B, {c, b}},
      // Not a project root: ignored, the token scan still finds the project below it.
      {"java -Dgw.devroot.dir=" + t.base.string() + " @" + A + "/build/args.txt", {a}},
      {"java -classpath=" + A + "/modules/configuration/lib", {a}},
      // A link and its target share a key: the first spelling is kept.
      {"java " + (t.base / "link").string() + " " + A, {t.base / "link"}},
      {"java \"" + B + "\" '" + C + "'", {b, c}},
      {"java /modules/configuration/x " + t.base.string() + "/none/modules/configuration", {}},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(infer_project_roots_from_command_line(line), want) << line;

  // A relative devroot is tested against the working directory as it stands.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process. The check below uses EXPECT, which carries
  // on after a failure, so the old directory is still restored.
  fs::current_path(t.base);
  EXPECT_EQ(infer_project_roots_from_command_line("java -Dgw.devroot.dir=b"), Roots{fs::path("b")});
  fs::current_path(cwd);
}

TEST(CommandLineContainsProjectPathCandidate, NeedsDelimitersOnBothSides) {
  // A match must be bounded by the line's end or a delimiter such as a blank, quote, equals sign,
  // bracket, comma, semicolon or slash. A failed match does not end the search: in "/p/ab /p/a"
  // the second path still counts. Case matters here, unlike in the segment matching above.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"java -Dgw.devroot.dir=/p/a", true},
      {"java /p/a/modules/configuration", true},
      {"java \"/p/a\"", true},
      {"cwd=/p/a", true},
      {"(/p/a)", true},
      {"x,/p/a;y", true},
      {"java /p/ab", false},
      {"java /p/ab /p/ax", false},
      {"java x/p/a", false},
      {"java /p/ab /p/a", true},
      {"java /P/A", false},
  };
  for (const auto& [line, want] : cases)
    EXPECT_EQ(command_line_contains_project_path_candidate(line, "/p/a"), want) << line;
  // The candidate is trimmed first, and one that is then empty matches nothing.
  EXPECT_FALSE(command_line_contains_project_path_candidate("java /p/a", " "));
  EXPECT_TRUE(command_line_contains_project_path_candidate("java /p/a", " /p/a "));
}

TEST(CommandLineContainsProjectRoot, TriesGivenThenCanonicalForm) {
  Tree t;
  const fs::path a = t.project("a");
  fs::create_directory_symlink(a, t.base / "link");
  EXPECT_TRUE(command_line_contains_project_root("java " + a.string(), t.base / "link"));
  EXPECT_TRUE(command_line_contains_project_root("java " + (t.base / "link").string(), t.base / "link"));
  // Only the root is canonicalised, not the paths in the line, so a link in the line is not
  // recognised as its target.
  EXPECT_FALSE(command_line_contains_project_root("java " + (t.base / "link").string(), a));
  EXPECT_FALSE(command_line_contains_project_root("java " + a.string() + "2", t.base / "link"));
}

TEST(IsProjectRoot, MarkerMustBeARegularFileLinksFollowed) {
  Tree t;
  const fs::path a = t.project("a");
  EXPECT_TRUE(is_project_root(a));
  // Makes product.properties itself a directory, so the marker's name exists but is no regular
  // file.
  fs::create_directories(t.base / "dir/modules/configuration/product.properties");
  EXPECT_FALSE(is_project_root(t.base / "dir"));
  fs::create_directories(t.base / "linked/modules/configuration");
  fs::create_symlink(a / "modules/configuration/product.properties",
                     t.base / "linked/modules/configuration/product.properties");
  EXPECT_TRUE(is_project_root(t.base / "linked"));
  EXPECT_FALSE(is_project_root(t.base / "missing"));
}

}  // namespace
}  // namespace velmora::process_scan
