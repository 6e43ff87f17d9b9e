#pragma once
// The context of one dispatched project command: the project and its selected Application, every
// option that governs the plan's steps, and the bindings of a signed native lifecycle request. A
// plain value built once per request and read-only from the first step on; only the cancellation
// flag and the lifecycle sink are shared between copies.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/monitoring_config.hpp"
#include "error/result.hpp"
#include "monitoring/event_sink.hpp"
#include "native_parent/native_parent.hpp"

namespace velmora::commands {

// The server launch profile that selects the server heap.
enum class LaunchProfile { normal, lightweight };

// The exact identity of the server a request was made for: a non-zero pid and a non-empty
// instance id without surrounding white space.
struct ExpectedServerProcess {
  std::uint32_t pid = 0;
  std::string process_instance_id;
  bool operator==(const ExpectedServerProcess&) const = default;
};

class CommandContext {
 public:
  // The context of a project root with the defaults; the stop-server command from
  // "GW_STOP_SERVER_COMMAND" (read now, when set and valid UTF-8). C++ spells `new` as `create`.
  static CommandContext create(std::filesystem::path project_root);

  std::filesystem::path project_root;
  std::string application_name = "Server";
  // A copy of the configuration's monitoring section; the defaults without one.
  config::MonitoringConfig monitoring;
  std::optional<std::string> project_name;
  std::optional<std::string> stop_server_command;
  std::optional<std::filesystem::path> confirm_project_delete;
  std::optional<std::string> lifecycle_session;
  std::optional<std::filesystem::path> ide_app_path;
  // The correlation id of a bound native lifecycle session, carried by a signed Start's events.
  std::optional<std::string> lifecycle_correlation_id;
  std::chrono::milliseconds step_timeout{30'000};
  std::chrono::milliseconds poll_interval{500};
  // The lifecycle notification sink of a run bound to a native lifecycle session; null otherwise.
  monitoring::EventSinkRef lifecycle_sink;
  bool force_close_ide_on_timeout = true;
  bool dry_run = false;
  LaunchProfile launch_profile = LaunchProfile::normal;
  bool build_accelerator = false;
  bool block_server_start_on_low_memory = true;
  bool start_memory_preference_applied = false;

  // Replaces the Build cancel marker and clears the shared cancellation flag.
  void set_build_cancel_file(std::optional<std::filesystem::path> marker);
  const std::optional<std::filesystem::path>& build_cancel_file() const noexcept { return build_cancel_file_; }

  void set_native_parent_ownership(std::optional<native_parent::NativeParentOwnership> ownership);
  const std::optional<native_parent::NativeParentOwnership>& native_parent_ownership() const noexcept {
    return native_parent_ownership_;
  }
  // Succeeds at once without an ownership; otherwise its ensure_current.
  Status ensure_native_parent_ownership() const;

  // Both or neither: "the expected server PID and process identity must be provided together";
  // a pid of 0, an empty id or one with surrounding white space: "the expected server process
  // identity is invalid". Unchanged on failure.
  Status set_expected_server_process_identity(std::optional<std::uint32_t> pid,
                                              std::optional<std::string> process_instance_id);
  const std::optional<ExpectedServerProcess>& expected_server() const noexcept { return expected_server_; }

  // The flag every copy shares: set when the request is cancelled.
  void request_cancellation() const noexcept { cancellation_flag_->store(true, std::memory_order_release); }
  bool cancellation_requested() const noexcept { return cancellation_flag_->load(std::memory_order_acquire); }

 private:
  explicit CommandContext(std::filesystem::path root) : project_root(std::move(root)) {}
  std::optional<std::filesystem::path> build_cancel_file_;
  std::optional<native_parent::NativeParentOwnership> native_parent_ownership_;
  std::optional<ExpectedServerProcess> expected_server_;
  std::shared_ptr<std::atomic<bool>> cancellation_flag_ = std::make_shared<std::atomic<bool>>(false);
};

// A full copy acting on another Application of the same project; the cancellation flag and the
// lifecycle sink stay shared.
CommandContext context_with_application_name(const CommandContext& context, std::string_view application_name);

}  // namespace velmora::commands
