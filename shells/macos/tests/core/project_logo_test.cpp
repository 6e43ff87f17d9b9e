// The project logo: which files are safe to show, the decoded-image cache and the one shared
// normalization run per logo.

#include <gtest/gtest.h>

#include <filesystem>

#include "projects_page/project_logo.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;

// Builds a small project tree in a temp folder and checks the path rules one by one: the project's
// own logo first, then the normalized copy in the cache folder, then which of the two gets
// displayed.
TEST(ProjectLogo, OnlyPlainImageFilesInsideTheLogosFolderAreShown) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "p";
  const fs::path logos = root / "modules/configuration/webresources/logos";
  fs::create_directories(logos);
  testing::writeFile(logos / "ok.PNG", "png");
  testing::writeFile(logos / "photo.heic", "x");
  // The size limit is inclusive: exactly maxLogoBytes passes, one byte more is refused.
  testing::writeFile(logos / "max.svg", std::string(ProjectLogo::maxLogoBytes, 'x'));
  testing::writeFile(logos / "big.svg", std::string(ProjectLogo::maxLogoBytes + 1, 'x'));
  testing::writeFile(root / "outside.png", "png");
  // This link points at an acceptable file in the same folder, so refusing it shows that a link is
  // rejected for being one, not just for leading outside like escape.png.
  fs::create_symlink(logos / "ok.PNG", logos / "link.png");
  fs::create_symlink(root / "outside.png", logos / "escape.png");
  // Results come back canonical, and on macOS a temp folder can sit behind a symlink such as /var,
  // so comparing with the raw path could fail.
  const auto real = [&](const fs::path& p) { return fs::weakly_canonical(p).string(); };
  const std::string r = root.string();
  // Surrounding whitespace is trimmed before the check, and the extension matches regardless of
  // case.
  EXPECT_EQ(ProjectLogo::validatedProjectLogoPath(r, " " + (logos / "ok.PNG").string() + "\n"), real(logos / "ok.PNG"));
  EXPECT_EQ(ProjectLogo::validatedProjectLogoPath(r, (logos / "max.svg").string()), real(logos / "max.svg"));
  for (const auto& refused : {logos / "big.svg", logos / "photo.heic", logos / "link.png", logos / "escape.png",
                              logos / "../logos/../../outside.png", logos, root / "outside.png"})
    EXPECT_EQ(ProjectLogo::validatedProjectLogoPath(r, refused.string()), std::nullopt) << refused;

  // A normalized PNG counts only inside the cache folder.
  const auto cache = ProjectLogo::normalizationCacheDirectory(dir.path().string(), true);
  // Stops the test here on failure, because the lines below dereference the optional.
  ASSERT_TRUE(cache);
  EXPECT_EQ(*cache, real(dir.path() / "Library/Application Support/Velmora/LogoRenderCache"));
  testing::writeFile(fs::path(*cache) / "n.png", "png");
  testing::writeFile(fs::path(*cache) / "n.jpg", "jpg");
  EXPECT_EQ(ProjectLogo::validatedNormalizedLogoPath(*cache + "/n.png", *cache), *cache + "/n.png");
  EXPECT_EQ(ProjectLogo::validatedNormalizedLogoPath(*cache + "/n.jpg", *cache), std::nullopt);
  EXPECT_EQ(ProjectLogo::validatedNormalizedLogoPath((logos / "ok.PNG").string(), *cache), std::nullopt);
  // A valid normalized copy wins over the original logo; without one the original is used, and
  // with neither the result is empty.
  EXPECT_EQ(ProjectLogo::displayLogoPath(*cache + "/n.png", r, (logos / "ok.PNG").string(), dir.path().string()),
            *cache + "/n.png");
  EXPECT_EQ(ProjectLogo::displayLogoPath(std::nullopt, r, (logos / "ok.PNG").string(), dir.path().string()),
            real(logos / "ok.PNG"));
  EXPECT_EQ(ProjectLogo::displayLogoPath(std::nullopt, r, std::nullopt, dir.path().string()), std::nullopt);

  // Only an empty name gets the default label. Two spaces count as a name, so they stay in front
  // of " logo" and give three.
  EXPECT_EQ(ProjectLogo::accessibilityLabel(std::string("  ")), "   logo");
  EXPECT_EQ(ProjectLogo::accessibilityLabel(std::string("")), "Project logo");
}

TEST(ProjectLogo, ImageCacheKeepsSixtyFourAndDropsTheOldestInserted) {
  testing::TempDir dir;
  ProjectLogoImageCache<int> cache;
  int decodes = 0;
  // Each decode returns the running count, so a cache hit shows up as a count that did not move.
  const auto decode = [&](const std::string&) -> std::optional<int> { return ++decodes; };
  for (int i = 0; i < 65; ++i) {
    testing::writeFile(dir.path() / std::to_string(i), "x");
    cache.image((dir.path() / std::to_string(i)).string(), decode);
    // If hits refreshed an entry, file 1 would be the one dropped when the 65th arrives, and the
    // later request for file 0 would not decode again.
    if (i == 10) cache.image((dir.path() / "0").string(), decode);  // a hit keeps the first in place
  }
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_EQ(decodes, 65);
  cache.image((dir.path() / "0").string(), decode);  // dropped: decoded again
  EXPECT_EQ(decodes, 66);
  EXPECT_EQ(cache.image((dir.path() / "missing").string(), [](const std::string&) { return std::optional<int>{}; }),
            std::nullopt);
}

TEST(ProjectLogo, ConcurrentRequestsShareOneNormalization) {
  ProjectLogoNormalizationCoordinator coordinator;
  int runs = 0;
  ProjectLogoNormalizationCoordinator::Completion finish;
  const auto operation = [&](ProjectLogoNormalizationCoordinator::Completion done) {
    ++runs;
    // Parks the completion instead of calling it, which keeps the run in flight while the second
    // request arrives.
    finish = std::move(done);
  };
  std::vector<std::optional<std::string>> results;
  coordinator.normalizedLogoPath("k", operation, [&](const auto& r) { results.push_back(r); });
  coordinator.normalizedLogoPath("k", operation, [&](const auto& r) { results.push_back(r); });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(coordinator.isRunning("k"));
  // Both waiting callbacks run before this call returns, so the results can be checked at once.
  finish(std::string("/cache/n.png"));
  EXPECT_EQ(results, (std::vector<std::optional<std::string>>{"/cache/n.png", "/cache/n.png"}));
  EXPECT_FALSE(coordinator.isRunning("k"));
  // A finished result is not remembered: the same key starts a new run, whose completion stays
  // parked.
  coordinator.normalizedLogoPath("k", operation, [&](const auto& r) { results.push_back(r); });
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace velmora::mac
