/*
 * Turns a status claimed by the standalone JPS broker into the report's phase, strategy, warnings
 * and message. The status is checked first: bounded fields, a consistent file-system state, and
 * flags that fit its phase. A status that fails is reported as blocked instead of being copied.
 * For a selection, the broker's identity is then matched against the chosen application and
 * installation, and only a full match in a working phase sets broker_fence_owned. The guidance
 * check comes last, because it appends to whatever message was chosen before.
 */
#include "build_accelerator_commands/projection.hpp"

#include <algorithm>
#include <cctype>

#include "build_accelerator/locks.hpp"
#include "application_agents_guidance/commands.hpp"
#include "jps_client/live_status.hpp"
#include "jps_client/status_observation/bound_status.hpp"
#include "platform/process_instance_id.hpp"
#include "text/text.hpp"

namespace velmora::build_accelerator {

namespace fs = std::filesystem;
using headless_jps::HeadlessJpsIdentity;
using headless_jps::HeadlessJpsPhase;
using headless_jps::HeadlessJpsStatus;

namespace {

// Compares by spelling only: "/p/a/" and "/p/./a" both become "/p/a" and match, but links are not
// resolved. Callers therefore need paths in canonical form.
bool same_location(const fs::path& a, const fs::path& b) {
  const auto normal = [](const fs::path& path) {
    fs::path out = path.lexically_normal();
    // Normalizing keeps a trailing separator, which leaves an empty filename; the parent path
    // drops it. The root is exempt, having nothing to drop.
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
    return out;
  };
  return normal(a) == normal(b);
}

// `inner` lies strictly inside `outer`, component by component.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  // Working by component keeps "/pq" from counting as inside "/p", which a plain prefix test would
  // accept.
  const fs::path a = inner.lexically_normal();
  const fs::path b = outer.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;
    if (ai == a.end() || *ai != *bi) return false;
  }
  // Something must remain beyond `outer`: "/p/a" is inside "/p", while "/p" itself is not. An
  // empty last component, left by a trailing separator as in "/p/", does not count.
  for (; ai != a.end(); ++ai) {
    if (!ai->empty()) return true;
  }
  return false;
}

// Accepts 1 to 512 bytes with no space at either end and no tab or line break anywhere. Spaces
// within the text are allowed.
bool bounded_text(std::string_view text) {
  return !text.empty() && text.size() <= 512 && text.front() != ' ' && text.back() != ' ' &&
         std::string_view(text).find_first_of("\t\n\r\f\v") == std::string_view::npos;
}

// ASCII letters, digits and the given extras. Empty text passes, so callers test bounded_text
// first.
bool only_of(std::string_view text, std::string_view extra) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

bool trimmed_free_text(std::string_view text) {
  return bounded_text(text) && !text::has_control_or_invalid(text);
}

// Accepts both cases of hex digit. The cast matters because isxdigit is undefined for negative
// char values.
bool hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Checks the 8-4-4-4-12 layout only, which puts hyphens at 8, 13, 18 and 23. Version and variant
// digits are not examined.
bool uuid_form(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const bool hyphen = at == 8 || at == 13 || at == 18 || at == 23;
    if (hyphen ? text[at] != '-' : std::isxdigit(static_cast<unsigned char>(text[at])) == 0) return false;
  }
  return true;
}

// A closed list: an identity with any other kind fails its bounds check, and the whole status is
// rejected with it. A new kind has to be added here too.
constexpr std::string_view kRequestKinds[] = {"project_make", "project_rebuild", "application_make",
                                              "application_make_including_osgi",
                                              "application_make_including_osgi_no_error_check"};

// True only when all three are unset. A partly filled set is not absent, and fails the coherence
// check instead.
bool runtime_fields_absent(const HeadlessJpsIdentity& identity) {
  return !identity.controller_pid && !identity.builder_pid && !identity.session_id;
}

