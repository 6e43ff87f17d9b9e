/*
 * Turns the JSON record of one IDE build into a checked result and a text for the user. The record
 * is decoded through two field tables, compared with the request it should answer, tested for
 * contradictions between its own flags, and finally its message is joined with the compiler
 * diagnostics under fixed limits. Decoding checks only the shape, so validation has to pass before
 * the flags are relied on. The functions share no changing state; the record carries everything
 * from one step to the next.
 */
#include "ide_runtime/native_build_result.hpp"

#include <fmt/format.h>

#include <limits>

#include "ide_runtime/case_insensitive_path.hpp"
#include "json/fields.hpp"
#include "paths/display.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;

// Count limit for diagnostics in the final text. The build script is rendered with the same
// number, so change both together.
constexpr std::size_t kShownDiagnostics = 1024;
// Limit on the formatted diagnostic lines taken together, with their newlines, locations and
// truncation notes. The record's own message and the closing notes are not counted.
constexpr std::size_t kDiagnosticBytes = 524'288;

// Only the message is required, so a diagnostic without a file or position still decodes.
constexpr auto kDiagnosticFields = json::record<NativeCompilerDiagnostic>(
    "struct NativeCompilerDiagnostic", json::required("message", &NativeCompilerDiagnostic::message),
    json::optional("file_path", &NativeCompilerDiagnostic::file_path),
    json::optional("line", &NativeCompilerDiagnostic::line),
    json::optional("column", &NativeCompilerDiagnostic::column),
    json::optional("location_prefix", &NativeCompilerDiagnostic::location_prefix),
    json::defaulted("truncated", &NativeCompilerDiagnostic::truncated));

using R = IdeProjectBuildScriptResult;
constexpr auto kResultFields = json::record<R>(
    "struct IdeProjectBuildScriptResult", json::required("schema_version", &R::schema_version),
    json::required("request_id", &R::request_id), json::required("requested_project_root", &R::requested_project_root),
    json::optional("matched_project_root", &R::matched_project_root), json::required("ide_pid", &R::ide_pid),
    json::required("profile_verified", &R::profile_verified),
    json::defaulted("project_files_refreshed", &R::project_files_refreshed),
    json::optional("before_launch_task_id", &R::before_launch_task_id),
    json::required("requested_build_process_heap_mib", &R::requested_build_process_heap_mib),
    json::optional("applied_build_process_heap_mib", &R::applied_build_process_heap_mib),
    json::defaulted("build_memory_configuration_changed", &R::build_memory_configuration_changed),
    json::required("preloaded_build_retirement_required", &R::preloaded_build_retirement_required),
    json::required("preloaded_build_retirement_requested", &R::preloaded_build_retirement_requested),
    json::defaulted("preloaded_build_retirement_completed", &R::preloaded_build_retirement_completed),
    json::required("completed", &R::completed), json::required("success", &R::success),
    json::required("aborted", &R::aborted), json::defaulted("cancellation_settled", &R::cancellation_settled),
    json::required("has_errors", &R::has_errors), json::optional("error_code", &R::error_code),
    json::defaulted("compiler_diagnostics", &R::compiler_diagnostics, json::list_of(kDiagnosticFields)),
    json::defaulted("compiler_diagnostics_omitted", &R::compiler_diagnostics_omitted),
    json::optional("compiler_diagnostics_capture_error", &R::compiler_diagnostics_capture_error),
    json::required("message", &R::message));

// False only when a holds and b does not; the memory rules below are built from chains of this.
bool implies(bool a, bool b) { return !a || b; }

// The first `limit` scalar values of UTF-8 text, and whether it had more.
std::pair<std::string_view, bool> first_scalars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Bytes of the form 10xxxxxx continue a scalar. Skipping them counts lead bytes only, so a cut
    // in valid UTF-8 never lands inside a character.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    // Reached at the lead byte after the limit. With limit 2, "aéb" has lead bytes at 0, 1 and 3,
    // so the first three bytes and true come back; "aé" runs to the end and gives false.
    if (count == limit) return {text.substr(0, at), true};
    ++count;
  }
  return {text, false};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with max - b before adding, because unsigned addition wraps: max - 1 plus 3 gives max
  // here instead of 1. The count comes from the record and may already be near the top.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

Result<IdeProjectBuildScriptResult> decode_ide_project_build_script_result(std::string_view text) {
  return kResultFields.read_document(text);
}

