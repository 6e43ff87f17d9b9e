/*
 * Keeps the Build cancellation marker hidden until it is armed; setting a marker disarms it again.
 */
#include "commands/command_context.hpp"

#include <cstdlib>

namespace velmora::commands {

CommandContext CommandContext::create(std::filesystem::path project_root) {
  CommandContext context(std::move(project_root));
  if (const char* command = std::getenv("GW_STOP_SERVER_COMMAND")) context.stop_server_command = command;
  return context;
}

void CommandContext::set_build_cancel_file(std::optional<std::filesystem::path> marker) {
  build_cancel_file_ = std::move(marker);
  build_cancel_armed_->store(false, std::memory_order_release);
}

void CommandContext::arm_build_cancel_file() const noexcept {
  build_cancel_armed_->store(true, std::memory_order_release);
}

std::optional<std::filesystem::path> CommandContext::armed_build_cancel_file() const {
  // This acquire load pairs with the release store that arms the flag, so a reader that sees true
  // also sees what the arming thread wrote before.
  if (!build_cancel_armed_->load(std::memory_order_acquire)) return std::nullopt;
  return build_cancel_file_;
}

}  // namespace velmora::commands