// The phase table's row for an accepted status.
bool phase_agrees(const HeadlessJpsStatus& status, FsStateVerdict verdict) {
  const HeadlessJpsIdentity* identity = status.identity ? &*status.identity : nullptr;
  // One of three request fields, but enough to test: the bounds check has already required all of
  // them or none.
  const bool fingerprint = identity && identity->request_fingerprint.has_value();
  const bool passive = headless_jps::status_observation::has_verified_passive_preload_presentation(status);
  switch (status.phase) {
    case HeadlessJpsPhase::Unavailable:
      return !status.ready && !status.healthy && !status.request_delivered && !identity && !status.fs_state_path &&
             verdict != FsStateVerdict::WithOrdinal;
    // A cold broker is known but not running, so it must name an identity without process ids or a
    // session.
    case HeadlessJpsPhase::Cold:
      return !status.ready && status.healthy && !status.request_delivered && identity &&
             runtime_fields_absent(*identity);
    case HeadlessJpsPhase::Preloading:
      return !status.ready && !status.healthy && !status.request_delivered && identity &&
             runtime_fields_absent(*identity);
    // Ready and Building differ only in their flags: Ready is ready with no request delivered,
    // Building the reverse. Both need a state path, a request fingerprint and two processes that
    // exist right now.
    case HeadlessJpsPhase::Ready:
      return status.ready && status.healthy && !status.request_delivered && identity && status.fs_state_path &&
             fingerprint && headless_jps_identity_is_live(*identity);
    case HeadlessJpsPhase::Building:
      return !status.ready && status.healthy && status.request_delivered && identity && status.fs_state_path &&
             fingerprint && headless_jps_identity_is_live(*identity);
    // Here the identity may be missing or lack live processes, but only if the status passes as a
    // verified passive preload.
    case HeadlessJpsPhase::ReplacementPreloading:
      if (status.ready || !status.healthy || !status.request_delivered || !status.fs_state_path) return false;
      if (identity) return (fingerprint && headless_jps_identity_is_live(*identity)) || passive;
      return passive;
    // Processes may already be gone while stopping or after a failure, so coherence is enough and
    // liveness is not asked for.
    case HeadlessJpsPhase::Stopping:
    case HeadlessJpsPhase::Failed:
      return !status.ready && !status.healthy && (!identity || headless_jps_identity_has_coherent_runtime_fields(*identity));
  }
  // Reached only by a phase value outside the enumerators above, which is refused.
  return false;
}

// Fills `check` only once the earlier tests pass; after an earlier refusal it keeps the caller's
// value. The identity is bounded before the file-system check, which relies on its
// compile_server_root. The phase test comes last, as it may look up processes.
bool status_accepted(const HeadlessJpsStatus& status, const fs::path& project_root, FsStateCheck& check) {
  if (status.schema_version != headless_jps::kStatusSchema || !same_location(status.project_root, project_root) ||
      status.fallback) {
    return false;
  }
  // Limits what an outside status can bring in: 64 warnings of up to 4096 bytes each, without NUL
  // bytes.
  if (status.warnings.size() > 64) return false;
  for (const std::string& warning : status.warnings) {
    if (warning.size() > 4096 || warning.find('\0') != std::string::npos) return false;
  }
  if (status.identity && !headless_jps_identity_is_bounded(*status.identity, project_root)) return false;
  check = verify_headless_jps_fs_state(status, status.identity ? &*status.identity : nullptr);
  if (check.verdict == FsStateVerdict::Inconsistent) return false;
  // The rescan flag must be the opposite of having an ordinal. With ordinal 41 and next 42 it has
  // to be false; without ordinals it has to be true.
  if ((check.verdict == FsStateVerdict::WithOrdinal) == status.fs_needs_rescan) return false;
  return phase_agrees(status, check.verdict);
}

// Process ids, session, paths and the request fingerprint are left out of the report. Call it only
// after status_accepted, since nothing is checked here.
void copy_identity(BuildAcceleratorReport& report, const HeadlessJpsIdentity& identity) {
  report.ide_build = identity.product_build;
  report.protocol_capability_id = identity.capability_id;
  report.jdk_version = identity.jdk_version;
  report.generation_fingerprint = identity.generation_fingerprint;
  report.request_kind = identity.request_kind;
  report.scope_parameter_fingerprint = identity.scope_parameter_fingerprint;
}

// Keeps the pair in step: an ordinal is reported exactly when no rescan is needed.
void apply_fs_state(BuildAcceleratorReport& report, const FsStateCheck& check) {
  if (check.verdict == FsStateVerdict::WithOrdinal) {
    report.fs_last_ordinal = check.last_ordinal;
    report.fs_needs_rescan = false;
  } else {
    report.fs_last_ordinal.reset();
    report.fs_needs_rescan = true;
  }
}

