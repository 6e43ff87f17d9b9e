#pragma once
// The Build Accelerator report ("build_accelerator.v2") every Build Accelerator command prints,
// its base form built from Studio's settings file and the provenance alone, the guard that no
// Studio of the project runs while its compiler preload changes, and the two transitions:
// disable (the user's own entry back, the provenance gone) and lazy enable (no stale app-owned
// suppression left; the broker takes the preload over once it is healthy). None takes a lock:
// callers hold the project lock, and for a change the operation lease.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "build_accelerator/context.hpp"
#include "build_accelerator/preload_entry.hpp"
#include "build_accelerator/provenance.hpp"
#include "error/result.hpp"

namespace velmora::build_accelerator {

enum class BuildAcceleratorPhase : std::uint8_t {
  Stopped,
  Preloading,
  Ready,
  Building,
  ReplacementPreloading,
  GradleFallback,
  RecoveryPending
};
std::string_view phase_text(BuildAcceleratorPhase phase);

struct BuildAcceleratorReport {
  std::string schema_version{"build_accelerator.v2"};
  std::filesystem::path project_root;
  std::filesystem::path profile_config_path;
  std::filesystem::path settings_path;
  std::filesystem::path state_path;
  std::optional<bool> requested_enabled;
  bool effective_enabled = false;
  BuildAcceleratorPhase phase = BuildAcceleratorPhase::Stopped;
  std::string strategy;
  bool ready = false;
  bool healthy = false;
  bool fallback_active = false;
  std::optional<std::string> ide_build;
  std::optional<std::string> protocol_capability_id;
  std::optional<std::string> jdk_version;
  std::optional<std::string> generation_fingerprint;
  std::optional<std::string> request_kind;
  std::optional<std::string> scope_parameter_fingerprint;
  bool fs_needs_rescan = true;
  std::optional<std::uint64_t> fs_last_ordinal;
  std::uint64_t fs_changed_count = 0;
  std::uint64_t fs_deleted_count = 0;
  bool project_lock_owned = false;
  bool broker_fence_owned = false;
  bool compiler_preload_managed = false;
  bool compiler_preload_disabled = false;
  std::optional<bool> guidance_managed;
  bool ide_preload_disabled = false;
  bool managed = false;
  bool recovery_pending = false;
  std::optional<std::string> current_value;
  bool changed = false;
  bool dry_run = false;
  std::vector<std::string> warning_codes;
  std::string message;
};

// The 35 keys in their fixed order; absent values are null.
void to_json(nlohmann::ordered_json& out, const BuildAcceleratorReport& report);

// The outcome of an operation whose report the caller does not use.
inline Status report_status(const Result<BuildAcceleratorReport>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return ok();
}

void add_warning_code(BuildAcceleratorReport& report, std::string_view code);
void remove_warning_code(BuildAcceleratorReport& report, std::string_view code);
bool has_warning_code(const BuildAcceleratorReport& report, std::string_view code);

struct BuildAcceleratorIdeaState {
  ObservedRegistrySettings observed;
  std::optional<LoadedProvenance> provenance;
};

BuildAcceleratorReport report(const BuildAcceleratorContext& context, const ObservedRegistrySettings& observed,
                              const std::optional<LoadedProvenance>& provenance, std::optional<bool> requested,
                              bool changed, bool dry_run, std::string message);
Result<BuildAcceleratorIdeaState> read_build_accelerator_idea_state(const BuildAcceleratorContext& context);
Result<BuildAcceleratorReport> inspect_from_context(const BuildAcceleratorContext& context,
                                                    std::optional<bool> requested, bool changed);

// What the Studio guard needs of a process scan: how many entries it returned and its Studio
// entries with their project hints.
struct StudioProcessObservation {
  std::uint32_t pid = 0;
  std::optional<std::string> project_hint;
};
struct StudioProcessScan {
  std::size_t entry_count = 0;
  std::vector<StudioProcessObservation> studios;
};
using StudioProcessScanner = std::function<Result<StudioProcessScan>()>;
inline constexpr std::size_t kStudioScanBound = 256;

// Refuses while a Studio of the project runs, or one that cannot be proved to belong to another
// project, or when the scan reached its bound.
Status ensure_studio_closed(const std::filesystem::path& canonical_root, const StudioProcessScanner& scan);

Result<BuildAcceleratorReport> disable_build_accelerator_from_state(const BuildAcceleratorContext& context,
                                                                    bool dry_run,
                                                                    const ObservedRegistrySettings& observed,
                                                                    const std::optional<LoadedProvenance>& provenance);
Result<BuildAcceleratorReport> disable_build_accelerator(const BuildAcceleratorContext& context);
Result<BuildAcceleratorReport> configure_lazy_build_accelerator_from_state(
    const BuildAcceleratorContext& context, bool dry_run, const ObservedRegistrySettings& observed,
    const std::optional<LoadedProvenance>& provenance);
Result<BuildAcceleratorReport> configure_lazy_build_accelerator(const BuildAcceleratorContext& context);

}  // namespace velmora::build_accelerator