Status validate_ide_project_build_script_result(const IdeProjectBuildScriptResult& r, std::string_view request_id,
                                                const fs::path& project_root, std::uint32_t ide_pid,
                                                const NativeBeforeLaunchBuildKind& before_launch_task,
                                                bool has_cancel_marker, std::uint64_t heap, std::uint64_t ceiling) {
  // The script received the project root in this display form, so the roots in the record are
  // compared with the same spelling.
  const fs::path root(paths::display(project_root));
  // Identity comes first, so that a record answering another request, process or heap setting is
  // not judged any further. An absent before-launch task matches only an absent one.
  if (r.schema_version != kIdeProjectBuildResultSchema || r.request_id != request_id ||
      !same_path(fs::path(r.requested_project_root), root) || r.ide_pid != ide_pid ||
      r.before_launch_task_id != before_launch_task || r.requested_build_process_heap_mib != heap) {
    return VelmoraError::message("IntelliJ native Build Project returned a mismatched result identity");
  }
  const bool settled = r.cancellation_settled;
  // An applied heap must lie between the request and the ceiling: with 2048 requested and a
  // ceiling of 4096, 3072 passes while 1024 and 8192 fail. Retirement flags form a chain in which
  // completed needs requested and requested needs required. A completed build that was not a
  // settled cancellation must also close the chain, so all three flags agree, and must name an
  // applied heap.
  const bool memory_proved =
      heap >= 1 && heap <= ceiling &&
      (!r.applied_build_process_heap_mib ||
       (*r.applied_build_process_heap_mib >= heap && *r.applied_build_process_heap_mib <= ceiling)) &&
      implies(r.completed && !settled,
              implies(r.preloaded_build_retirement_required, r.preloaded_build_retirement_requested)) &&
      implies(r.preloaded_build_retirement_requested, r.preloaded_build_retirement_required) &&
      implies(r.preloaded_build_retirement_completed, r.preloaded_build_retirement_requested) &&
      implies(r.completed, implies(r.build_memory_configuration_changed, r.preloaded_build_retirement_required) &&
                               implies(r.preloaded_build_retirement_requested && !settled,
                                       r.preloaded_build_retirement_completed) &&
                               (settled || r.applied_build_process_heap_mib.has_value()));
  if (!memory_proved) return VelmoraError::message("IntelliJ native Build Project returned an invalid build-memory proof");
  // The memory proof was tested before this, so an incomplete record with bad memory values
  // reports that failure and not its own error code.
  if (!r.completed) {
    if (settled) return VelmoraError::message("IntelliJ native Build Project returned an invalid owner-cancellation settlement");
    const std::string code = r.error_code.value_or("unknown_error");
    std::string text = fmt::format("IntelliJ native Build Project did not complete ({}): {}", code, r.message);
    // These codes get their own error kind, so a caller can tell a failed cancellation from other
    // incomplete builds without parsing the text.
    if (code == "build_cancellation_unsupported" || code == "build_cancellation_unsettled" ||
        code == "build_cancellation_failed") {
      return VelmoraError(VelmoraError::BuildCancellationFailed{std::move(text)});
    }
    return VelmoraError::message(std::move(text));
  }
  // A settled cancellation counts only if this side had a cancel marker and the record shows a
  // plain abort: no success, no compile errors and no error code.
  if (settled && (!has_cancel_marker || r.success || !r.aborted || r.has_errors || r.error_code)) {
    return VelmoraError::message("IntelliJ native Build Project returned an invalid owner-cancellation settlement");
  }
  if (!r.profile_verified) {
    return VelmoraError::message("IntelliJ native Build Project did not verify the exact project-local IDE profile");
  }
  // A settled cancellation may have stopped before the refresh, so only other completed builds
  // must prove it.
  if (!settled && !r.project_files_refreshed) {
    return VelmoraError::message("IntelliJ native Build Project did not verify completed project file refresh");
  }
  if (!r.matched_project_root || !same_path(fs::path(*r.matched_project_root), root)) {
    return VelmoraError::message("IntelliJ native Build Project returned a mismatched open-project identity");
  }
  if (r.aborted && r.success) {
    return VelmoraError::message("IntelliJ native Build Project returned inconsistent completion flags");
  }
  // Past this point an aborted record is a settled cancellation.
  if (r.aborted && !settled) {
    return VelmoraError::message("IntelliJ native Build Project was aborted without proved Velmora owner cancellation");
  }
  // A build that ran to its end has exactly one outcome: success without errors, or errors without
  // success. Both flags set or both clear is refused.
  if (!r.aborted && r.success == r.has_errors) {
    return VelmoraError::message("IntelliJ native Build Project returned inconsistent completion flags");
  }
  if (r.error_code) return VelmoraError::message("IntelliJ native Build Project returned an error code for a completed result");
  return ok();
}

std::string native_build_result_message(const IdeProjectBuildScriptResult& r) {
  std::string text = r.message;
  // Diagnostics explain a failure, so a successful or deliberately cancelled build reports its
  // message alone.
  if (r.success || r.cancellation_settled) return text;
  // Starts from what the script already dropped, so the closing note covers its omissions and
  // those made here.
  std::uint64_t omitted = r.compiler_diagnostics_omitted;
  std::size_t used = 0;
  for (std::size_t i = 0; i < r.compiler_diagnostics.size(); ++i) {
    // The loop goes on only to count: 1030 diagnostics add 6 to the omitted total.
    if (i >= kShownDiagnostics) {
      omitted = saturating_add(omitted, 1);
      continue;
    }
    const NativeCompilerDiagnostic& d = r.compiler_diagnostics[i];
    std::string location(first_scalars(d.file_path.value_or(""), 1024).first);
    if (d.line && *d.line > 0) {
      location += fmt::format(":{}", *d.line);
      if (d.column && *d.column > 0) location += fmt::format(":{}", *d.column);
    } else if (d.location_prefix) {
      location += first_scalars(*d.location_prefix, 128).first;
    }
    if (!location.empty()) location += ": ";
    const auto [message, cut] = first_scalars(d.message, 2048);
    const std::string line =
        fmt::format("\n{}{}{}", location, message, d.truncated || cut ? " [truncated]" : "");
    // An oversized line is skipped whole and the loop continues, so a later, shorter diagnostic
    // can still fit in the remaining bytes.
    if (used + line.size() > kDiagnosticBytes) {
      omitted = saturating_add(omitted, 1);
      continue;
    }
    text += line;
    used += line.size();
  }
  if (omitted > 0) text += fmt::format("\n{} additional compiler diagnostics omitted.", omitted);
  if (r.compiler_diagnostics_capture_error) {
    text += "\nCompiler diagnostic capture: ";
    text += first_scalars(*r.compiler_diagnostics_capture_error, 2048).first;
  } else if (r.has_errors && r.compiler_diagnostics.empty() && omitted == 0) {
    // Added only when errors were reported with no diagnostic, no omission and no capture error to
    // account for them.
    text += "\nIntelliJ supplied no exact-request compiler diagnostics.";
  }
  return text;
}

}  // namespace velmora::ide_runtime
