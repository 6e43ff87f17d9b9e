/*
 * Polls the project's processes and keeps the previous discovery to compare with, so the logging
 * files are reconciled only when an IDE seen in one round is gone in the next.
 */
#include "ide/monitor.hpp"

#include "ide/logging_plan.hpp"
#include "ide/process_discovery.hpp"
#include "ide/process_events.hpp"

namespace velmora::ide {

Status monitor(const std::filesystem::path& project_root, const rt::Interrupt& interrupt) {
  const IdeProcessQuery query{project_root, true};
  IdeProcessMap previous;
  for (;;) {
    auto current = ide_process_map(TRY(discover_processes(query)));
    const auto events = diff_process_snapshots(previous, current);
    if (should_reconcile_logging_after_ide_exit(previous, current, events)) {
      // The previous discovery still holds the IDE that has just exited.
      std::vector<IdeProcessSnapshot> exited;
      exited.reserve(previous.size());
      for (const auto& [pid, snapshot] : previous) exited.push_back(snapshot);
      (void)TRY(apply_logging_plan(build_verbose_logging_plan(project_root, exited)));
    }
    // Replaced only after the plan is applied, because the exited IDE's snapshots are read from
    // the old map.
    previous = std::move(current);
    if (rt::sleep_until(rt::Deadline::after(kIdeMonitorInterval), interrupt) != rt::Wake::deadline) return ok();
  }
}

}  // namespace velmora::ide
