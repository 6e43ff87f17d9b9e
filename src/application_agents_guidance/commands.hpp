#pragma once
// `sync-application-agents-guidance`, `inspect-application-agents-guidance` and
// `set-application-agents-guidance`, and the Build Accelerator status's question whether its
// item is present and current. Writers hold the project's guidance lock around read, change
// and write of AGENTS.md (a dry run takes none); readers never write. Every failure ends the
// command before anything is written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application_agents_guidance/blocks.hpp"
#include "application_agents_guidance/context.hpp"
#include "application_agents_guidance/items.hpp"
#include "error/result.hpp"

namespace velmora::application_agents_guidance {

struct ApplicationAgentsGuidanceRequest {
  std::filesystem::path project_root;
  std::string application_name;
  bool build_accelerator_default_enabled = true;
  bool dry_run = false;
};

struct ApplicationAgentsGuidanceSetRequest {
  std::filesystem::path project_root;
  std::string application_name;
  std::string item_id;
  bool enabled = true;
  bool build_accelerator_default_enabled = true;
  bool dry_run = false;
};

struct ApplicationAgentsGuidanceReport {
  std::string schema_version = "application_agents_guidance.v1";
  bool dry_run = false;
  std::string project_root;
  std::string application_name;
  std::string application_xml;
  std::string agents_path;
  GuidancePorts ports;
  std::optional<ApplicationAgentsJavaRuntimeGuidance> java_runtime;
  bool changed = false;
  bool created_file = false;
  std::string message;
};

struct ApplicationAgentsGuidanceCatalogItem {
  std::string id;
  std::string title;
  std::string category;
  std::string summary;
  std::string content;
  bool enabled = false;
  GuidanceItemState state = GuidanceItemState::Missing;
  bool can_toggle = true;
};

struct ApplicationAgentsGuidanceCatalogReport {
  std::string schema_version = "application_agents_guidance_catalog.v1";
  bool dry_run = false;
  bool changed = false;
  std::string project_root;
  std::string application_name;
  std::string agents_path;
  bool file_exists = false;
  std::vector<ApplicationAgentsGuidanceCatalogItem> items;
  std::string message;
};

Result<ApplicationAgentsGuidanceReport> sync_application_agents_guidance_for_selected_ide(
    const ApplicationAgentsGuidanceRequest& request, const std::filesystem::path& ide_app_path);
Result<ApplicationAgentsGuidanceCatalogReport> inspect_application_agents_guidance_for_selected_ide(
    const ApplicationAgentsGuidanceRequest& request, const std::filesystem::path& ide_app_path);
Result<ApplicationAgentsGuidanceCatalogReport> set_application_agents_guidance_enabled_for_selected_ide(
    const ApplicationAgentsGuidanceSetRequest& request, const std::filesystem::path& ide_app_path);

// Enabled only while the file's Build Accelerator block is the freshly rendered one (an edited
// block reads as Missing); Disabled and Missing as found.
Result<GuidanceItemState> inspect_build_accelerator_guidance_state_for_selected_ide(
    const std::filesystem::path& project_root, std::string_view application_name,
    const std::filesystem::path& ide_app_path);

// The steps once a context is resolved. `original` is the file's text (none: absent).
Result<ApplicationAgentsGuidanceReport> sync_application_agents_guidance_resolved(const ResolvedGuidanceContext& context,
                                                                                  bool dry_run);
Result<ApplicationAgentsGuidanceCatalogReport> set_application_agents_guidance_enabled_resolved(
    const ResolvedGuidanceContext& context, const GuidanceItemDefinition& item, bool enabled, bool dry_run);
Result<const std::string*> guidance_block(const ResolvedGuidanceContext& context, std::string_view id);

std::string report_json(const ApplicationAgentsGuidanceReport& report, bool pretty);
std::string report_json(const ApplicationAgentsGuidanceCatalogReport& report, bool pretty);

}  // namespace velmora::application_agents_guidance
