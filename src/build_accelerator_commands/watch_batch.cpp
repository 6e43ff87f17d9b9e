/*
 * Watches several selections in one process and one thread of observation. read_selections
 * validates the whole list before anything starts; observe then visits the targets in turn,
 * inspecting those whose due time has passed and writing one record for each. Every target keeps
 * its own observer, due time and fast-poll budget, while the stop flag, signal guard and parent
 * thread come from the single watch. Because targets are inspected one after another, a slow one
 * delays the rest.
 */
#include "build_accelerator_commands/watch_batch.hpp"

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "build_accelerator_commands/watch.hpp"
#include "json/decode.hpp"
#include "json/parse.hpp"
#include "jps_state/stable_file_memo.hpp"
#include "process_scan/observer_batch.hpp"
#include "text/text.hpp"

namespace velmora::build_accelerator::watch_batch {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kSelectionFields = {"target_id", "project_root", "application_name",
                                                              "ide_app_path"};

VelmoraError batch_failure(std::string_view reason) {
  return VelmoraError::message("Build Accelerator batch: " + std::string(reason));
}

// Unknown fields are refused as well as missing ones, so a misspelt key fails instead of being
// ignored. Only the shape is checked here; read_selections checks the values.
Result<Selection> read_selection(const json::Value& value) {
  const json::Object object = TRY(json::Object::open(value, "struct Selection"));
  TRY(json::refuse_unknown_fields(value, kSelectionFields));
  Selection selection;
  selection.target_id = TRY(object.required("target_id", json::read_string));
  selection.project_root = TRY(object.required("project_root", json::read_string));
  selection.application_name = TRY(object.required("application_name", json::read_string));
  selection.ide_app_path = TRY(object.required("ide_app_path", json::read_string));
  return selection;
}

bool control_free_utf8(std::string_view text) { return !text::has_control_or_invalid(text); }

// The size limit counts bytes, which equal characters here because only ASCII letters, digits, '-'
// and '_' pass.
bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

struct TargetState {
  Selection selection;
  std::unique_ptr<headless_jps::SelectionObserver> observer;
  std::chrono::steady_clock::time_point due;
  unsigned budget = watch::kFastPollBudget;
};

bool stop_requested() { return watch::STOP_REQUESTED.load(std::memory_order_acquire); }

}  // namespace

// One bad entry rejects the whole list. The size is checked before parsing, so oversized text
// never reaches the parser, and the parser's own detail is replaced by a fixed reason.
Result<std::vector<Selection>> read_selections(std::string_view text) {
  if (text.size() > kSelectionBound) return batch_failure("selection exceeds 64 KiB");
  auto parsed = json::read_document(text, [](const json::Value& value) { return json::read_list(value, read_selection); });
  if (!parsed) return batch_failure("invalid selection JSON");
  std::vector<Selection> selections = std::move(*parsed);
  if (selections.empty() || selections.size() > 32) return batch_failure("requires 1 to 32 targets");
  for (std::size_t index = 0; index < selections.size(); ++index) {
    Selection& selection = selections[index];
    // The entries before this one have already passed, and their roots are already canonical.
    // Comparing against them alone still finds every duplicate pair, at the later entry.
    const auto earlier = std::span(selections.data(), index);
    if (!valid_id(selection.target_id) ||
        std::any_of(earlier.begin(), earlier.end(), [&](const Selection& s) { return s.target_id == selection.target_id; })) {
      return batch_failure("target ids must be distinct bounded ASCII identifiers");
    }
    const std::string& root = selection.project_root.native();
    const std::string& ide = selection.ide_app_path.native();
    if (text::trim(selection.application_name).empty() || !control_free_utf8(selection.application_name) ||
        !selection.project_root.is_absolute() || !control_free_utf8(root) || !selection.ide_app_path.is_absolute() ||
        !control_free_utf8(ide)) {
      return batch_failure("invalid exact project/Application/IDE selection");
    }
    std::error_code error;
    // canonical resolves symbolic links and dot segments and fails for a missing path. Two
    // spellings of one directory, such as /a/b and /a/./b, therefore become equal and the second
    // is refused below.
    const fs::path canonical = fs::canonical(selection.project_root, error);
    if (error) return batch_failure("project root must exist");
    selection.project_root = canonical;
    if (!fs::is_directory(canonical, error) ||
        std::any_of(earlier.begin(), earlier.end(), [&](const Selection& s) { return s.project_root == canonical; })) {
      return batch_failure("project roots must be distinct canonical directories");
    }
  }
  return selections;
}

