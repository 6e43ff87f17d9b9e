/*
 * Ties the stored project state to one running Studio process and brings the generated settings
 * back in line while it runs. Both entry points validate the app path, read the state, return
 * false when there is none, and validate it before use. Recording demands that the persistent
 * settings are already in place, whereas re-applying first settles which index key is owned, then
 * drops a stale proof, then applies the settings. Each passes the bytes it last knew to the state
 * write, so those bytes must stay in step with the file.
 */
#include "lightweight_ide_project/runtime_proof.hpp"

#include "lightweight_ide_project/project_state.hpp"
#include "lightweight_ide_project/project_transaction.hpp"
#include "lightweight_ide_project/registry_restore.hpp"
#include "lightweight_ide_project/vcs_ownership.hpp"

namespace velmora::lightweight_ide_project {
namespace {

// Counted in bytes: an identifier of 512 is accepted, one of 513 refused.
constexpr std::size_t kInstanceIdentifierLimit = 512;

// Turns "IC-243.1" into "243.1"; a build without the prefix, or no build, passes through
// unchanged.
std::optional<std::string> build_without_community_prefix(const std::optional<std::string>& build) {
  if (!build) return std::nullopt;
  if (build->size() > 2 && build->starts_with("IC-")) return build->substr(3);
  return build;
}

// `a` is the stored proof, and its bridge version and JVM option are checked against the current
// constants, so a proof stored under other values is replaced. Two missing builds count as equal,
// one missing build does not. The verification time is left out, since it would make every proof
// look new.
bool same_proof(const StoredRuntimeProof& a, const StoredRuntimeProof& b) {
  const bool builds = a.verified_ide_build && b.verified_ide_build
                          ? same_studio_build(*a.verified_ide_build, *b.verified_ide_build)
                          : !a.verified_ide_build && !b.verified_ide_build;
  return a.bridge_version == "1" && a.jvm_option == "-XX:+UseStringDeduplication" && builds &&
         a.verified_ide_app_path == b.verified_ide_app_path && a.verified_pid == b.verified_pid &&
         a.verified_process_instance_id == b.verified_process_instance_id;
}

}  // namespace

Result<bool> record_runtime_proof_for_selected_ide(const ProjectOptimizationContext& context,
                                                   const std::optional<std::string>& ide_app_path, std::uint32_t pid,
                                                   const std::string& process_instance_id) {
  std::optional<std::string> app_path;
  if (ide_app_path) app_path = TRY(validated_verified_ide_app_path(*ide_app_path));
  if (pid == 0 || process_instance_id.empty() || process_instance_id.size() > kInstanceIdentifierLimit) {
    return std::unexpected(VelmoraError::message("Lightweight IDE refused an invalid Studio PID runtime proof"));
  }
  auto loaded = TRY(read_state(context));
  if (!loaded) return false;
  auto state = std::move(loaded->state);
  TRY(validate_state(context, state));
  // Even a setting that is merely not applied yet blocks the proof here, because any issue makes
  // the verdict unmanaged.
  if (!TRY(persistent_settings_are_managed(context, state)).managed) {
    return std::unexpected(ambiguous_project_change(context.project_root));
  }
  StoredRuntimeProof proof;
  proof.verified_ide_build = build_without_community_prefix(context.studio_build);
  proof.verified_ide_app_path = app_path;
  proof.verified_pid = pid;
  proof.verified_process_instance_id = process_instance_id;
  // An identical proof returns before the timestamp is taken, so repeated calls keep the first
  // verification time and write nothing.
  if (state.runtime_proof && same_proof(*state.runtime_proof, proof)) return false;
  proof.verified_at_unix_ms = unix_time_millis();
  state.runtime_proof = std::move(proof);
  state.phase = ProjectOptimizationPhase::applied;
  TRY(persist_state(context, state, loaded->bytes));
  return true;
}

Result<bool> reapply_generated_settings_for_selected_ide(const ProjectOptimizationContext& context,
                                                         const std::optional<std::string>& ide_app_path) {
  std::optional<std::string> app_path;
  if (ide_app_path) app_path = TRY(validated_verified_ide_app_path(*ide_app_path));
  auto loaded = TRY(read_state(context));
  if (!loaded) return false;
  auto state = std::move(loaded->state);
  TRY(validate_state(context, state));
  std::optional<std::string> bytes = std::move(loaded->bytes);
  // Runs first because it may write the state itself; it then updates `bytes`, which the
  // comparison and the write below rely on.
  bool changed = TRY(reconcile_vcs_index_ownership(context, state, bytes, false));
  if (clear_stale_runtime_proof(context.studio_build, state, app_path)) changed = true;
  if (TRY(apply_persistent_settings(context, state, false))) changed = true;
  state.phase = ProjectOptimizationPhase::applied;
  auto serialized = TRY(serialize_state(context, state));
  // Nothing is written when the serialized state equals the file, yet `changed` can still be true
  // because a setting was applied.
  if (serialized == bytes) return changed;
  TRY(persist_state(context, state, bytes));
  return true;
}

}  // namespace velmora::lightweight_ide_project
