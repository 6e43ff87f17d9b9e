/*
 * Decides what becomes of a native build's error and of its memory reservation, depending on
 * whether delivery to the IDE had started. The delivery flag picks the path: while it is false the
 * reservation is settled and the original error kept, and once it is true the reservation is left
 * alone and the error may be turned into an unproved outcome. Separately, the logs of a finished
 * build are searched for an out-of-memory kind, first in the stretch that belongs to this script,
 * then in the whole appended text with a less specific answer.
 */
#include "native_build_forwarding/settlement.hpp"

#include <fmt/format.h>

#include "text/text.hpp"

namespace velmora::native_build_forwarding {
namespace {

using build_memory_tuning::classify_exact_build_memory_failure;

// The position of the one occurrence of `marker` in `text`; nothing for none or several.
std::optional<std::size_t> single(std::string_view text, std::string_view marker) {
  // The second search starts one character after the first hit, so even an overlapping repeat
  // counts as several. An ambiguous marker is refused because the text around it could belong to
  // another build.
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos || text.find(marker, at + 1) != std::string_view::npos) return std::nullopt;
  return at;
}

// The text from `from`'s start to the end of `to`, each occurring exactly once.
std::optional<std::string_view> scoped_part(std::string_view text, std::string_view from, std::string_view to) {
  const auto start = single(text, from);
  if (!start) return std::nullopt;
  // The end marker is counted only from the start marker onwards, so a leftover end marker of an
  // earlier build, before the start, does no harm, while a second one after the start rejects the
  // text.
  const std::string_view rest = text.substr(*start);
  const auto end = single(rest, to);
  if (!end) return std::nullopt;
  return rest.substr(0, *end + to.size());
}

// Each line of `text` (a final line without a line feed included, "\r" before it dropped).
template <class F>
bool for_each_line(std::string_view text, F&& f) {
  // Returns false only when the callback stopped the walk. For example "a\r\nb" visits "a" and
  // "b", "a\n" visits just "a", and empty text visits nothing and returns true.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!f(line)) return false;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return true;
}

}  // namespace

// Passes the identity stored at preparation, not a fresh reading, so the settlement names the same
// project, Studio process and profile digest the build was prepared with. Without an observed
// compiler the binding stays empty. When no safe ceiling was set, the ceiling handed over is
// 131072 MiB.
Status settle_native_build_reservation(const build_memory_admission::BuildMemoryAdmission& admission,
                                       const PreparedIntellijIncrementalBuild& prepared,
                                       const std::optional<NativeStudioJpsCompilerBinding>& observation) {
  std::optional<build_memory_admission::BuildMemoryCompilerBinding> compiler;
  if (observation) compiler = {observation->max_heap_mebibytes, observation->pid, observation->instance_id};
  return admission.settle_without_replacement(prepared.effective_heap_ceiling_mib(), prepared.build_process_heap_mib,
                                              prepared.build_memory_profile_digest, prepared.project_root,
                                              prepared.ide_pid, prepared.ide_process_instance, compiler);
}

// The build's own error stays the main one: a successful settlement returns it untouched, and a
// failed settlement only appends its text.
VelmoraError settle_unforwarded_native_build_memory_error(const build_memory_admission::BuildMemoryAdmission& admission,
                                                          const PreparedIntellijIncrementalBuild& prepared,
                                                          const std::optional<NativeStudioJpsCompilerBinding>& observation,
                                                          VelmoraError error) {
  const Status settled = settle_native_build_reservation(admission, prepared, observation);
  if (settled) return error;
  const std::string settlement = fmt::format(
      "the unforwarded native Build also could not settle its conservative memory reservation: {}",
      settled.error().text());
  // The two cancellation types are rebuilt under their own type, since callers can tell them apart
  // with is and as. Falling through to the plain message would turn a cancelled build into an
  // ordinary failure.
  if (const auto* cancelled = error.as<VelmoraError::BuildCancelled>()) {
    return VelmoraError::BuildCancelled{fmt::format("{}; {}", cancelled->text, settlement)};
  }
  if (const auto* failed = error.as<VelmoraError::BuildCancellationFailed>()) {
    return VelmoraError::BuildCancellationFailed{fmt::format("{}; {}", failed->text, settlement)};
  }
  return VelmoraError::message(fmt::format("{}; {}", error.text(), settlement));
}

