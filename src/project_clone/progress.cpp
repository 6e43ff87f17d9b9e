/*
 * Turns clone progress into JSON lines on standard error, limits how often the copy reports, and
 * tests for the cancel file. Events pass through to_line and emit_progress. The copy updates its
 * counters first and then calls emit_if_needed, which compares them with the last line written.
 */
#include "project_clone/progress.hpp"

#include <sys/stat.h>

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "platform/standard_error.hpp"

namespace velmora::project_clone {

// Indexed by the enum value, so the names must keep the enum's order: copying is 2. A new phase
// needs its name at the same position.
std::string_view progress_phase_name(ProjectCloneProgressPhase phase) noexcept {
  static constexpr std::array<std::string_view, 9> names = {"planning",   "preflight",  "copying",
                                                            "rewriting",  "adjusting",  "finalizing",
                                                            "cancelling", "cancelled",  "completed"};
  return names[static_cast<std::size_t>(phase)];
}

ProjectCloneProgressEvent ProjectCloneProgressEvent::plain(ProjectCloneProgressPhase phase, std::string message) {
  ProjectCloneProgressEvent event;
  event.phase = phase;
  event.message = std::move(message);
  return event;
}

ProjectCloneProgressEvent ProjectCloneProgressEvent::bytes(std::uint64_t total_bytes) {
  auto event = plain(ProjectCloneProgressPhase::preflight, "Rechecked clone disk space");
  event.current_bytes = 0;
  event.total_bytes = total_bytes;
  // With nothing to copy a percentage has no meaning, so the field stays out of the line.
  if (total_bytes != 0) event.percent = 0;
  return event;
}

// Matches the throttle's starting state of 0 percent, so emit_if_needed does not repeat it
// unforced.
ProjectCloneProgressEvent ProjectCloneProgressEvent::copy(std::uint64_t total_bytes, std::uint64_t total_files) {
  auto event = plain(ProjectCloneProgressPhase::copying, "Copying project files");
  event.current_bytes = 0;
  event.total_bytes = total_bytes;
  event.current_files = 0;
  event.total_files = total_files;
  if (total_bytes != 0) event.percent = 0;
  return event;
}

// ordered_json keeps the keys in insertion order. Unset fields are left out, not written as null.
std::string ProjectCloneProgressEvent::to_line() const {
  nlohmann::ordered_json out;
  out["schema_version"] = "clone_project_progress.v1";
  out["phase"] = progress_phase_name(phase);
  out["message"] = message;
  if (current_bytes) out["current_bytes"] = *current_bytes;
  if (total_bytes) out["total_bytes"] = *total_bytes;
  if (current_files) out["current_files"] = *current_files;
  if (total_files) out["total_files"] = *total_files;
  if (percent) out["percent"] = *percent;
  return json::dump(out, false) + "\n";
}

Status emit_progress(bool enabled, const ProjectCloneProgressEvent& event) {
  if (!enabled) return ok();
  return platform::write_standard_error(event.to_line());
}

std::uint8_t ProjectCloneCopyProgress::percent() const noexcept {
  if (total_bytes == 0) return 0;
  // 128 bits keep the multiplication by 100 from overflowing. Division rounds down, so 199 of 200
  // bytes is 99; a source that grew is capped at 100.
  __extension__ using Wide = unsigned __int128;
  const Wide scaled = static_cast<Wide>(current_bytes) * 100 / total_bytes;
  return static_cast<std::uint8_t>(scaled > 100 ? 100 : scaled);
}

Status ProjectCloneCopyProgress::emit_if_needed(bool force) {
  if (!enabled) return ok();
  const std::uint8_t p = percent();
  bool write = force;
  // With 1,000 bytes in total, 5 bytes stay silent, 10 write 1 percent and 19 are silent again.
  // With a total of 0, only the first unforced call writes.
  if (!write) write = total_bytes == 0 ? reported_with_total : (!reported_with_total || p != last_percent);
  if (!write) return ok();
  auto event = ProjectCloneProgressEvent::plain(ProjectCloneProgressPhase::copying, "Copying project files");
  event.current_bytes = current_bytes;
  event.total_bytes = total_bytes;
  event.current_files = current_files;
  event.total_files = total_files;
  if (total_bytes != 0) event.percent = p;
  TRY(emit_progress(true, event));
  // Updated only after a successful write, so a failed line can be tried again.
  reported_with_total = total_bytes != 0;
  last_percent = p;
  return ok();
}

namespace {
// Stops at the maximum, since wrapping would make progress jump back.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
}  // namespace

void ProjectCloneCopyProgress::add_bytes(std::uint64_t count) noexcept { current_bytes = saturating_add(current_bytes, count); }
void ProjectCloneCopyProgress::add_file() noexcept { current_files = saturating_add(current_files, 1); }

bool is_clone_cancel_requested(const std::optional<std::filesystem::path>& cancel_file) {
  if (!cancel_file) return false;
  struct stat status {};
  // Any stat failure, even denied access, counts as not cancelled.
  return ::stat(cancel_file->c_str(), &status) == 0;
}

}  // namespace velmora::project_clone
