/*
 * Ends one helper process of a project with SIGTERM, or on a dry run only reports it. The root is
 * validated first, a scan then looks the pid up within that project, and the entry must pass the
 * kind, Studio, server and confidence checks. Its instance id then goes to kill_process along with
 * the pid, which ties the signal to the scanned process.
 */
#include "commands/project/process_termination.hpp"

#include <fmt/format.h>

#include "commands/project/kill_process.hpp"
#include "commands/project/project_directory.hpp"
#include "commands/server/server_stop.hpp"
#include "paths/display.hpp"
#include "process_scan/scan_lookups.hpp"
#include "text/text.hpp"

namespace velmora::commands {

Result<std::filesystem::path> validate_process_termination_project_root(const std::filesystem::path& project_root) {
  return validate_zedorizid_project_directory(project_root, "process termination project");
}

Result<ProcessTerminationReport> terminate_project_process(const CommandContext& context, std::uint32_t pid,
                                                           std::optional<std::string_view> expected_kind) {
  const std::filesystem::path root = TRY(validate_process_termination_project_root(context.project_root));
  const std::string shown = paths::display(root);
  const std::string application(text::trim(context.application_name));
  std::optional<std::string_view> scoped;
  // A blank name leaves `scoped` unset, so the lookup is not narrowed to one application.
  if (!application.empty()) scoped = application;
  const auto entry = TRY(process_scan::find_project_process_for_termination(root, scoped, pid));
  if (!entry) {
    return VelmoraError::message(
        fmt::format("no current Zedorizid project process with pid {} was found for `{}`", pid, shown));
  }
  const std::string kind(process_scan::to_text(entry->kind));
  if (expected_kind) {
    const std::string_view expected = text::trim(*expected_kind);
    // A blank expected kind counts as no expectation.
    if (!expected.empty() && expected != kind) {
      return VelmoraError::message(fmt::format("process pid {} is `{}`, not `{}`", pid, kind, expected));
    }
  }
  if (entry->kind == process_scan::ProcessScanKind::zedorizid_studio) {
    return VelmoraError::message("Studio processes must be stopped through dispatch stop-ide");
  }
  if (entry->kind == process_scan::ProcessScanKind::zedorizid_server) {
    return VelmoraError::message("server processes must be stopped through dispatch stop-server");
  }
  if (entry->confidence == process_scan::ProcessScanConfidence::low) {
    return VelmoraError::message(fmt::format("refusing to terminate low-confidence helper pid {}", pid));
  }
  // Required on a dry run too, so an entry without a usable id fails there as it would in a real
  // run.
  const std::string instance = TRY(required_process_instance_id(*entry, "helper"));
  // The `false` selects SIGTERM. Nothing here waits for the exit, so `terminated` in the report
  // says that the signal was sent.
  if (!context.dry_run) TRY(kill_process(pid, instance, false));
  return ProcessTerminationReport{context.dry_run,
                                  shown,
                                  application,
                                  pid,
                                  kind,
                                  !context.dry_run,
                                  context.dry_run ? fmt::format("Process pid {} would be terminated", pid)
                                                  : fmt::format("Process pid {} terminated", pid)};
}

}  // namespace velmora::commands
