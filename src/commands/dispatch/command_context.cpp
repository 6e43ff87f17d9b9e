/*
 * Builds the context of a dispatched command and guards the values that identify other processes.
 * The expected server is accepted only as a complete, well-formed pair, and the native parent is
 * checked again on request.
 */
#include "commands/dispatch/command_context.hpp"

#include <cstdlib>

#include "text/text.hpp"

namespace velmora::commands {

CommandContext CommandContext::create(std::filesystem::path project_root) {
  CommandContext context(std::move(project_root));
  // A value that is not valid UTF-8 is treated as if the variable were unset.
  if (const char* command = std::getenv("GW_STOP_SERVER_COMMAND"); command != nullptr && text::is_valid_utf8(command)) {
    context.stop_server_command = command;
  }
  return context;
}

void CommandContext::set_build_cancel_file(std::optional<std::filesystem::path> marker) {
  build_cancel_file_ = std::move(marker);
  cancellation_flag_->store(false, std::memory_order_release);
}

void CommandContext::set_native_parent_ownership(std::optional<native_parent::NativeParentOwnership> ownership) {
  native_parent_ownership_ = std::move(ownership);
}

Status CommandContext::ensure_native_parent_ownership() const {
  // Without a recorded parent there is nothing to prove, so the check succeeds.
  if (!native_parent_ownership_) return {};
  return native_parent_ownership_->ensure_current();
}

// Both values set the identity and two absent ones clear it. A rejected call returns before any
// assignment, so the previous identity stays.
Status CommandContext::set_expected_server_process_identity(std::optional<std::uint32_t> pid,
                                                            std::optional<std::string> process_instance_id) {
  if (pid.has_value() != process_instance_id.has_value()) {
    return VelmoraError::message("the expected server PID and process identity must be provided together");
  }
  if (!pid) {
    expected_server_.reset();
    return {};
  }
  // Surrounding whitespace is rejected, not trimmed: " abc" fails while "abc" passes.
  if (*pid == 0 || process_instance_id->empty() || text::trim(*process_instance_id) != *process_instance_id) {
    return VelmoraError::message("the expected server process identity is invalid");
  }
  expected_server_ = ExpectedServerProcess{*pid, std::move(*process_instance_id)};
  return {};
}

CommandContext context_with_application_name(const CommandContext& context, std::string_view application_name) {
  CommandContext copy = context;
  copy.application_name = std::string(application_name);
  return copy;
}

}  // namespace velmora::commands