// The lease counts as effective only if the preload is both managed by us and disabled. Callers
// pick their message from effective_enabled, so this has to run first.
void set_lease_mismatch(BuildAcceleratorReport& report) {
  report.effective_enabled = report.compiler_preload_managed && report.compiler_preload_disabled;
  if (report.effective_enabled) {
    remove_warning_code(report, "compiler_preload_mismatch");
  } else {
    add_warning_code(report, "compiler_preload_mismatch");
  }
}

// Steps 1 to 6; true when the status was accepted.
bool project_status(BuildAcceleratorReport& report, const fs::path& project_root, const HeadlessJpsStatus& status) {
  // Everything the broker could have contributed is cleared first, so a rejected status leaves no
  // earlier claim behind. The rescan flag starts at true, the cautious answer.
  report.effective_enabled = report.ready = report.healthy = report.fallback_active = false;
  report.project_lock_owned = report.broker_fence_owned = false;
  report.ide_build.reset();
  report.protocol_capability_id.reset();
  report.jdk_version.reset();
  report.generation_fingerprint.reset();
  report.request_kind.reset();
  report.scope_parameter_fingerprint.reset();
  report.fs_needs_rescan = true;
  report.fs_last_ordinal.reset();
  report.fs_changed_count = report.fs_deleted_count = 0;
  remove_warning_code(report, "replacement_preloading");

  FsStateCheck check;
  // No identity field is copied from a rejected status.
  if (!status_accepted(status, project_root, check)) {
    mark_broker_projection_unhealthy(
        report, "Build Accelerator is blocked because the standalone JPS broker returned an invalid or mismatched health "
                "status.");
    return false;
  }
  if (status.identity) copy_identity(report, *status.identity);
  // A pending recovery of the ownership state outranks whatever phase the broker claims. The flags
  // cleared above stay false, so a running broker is not shown as ready or healthy.
  if (report.recovery_pending) {
    report.phase = BuildAcceleratorPhase::RecoveryPending;
    report.strategy = "blocked";
    add_warning_code(report, "recovery_pending");
    report.message = "Build Accelerator is blocked until its compiler-preload ownership state is recovered.";
    return true;
  }
  // Only an explicit request to switch off enters here. A plain inspection carries no request,
  // which does not equal false, and goes on to the phase switch.
  if (report.requested_enabled == false) {
    remove_warning_code(report, "not_started");
    remove_warning_code(report, "preloading");
    // Only these two phases count as stopped. Any other, even Preloading, means a broker may still
    // be there, so the report is blocked.
    if (status.phase == HeadlessJpsPhase::Unavailable || status.phase == HeadlessJpsPhase::Cold) {
      report.phase = BuildAcceleratorPhase::Stopped;
      report.strategy = "disabled";
      report.message = "Build Accelerator is disabled and no healthy standalone JPS generation is active.";
    } else {
      mark_broker_projection_unhealthy(
          report, "Build Accelerator is disabled, but the standalone JPS broker has not reached a safely stopped state.");
    }
    return true;
  }
  switch (status.phase) {
    // Unlike Cold, this adds "broker_unhealthy", which makes an inspection look a second time
    // before it answers.
    case HeadlessJpsPhase::Unavailable:
      report.phase = BuildAcceleratorPhase::Stopped;
      report.strategy = "lazy";
      remove_warning_code(report, "preloading");
      add_warning_code(report, "not_started");
      add_warning_code(report, "broker_unhealthy");
      report.message =
          "Build Accelerator is enabled lazily, but no compatible standalone JPS broker is currently available.";
      break;
    case HeadlessJpsPhase::Cold:
      report.phase = BuildAcceleratorPhase::Stopped;
      report.strategy = "lazy";
      remove_warning_code(report, "preloading");
      remove_warning_code(report, "broker_unhealthy");
      add_warning_code(report, "not_started");
      report.message = "Build Accelerator is enabled lazily; the compatible standalone JPS broker has not started yet.";
      break;
    // The strategy is already "jps", but ready, healthy and effective_enabled stay false: the
    // preload lease is not judged until the broker is up.
    case HeadlessJpsPhase::Preloading:
      report.phase = BuildAcceleratorPhase::Preloading;
      report.strategy = "jps";
      remove_warning_code(report, "not_started");
      remove_warning_code(report, "broker_unhealthy");
      add_warning_code(report, "preloading");
      apply_fs_state(report, check);
      report.message = "The standalone JPS broker is preloading its compiler process and is not ready yet.";
      break;
    case HeadlessJpsPhase::Ready:
    // Both phases are healthy, and only Ready sets `ready`. A build in progress is thus not
    // mistaken for a fault.
    case HeadlessJpsPhase::Building: {
      const bool ready = status.phase == HeadlessJpsPhase::Ready;
      report.phase = ready ? BuildAcceleratorPhase::Ready : BuildAcceleratorPhase::Building;
      report.strategy = "jps";
      report.ready = ready;
      report.healthy = true;
      remove_warning_code(report, "not_started");
      remove_warning_code(report, "preloading");
      remove_warning_code(report, "broker_unhealthy");
      set_lease_mismatch(report);
      apply_fs_state(report, check);
      if (ready) {
        report.message = report.effective_enabled
                             ? "The standalone JPS broker is ready and owns the verified compiler-preload lease."
                             : "The standalone JPS broker is ready, but its compiler-preload lease is not verified.";
      } else {
        report.message = report.effective_enabled
                             ? "The standalone JPS broker is executing an authenticated incremental build."
                             : "The standalone JPS broker is building, but its compiler-preload lease is not verified.";
      }
      break;
    }
    // The broker is healthy but `ready` stays false, because its next compiler is still loading.
    case HeadlessJpsPhase::ReplacementPreloading:
      report.phase = BuildAcceleratorPhase::ReplacementPreloading;
      report.strategy = "jps";
      report.healthy = true;
      remove_warning_code(report, "not_started");
      remove_warning_code(report, "preloading");
      remove_warning_code(report, "broker_unhealthy");
      add_warning_code(report, "replacement_preloading");
      set_lease_mismatch(report);
      apply_fs_state(report, check);
      report.message =
          report.effective_enabled
              ? "The healthy standalone JPS broker is preloading its one-shot replacement compiler."
              : "The standalone JPS broker is preloading a replacement, but its compiler-preload lease is not verified.";
      break;
    case HeadlessJpsPhase::Stopping:
      mark_broker_projection_unhealthy(
          report, "Build Accelerator is blocked while the standalone JPS broker is stopping and recovering ownership.");
      break;
    case HeadlessJpsPhase::Failed:
      mark_broker_projection_unhealthy(report, "Build Accelerator is blocked because the standalone JPS broker is unhealthy.");
      break;
  }
  // True means that the status was believed, not that the broker is well: Stopping and Failed end
  // here too.
  return true;
}

