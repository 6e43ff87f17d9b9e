/*
 * Exercises the scan that finds rating directories in the configuration module and gathers
 * evidence about them: their paths, the exclusions listed in configuration.iml and the identities
 * of the directories involved. That evidence is taken once and revalidated later, so that a layout
 * changed in between is noticed before Gradle is edited. A symlink or an unsafe directory name
 * fails the whole inspection, while a defect in the .iml file is carried as a problem inside
 * otherwise valid evidence. The second test removes each offending directory entry before trying
 * the next defect.
 */
#include "fast_server_mode_project/rating_layout.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::fast_server_mode_project {
namespace rating_layout_test {

namespace fs = std::filesystem;

// The exclusion URL ends in a slash on purpose; the expected path in the first test has none.
const std::string kIml =
    "<module type=\"JAVA_MODULE\">\n  <component name=\"NewModuleRootManager\">\n"
    "    <content url=\"file://$MODULE_DIR$\">\n"
    "      <excludeFolder url=\"file://$MODULE_DIR$/config/content/Rates/ZE7RateBooks/\" />\n"
    "    </content>\n  </component>\n</module>\n";

struct Project {
  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path configuration = root / "modules/configuration";

  Project() {
    // Old lies inside a rating directory and Other is no rating directory, so neither may turn up
    // in the evidence.
    fs::create_directories(configuration / "config/content/Rates/ZE7RateBooks/Old");
    fs::create_directories(configuration / "config/import/rate_books");
    fs::create_directories(configuration / "config/content/Other");
    testing::write_file(configuration / "config/content/Rates/ZE7RateBooks/x.xml", "<x/>");
    testing::write_file(configuration / "configuration.iml", kIml);
  }
};

std::string problem(const RatingLayoutEvidence& evidence) {
  if (const auto* p = std::get_if<ImlProblem>(&evidence.iml_exclusions)) return p->text;
  return "none";
}

TEST(FastServerModeRatingLayout, FindsRatingDirectoriesAndTheImlProof) {
  const Project project;
  const auto evidence = inspect_rating_layout(project.root);
  ASSERT_TRUE(evidence) << evidence.error().text();
  EXPECT_EQ(evidence->directories,
            (std::vector<std::string>{"config/content/Rates/ZE7RateBooks", "config/import/rate_books"}));
  ASSERT_TRUE(std::holds_alternative<ImlExclusions>(evidence->iml_exclusions));
  EXPECT_EQ(std::get<ImlExclusions>(evidence->iml_exclusions).paths,
            std::vector<std::string>{"config/content/Rates/ZE7RateBooks"});
  EXPECT_TRUE(evidence->iml_sha256);
  std::vector<std::string> paths;
  for (const auto& id : evidence->identities) paths.push_back(id.path);
  // Identities cover each rating directory and all its parents up to the project root, written as
  // `.`, in sorted order.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       ".", "modules", "modules/configuration", "modules/configuration/config",
                       "modules/configuration/config/content", "modules/configuration/config/content/Rates",
                       "modules/configuration/config/content/Rates/ZE7RateBooks", "modules/configuration/config/import",
                       "modules/configuration/config/import/rate_books"}));
  // Coverage goes by whole path components: config/content covers what lies below it, but Rates
  // does not cover RatesX despite the shared prefix.
  EXPECT_TRUE(rating_directory_is_covered("config/content/Rates/ZE7RateBooks", {"config/content"}));
  EXPECT_FALSE(rating_directory_is_covered("config/content/RatesX", {"config/content/Rates"}));

  // A file inside a rating directory does not count; a replaced directory does.
  testing::write_file(project.configuration / "config/content/Rates/ZE7RateBooks/y.xml", "<y/>");
  EXPECT_TRUE(revalidate_gradle_rating_layout(project.root, *evidence));
  // The old directory is moved, not deleted, so it keeps its identity and the new one under the
  // same path cannot be given it.
  fs::rename(project.configuration / "config/import/rate_books", project.root / "moved");
  fs::create_directory(project.configuration / "config/import/rate_books");
  EXPECT_EQ(revalidate_gradle_rating_layout(project.root, *evidence).error().text(),
            "Fast Server Mode rating-layout evidence changed before the Gradle recipe update; project and provenance "
            "bytes were preserved.");
  // Evidence that was never gathered must not pass as unchanged.
  EXPECT_FALSE(revalidate_gradle_rating_layout_for_apply(project.root, RatingLayoutEvidence{}));
}

TEST(FastServerModeRatingLayout, LinksAreRefusedAndImlDefectsAreProblems) {
  const Project project;
  // The link sits in a directory without rating content, and the inspection still fails, naming
  // the parent directory and not the link.
  fs::create_directory_symlink(project.root, project.configuration / "config/content/Other/link");
  EXPECT_EQ(
      inspect_rating_layout(project.root).error().text(),
      "Fast Server Mode rating-directory discovery encountered a symlink under `config/content/Other`; Gradle was "
      "preserved.");
  fs::remove(project.configuration / "config/content/Other/link");
  // The name does count as a rating name, but its apostrophe would end the single-quoted path in
  // the rendered Gradle block.
  fs::create_directory(project.configuration / "config/content/it's-ratebooks");
  EXPECT_EQ(inspect_rating_layout(project.root).error().text(),
            "Fast Server Mode discovered an unsafe rating-directory path `config/content/it's-ratebooks`; Gradle was "
            "preserved.");
  fs::remove(project.configuration / "config/content/it's-ratebooks");

  // Each call overwrites the whole .iml file, and value() requires the inspection itself to
  // succeed despite the defect.
  const auto with_iml = [&](const std::string& text) {
    testing::write_file(project.configuration / "configuration.iml", text);
    return problem(inspect_rating_layout(project.root).value());
  };
  std::string sub = kIml;
  // The closing quote in the search text makes it match the content URL and not the longer
  // excludeFolder URL.
  sub.replace(sub.find("url=\"file://$MODULE_DIR$\""), 25, "url=\"file://$MODULE_DIR$/config\"");
  EXPECT_EQ(with_iml(sub),
            "`modules/configuration/configuration.iml` `NewModuleRootManager` content must use the "
            "exact module-root URL");
  std::string bad = kIml;
  // The exclusion becomes `$MODULE_DIR$/../x/ZE7RateBooks/`, which leads out of the module.
  bad.replace(bad.find("config/content/Rates"), 20, "../x");
  EXPECT_EQ(with_iml(bad),
            "`modules/configuration/configuration.iml` contains an invalid module-relative `excludeFolder` URL");
  fs::remove(project.configuration / "configuration.iml");
  EXPECT_EQ(problem(inspect_rating_layout(project.root).value()),
            "required file `modules/configuration/configuration.iml` does not exist");
  // A doubled slash inside the path is refused, while extra slashes right after `$MODULE_DIR$` and
  // at the end are dropped.
  EXPECT_EQ(normalized_iml_exclusion("$MODULE_DIR$/a//b"), std::nullopt);
  EXPECT_EQ(normalized_iml_exclusion("$MODULE_DIR$//a/b/"), "a/b");

  // A missing config directory is an error of the inspection itself, unlike the missing .iml file
  // above.
  fs::remove_all(project.configuration / "config");
  EXPECT_FALSE(inspect_rating_layout(project.root));
}

}  // namespace rating_layout_test
}  // namespace velmora::fast_server_mode_project
