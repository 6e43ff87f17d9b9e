// The About panel's inputs read from a bundle's Info, the release date of a timestamp build, the
// parenthesised build, and where resources are found for an installed and a build-folder run.

#include "shell/about_panel.hpp"

#include <gtest/gtest.h>

#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Writes a placeholder executable and the given text as Info.json into the bundle layout, then
// lets forExecutable work back from the executable's path to the bundle. Both files must exist
// before that lookup, and the paths stay inside the caller's temporary directory.
AppBundle bundleWith(const testing::TempDir& dir, const std::string& info) {
  const auto contents = dir.path() / "Velmora.app/Contents";
  testing::writeFile(contents / "MacOS/VelmoraMac", "x");
  testing::writeFile(contents / "Info.json", info);
  return AppBundle::forExecutable((contents / "MacOS/VelmoraMac").string());
}

TEST(AboutPanel, InfoFallsBackPastBlankAndNonTextValues) {
  struct Case {
    std::string info;
    std::string name;
    std::optional<std::string> version;
  };
  // Row one trims both texts, so " 2.1 " gives "2.1". In row two a blank display name falls
  // through to CFBundleName. In row three both names are blank, which leaves the fixed name
  // "Velmora", and the number 3 is not text, so there is no version.
  const Case cases[] = {
      {R"({"CFBundleDisplayName": " Velmora Beta\n", "CFBundleName": "V", "CFBundleShortVersionString": " 2.1 "})",
       "Velmora Beta", "2.1"},
      {R"({"CFBundleDisplayName": "  ", "CFBundleName": "Plain"})", "Plain", std::nullopt},
      {R"({"CFBundleDisplayName": "\n", "CFBundleName": " ", "CFBundleShortVersionString": 3})", "Velmora",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row gets its own directory, so no Info file carries over from the row before.
    testing::TempDir dir;
    const auto info = VelmoraAboutInfo::from(bundleWith(dir, c.info));
    EXPECT_EQ(info.applicationName, c.name) << c.info;
    EXPECT_EQ(info.version, c.version) << c.info;
  }
}

TEST(AboutPanel, TimestampBuildsGiveADateAndNoParenthesisedBuild) {
  struct Case {
    std::optional<std::string> version;
    std::optional<std::string> build;
    std::optional<sys_seconds> date;
    // An empty string means that no build is shown in parentheses.
    std::string panelBuild;
  };
  // Fourteen digits are read as year, month, day, hour, minute and second in UTC: 20260315081502
  // is 15 March 2026, 08:15:02. Such a build stays out of the parentheses even when month 13 or
  // hour 25 makes it no date. A letter among the digits makes it an ordinary build, which is shown
  // as it stands. A build equal to the version is left out as a repetition.
  const Case cases[] = {
      {"1.4", "20260315081502", sys_days(2026y / March / 15) + 8h + 15min + 2s, ""},
      {"1.4", "1.4", std::nullopt, ""},
      {"1.4", "57", std::nullopt, "57"},
      {"1.4", "2026031508150a", std::nullopt, "2026031508150a"},
      {"1.4", "20260230081502", std::nullopt, ""},  // February 30th: a timestamp build that is no date
      {"1.4", "20261315081502", std::nullopt, ""},
      {"1.4", "20260315250000", std::nullopt, ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    VelmoraAboutInfo info;
    info.version = c.version;
    info.build = c.build;
    EXPECT_EQ(info.releaseDate(), c.date) << c.build.value_or("-");
    EXPECT_EQ(info.panelBuild(), c.panelBuild) << c.build.value_or("-");
  }
}

TEST(AboutPanel, ResourcesOfTheInstalledAppOrOfThePackageBundle) {
  testing::TempDir dir;
  const auto app = bundleWith(dir, "{}");
  testing::writeFile(dir.path() / "Velmora.app/Contents/Resources/About/contact-x.png", "png");
  // This package bundle lies beside Contents, so a lookup that searched it would find
  // contact-github and fail the check below.
  testing::writeFile(dir.path() / "Velmora.app/VelmoraMac_VelmoraMac.bundle/About/contact-github.png", "png");
  EXPECT_EQ(VelmoraAppResourceLocator::url(app, "contact-x", "png", "About"),
            (dir.path() / "Velmora.app/Contents/Resources/About/contact-x.png").string());
  // The installed app never looks into a package bundle.
  EXPECT_EQ(VelmoraAppResourceLocator::url(app, "contact-github", "png", "About"), std::nullopt);

  // A build-folder run: the package bundle in the program's folder.
  testing::writeFile(dir.path() / "build/VelmoraMac", "x");
  testing::writeFile(dir.path() / "build/VelmoraMac_VelmoraMac.bundle/Fonts/Inter-Regular.ttf", "ttf");
  // The executable has no Contents/MacOS folders above it here, which is what sends the lookup to
  // the package bundle next to it.
  const auto loose = AppBundle::forExecutable((dir.path() / "build/VelmoraMac").string());
  EXPECT_EQ(VelmoraAppResourceLocator::url(loose, "Inter-Regular", "ttf", "Fonts"),
            (dir.path() / "build/VelmoraMac_VelmoraMac.bundle/Fonts/Inter-Regular.ttf").string());
  // A resource that was never written gives no value rather than a path to a missing file; the
  // subfolder argument may be left out.
  EXPECT_EQ(VelmoraAppResourceLocator::url(loose, "Velmora", "icns"), std::nullopt);
}

}  // namespace
}  // namespace velmora::mac
