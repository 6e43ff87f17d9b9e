#include "ide_runtime/ide_selection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ide_runtime/profile_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

using testing::TempDir;
using testing::profile::put;
using testing::profile::put_ide_app;

TEST(ProjectRootCheck, RealDirectoryWithProductProperties) {
  TempDir dir;
  const auto root = dir / "project";
  put(root / "modules" / "configuration" / "product.properties", "product.name=PolicyCenter\n");
  EXPECT_TRUE(validate_zedorizid_project_root(root));
  std::filesystem::create_directory_symlink(root, dir / "link");
  EXPECT_EQ(validate_zedorizid_project_root(dir / "link").error().text(),
            fmt::format("project root `{}` must be a real directory", (dir / "link").string()));
  std::filesystem::create_directories(dir / "plain");
  EXPECT_EQ(validate_zedorizid_project_root(dir / "plain").error().text(),
            fmt::format("project root `{}` is not a Zedorizid project", (dir / "plain").string()));
  EXPECT_TRUE(validate_zedorizid_project_root(dir / "missing").error().is<VelmoraError::Io>());
}

TEST(StudioBuild, ExactStudioBuildNumbers) {
  IdeInstallation installation;
  installation.product_code = "IC";
  installation.build_number = "241.14494.240";
  EXPECT_EQ(verified_zedorizid_studio_build_number(installation), "241.14494.240");
  installation.build_number = "IC-241.14494.240";
  EXPECT_EQ(verified_zedorizid_studio_build_number(installation), std::nullopt);
  installation.build_number = "241.14494";
  EXPECT_EQ(verified_zedorizid_studio_build_number(installation), std::nullopt);
  installation.build_number = "241.14494.240";
  installation.product_code = "IU";
  EXPECT_EQ(verified_zedorizid_studio_build_number(installation), std::nullopt);

  TempDir dir;
  const auto studio = put_ide_app(dir / "Zedorizid Studio.app", "241.14494.240", "IC");
  EXPECT_EQ(*verified_zedorizid_studio_build_for_app_path(studio), "241.14494.240");
  const auto ultimate = put_ide_app(dir / "IntelliJ IDEA.app", "241.14494.240", "IU");
  EXPECT_EQ(
      verified_zedorizid_studio_build_for_app_path(ultimate).error().text(),
      fmt::format("selected IDE app `{}` does not provide an exact supported Studio build number", ultimate.string()));
}

// Installed applications live in $HOME/Applications; the profile is built by hand.
class ExactIdeSelection : public ::testing::Test {
 protected:
  ExactIdeSelection() : home_env_("HOME", home_.path().c_str()) {
    matching_ = put_ide_app(home_ / "Applications" / "Zedorizid Studio.app", "223.8617.56");
    other_ = put_ide_app(apps_ / "IntelliJ IDEA.app", "241.1.1");
  }
  void hint_exact(std::string_view build) {
    defaults_.intellij_compatibility_hints.push_back(
        IntellijCompatibilityHint{"/p/idea/build.txt", "legacy_idea_build_txt", std::string(build), {}, {}});
  }
  void idea_home(const std::filesystem::path& app) {
    defaults_.idea_home_app_path = app;
    defaults_.idea_home_source = "/p/start.sh:1";
    push_accepted_profile_hint(defaults_.profile, "IDEA_HOME", app.string(), "/p/start.sh:1", "literal_profile_env");
  }
  Result<std::pair<IdeInstallation, std::string>> select(std::optional<std::filesystem::path> explicit_app = {}) {
    return resolve_exact_ide_installation(defaults_, explicit_app, diagnostics_);
  }
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& d : diagnostics_) out.push_back(d.code);
    return out;
  }

  TempDir home_;
  TempDir apps_;  // applications that are not installed in a known root
  testing::ScopedEnv home_env_;
  std::filesystem::path matching_;
  std::filesystem::path other_;
  StudioProfileDefaults defaults_;
  std::vector<OpenIdeDiagnostic> diagnostics_;
};

TEST_F(ExactIdeSelection, IdeaHomeThatMatchesTheHints) {
  hint_exact("223.8617.56");
  idea_home(matching_);
  auto selected = select();
  ASSERT_TRUE(selected) << selected.error().text();
  EXPECT_EQ(selected->first.app_path, matching_.string());
  EXPECT_EQ(selected->first.source, "explicit");
  EXPECT_EQ(selected->second, "project_profile_idea_home");
  ASSERT_EQ(diagnostics_.size(), 1u);
  EXPECT_EQ(diagnostics_[0], (OpenIdeDiagnostic{"info", "profile_idea_home_verified_by_compatibility",
                                                "Project IDEA_HOME matches the project Studio compatibility metadata",
                                                std::string("/p/start.sh:1")}));
}

