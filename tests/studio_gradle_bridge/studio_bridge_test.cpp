#include <gtest/gtest.h>

#include "studio_gradle_bridge/studio_bridge.hpp"
#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::studio_gradle_bridge {
namespace {

namespace fs = std::filesystem;

struct StudioProject {
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  StudioProject() {
    testing::write_file(root / "gwb", "#!/bin/sh\n", 0755);
    testing::write_file(root / "gwb.sh", "#!/bin/sh\n", 0644);
  }
  std::string gwb(const char* name = "gwb") const { return (root / name).string(); }
};

std::string failure(std::string_view reason) { return "trusted Studio Gradle bootstrap validation failed: " + std::string(reason); }

TEST(StudioGradleBridge, ConfiguresTheExactProjectWrapperOnceAndRefusesEverythingElse) {
  const StudioProject project;
  const std::string bootstrap = bootstrap_path().string();
  EXPECT_EQ(bootstrap, "/etc/velmora/gradle/velmora-studio-init-v1.gradle");
  {
    LaunchArguments launch{"/bin/sh", project.gwb("gwb.sh"), "--no-daemon", "studio"};
    ChildEnvironment environment{{"PATH", "/bin"}};
    ASSERT_TRUE(configure_studio_launch(launch, environment, project.root, false));
    EXPECT_EQ(launch, (LaunchArguments{"/bin/sh", project.gwb("gwb.sh"), "--no-daemon", "--init-script", bootstrap, "studio"}));
    EXPECT_EQ(environment.at(std::string(kVersionField)), "1");
    EXPECT_EQ(environment.at(std::string(kRootField)), text::base64url_encode(project.root.string()));
    const LaunchArguments once = launch;
    ASSERT_TRUE(configure_studio_launch(launch, environment, project.root, false));
    EXPECT_EQ(launch, once);
    auto entries = validated_spawn_environment_entries(environment, project.root);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 2u);
    // The installation is missing here, so the last check before the spawn refuses.
    auto spawn = revalidate_before_spawn(launch, environment, project.root);
    ASSERT_FALSE(spawn);
    EXPECT_EQ(spawn.error().text().rfind(failure("cannot open protected path component"), 0), 0u) << spawn.error().text();
  }
  fs::create_directory(project.dir / "other");
  testing::write_file(project.dir / "other/gwb", "#!/bin/sh\n", 0755);
  const testing::TempDir elsewhere;
  fs::create_symlink(project.root / "gwb", elsewhere / "gwb");
  const struct {
    LaunchArguments launch;
    std::string reason;
  } refused[] = {
      {{project.gwb(), "--no-daemon", "studio", "--offline"}, "launch is not the exact project gwb --no-daemon studio command"},
      {{project.gwb(), "--no-daemon", "-Ievil.gradle", "studio"}, "launch contains an untrusted or duplicate init-script argument"},
      {{(project.dir / "other/gwb").string(), "--no-daemon", "studio"},
       "launch is not the exact project gwb --no-daemon studio command"},
      {{}, "launch is not the exact project gwb --no-daemon studio command"},
  };
  for (const auto& c : refused) {
    LaunchArguments launch = c.launch;
    ChildEnvironment environment;
    auto status = configure_studio_launch(launch, environment, project.root, false);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), failure(c.reason));
  }
  auto wrapper = studio_wrapper_arguments({(project.dir / "other/gwb").string(), "--no-daemon", "--init-script", bootstrap, "studio"},
                                          project.root);
  ASSERT_FALSE(wrapper);
  EXPECT_EQ(wrapper.error().text(), failure("studio launch does not use the selected project's gwb wrapper"));
}

TEST(StudioGradleBridge, TheEnvironmentContractAndTheProjectRoot) {
  const StudioProject project;
  const std::string encoded = *encoded_canonical_project_root(project.root);
  const auto contract = [&](ChildEnvironment environment) {
    auto status = validate_environment_contract(environment, encoded);
    return status ? std::string("ok") : status.error().text();
  };
  EXPECT_EQ(contract({{std::string(kVersionField), "1"}}),
            failure("launch contains partial or unknown reserved Studio bridge state"));
  EXPECT_EQ(contract({{std::string(kVersionField), "2"}, {std::string(kRootField), encoded}}),
            failure("launch contains an invalid Studio bridge identity"));
  EXPECT_EQ(contract({{std::string(kVersionField), "1"}, {std::string(kRootField), encoded},
                      {"VELMORA_STUDIO_GRADLE_BRIDGE_X", ""}}),
            failure("launch contains partial or unknown reserved Studio bridge state"));
  EXPECT_EQ(contract({{std::string(kVersionField), "1"}, {std::string(kRootField), encoded}}), "ok");

  const testing::TempDir links;
  fs::create_directory_symlink(project.root, links / "link");
  const auto root_error = [](const fs::path& root) {
    auto encoded_root = encoded_canonical_project_root(root);
    return encoded_root ? std::string("ok") : encoded_root.error().text();
  };
  EXPECT_EQ(root_error(links / "link"), failure("project root must be one real directory"));
  EXPECT_EQ(root_error(project.root / ".." / project.root.filename()), failure("project root is not canonical"));
  EXPECT_EQ(root_error("relative"), failure("project root must be absolute"));
}

}  // namespace
}  // namespace velmora::studio_gradle_bridge