namespace bounded_diagnostic {

// Walks the text one UTF-8 character at a time, so a cut falls between characters of valid text.
// The marker is added outside the bound: 2036 bytes plus 12 for " [truncated]" gives at most 2048.
std::string bounded(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // The lead byte gives the length: 0x41 is 1 byte, 0xC3 is 2, 0xE2 is 3 and 0xF0 is 4. The next
    // line shortens a sequence that runs past the end of the text.
    std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    if (at + length > text.size()) length = text.size() - at;
    std::string_view character = text.substr(at, length);
    // Besides the ASCII controls and DEL, this catches U+0080 to U+009F, encoded as 0xC2 followed
    // by 0x80 to 0x9F. Such a pair becomes one space and counts as one byte.
    const bool control = byte < 32 || byte == 127 ||
                         (byte == 0xC2 && length == 2 && static_cast<unsigned char>(character[1]) <= 0x9F);
    if (out.size() + (control ? 1 : length) > kDiagnosticBound) {
      out += " [truncated]";
      return out;
    }
    if (control) {
      out.push_back(' ');
    } else {
      out.append(character);
    }
    at += length;
  }
  return out;
}

}  // namespace bounded_diagnostic

Status write_observation(std::string_view target_id, const std::optional<BuildAcceleratorReport>& report,
                         const std::optional<std::string>& diagnostic) {
  std::string line;
  try {
    nlohmann::ordered_json record;
    record["schema_version"] = "build_accelerator_observation.v1";
    record["target_id"] = target_id;
    if (report) record["report"] = *report;
    if (diagnostic) record["error"] = *diagnostic;
    line = record.dump();
    // An oversized record is replaced, not cut, since cut JSON could not be parsed. The
    // replacement keeps the target id, so the reader still knows which target it concerns.
    if (line.size() > kRecordBound) {
      nlohmann::ordered_json bounded;
      bounded["schema_version"] = "build_accelerator_observation.v1";
      bounded["target_id"] = target_id;
      bounded["error"] = "observation exceeds 256 KiB";
      line = bounded.dump();
    }
  } catch (const nlohmann::json::exception& e) {
    return JsonError{e.what()};
  }
  return watch::write_line(line);
}

Status observe(const std::vector<Selection>& selections, headless_jps::LaunchModel& launch_model) {
  // Every observation fingerprints the same stable files again; unchanged ones are not reread.
  const headless_jps::stable_file_memo::Scope memo;
  const auto fresh_observer = [&] {
    return std::make_unique<headless_jps::SelectionObserver>(launch_model, &watch::STOP_REQUESTED);
  };
  std::vector<TargetState> targets;
  const auto start = std::chrono::steady_clock::now();
  // All targets share one start time and are therefore due in the first round.
  for (const Selection& selection : selections) targets.push_back({selection, fresh_observer(), start});
  while (!stop_requested()) {
    for (TargetState& target : targets) {
      if (stop_requested()) return ok();
      if (std::chrono::steady_clock::now() < target.due) continue;
      const BuildAcceleratorInspectRequest request{target.selection.project_root, target.selection.application_name,
                                                   target.selection.ide_app_path};
      auto report = inspect_build_accelerator_with_inspector(request, *target.observer);
      if (stop_requested()) return ok();
      if (report) {
        TRY(write_observation(target.selection.target_id, *report, std::nullopt));
        // The pause runs from the end of the write, not from the previous due time, so a long
        // inspection does not cause a burst of catch-up rounds.
        target.due = std::chrono::steady_clock::now() + watch::pause_after(report->phase, target.budget);
      } else {
        // A failed inspection discards the observer and whatever state it held, and the target is
        // tried again after 30 s. Its fast-poll budget stays as it was. A failed write is
        // different: TRY ends the whole batch, because all targets share standard output.
        target.observer = fresh_observer();
        TRY(write_observation(target.selection.target_id, std::nullopt,
                              bounded_diagnostic::bounded(report.error().text())));
        target.due = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      }
    }
    // Taking the slot drops a shared observation older than its lifetime; a young one goes back.
    { const auto lease = process_scan::observer_batch::SlotLease::take(); }
    watch::wait_or_stop(std::chrono::milliseconds(100));
  }
  return ok();
}

// The list is validated before the signal handlers are touched. The guard outlives run_guarded, so
// the parent thread has been joined by the time the old dispositions return.
Status run(std::string_view targets_json, std::int32_t parent_pid, headless_jps::LaunchModel& launch_model) {
  const std::vector<Selection> selections = TRY(read_selections(targets_json));
  TRY(watch::require_parent(parent_pid));
  const watch::SignalGuard guard = TRY(watch::SignalGuard::install());
  return watch::run_guarded(parent_pid, [&] {
    return process_scan::with_observer_ownership_batch([&] { return observe(selections, launch_model); });
  });
}

}  // namespace velmora::build_accelerator::watch_batch

namespace velmora::build_accelerator {

Status watch_build_accelerator_batch(std::string_view targets_json, std::uint32_t parent_pid,
                                     headless_jps::LaunchModel& launch_model) {
  return watch_batch::run(targets_json, static_cast<std::int32_t>(parent_pid), launch_model);
}

}  // namespace velmora::build_accelerator
