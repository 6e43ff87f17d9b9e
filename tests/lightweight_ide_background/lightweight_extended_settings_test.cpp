/*
 * Exercises the extended settings switch, which drives two layers at once, the profile settings
 * and the background settings, and checks that they turn on and off as one. Each test seeds real
 * XML in a temporary project, calls the combined enable, disable or inspect function, and compares
 * the outcome with the files on disk. A snapshot of path to bytes taken before the first call is
 * the reference for dry runs, refusals and full restores. The last test drives each layer through
 * its own entry point to reach the half-enabled states that the combined switch does not leave
 * behind.
 */
#include "lightweight_ide_background/lightweight_extended_settings.hpp"

#include <gtest/gtest.h>

#include "lightweight_ide/extended_settings.hpp"
#include "lightweight_ide/project_fixture.hpp"
#include "lightweight_ide_background/background.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using velmora::testing::read_file;
using velmora::testing::write_file_creating_parents;
using St = ExtendedSettingsStatus::State;

class LightweightIdeExtendedWithBackground : public lightweight_ide::testing::ProjectTest {
 protected:
  // Every file below the profile and the project's settings, with its bytes.
  std::map<std::string, std::string> tree() const {
    // Only regular files enter the map, so two snapshots are equal when paths and bytes agree; a
    // leftover empty directory would go unnoticed.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(context.project_root)) {
      if (entry.is_regular_file()) out[entry.path().string()] = read_file(entry.path());
    }
    return out;
  }
};

TEST_F(LightweightIdeExtendedWithBackground, BothLayersSwitchTogetherAndTheUsersBytesComeBack) {
  // The XML comment is there to be lost: a restore that rebuilt the file from parsed options,
  // instead of bringing back the captured bytes, would fail the comparison at the end.
  write_file_creating_parents(context.profile_config_dir / "options/updates.xml",
                              "<application>\n  <!-- kept -->\n  <component name=\"UpdatesConfigurable\">\n"
                              "    <option name=\"CHECK_NEEDED\" value=\"true\" />\n  </component>\n</application>\n");
  const auto before = tree();
  EXPECT_FALSE(profile_has_ownership_artifacts(context).value());

  auto dry = enable_lightweight_extended_settings(context, true);
  ASSERT_TRUE(dry) << error_of(dry);
  EXPECT_EQ(tree(), before);

  auto enabled = enable_lightweight_extended_settings(context, false);
  ASSERT_TRUE(enabled) << error_of(enabled);
  EXPECT_TRUE(enabled->changed);
  EXPECT_EQ(enabled->state, St::active) << enabled->detail.value_or("");
  // One artifact per layer is checked, the background state file and the extended provenance file,
  // because an active state alone would not show that both layers recorded what they own.
  EXPECT_TRUE(fs::exists(background::state_path(context)));
  EXPECT_TRUE(fs::exists(context.extended_provenance_path));
  EXPECT_EQ(inspect_lightweight_extended_settings(context).value().state, St::active);
  EXPECT_TRUE(profile_has_ownership_artifacts(context).value());

  auto dry_off = disable_lightweight_extended_settings(context, true);
  ASSERT_TRUE(dry_off) << error_of(dry_off);
  // A dry run reports the change it would make, so changed is true here although the real disable
  // comes next.
  EXPECT_TRUE(dry_off->changed);
  auto disabled = disable_lightweight_extended_settings(context, false);
  ASSERT_TRUE(disabled) << error_of(disabled);
  EXPECT_EQ(disabled->state, St::not_enabled);
  EXPECT_EQ(tree(), before);
  EXPECT_FALSE(profile_has_ownership_artifacts(context).value());
}

TEST_F(LightweightIdeExtendedWithBackground, ABackgroundRefusalInTheDryRunWritesNothing) {
  // Two sibling StatusBar components leave no single place to edit. The call below is a real
  // enable, so the unchanged tree shows that the refusal arrives before the profile layer has
  // written anything.
  write_file_creating_parents(
      context.ide_general_path,
      "<application><component name=\"StatusBar\"/><component name=\"StatusBar\"/></application>");
  const auto before = tree();
  auto enabled = enable_lightweight_extended_settings(context, false);
  EXPECT_EQ(error_of(enabled), "Lightweight IDE background settings: ambiguous or nested component StatusBar");
  EXPECT_EQ(tree(), before);
}

TEST_F(LightweightIdeExtendedWithBackground, OneLayerAloneIsPartialAndStillOwnsTheProfile) {
  ASSERT_TRUE(enable_lightweight_extended_profile_settings(context, false));
  auto inspected = inspect_lightweight_extended_settings(context);
  ASSERT_TRUE(inspected) << error_of(inspected);
  EXPECT_EQ(inspected->state, St::partially_active);
  EXPECT_EQ(inspected->detail,
            "Memory status-bar visibility and automatic IDE/plugin/Studio update checks require additive Lightweight "
            "IDE reconciliation");
  ASSERT_TRUE(disable_lightweight_extended_profile_settings(context, false));

  // The second argument switches the background layer: true leaves ownership artifacts behind and
  // false takes them away. The profile layer was disabled just above, so the partial state seen
  // here comes from the background layer alone.
  ASSERT_TRUE(background::update(context, true, false));
  EXPECT_TRUE(profile_has_ownership_artifacts(context).value());
  EXPECT_EQ(inspect_lightweight_extended_settings(context).value().state, St::partially_active);
  ASSERT_TRUE(background::update(context, false, false));
  EXPECT_FALSE(profile_has_ownership_artifacts(context).value());

  write_file_creating_parents(context.ui_lnf_path,
                              "<application>\n  <!-- velmora:lightweight-ide:0123456789abcdef0123456789abcdef -->\n"
                              "</application>\n");
  // The result itself is tested, not its value. An ownership marker in the file with no matching
  // record must give an error, since a plain false would let a caller treat the profile as
  // unowned.
  EXPECT_FALSE(profile_has_ownership_artifacts(context));
}

}  // namespace
}  // namespace velmora::lightweight_ide
