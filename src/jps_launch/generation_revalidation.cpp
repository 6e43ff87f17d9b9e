/*
 * Checks that a prepared launch still matches the project and IDE on disk, and that a build
 * request fits it. The build check first matches the request's project and IDE, then has the
 * generation check rerun discovery and inspect ownership, and finally resolves and compares the
 * scope. The retire flag is polled between these steps and does not interrupt one already under
 * way. Results are returned as values, and the prepared launch is only read.
 */
#include "jps_launch/generation_revalidation.hpp"

#include "jps_state/broker_paths.hpp"
#include "jps_launch/launch_discovery.hpp"
#include "jps_launch/selected_ide.hpp"
#include "jps_records/status_records.hpp"

namespace velmora::headless_jps {
namespace {

bool retired(const std::atomic<bool>& retire) { return retire.load(std::memory_order_acquire); }

// Leaves the scope and ordinal empty, so a result built here carries just its kind and message.
ReadonlyBuildValidation outcome(ReadonlyBuildValidation::Kind kind, std::string message) {
  ReadonlyBuildValidation result;
  result.kind = kind;
  result.message = std::move(message);
  return result;
}

}  // namespace

// Passes the prepared launch as the frozen capability, so discovery revalidates the capability
// inputs instead of resolving them anew, and names the prepared IDE home explicitly so that
// another IDE is not selected. A failed discovery returns its own error; a successful one must
// agree on every value compared below.
Status rediscover_matching_generation(const ValidatedBuildMainLaunch& prepared, const std::string& application_name) {
  const auto fresh = TRY(discover_build_main_launch_with_frozen_capability(
      prepared.project_root, prepared.ide_home.string(), application_name, prepared));
  if (fresh.product_build != prepared.product_build || fresh.jdk_version != prepared.jdk_version ||
      fresh.generation_fingerprint != prepared.generation_fingerprint ||
      fresh.build_process_heap_mebibytes != prepared.build_process_heap_mebibytes ||
      !same_path_components(fresh.ide_home, prepared.ide_home) ||
      !same_path_components(fresh.java_executable, prepared.java_executable) ||
      !same_path_components(fresh.compile_server_root, prepared.compile_server_root)) {
    return VelmoraError::message(
        "JPS project/IDE generation changed after preload; the prepared compiler was retired before request "
        "delivery");
  }
  return ok();
}

// Yields an empty optional when there is nothing to report, or a note from the ownership
// inspection. A note is a success here, and the caller decides what it means.
Result<std::optional<std::string>> validate_broker_generation_readonly(
    const ValidatedBuildMainLaunch& prepared, const std::string& application_name,
    const OwnBuildMainIdentity& own_builder, const ReadyJpsOwnershipInspection& inspect_ownership,
    const std::atomic<bool>& retire) {
  if (retired(retire) || retired(retire)) return VelmoraError::message(std::string(kReadonlyValidationRetired));
  TRY(rediscover_matching_generation(prepared, application_name));
  // Discovery can take a while, so the flag is read again before ownership is inspected.
  if (retired(retire)) return VelmoraError::message(std::string(kReadonlyValidationRetired));
  auto note = TRY(inspect_ownership(prepared.project_root, own_builder));
  // If the flag was raised during the inspection, its note is dropped in favour of the retired
  // error.
  if (retired(retire)) return VelmoraError::message(std::string(kReadonlyValidationRetired));
  return note;
}

// ForeignRequest is for a request whose project or IDE cannot be resolved or is not the prepared
// one. Refused covers failures found after that, and retirement. These identity checks come first,
// so a request for another project does not pay for a rediscovery.
ReadonlyBuildValidation validate_broker_build_readonly(
    const ValidatedBuildMainLaunch& prepared, const std::string& application_name,
    const OwnBuildMainIdentity& own_builder, const HeadlessJpsBuildRequest& request,
    const ResolvedBuildScope& frozen_scope, const ReadyJpsOwnershipInspection& inspect_ownership,
    const ServerActivityCheck& server_activity, const std::atomic<bool>& retire) {
  using Kind = ReadonlyBuildValidation::Kind;
  if (retired(retire) || retired(retire)) return outcome(Kind::Refused, std::string(kReadonlyValidationRetired));
  const auto root = canonical_directory(request.project_root, "broker Build project root");
  if (!root) return outcome(Kind::ForeignRequest, root.error().text());
  if (!same_path_components(*root, prepared.project_root)) {
    return outcome(Kind::ForeignRequest, "broker Build project identity does not match");
  }
  // Checked only when the request names an IDE; without one, the prepared IDE is accepted.
  if (request.ide_app_path) {
    const auto contents = canonical_explicit_ide_contents(request.ide_app_path->string());
    if (!contents) return outcome(Kind::ForeignRequest, contents.error().text());
    if (!same_path_components(*contents, prepared.ide_home)) {
      return outcome(Kind::ForeignRequest, "broker Build explicit IDE does not match owner");
    }
  }
  const auto note =
      validate_broker_generation_readonly(prepared, application_name, own_builder, inspect_ownership, retire);
  if (!note) return outcome(Kind::Refused, note.error().text());
  if (retired(retire)) return outcome(Kind::Refused, std::string(kReadonlyValidationRetired));

  auto scope = resolve_build_scope(prepared, application_name, request.scope, request.ignore_gosu_fail_on_error,
                                   server_activity);
  if (!scope) return outcome(Kind::Refused, scope.error().text());
  // A rebuild runs on the compiler preloaded for the Application's Make: that Make's scope must
  // still be the frozen one, while the request keeps its full-rebuild scope for the rebind.
  std::optional<ResolvedBuildScope> make_scope;
  // For other scopes the request's own resolved scope is compared. A rebuild resolves a second
  // scope from the prepared Make policy, and so cannot proceed without one.
  if (request.scope == HeadlessJpsBuildScope::ProjectRebuild) {
    if (!prepared.make_policy) return outcome(Kind::Refused, "missing selected Make policy");
    auto resolved = resolve_build_scope(prepared, application_name, prepared.make_policy->scope,
                                        prepared.make_policy->no_error_check, server_activity);
    if (!resolved) return outcome(Kind::Refused, resolved.error().text());
    make_scope = std::move(*resolved);
  }
  if (!same_stable_build_scope(make_scope ? *make_scope : *scope, frozen_scope)) {
    return outcome(
        Kind::Refused,
        "selected Application Make scope changed after JPS preload; the frozen compiler request was retired");
  }
  ReadonlyBuildValidation result;
  // The ordinal is read before the note is considered, so on a dry run a failed read is reported
  // ahead of an ownership note.
  if (request.dry_run) {
    auto ordinal = fs_state_ordinal::read_fs_state_ordinal(prepared.fs_state_path);
    if (!ordinal) return outcome(Kind::Refused, ordinal.error().text());
    result.fs_state_ordinal = *ordinal;
  }
  // The outer dereference opens the successful result and the inner one the optional note.
  // Returning here discards the ordinal and scope.
  if (*note) return outcome(Kind::OwnershipNote, **note);
  result.kind = Kind::Validated;
  // This is the scope of the request, not the Make scope used for the comparison, so a rebuild
  // stays a full rebuild.
  result.scope = std::move(*scope);
  return result;
}

}  // namespace velmora::headless_jps