TEST_F(ExactIdeSelection, ConflictingIdeaHomeFallsBackToTheInstalledApplication) {
  hint_exact("223.8617.56");
  idea_home(other_);
  auto selected = select();
  ASSERT_TRUE(selected) << selected.error().text();
  EXPECT_EQ(selected->second, "project_compatibility_metadata");
  EXPECT_EQ(selected->first.app_path, matching_.string());
  EXPECT_EQ(codes(), (std::vector<std::string>{"profile_idea_home_conflicts_with_compatibility",
                                               "ide_selected_from_project_compatibility"}));
  EXPECT_EQ(diagnostics_[0].severity, "warning");
  EXPECT_EQ(diagnostics_[1].source, matching_.string());

  // A second matching installation makes the choice ambiguous.
  put_ide_app(home_ / "Applications" / "IntelliJ IDEA CE.app", "223.8617.56");
  diagnostics_.clear();
  EXPECT_EQ(select().error().text(),
            "project Studio compatibility metadata matches 2 installed IntelliJ IDEA applications; select the intended "
            "IDE explicitly (exact=223.8617.56 from legacy_idea_build_txt)");
}

TEST_F(ExactIdeSelection, ExplicitApplicationWithHints) {
  hint_exact("223.8617.56");
  idea_home(matching_);
  auto selected = select(matching_);
  ASSERT_TRUE(selected) << selected.error().text();
  EXPECT_EQ(selected->second, "explicit_ide_app_path");
  EXPECT_EQ(codes(), std::vector<std::string>{"profile_idea_home_matches_explicit_ide"});

  const auto copy = put_ide_app(apps_ / "Zedorizid Studio.app", "223.8617.56");
  EXPECT_EQ(select(copy).error().text(),
            fmt::format("refusing to replace explicit IDE app `{}` with project IDEA_HOME `{}`; select the intended "
                        "IDE explicitly or update the project Studio launcher",
                        copy.string(), matching_.string()));

  defaults_ = StudioProfileDefaults{};
  hint_exact("223.8617.56");
  EXPECT_EQ(select(other_).error().text(),
            fmt::format("refusing to replace explicit IDE app `{}` with another IntelliJ installation: the selected "
                        "app does not match project Studio compatibility metadata (exact=223.8617.56 from "
                        "legacy_idea_build_txt)",
                        other_.string()));
}

TEST_F(ExactIdeSelection, UnusableIdeaHomeIsOnlyADiagnosticWithHints) {
  hint_exact("999.1.1");
  std::filesystem::create_directories(apps_ / "Broken.app");
  idea_home(apps_ / "Broken.app");
  EXPECT_EQ(select().error().text(),
            "no verified installed IntelliJ IDEA matches the project Studio compatibility "
            "metadata (exact=999.1.1 from legacy_idea_build_txt)");
  ASSERT_EQ(diagnostics_.size(), 1u);
  EXPECT_EQ(diagnostics_[0].code, "profile_idea_home_unusable");
  EXPECT_THAT(diagnostics_[0].message, ::testing::StartsWith("Project IDEA_HOME was not usable: IDE path `"));
}

TEST_F(ExactIdeSelection, WithoutHints) {
  // No evidence: refused even though exactly one Studio is installed.
  EXPECT_EQ(select().error().text(),
            "refusing to resolve an exact IDE without --ide-app-path or project IDEA_HOME/Studio compatibility "
            "evidence; selected IntelliJ app evidence is required so a sibling IntelliJ IDEA is not touched");

  idea_home(other_);
  auto selected = select();
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->second, "project_profile_idea_home");
  EXPECT_TRUE(diagnostics_.empty());

  selected = select(matching_);
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->second, "explicit_ide_app_path");
  EXPECT_EQ(selected->first.app_path, matching_.string());
  ASSERT_EQ(codes(), std::vector<std::string>{"profile_idea_home_ignored_without_compatibility"});
  EXPECT_EQ(diagnostics_[0].source, "/p/start.sh:1");

  EXPECT_TRUE(select(apps_ / "missing.app").error().is<VelmoraError::Io>());
}

TEST_F(ExactIdeSelection, ProjectApplicationPath) {
  TempDir dir;
  const auto root = dir / "project";
  put(root / "modules" / "configuration" / "product.properties", "product.name=PolicyCenter\n");
  put(root / "start.sh", fmt::format("IDEA_HOME={}/Contents\n", other_.string()));
  EXPECT_EQ(*resolve_exact_project_ide_app_path(root, std::nullopt), other_);
  put(root / "idea" / "build.txt", "223.8617.56");
  EXPECT_EQ(*resolve_exact_project_ide_app_path(root, std::nullopt), matching_);
  std::filesystem::create_directory_symlink(root, dir / "link");
  EXPECT_THAT(resolve_exact_project_ide_app_path(dir / "link", std::nullopt).error().text(),
              ::testing::HasSubstr("must be a real directory"));
}

}  // namespace
}  // namespace velmora::ide_runtime
