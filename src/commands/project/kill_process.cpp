/*
 * Binds the pid and its instance id to a verified handle, then sends one signal through that
 * handle, not to the bare pid.
 */
#include "commands/project/kill_process.hpp"

#include <csignal>

#include "process_scan/verified_signal.hpp"

namespace velmora::commands {

Result<SignalledProcess> kill_process(std::uint32_t pid, std::string_view process_instance_id, bool force) {
  const auto handle = TRY(process_scan::open_verified_unix_process_signal_handle(pid, process_instance_id));
  TRY(handle.signal(force ? SIGKILL : SIGTERM));
  return SignalledProcess{};
}

}  // namespace velmora::commands
