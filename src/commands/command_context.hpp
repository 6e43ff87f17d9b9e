#pragma once
// The context of one dispatched project command: the project, the selected Application and IDE,
// the project's published name, the monitoring settings, the dry-run flag, the Build cancellation
// marker with its shared armed flag, the lifecycle correlation id and event sink of a native
// lifecycle session, the server-start low-memory setting, the expected server identity, the native
// parent and the stop-server command. A plain value owned by the dispatch; the armed flag and the
// sink are shared by its copies.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/monitoring_config.hpp"
#include "monitoring/event_sink.hpp"

namespace velmora::commands {

class CommandContext {
 public:
  // The context of a project root: everything else absent or off; the stop-server command from
  // "GW_STOP_SERVER_COMMAND" (read now) until an option sets one. C++ spells `new` as `create`.
  static CommandContext create(std::filesystem::path project_root);

  std::filesystem::path project_root;
  std::optional<std::string> application_name;
  std::optional<std::string> project_name;
  // A copy of the configuration's monitoring section; the defaults (monitoring off) without one.
  config::MonitoringConfig monitoring;
  bool dry_run = false;
  std::optional<std::filesystem::path> ide_app_path;
  // Set by the dispatcher only under a native lifecycle session.
  std::optional<std::string> lifecycle_correlation_id;
  // The lifecycle notification sink of a run bound to a native lifecycle session; null otherwise.
  monitoring::EventSinkRef lifecycle_sink;
  // The server-start low-memory setting: resolved for a named start-server or restart-server.
  bool server_start_memory_preference_resolved = false;
  bool server_start_block_on_low_memory = true;
  std::optional<std::uint32_t> expected_server_pid;
  std::optional<std::string> expected_server_process_instance_id;
  std::optional<std::uint32_t> native_parent_pid;
  std::optional<std::string> stop_server_command;

  // Sets the Build cancellation marker and disarms it.
  void set_build_cancel_file(std::optional<std::filesystem::path> marker);
  // The server start arms the marker when it reaches a before-launch Build.
  void arm_build_cancel_file() const noexcept;
  const std::optional<std::filesystem::path>& build_cancel_file() const noexcept { return build_cancel_file_; }
  // The marker handed to a Build: only an armed one.
  std::optional<std::filesystem::path> armed_build_cancel_file() const;

 private:
  explicit CommandContext(std::filesystem::path root) : project_root(std::move(root)) {}
  std::optional<std::filesystem::path> build_cancel_file_;
  std::shared_ptr<std::atomic<bool>> build_cancel_armed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velmora::commands