// A sentence already in the message is not added again. "Done." and "Done" both continue as "Done.
// Next", since the full stop is supplied when missing.
void append_sentence(std::string& message, std::string_view sentence) {
  if (message.find(sentence) != std::string::npos) return;
  const bool punctuated = !message.empty() && (message.back() == '.' || message.back() == '!' || message.back() == '?');
  message += punctuated ? " " : ". ";
  message += sentence;
}

}  // namespace

// Overrides an outcome already projected, so it can also be applied after project_status when the
// identity turns out not to match. Setting recovery_pending keeps the fence from being claimed
// afterwards. Identity fields already copied stay in the report to show which broker was found.
void mark_broker_projection_unhealthy(BuildAcceleratorReport& report, std::string_view message) {
  report.effective_enabled = report.ready = report.healthy = false;
  report.phase = BuildAcceleratorPhase::RecoveryPending;
  report.strategy = "blocked";
  report.recovery_pending = true;
  report.fs_needs_rescan = true;
  report.fs_last_ordinal.reset();
  remove_warning_code(report, "not_started");
  remove_warning_code(report, "preloading");
  add_warning_code(report, "recovery_pending");
  add_warning_code(report, "broker_unhealthy");
  report.message = std::string(message);
}

// The runtime fields come all together or not at all. When present, both process ids are nonzero
// and different, and the session has UUID form. It does not ask whether the processes exist.
bool headless_jps_identity_has_coherent_runtime_fields(const HeadlessJpsIdentity& identity) {
  if (runtime_fields_absent(identity)) return true;
  if (!identity.controller_pid || !identity.builder_pid || !identity.session_id) return false;
  return *identity.controller_pid != 0 && *identity.builder_pid != 0 && *identity.controller_pid != *identity.builder_pid &&
         uuid_form(*identity.session_id);
}

