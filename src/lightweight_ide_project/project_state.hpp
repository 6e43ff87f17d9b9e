#pragma once
// The project layer's restoration state `.idea/settings/.velmora-lightweight-ide-project.json`
// (owner-only, at most 524288 bytes): the originals of the console buffer line, the Registry file's
// shape and its tracked entries, whether build.gradle existed, and the runtime proof once the exact
// running Studio was seen with the string-deduplication option. Written before the first change of
// an enable, removed as the last step of a disable.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "lightweight_ide_project/project_context.hpp"

namespace velmora::lightweight_ide_project {

inline constexpr std::string_view kProjectStateSchema = "lightweight_ide_project_state.v1";
inline constexpr std::uint64_t kProjectStateLimit = 524'288;

enum class ProjectOptimizationPhase { prepared, applied };

struct StoredPropertyOriginal {
  bool file_existed = false;
  std::optional<std::string> original_line;
};

struct StoredEntryOriginal {
  std::optional<std::string> original_entry_xml;
  bool operator==(const StoredEntryOriginal&) const = default;
};

struct StoredRuntimeProof {
  std::string bridge_version = "1";
  std::string jvm_option = "-XX:+UseStringDeduplication";
  std::optional<std::string> verified_ide_build;
  std::optional<std::string> verified_ide_app_path;
  std::uint32_t verified_pid = 0;
  std::string verified_process_instance_id;
  std::uint64_t verified_at_unix_ms = 0;
};

struct ProjectOptimizationState {
  std::string schema_version{kProjectStateSchema};
  std::string project_root_id;
  std::string profile_config_id;
  ProjectOptimizationPhase phase = ProjectOptimizationPhase::prepared;
  StoredPropertyOriginal idea_properties;
  bool registry_file_existed = false;
  bool registry_file_was_empty = false;
  bool registry_application_was_self_closing = false;
  bool registry_component_existed = false;
  bool registry_component_was_self_closing = false;
  std::map<std::string, StoredEntryOriginal> registry_entries;
  bool build_gradle_file_existed = false;
  std::optional<StoredRuntimeProof> runtime_proof;
  std::uint64_t created_at_unix_ms = 0;
};

struct LoadedState {
  ProjectOptimizationState state;
  std::string bytes;
};

std::filesystem::path project_state_path(const std::filesystem::path& project_root);

Result<std::optional<LoadedState>> read_state(const ProjectOptimizationContext& context);
Status validate_state(const ProjectOptimizationContext& context, const ProjectOptimizationState& state);
Result<std::string> serialize_state(const ProjectOptimizationContext& context, const ProjectOptimizationState& state);
// Writes over `expected` (none: the file must not exist) and returns the bytes now in the file.
Result<std::string> persist_state(const ProjectOptimizationContext& context, const ProjectOptimizationState& state,
                                  const std::optional<std::string>& expected);

VelmoraError invalid_state_error(const std::filesystem::path& project_root);

std::string project_root_id(const std::filesystem::path& project_root);
// Wall-clock milliseconds since the epoch; 1 before it, so a recorded time is never 0.
std::uint64_t unix_time_millis();

Result<std::string> validated_verified_ide_app_path(std::string_view bytes);

// Two build numbers name the same build once IntelliJ IDEA Community's "IC-" prefix is removed.
bool same_studio_build(std::string_view a, std::string_view b);

// Removes a proof made for another build or application; true when it did. Writes nothing.
bool clear_stale_runtime_proof(const std::optional<std::string>& launch_build, ProjectOptimizationState& state,
                               const std::optional<std::string>& ide_app_path);

}  // namespace velmora::lightweight_ide_project