// Even a plain BuildCancelled becomes BuildCancellationFailed here, because after forwarding a
// cancel request does not prove that the IDE stopped. An error already of that type passes
// unchanged, so the prefix is not added twice. Without a marker the error is returned as it came.
VelmoraError fence_post_forward_native_build_error(bool has_cancel_marker, VelmoraError error) {
  if (has_cancel_marker && !error.is<VelmoraError::BuildCancellationFailed>()) {
    return VelmoraError::BuildCancellationFailed{fmt::format(
        "IntelliJ native Build did not return a proved terminal result after forwarding: {}", error.text())};
  }
  return error;
}

VelmoraError resolve_native_ide_script_forwarding_error(const DeliveryStartedFlag& delivery_started,
                                                        bool has_cancel_marker, VelmoraError error,
                                                        const build_memory_admission::BuildMemoryAdmission& admission,
                                                        const PreparedIntellijIncrementalBuild& prepared,
                                                        const std::optional<NativeStudioJpsCompilerBinding>& observation) {
  // The flag is shared with the delivery, which sets it before sending. Once it is true the IDE
  // may be building, so the reservation must not be released here as if nothing ran.
  if (delivery_started->load(std::memory_order_acquire)) {
    return fence_post_forward_native_build_error(has_cancel_marker, std::move(error));
  }
  return settle_unforwarded_native_build_memory_error(admission, prepared, observation, std::move(error));
}

// Gives a kind only if the classified lines of both parts agree. Two lines of the same kind yield
// that kind; one kind in the IDE part and a different one in the build part yield
// OtherOutOfMemory; no classified line yields nothing. The first disagreement ends the walk, and
// the build part is then skipped if the IDE part already disagreed.
std::optional<BuildMemoryFailureKind> unique_native_build_memory_failure_kind(std::string_view idea_part,
                                                                              std::string_view build_part) {
  std::optional<BuildMemoryFailureKind> kept;
  bool mixed = false;
  const auto visit = [&](std::string_view line) {
    const auto kind = classify_exact_build_memory_failure(line);
    if (!kind) return true;
    if (kept && *kept != *kind) {
      mixed = true;
      return false;
    }
    kept = kind;
    return true;
  };
  if (for_each_line(idea_part, visit)) for_each_line(build_part, visit);
  if (mixed) return BuildMemoryFailureKind::OtherOutOfMemory;
  return kept;
}

// A record that is incomplete, aborted or settled by cancellation gives no kind, nor does a run
// without log text, since the failure could not be tied to a finished build.
std::optional<BuildMemoryFailureKind> classify_terminal_native_build_memory_failure(
    const ide_runtime::IdeProjectBuildScriptResult& record, std::string_view script_path_bytes,
    const std::optional<ide_runtime::NativeBuildLogAppend>& logs) {
  if (!record.completed || record.aborted || record.cancellation_settled || !logs) return std::nullopt;
  // Without a before-launch task the record must show a failure with errors. With a task id the
  // logs are searched even when the record reports success.
  if (!record.before_launch_task_id && !(!record.success && record.has_errors)) return std::nullopt;
  // The script path ties the log text to this request, and it is only searched for when its bytes
  // are valid UTF-8. The IDE part is looked for after that line, so compilations logged before the
  // script started cannot match.
  if (text::is_valid_utf8(script_path_bytes)) {
    const std::string starter = "IdeScriptStarter - " + std::string(script_path_bytes);
    if (const auto at = single(logs->idea_log, starter)) {
      const std::string_view after = std::string_view(logs->idea_log).substr(*at + starter.size());
      const auto idea_part =
          scoped_part(after, "COMPILATION STARTED (BUILD PROCESS)", "COMPILATION FINISHED (BUILD PROCESS)");
      const auto build_part = scoped_part(logs->build_log, "Building project; isRebuild:", "FilePageCache stats:");
      if (idea_part && build_part) {
        if (auto kind = unique_native_build_memory_failure_kind(*idea_part, *build_part)) return kind;
      }
    }
  }
  // Reached when the scoped text was missing, ambiguous or held no classified line. A match here
  // may come from another build, so its exact kind is dropped and only OtherOutOfMemory is
  // reported. The callback returns false on the first hit, which ends the walk and leaves any set
  // to true.
  bool any = false;
  for (const std::string_view text : {std::string_view(logs->idea_log), std::string_view(logs->build_log)}) {
    for_each_line(text, [&](std::string_view line) {
      any = classify_exact_build_memory_failure(line).has_value();
      return !any;
    });
    if (any) return BuildMemoryFailureKind::OtherOutOfMemory;
  }
  return std::nullopt;
}

}  // namespace velmora::native_build_forwarding