bool headless_jps_identity_is_live(const HeadlessJpsIdentity& identity) {
  // Coherence also guarantees that the optionals dereferenced below are set.
  if (runtime_fields_absent(identity) || !headless_jps_identity_has_coherent_runtime_fields(identity)) return false;
  const auto alive = [](std::uint32_t pid) {
    // An id above INT32_MAX would turn negative in the cast, so it is refused before the lookup. A
    // hit shows that some process has this id now; it is not compared with the session.
    return pid <= static_cast<std::uint32_t>(INT32_MAX) &&
           platform::current_process_instance_id(static_cast<std::int32_t>(pid)).has_value();
  };
  return alive(*identity.controller_pid) && alive(*identity.builder_pid);
}

// Checks form and size of every text before any of it reaches a report or a path comparison. One
// bad field rejects the whole identity.
bool headless_jps_identity_is_bounded(const HeadlessJpsIdentity& identity, const fs::path& project_root) {
  if (!bounded_text(identity.product_build) || !only_of(identity.product_build, "._-")) return false;
  if (!bounded_text(identity.capability_id) || !only_of(identity.capability_id, "._:-")) return false;
  if (!trimmed_free_text(identity.jdk_version)) return false;
  if (!hex64(identity.generation_fingerprint)) return false;
  // All three request fields or none: a kind and a scope fingerprint without the request
  // fingerprint count as 2 and are refused.
  const int request_parts = int(identity.request_kind.has_value()) + int(identity.scope_parameter_fingerprint.has_value()) +
                            int(identity.request_fingerprint.has_value());
  if (request_parts != 0 && request_parts != 3) return false;
  if (request_parts == 3) {
    if (std::find(std::begin(kRequestKinds), std::end(kRequestKinds), *identity.request_kind) == std::end(kRequestKinds)) {
      return false;
    }
    if (!hex64(*identity.scope_parameter_fingerprint) || !hex64(*identity.request_fingerprint)) return false;
  }
  if (identity.application_name && !trimmed_free_text(*identity.application_name)) return false;
  if (!structurally_safe_absolute_path(identity.ide_home) || !structurally_safe_absolute_path(identity.java_executable)) {
    return false;
  }
  // The compile server must live below this project's root; the root itself is refused. A broker
  // state that belongs to another project fails here.
  if (!structurally_safe_absolute_path(identity.compile_server_root) ||
      !strictly_inside(identity.compile_server_root, project_root)) {
    return false;
  }
  return headless_jps_identity_has_coherent_runtime_fields(identity);
}

// Each failed test returns the untouched default `check`; a positive verdict is handed out only at
// the end, or for a status with no path and no ordinals.
FsStateCheck verify_headless_jps_fs_state(const HeadlessJpsStatus& status, const HeadlessJpsIdentity* identity) {
  FsStateCheck check;
  if (!status.fs_state_path) {
    // Ordinals without a state path have nothing to refer to, so they get the default verdict.
    if (!status.fs_event_ordinal && !status.next_fs_event_ordinal) check.verdict = FsStateVerdict::WithoutOrdinal;
    return check;
  }
  if (!structurally_safe_absolute_path(*status.fs_state_path)) return check;
  FsStateCheck found;
  if (status.fs_event_ordinal) {
    // The next ordinal must directly follow the current one, as 42 follows 41. The maximum is
    // excluded because adding 1 would wrap to 0 and let a next ordinal of 0 pass.
    if (!status.next_fs_event_ordinal || *status.fs_event_ordinal == UINT64_MAX ||
        *status.next_fs_event_ordinal != *status.fs_event_ordinal + 1) {
      return check;
    }
    found = {FsStateVerdict::WithOrdinal, status.fs_event_ordinal};
  } else {
    if (status.next_fs_event_ordinal) return check;
    found = {FsStateVerdict::WithoutOrdinal, std::nullopt};
  }
  // Without an identity the path cannot be tied to a compile server root, so even well-formed
  // ordinals are not accepted.
  if (!identity || status.fs_state_path->filename() != "fs_state.dat" ||
      !strictly_inside(*status.fs_state_path, identity->compile_server_root)) {
    return check;
  }
  return found;
}

