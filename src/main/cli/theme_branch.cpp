/*
 * Switches the minimal UI theme on or off, as a dry run if asked, and prints the report. With a
 * native parent the work runs under a watch on that parent, otherwise it's called directly; both
 * ways use the same `set` closure and end in the same print.
 */
#include "cli/theme_branch.hpp"

#include "cli/interruptions.hpp"
#include "cli/output.hpp"
#include "commands/web_resources/minimal_ui_theme.hpp"
#include "monitoring/native_app_parent.hpp"
#include "native_parent/native_parent.hpp"
#include "process/cancellation_marker.hpp"

namespace velmora::cli {

Status run_set_minimal_ui_theme(const Commands& command) {
  const std::filesystem::path root = command.path("project_root");
  // Any word but `on` counts as switching off.
  const bool enable = command.enumeration("enabled") == "on";
  const bool dry_run = command.flag("dry_run");
  std::optional<native_parent::NativeParentOwnership> parent;
  if (const auto pid = command.optional_number("native_parent_pid")) {
    // The parser admits only 32-bit pids.
    parent = TRY(monitoring::bind_native_app_parent_ownership(static_cast<std::uint32_t>(*pid)));
  }
  // Must come before both ways below, so that a signal during the build already leads to
  // cancellation.
  route_interruptions_to_cancellation();
  const auto set = [root, enable, dry_run] { return commands::web_resources::set_minimal_ui_theme(root, enable, dry_run); };
  theme::minimal::MinimalUiThemeReport report;
  if (parent) {
    // The build has no marker of its own: the parent's loss becomes the engine's interruption.
    const native_parent::NativeParentOwnership owner = *parent;
    // The watched operation returns only a Status, so the report comes out through this slot.
    // Shared ownership keeps it alive for the closure as well.
    auto value = std::make_shared<std::optional<theme::minimal::MinimalUiThemeReport>>();
    const native_parent::ParentWatch watch{[owner] {
      const bool current = owner.ensure_current().has_value();
      if (!current) process::request_build_interruption();
      return current;
    }};
    TRY(native_parent::run_lifecycle_operation_with_parent_watch(
        [value, set]() -> Status {
          value->emplace(TRY(set()));
          return ok();
        },
        watch, std::nullopt));
    // Reached only if the operation succeeded; the slot was filled by the closure's last step
    // before it returned ok.
    report = std::move(**value);
  } else {
    report = TRY(set());
  }
  write_stdout(theme::minimal::report_json(report, command.flag("pretty")) + "\n");
  return ok();
}

}  // namespace velmora::cli
