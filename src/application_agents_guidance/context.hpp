#pragma once
// Everything the six guidance blocks say about a project, resolved from the project itself: the
// selected Application run configuration and its file, the ports of its VM parameters, its Java
// runtime, the engine's own executable and the selected IDE, with the six rendered blocks.
// Project files that are links or lie outside the root are refused, so nothing outside the
// project steers what is written. Reads files only; no state is kept.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "application_agents_guidance/blocks.hpp"
#include "application_agents_guidance/items.hpp"
#include "error/result.hpp"
#include "ide_runtime/java_selection.hpp"

namespace velmora::application_agents_guidance {

struct ResolvedGuidanceContext {
  std::filesystem::path project_root;  // canonical
  std::string application_name;
  std::string application_xml;  // project-relative, "/"-separated
  std::filesystem::path agents_path;
  RenderedBlocks blocks;  // catalog order
  std::optional<ApplicationAgentsJavaRuntimeGuidance> java_runtime;
  GuidancePorts ports;
  bool build_accelerator_default_enabled = true;

  // The rendered block of an item of the catalog.
  const std::string& block(const GuidanceItemDefinition& item) const { return blocks[guidance_item_index(item)]; }
};

Result<ResolvedGuidanceContext> resolve_guidance_context_from_validated_root(
    const std::filesystem::path& canonical_root, std::string_view application_name,
    const std::filesystem::path& ide_app_path, bool build_accelerator_default_enabled);

// The name trimmed, or none when it is empty or holds "/", "\", ":", "$PROJECT_DIR$" or "$USER_HOME$".
std::optional<std::string> safe_runtime_requested_name(std::string_view name);

std::optional<std::string> java_runtime_source_file(const std::filesystem::path& canonical_root,
                                                    std::string_view application_xml,
                                                    ide_runtime::IntellijJavaRuntimeSource source);

// The system properties named like a port in VM parameters, first setting of a name winning;
// values of 0 or above 65535 are skipped.
GuidancePorts scan_port_properties(std::string_view vm_parameters);

// JAVA_VERSION of a release file's text, and the feature release it names.
std::optional<std::string> release_java_version(std::string_view release_text);
std::optional<std::string> java_feature_version(std::string_view version);

}  // namespace velmora::application_agents_guidance
