// Project logos: company ids and names from file names, and the ranking of logo files.

#include "ide_discovery/project_logo.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::ide_discovery {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Writes a file, creating its folders.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, bytes);
}

// Each run of characters other than ASCII letters and digits becomes one underscore, with none
// left at either end. In the fourth row the two bytes of the accented letter and the space after
// it collapse together, giving `caf_mutual`. There is no id when the suffix is missing, the
// extension is not a logo format, or nothing usable stands before the suffix.
TEST(ProjectLogo, CompanyIdsFromFileNames) {
  struct Case {
    std::string name;
    std::optional<std::string> id;
  } cases[] = {
      {"Acme Insurance-logo.svg", "acme_insurance"},
      {"ACME-LOGO.PNG", "acme"},
      {"Acme--Co!-logo.jpg", "acme_co"},
      {"  Caf\xC3\xA9 Mutual -logo.webp", "caf_mutual"},
      {"-logo.png", std::nullopt},
      {"acme.png", std::nullopt},
      {"acme-logo.pdf", std::nullopt},
      {"acme-logo", std::nullopt},
      {"!!!-logo.png", std::nullopt},
      {"acme-logo.tiff", "acme"},
  };
  for (const auto& c : cases) EXPECT_EQ(company_id_from_logo_path(fs::path("/x") / c.name), c.id) << c.name;
}

// Underscores split the id into words and empty words are dropped, so `__big__co_` gives two
// words. The id `nwm` has a fixed name instead of a derived one, matched after trimming and
// without regard to case.
TEST(ProjectLogo, CompanyNames) {
  EXPECT_EQ(company_name_from_logo_id("acme_insurance"), "Acme Insurance");
  EXPECT_EQ(company_name_from_logo_id("nwm"), "Northwind Mutual");
  EXPECT_EQ(company_name_from_logo_id(" NWM "), "Northwind Mutual");
  EXPECT_EQ(company_name_from_logo_id("__big__co_"), "Big Co");
  // The literal is cut in two because a hex escape takes in all hex digits that follow it; joined,
  // the `e` would become part of the escape.
  EXPECT_EQ(company_name_from_logo_id("\xC3\x9F"
                                      "eta_x"),
            "SSeta X");  // full upper-casing
  EXPECT_EQ(company_name_from_logo_id(""), "");
}

TEST(ProjectLogo, FormatsAndPriorities) {
  EXPECT_TRUE(is_supported_logo_extension("/l/a-logo.SVG"));
  EXPECT_TRUE(is_supported_logo_extension("/l/a-logo.ico"));
  EXPECT_FALSE(is_supported_logo_extension("/l/a-logo"));
  // std::filesystem sees a leading dot as part of the name, so this path has no extension.
  EXPECT_FALSE(is_supported_logo_extension("/l/.png"));
  EXPECT_EQ(logo_format_priority("/l/a.Svg"), 0u);
  EXPECT_EQ(logo_format_priority("/l/a.png"), 1u);
  EXPECT_EQ(logo_format_priority("/l/a.JPEG"), 2u);
  EXPECT_EQ(logo_format_priority("/l/a.gif"), 3u);
  EXPECT_EQ(logo_format_priority("/l/a"), 3u);
}

TEST(ProjectLogo, TheBestUsableFileWins) {
  TempDir tmp;
  const fs::path logos = project_logos_dir(tmp.path());
  EXPECT_EQ(logos, tmp / "modules" / "configuration" / "webresources" / "logos");
  EXPECT_EQ(find_project_logo(tmp.path()), std::nullopt);  // no folder, no logo

  put(logos / "acme-logo.png", "png");
  put(logos / "acme-logo.gif", "gif");
  put(logos / "readme.txt", "x");
  // This folder and the link below carry the best-ranked extension, so the PNG wins only if both
  // are refused.
  fs::create_directory(logos / "dir-logo.svg");
  put(tmp / "outside-logo.svg", "svg");
  fs::create_symlink(tmp / "outside-logo.svg", logos / "linked-logo.svg");

  auto logo = find_project_logo(tmp.path());
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(logo->logo_path, logos / "acme-logo.png");
  EXPECT_EQ(logo->company_id, "acme");
  EXPECT_EQ(logo->company_name, "Acme");

  put(logos / "acme-logo.svg", "svg");
  EXPECT_EQ(find_project_logo(tmp.path())->logo_path, logos / "acme-logo.svg");

  // The SVG has to go, since it would outrank the PNG files added next.
  fs::remove_all(logos);
  put(logos / "beta-logo.png", "b");
  put(logos / "alpha-logo.png", "a");
  put(logos / "Alpha-Logo.PNG", "A");
  // Same id and format: the lower-case path ties, the exact path decides.
  EXPECT_EQ(find_project_logo(tmp.path())->logo_path, logos / "Alpha-Logo.PNG");
}

}  // namespace
}  // namespace velmora::ide_discovery
