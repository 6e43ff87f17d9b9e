#include "cli/definition.hpp"
#include "cli/option_builders.hpp"

// update-endpoints … notifications: the endpoint update, the server-log and server-memory
// commands, the stop/restart safety check and the notification test group.
// Option order is the record's field order.

namespace velmora::cli {
namespace {

// The exact server instance that a stream or a memory monitor is bound to.
std::vector<Option> server_instance() {
  return {
      Option{.id = "server_pid",
             .kind = ValueKind::u32,
             .presence = Presence::required,
             .help = "Process id of the server"},
      Option{.id = "process_instance_id",
             .kind = ValueKind::text,
             .presence = Presence::required,
             .help = "Exact process instance identifier of the server"},
      parent_pid(Presence::required,
                 "Process id of the process that keeps this command alive; the command ends when it exits"),
  };
}

// notifications <channel> test: the same two options on every channel, only the body's default differs.
Command notification_channel(std::string_view name, std::string_view record, std::string_view about,
                             std::string_view default_body) {
  return Command{
      .name = name,
      .record = record,
      .about = about,
      .subcommands = {Command{
          .name = "test",
          .record = "Test",
          .about = "Send one test notification through this channel as configured in --config",
          .options = {Option{.id = "title",
                             .kind = ValueKind::text,
                             .presence = Presence::defaulted,
                             .default_value = "Velmora",
                             .help = "Title of the test notification"},
                      Option{.id = "body",
                             .kind = ValueKind::text,
                             .presence = Presence::defaulted,
                             .default_value = default_body,
                             .help = "Text of the test notification"}},
      }},
  };
}

}  // namespace

std::vector<Command> server_log_and_memory_commands() {
  std::vector<Command> commands;

  commands.push_back(Command{
      .name = "update-endpoints",
      .record = "UpdateEndpoints",
      .about = "Update the project from version control when asked, then run the endpoint SQL against its database",
      .options = {project_root(Presence::required, common_help::project_root),
                  application_name(Presence::required,
                                   "Application run configuration whose gw.pc.env names the database environment"),
                  Option{
                      .id = "endpoints_script_prefix",
                      .kind = ValueKind::text,
                      .help =
                          "File name prefix of the endpoint SQL script (default: the environment name, capitalised)"},
                  Option{.id = "update_vcs_files",
                         .kind = ValueKind::flag,
                         .help = "Update the project from Git or TFVC before running the endpoint SQL"}},
  });

  commands.push_back(Command{
      .name = "watch-logs",
      .record = "WatchLogs",
      .about = "Tail the Application's server log until the server is ready, fails to start or the time runs out",
      .options = {project_root(Presence::required, common_help::project_root),
                  application_name(Presence::required, common_help::application_name),
                  Option{.id = "timeout_seconds", .kind = ValueKind::u64, .help = "Time limit of the tail in seconds"}},
  });

  {
    Command stream{
        .name = "stream-server-log",
        .record = "StreamServerLog",
        .about = "Stream the log of an exact running server as JSON lines",
        .options = {project_root(Presence::required, common_help::project_root),
                    application_name(Presence::required, common_help::application_name)},
    };
    for (auto& option : server_instance()) stream.options.push_back(std::move(option));
    commands.push_back(std::move(stream));
  }

  {
    Command monitor{
        .name = "monitor-server-memory",
        .record = "MonitorServerMemory",
        .about = "Sample an exact running server's heap until it exits and record the launch",
        .options = {project_root(Presence::required, common_help::project_root),
                    application_name(Presence::required, common_help::application_name),
                    environment(Presence::required, common_help::environment)},
    };
    for (auto& option : server_instance()) monitor.options.push_back(std::move(option));
    commands.push_back(std::move(monitor));
  }

  commands.push_back(Command{
      .name = "inspect-server-memory",
      .record = "InspectServerMemory",
      .about = "Print the learned server memory profile of one target, or the whole store without a target",
      .options = {project_root(Presence::optional, common_help::project_root),
                  application_name(Presence::optional, common_help::application_name),
                  environment(Presence::optional, common_help::environment), pretty(common_help::pretty)},
      // The three target options come together or not at all.
      .relations = {Relation{.kind = RelationKind::requires_all,
                             .option = "project_root",
                             .others = {"application_name", "environment"}},
                    Relation{.kind = RelationKind::requires_all,
                             .option = "application_name",
                             .others = {"project_root", "environment"}},
                    Relation{.kind = RelationKind::requires_all,
                             .option = "environment",
                             .others = {"project_root", "application_name"}}},
  });

  commands.push_back(Command{
      .name = "inspect-server-memory-batch",
      .record = "InspectServerMemoryBatch",
      .about = "Inspect the server memory of several targets under one process observation",
      .options = {targets_json("JSON array of 1 to 32 objects with project_root, application_name and environment")},
  });

  commands.push_back(Command{
      .name = "reset-server-memory",
      .record = "ResetServerMemory",
      .about = "Remove the learned server memory profiles and recorded launches of the project's Application",
      .options = {project_root(Presence::required, common_help::project_root),
                  application_name(Presence::required, common_help::application_name),
                  environment(Presence::required, common_help::environment), pretty(common_help::pretty)},
  });

  commands.push_back(Command{
      .name = "check-server-action-safety",
      .record = "CheckServerActionSafety",
      .about = "Decide whether stopping or restarting the Application's live server is safe now",
      .options = {project_root(Presence::required, common_help::project_root),
                  application_name(Presence::required, common_help::application_name),
                  Option{.id = "expected_pid",
                         .kind = ValueKind::u32,
                         .help = "Process id of the server the caller expects to act on"},
                  Option{.id = "expected_process_instance_id",
                         .kind = ValueKind::text,
                         .help = "Exact process instance identifier of that server"},
                  Option{.id = "action",
                         .kind = ValueKind::enumeration,
                         .presence = Presence::required,
                         .choices = {"stop-server", "restart-server"},
                         .help = "The action to be judged"},
                  Option{.id = "tail_lines",
                         .kind = ValueKind::count,
                         .help = "Number of trailing log lines the judgement reads"},
                  pretty(common_help::pretty)},
      .relations = {Relation{.kind = RelationKind::requires_all,
                             .option = "expected_pid",
                             .others = {"expected_process_instance_id"}},
                    Relation{.kind = RelationKind::requires_all,
                             .option = "expected_process_instance_id",
                             .others = {"expected_pid"}}},
  });

  commands.push_back(Command{
      .name = "notifications",
      .record = "Notifications",
      .about = "Send test notifications through the configured channels",
      .subcommands = {notification_channel("telegram", "Telegram", "Telegram notification channel",
                                           "Telegram notifications are connected."),
                      notification_channel("webex", "Webex", "Webex notification channel",
                                           "Webex notifications are connected."),
                      notification_channel("teams", "Teams", "Microsoft Teams notification channel",
                                           "Microsoft Teams notifications are connected.")},
  });

  return commands;
}

}  // namespace velmora::cli
