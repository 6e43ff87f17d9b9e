/*
 * Checks how an IDE or Java command line is tied to a project folder, working on the raw text and
 * not on a split argument list. Property values are cut out by quoting and delimiter rules, while
 * a bare root counts only where its surroundings bound it. Tests with real folders and a directory
 * link then compare lexical and resolved spellings of the same path.
 */
#include "ide/command_line_paths.hpp"

#include "support/temp_dir.hpp"

namespace velmora::ide {
namespace {

namespace fs = std::filesystem;

TEST(ExtractQuotedProperty, ReadsPlainAndQuotedValues) {
  const std::string p = "-Dstudio.sdkroot=";
  // An unquoted value ends at white space or a semicolon, and a quote opened before -D closes the
  // value as well. An unclosed quote gives nullopt, whereas a property with nothing after it gives
  // an empty string. The first occurrence wins, and the name is case-sensitive.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"java -Dstudio.sdkroot=/p/a -Dx=1", "/p/a"},
      {"java -Dstudio.sdkroot=/p/a;/q -Dx=1", "/p/a"},
      {"java -Dstudio.sdkroot=\"/p/my proj\" -Dx=1", "/p/my proj"},
      {"java -Dstudio.sdkroot='/p/my proj'", "/p/my proj"},
      {"java -Dstudio.sdkroot=\"/p/unterminated", std::nullopt},
      {"java \"-Dstudio.sdkroot=/p/my proj\" next", "/p/my proj"},
      {"java '-Dstudio.sdkroot=", std::nullopt},
      {"java -Dstudio.sdkroot=   /p/a", "/p/a"},
      {"java -Dstudio.sdkroot=", ""},
      {"java -Dstudio.sdkroot=/p/a\"", "/p/a"},
      {"java -Dstudio.sdkroot=/first -Dstudio.sdkroot=/second", "/first"},
      {"java -dstudio.sdkroot=/p/a", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(extract_quoted_property(line, p), want) << line;
}

TEST(CommandLineContainsNormalizedRoot, AcceptsOnlyBoundedOccurrences) {
  // A match needs a boundary on both sides: /p/proj2 fails on the right, x/p/proj on the left. A
  // colon is accepted after the root but not before it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"java -Dx=/p/proj/lib", true},
      {"java /p/proj", true},
      {"java \"/p/proj\"", true},
      {"java /p/proj:/q", true},
      {"java /p/proj2", false},
      {"java -cp /q:/p/proj", false},  // a class path entry after a colon
      {"java x/p/proj", false},
      {"java /p/proj2 /p/proj\\x", true},  // the search resumes after a rejected occurrence
      {"java\u00a0/p/proj\u2003", true},   // Unicode white space bounds too
  };
  for (const auto& [line, want] : cases)
    EXPECT_EQ(command_line_contains_normalized_root(line, "/p/proj"), want) << line;
  // An empty root would match at any position, so it is rejected outright.
  EXPECT_FALSE(command_line_contains_normalized_root("java", ""));
}

TEST(ProjectBoundStudioRoot, PrefersSdkRootThenIdeaDirectory) {
  // A blank sdkroot falls through to the properties file. There the folder above the last .idea is
  // taken, in any letter case, so /p/.idea/x/.idea gives /p/.idea/x.
  const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
      {"idea -Dstudio.sdkroot=/p/a -Didea.properties.file=/p/b/.idea/idea.properties", fs::path("/p/a")},
      {"idea -Dstudio.sdkroot=\"  \" -Didea.properties.file=/p/b/.IDEA/settings/idea.properties", fs::path("/p/b")},
      {"idea -Didea.properties.file=/p/b/settings/idea.properties", std::nullopt},
      {"idea -Didea.properties.file=/p/.idea/x/.idea/idea.properties", fs::path("/p/.idea/x")},
      {"idea -Didea.properties.file=rel/.idea/idea.properties", fs::path("rel")},
      {"idea -Xmx2g", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(project_bound_studio_root_from_command_line(line), want) << line;
}

TEST(CommandLineReferencesProjectRoot, MatchesProfilePathsAndBothKeys) {
  testing::TempDir dir;
  // The temporary folder may itself lie behind a link. Resolving it first ensures that the link
  // made below is the one difference between the two spellings.
  const fs::path real = fs::canonical(dir.path()) / "proj";
  fs::create_directories(real / "sub");
  fs::create_directory_symlink(real, dir / "link");
  const std::string r = real.string();
  const std::string l = (dir / "link").string();

  // Profile paths: the root itself or anything below it, through either spelling.
  EXPECT_TRUE(command_line_has_project_bound_studio_path("idea -Dstudio.sdkroot=" + r + "/", real));
  EXPECT_TRUE(command_line_has_project_bound_studio_path("idea -Didea.properties.file=" + l + "/.idea/p", real));
  EXPECT_TRUE(command_line_has_project_bound_studio_path("idea -Dstudio.sdkroot=" + r + "/sub/missing", dir / "link"));
  // Appending 2 gives a sibling that shares the root's text, so a plain prefix comparison would
  // wrongly accept it.
  EXPECT_FALSE(command_line_has_project_bound_studio_path("idea -Dstudio.sdkroot=" + r + "2", real));
  EXPECT_FALSE(command_line_has_project_bound_studio_path("idea " + r, real));

  // The root given through a link is found in its canonical spelling, and the other way round.
  EXPECT_TRUE(command_line_references_project_root("java -jar " + r + "/x.jar", dir / "link"));
  EXPECT_TRUE(command_line_references_project_root("java -jar " + l + "/x.jar", dir / "link"));
  // Link spellings inside the command line are not resolved here, unlike profile paths above. The
  // link text matches only when the root itself was given through that link.
  EXPECT_FALSE(command_line_references_project_root("java -jar " + l + "/x.jar", real));
  EXPECT_FALSE(command_line_references_project_root("java -cp /a:" + r, real));

  // The empty last part adds a trailing slash, which both keys drop. The folder "new" does not
  // exist, so resolving follows the link in the existing part and keeps the rest as written.
  const NormalizedPathKeys keys = normalized_path_keys(dir / "link" / "sub" / "new" / "");
  EXPECT_EQ(keys.lexical, (dir / "link" / "sub" / "new").string());
  EXPECT_EQ(keys.resolved, (real / "sub" / "new").string());
}

}  // namespace
}  // namespace velmora::ide
