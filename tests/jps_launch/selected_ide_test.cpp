/*
 * Checks how an IDE home is resolved, either from an explicitly given path or from a list of
 * discovered installations. Both routes yield the Contents directory inside the bundle, not the
 * bundle itself, and refusals are compared by message text. The tests run on throwaway IDE copies,
 * rewriting or deleting product-info.json to turn an accepted copy into a refused one.
 */
#include "jps_launch/selected_ide.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_ide.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// The defaults describe a candidate that discovery accepts, so a caller spells out just the
// property that should disqualify it; nullopt means no product code is known.
ide_runtime::IdeInstallation installation(const fs::path& app, bool verified = true,
                                          std::optional<std::string> code = "IC") {
  ide_runtime::IdeInstallation record;
  record.app_path = app.string();
  record.verified = verified;
  record.product_code = std::move(code);
  return record;
}

TEST(HeadlessJpsSelectedIde, ExplicitPathsNameTheContentsDirectoryOfACommunityIde) {
  testing::FakeIdeCopy copy;
  const fs::path bundle = copy.ide.parent_path();
  EXPECT_EQ(resolve_supported_ide_home(bundle.string()).value_or(""), copy.ide);
  // The Contents directory is accepted as input too and resolves to itself.
  EXPECT_EQ(resolve_supported_ide_home(copy.ide.string()).value_or(""), copy.ide);
  EXPECT_EQ(validate_supported_product(copy.ide).value_or(""), "IC-243.26574.91");

  // The path stays the same and just the metadata changes, so the refusal below depends on the
  // file being read again on this call.
  testing::write_file(
      copy.ide / "Resources/product-info.json",
      R"({"productCode": "IU", "version": "1", "buildNumber": "1", "bundledPlugins": [], "modules": []})");
  EXPECT_EQ(resolve_supported_ide_home(bundle.string()).error().text(),
            "standalone JPS requires IntelliJ IDEA Community product code `IC`, found `IU`");
  EXPECT_TRUE(resolve_supported_ide_home((copy.dir / "missing.app").string())
                  .error()
                  .text()
                  .starts_with("cannot resolve explicit IDE Contents `"));
}

TEST(HeadlessJpsSelectedIde, DiscoveryAcceptsExactlyOneVerifiedCommunityInstallation) {
  testing::FakeIdeCopy first;
  testing::FakeIdeCopy second;
  const fs::path a = first.ide.parent_path();
  const fs::path b = second.ide.parent_path();
  // The alias leads to the same bundle as `a`. The two records must count as one installation,
  // otherwise the next call would report 2 matches.
  fs::create_directory_symlink(a, first.dir / "Alias.app");
  EXPECT_EQ(select_discovered_ide_home({installation(a), installation(first.dir / "Alias.app"), installation(b, false),
                                        installation(b, true, "IU"), installation(b, true, std::nullopt)})
                .value_or(""),
            first.ide);
  EXPECT_EQ(select_discovered_ide_home({installation(a), installation(b)}).error().text(),
            "2 verified IntelliJ IDEA Community installations were found; select the intended IDE explicitly");
  EXPECT_EQ(select_discovered_ide_home({}).error().text(),
            "no verified IntelliJ IDEA Community installation was found; select the intended IDE explicitly");
  // Unreadable metadata drops a candidate; a missing Contents ends the discovery.
  fs::remove(second.ide / "Resources/product-info.json");
  // `second` still has its Contents directory, so it is merely skipped and `a` remains as the
  // single match.
  EXPECT_EQ(select_discovered_ide_home({installation(a), installation(b)}).value_or(""), first.ide);
  EXPECT_TRUE(select_discovered_ide_home({installation(first.dir / "Gone.app"), installation(a)})
                  .error()
                  .text()
                  .starts_with("cannot resolve explicit IDE Contents `"));
}

}  // namespace
}  // namespace velmora::headless_jps
