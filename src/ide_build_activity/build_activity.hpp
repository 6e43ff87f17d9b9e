#pragma once
// A project's IDE build activity as Studio's own logs show it, and the verdicts drawn from it
// for one live JPS builder or for a project guard. Process scanning obtains one activity per
// project and treats it as opaque.
//
// Reading Studio's logs is not part of this build: the resolver callers are given decides
// where the activity comes from. `unavailable_build_activity_resolver` yields an activity whose
// every verdict is indeterminate with a reason that says so, which is how the scan degrades
// when the logs can't be read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::ide_build_activity {

// The interval, in milliseconds since the Unix epoch, in which a process certainly started, as
// process scanning computes it for each live builder and Studio (process_start_evidence).
struct ProcessStartWindow {
  std::uint64_t earliest_ms = 0;
  std::uint64_t latest_ms = 0;
  bool operator==(const ProcessStartWindow&) const = default;
};

struct IdeBuildGuardVerdict {
  enum class State : int { ActiveBuild = 0, Idle = 1, EndedBuild = 2, Indeterminate = 3 };
  State state = State::Indeterminate;
  std::string reason;
};

class ProjectIdeBuildActivity {
 public:
  virtual ~ProjectIdeBuildActivity() = default;
  // Build-log generation times, ascending, without duplicates.
  virtual std::vector<std::uint64_t> jps_generation_evidence() const = 0;
  // The verdict for one live JPS builder, given every live builder's window of the project.
  virtual IdeBuildGuardVerdict resolve_for_jps_process(
      const std::optional<ProcessStartWindow>& own_window,
      const std::vector<std::optional<ProcessStartWindow>>& all_windows) const = 0;
  // The verdict for a project guard over its live JPS and Studio processes; never fails.
  virtual IdeBuildGuardVerdict resolve_for_project_guard(
      const std::vector<std::optional<ProcessStartWindow>>& jps_windows,
      const std::vector<std::optional<ProcessStartWindow>>& studio_windows, std::uint64_t now_ms) const = 0;
};

// Canonical project root -> its activity; never fails (unreadable logs become an
// indeterminate activity).
using BuildActivityResolver =
    std::function<std::shared_ptr<const ProjectIdeBuildActivity>(const std::filesystem::path& canonical_root)>;

BuildActivityResolver unavailable_build_activity_resolver();

}  // namespace velmora::ide_build_activity
