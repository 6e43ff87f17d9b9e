#include "cli/definition.hpp"
#include "cli/option_builders.hpp"

// monitor-ide … invalidate-server-readiness: the IDE and IDE-build watchers, the process scan,
// the login-readiness refresh and invalidation, and the lifecycle notification outbox commands.
// Option order is the record's field order.

namespace velmora::cli {
namespace {

Option project_name(std::string_view help) {
  return Option{.id = "project_name", .kind = ValueKind::text, .help = help};
}

}  // namespace

std::vector<Command> monitoring_and_readiness_commands() {
  return {
      Command{
          .name = "monitor-ide",
          .record = "MonitorIde",
          .about = "Watch the project's IDE processes and re-apply its IDE logging plan when an IDE exits",
          .options = {project_root(Presence::required, common_help::project_root)},
      },
      Command{
          .name = "monitor-idea-builds",
          .record = "MonitorIdeaBuilds",
          .about = "Tail the project's IDE logs and publish the lifecycle events of each IDE build",
          .options = {project_root(Presence::required, common_help::project_root),
                      application_name(Presence::required, common_help::application_name),
                      project_name("Display name of the project in the build notifications"),
                      Option{.id = "correlation_id",
                             .kind = ValueKind::text,
                             .help = "Correlation identifier set on the build events this watcher publishes"},
                      parent_pid(
                          Presence::optional,
                          "Process id of the process that started this watcher; the watcher ends once it has exited")},
      },
      Command{
          .name = "monitor-idea-builds-batch",
          .record = "MonitorIdeaBuildsBatch",
          .about = "Run one IDE-build watcher per target until the parent exits",
          .options = {Option{.id = "targets_json",
                             .kind = ValueKind::text,
                             .presence = Presence::required,
                             .help = "JSON array of 1 to 32 objects with project_root, application_name and "
                                     "optionally project_name"},
                      parent_pid(
                          Presence::required,
                          "Process id of the process that started this watcher; the watcher ends once it has exited")},
      },
      Command{
          .name = "prepare-ide-monitoring",
          .record = "PrepareIdeMonitoring",
          .about = "Reconcile the project's IDE logging, console capture and build cancel observer",
          .options = {project_root(Presence::required, common_help::project_root),
                      Option{.id = "ide_app_path",
                             .kind = ValueKind::path,
                             .help = "The IDE application bundle the command works with"},
                      Option{.id = "dry_run",
                             .kind = ValueKind::flag,
                             .help = "Report the planned steps without changing anything"},
                      pretty(common_help::pretty)},
      },
      Command{
          .name = "scan-processes",
          .record = "ScanProcesses",
          .about = "Observe the host's processes and print the classified process snapshot",
          .options = {project_root(Presence::optional, "Narrow the classification to this Zedorizid project"),
                      application_name(Presence::optional, common_help::application_name),
                      Option{.id = "max_results",
                             .kind = ValueKind::count,
                             .help = "The most process entries the snapshot holds"},
                      pretty(common_help::pretty)},
      },
      Command{
          .name = "refresh-server-readiness",
          .record = "RefreshServerReadiness",
          .about = "Probe the Application's server login page and record or invalidate its readiness",
          .options = {project_root(Presence::required, common_help::project_root),
                      application_name(Presence::required, common_help::application_name),
                      project_name("Name shown in the server-ready notification"),
                      Option{.id = "notify_ready",
                             .kind = ValueKind::flag,
                             .help = "Publish the server-ready notification when this refresh confirms readiness"},
                      Option{.id = "timeout_ms",
                             .kind = ValueKind::u64,
                             .help = "Time limit of the login probe request in milliseconds"},
                      pretty(common_help::pretty)},
      },
      Command{
          .name = "drain-lifecycle-notifications",
          .record = "DrainLifecycleNotifications",
          .about = "Deliver the pending lifecycle and generic notifications through each enabled channel",
          .options = {pretty(common_help::pretty)},
      },
      Command{
          .name = "list-native-macos-lifecycle-notifications",
          .record = "ListNativeMacosLifecycleNotifications",
          .about = "Print the pending native lifecycle notifications for the app to deliver",
          .options = {pretty(common_help::pretty)},
      },
      Command{
          .name = "ack-native-macos-lifecycle-notification",
          .record = "AckNativeMacosLifecycleNotification",
          .about = "Record what the app did with one native lifecycle notification",
          .options = {Option{.id = "event_id",
                             .kind = ValueKind::text,
                             .presence = Presence::required,
                             .help = "Identifier of the lifecycle event, as listed in the batch"},
                      Option{.id = "outcome",
                             .kind = ValueKind::enumeration,
                             .presence = Presence::required,
                             .choices = {"delivered", "suppressed"},
                             .help = "What happened to the notification"},
                      Option{.id = "reason",
                             .kind = ValueKind::enumeration,
                             .choices = {"preference-disabled", "authorization-denied", "authorization-not-determined"},
                             .help = "Why the notification was suppressed (required with --outcome suppressed)"},
                      pretty(common_help::pretty)},
          .relations = {Relation{.kind = RelationKind::required_if_equals,
                                 .option = "reason",
                                 .others = {"outcome"},
                                 .value = "suppressed"}},
      },
      Command{
          .name = "invalidate-server-readiness",
          .record = "InvalidateServerReadiness",
          .about = "Forget the login readiness of the project's Application",
          .options = {project_root(Presence::required, common_help::project_root),
                      application_name(Presence::required, common_help::application_name), pretty(common_help::pretty)},
      },
  };
}

}  // namespace velmora::cli