// Takes the report by value and returns the changed copy; the caller's own stays as it was.
BuildAcceleratorReport project_headless_jps_status_for_selection(BuildAcceleratorReport report,
                                                                 const fs::path& project_root,
                                                                 const HeadlessJpsStatus& status,
                                                                 const BuildAcceleratorSelection& selection) {
  // Has to run first: it resets the fields and sets the healthy flag and strategy that the fence
  // test below reads.
  project_status(report, project_root, status);
  // Without an identity the fence stays unowned in every phase, since nothing links the broker to
  // the selection.
  if (!status.identity) {
    if (status.phase == HeadlessJpsPhase::Unavailable) {
      add_warning_code(report, "unsupported_capability");
      add_warning_code(report, "request_unresolved");
    }
  } else {
    const HeadlessJpsIdentity& identity = *status.identity;
    // An identity without an application name compares unequal too, so an unnamed broker is
    // treated as a mismatch.
    if (identity.application_name != selection.application_name) {
      mark_broker_projection_unhealthy(report,
                                       "Build Accelerator broker belongs to a different selected IntelliJ Application.");
      add_warning_code(report, "request_unresolved");
    } else if (!same_location(identity.ide_home, selection.ide_home)) {
      mark_broker_projection_unhealthy(report,
                                       "Build Accelerator broker belongs to a different selected IntelliJ installation.");
      add_warning_code(report, "unsupported_capability");
    } else if ((!identity.request_kind || !identity.scope_parameter_fingerprint || !identity.request_fingerprint) &&
               !headless_jps::status_observation::has_verified_passive_preload_presentation(status)) {
      mark_broker_projection_unhealthy(report,
                                       "Build Accelerator could not verify the selected IntelliJ Application Make request.");
      add_warning_code(report, "request_unresolved");
    } else if (report.healthy && report.strategy == "jps" && !report.recovery_pending &&
               (status.phase == HeadlessJpsPhase::Ready || status.phase == HeadlessJpsPhase::Building ||
                status.phase == HeadlessJpsPhase::ReplacementPreloading)) {
      report.broker_fence_owned = true;
    }
  }
  using application_agents_guidance::GuidanceItemState;
  // A guidance error (an unreadable or ambiguous AGENTS.md) counts as an unmanaged rule.
  const auto guidance = application_agents_guidance::inspect_build_accelerator_guidance_state_for_selected_ide(
      project_root, selection.application_name, selection.app_path);
  const GuidanceItemState state = guidance ? *guidance : GuidanceItemState::Missing;
  const bool present = state != GuidanceItemState::Missing;
  report.guidance_managed = present;
  // A request to switch on needs the rule Enabled, one to switch off needs it Disabled, and an
  // inspection without a request accepts any rule that is present. Switching off with an Enabled
  // rule therefore gives the "does not match" sentence, not the "missing" one.
  const bool matches = report.requested_enabled == true    ? state == GuidanceItemState::Enabled
                       : report.requested_enabled == false ? state == GuidanceItemState::Disabled
                                                           : present;
  if (matches) {
    remove_warning_code(report, "guidance_unmanaged");
  } else {
    add_warning_code(report, "guidance_unmanaged");
    append_sentence(report.message, present ? "The managed AI-agent Build Accelerator rule does not match the requested state."
                                            : "The managed AI-agent Build Accelerator rule is missing or stale.");
  }
  return report;
}

// Works without a selection, so the identity is not compared with any application or installation,
// broker_fence_owned stays false and guidance is not looked at. As in the commands, the broker is
// observed before the lock is taken.
Result<BuildAcceleratorReport> inspect_build_accelerator_unbound_for_ownership_transition(const fs::path& project_root) {
  const BuildAcceleratorContext context = TRY(resolve_context(project_root));
  const HeadlessJpsStatus status = headless_jps::inspect_headless_jps(context.project_root);
  const BuildAcceleratorLock lock = TRY(BuildAcceleratorLock::acquire_named(context, "lock"));
  BuildAcceleratorReport report = TRY(inspect_from_context(context, std::nullopt, false));
  project_status(report, context.project_root, status);
  return report;
}

}  // namespace velmora::build_accelerator
