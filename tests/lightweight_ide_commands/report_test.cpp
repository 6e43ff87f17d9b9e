/*
 * Pins what callers see of the combined command: the status and message chosen from the layers,
 * the exact JSON text, and the answers given when another profile owns the mode. The first two
 * tests feed hand-built values to the report functions and touch no files. The ownership test
 * works on a real project directory, where the order matters: the mode is turned on under one
 * profile, the selection is then changed, and the later calls meet a pointer that no longer
 * matches.
 */
#include "lightweight_ide_commands/report.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lightweight_ide/inspection_fixture.hpp"
#include "lightweight_ide_commands/commands.hpp"

namespace velmora::lightweight_ide {
namespace {

using Project = lightweight_ide_project::ProjectOptimizationOutcome;
using ProjectStatus = lightweight_ide_project::ProjectOptimizationStatus;
using Extended = ExtendedSettingsStatus;

// Stands for a tab-limit layer that is fully on. Finalisation starts from this status and message
// and keeps or replaces them according to the other layers, so each call takes a fresh copy.
LightweightIdeReport managed_tab_limit() {
  LightweightIdeReport report;
  report.status = LightweightIdeStatus::managed_enabled;
  report.managed = true;
  report.message = "tab limit";
  return report;
}

TEST(LightweightIdeReport, FinalisationCombinesTheLayers) {
  const Extended active{Extended::State::active, false, std::nullopt};
  const Project project_active{std::nullopt, false, ProjectStatus::active};
  const InspectionAllowlistReport managed{InspectionAllowlistStatus::Managed, std::nullopt};
  auto complete = finalize_composite_report(managed_tab_limit(), EditorLayerStatus::active, managed, active,
                                            project_active, false, std::nullopt);
  EXPECT_EQ(complete.status, LightweightIdeStatus::managed_enabled);
  EXPECT_TRUE(complete.message.starts_with("Lightweight IDE manages the complete editor profile"));

  // Only the inspection layer differs from the complete case, so that alone moves the status from
  // managed_enabled to enable_pending. It brings no detail of its own, so a general sentence
  // becomes the message.
  auto no_inspections = finalize_composite_report(managed_tab_limit(), EditorLayerStatus::active,
                                                  {InspectionAllowlistStatus::Inactive, std::nullopt}, active,
                                                  project_active, false, std::nullopt);
  EXPECT_EQ(no_inspections.status, LightweightIdeStatus::enable_pending);
  EXPECT_EQ(no_inspections.message,
            "Lightweight IDE inspection optimization is not fully managed/restorable; retry the requested update while "
            "Studio is closed");

  // Layer details join in their fixed order; a long message is cut at 8192 bytes and ends in "…".
  const Extended partial{Extended::State::partially_active, false, std::string(9000, 'e')};
  // The 9000-byte extended detail comes first in the joined text, so the cut falls inside its run
  // of e's. The ellipsis takes three bytes in UTF-8 and is added after the cut, which makes 8195
  // bytes in total.
  auto joined = finalize_composite_report(managed_tab_limit(), EditorLayerStatus::partial,
                                          {InspectionAllowlistStatus::Incomplete, "inspections"}, partial,
                                          {"project", false, ProjectStatus::partial}, false, true);
  EXPECT_EQ(joined.message.size(), 8192u + 3);
  EXPECT_TRUE(joined.message.ends_with("e\u2026"));
  // The message order differs from the argument order: extended, inspections, project, then the
  // editor layer. The editor layer is passed as a bare status, so it contributes a fixed sentence
  // where the others contribute their own detail.
  auto short_details = finalize_composite_report(
      managed_tab_limit(), EditorLayerStatus::partial, {InspectionAllowlistStatus::Incomplete, "inspections"},
      {Extended::State::partially_active, false, "extended"}, {"project", false, ProjectStatus::partial}, false, true);
  EXPECT_EQ(short_details.message,
            "extended | inspections | project | Code Vision/inlay/documentation editor settings are not fully managed");

  // With every layer inactive, `changed` picks the message. A run that changed something announces
  // the restore, while one that changed nothing keeps the text it came in with.
  LightweightIdeReport disabled;
  disabled.message = "tab limit";
  disabled.changed = true;
  auto restored = finalize_composite_report(disabled, EditorLayerStatus::inactive,
                                            {InspectionAllowlistStatus::Inactive, std::nullopt}, Extended{}, Project{},
                                            false, false);
  EXPECT_EQ(restored.message, "Lightweight IDE restored the captured editor profile");
  disabled.changed = false;
  EXPECT_EQ(finalize_composite_report(disabled, EditorLayerStatus::inactive,
                                      {InspectionAllowlistStatus::Inactive, std::nullopt}, Extended{}, Project{}, false,
                                      false)
                .message,
            "tab limit");
}

TEST(LightweightIdeReport, JsonKeepsTheFieldOrderAndNulls) {
  LightweightIdeReport report;
  report.project_root = "/p";
  report.message = "m";
  // Comparing the whole string fixes the key order as well as the values, and shows that unset
  // optional fields are written as null and not left out.
  const auto text = report_json(report, false);
  EXPECT_EQ(text,
            "{\"schema_version\":\"lightweight_ide.v1\",\"project_root\":\"/p\",\"profile_config_path\":\"\","
            "\"settings_path\":\"\",\"state_path\":\"\",\"requested_enabled\":null,\"effective_enabled\":false,"
            "\"managed\":false,\"current_state\":\"file_absent\",\"current_tab_limit\":null,\"original_state\":null,"
            "\"status\":\"disabled\",\"changed\":false,\"dry_run\":false,\"message\":\"m\"}");
}

class LightweightIdeOwnership : public testing::InspectionProject {};

// A pointer to another profile: the dry run reports the mismatch, the real run refuses.
TEST_F(LightweightIdeOwnership, AMismatchIsReportedByTheDryRunAndRefusedByTheRealOne) {
  // The mode goes on while idea.properties selects another profile, which the user then deselects.
  const auto properties = root / ".idea/settings/idea.properties";
  // The context is resolved while this property is present, so `other` gets the other profile
  // directory. Removing the file afterwards leaves the pointer naming that directory while the
  // fixture's context names the default one.
  velmora::testing::write_file(properties, "idea.config.path=$PROJECT_DIR$/.idea/settings/other\n");
  auto other = resolve_context(root).value();
  auto on = set_lightweight_ide_for_context(other, true, false);
  ASSERT_TRUE(on) << testing::error_of(on);
  std::filesystem::remove(properties);
  const auto selected_dir = context.profile_config_dir.string();
  auto dry = set_lightweight_ide_for_context(context, true, true);
  ASSERT_TRUE(dry) << testing::error_of(dry);
  EXPECT_EQ(dry->status, LightweightIdeStatus::enable_pending);
  EXPECT_TRUE(dry->dry_run);
  EXPECT_EQ(dry->message, fmt::format("Lightweight IDE ownership points to `{}` while Studio selects `{}`; turn "
                                      "Lightweight IDE off while Studio is closed before enabling the selected profile",
                                      other.profile_config_dir.string(), selected_dir));
  EXPECT_EQ(testing::error_of(set_lightweight_ide_for_context(context, true, false)),
            fmt::format("Lightweight IDE ownership points to `{}` while Studio selects `{}`; turn Lightweight IDE off "
                        "before enabling another profile",
                        other.profile_config_dir.string(), selected_dir));
  // Inspection follows the owner pointer and not the selection: the context passed in selects one
  // profile, yet the reported path is the owner's.
  auto inspected = inspect_lightweight_ide_from_context(context, 0);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->profile_config_path, other.profile_config_dir.string());
  // Turning the selected profile off restores the owner.
  auto off = set_lightweight_ide_for_context(context, false, false);
  ASSERT_TRUE(off) << testing::error_of(off);
  // The pointer has to go together with the restore, since a leftover one would still name the
  // other profile as owner.
  EXPECT_FALSE(std::filesystem::exists(context.owner_pointer_path));
  EXPECT_EQ(profile(), testing::kUserInspectionProfile);
}

}  // namespace
}  // namespace velmora::lightweight_ide
