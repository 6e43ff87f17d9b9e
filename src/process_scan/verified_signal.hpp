#pragma once
// The only way to signal a process the engine did not just spawn: a handle bound to one
// exact process instance, so that a signal never reaches a later process on the same pid.
//
// Binding (open_verified_unix_process_signal_handle) reads the instance id, opens a pidfd,
// checks that the process acts as the engine's effective user, and reads the instance id
// again; a pidfd opened between two equal readings names exactly that instance. From then
// on the pidfd, not the pid, names the process.

#include <cstdint>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "jps_records/exact_process_capability.hpp"
#include "jps_state/process_settlement.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::process_scan {

class VerifiedUnixProcessSignalHandle final : public headless_jps::ExactUnixProcessCapability {
 public:
  VerifiedUnixProcessSignalHandle(VerifiedUnixProcessSignalHandle&&) noexcept = default;
  VerifiedUnixProcessSignalHandle& operator=(VerifiedUnixProcessSignalHandle&&) noexcept = default;

  std::uint32_t pid() const noexcept { return pid_; }
  const std::string& process_instance_id() const noexcept { return process_instance_id_; }

  // Sends SIGTERM (15) or SIGKILL (9) to the bound instance; any other number is refused
  // and nothing is sent. An instance that has exited (reaped or not) counts as success.
  // Other failures are the Io error of pidfd_send_signal.
  Status signal(std::int32_t signal) const;

  // True once the bound instance has exited (a zombie included), false while it runs.
  // Never blocks.
  Result<bool> is_exited() const;

  std::expected<void, std::string> signal_exact(std::int32_t signal) override;
  std::expected<bool, std::string> is_exited_exact() override;

 private:
  friend Result<VerifiedUnixProcessSignalHandle> open_verified_unix_process_signal_handle(std::uint32_t,
                                                                                          std::string_view);
  VerifiedUnixProcessSignalHandle(std::uint32_t pid, std::string id, platform::UniqueFd pidfd) noexcept
      : pid_(pid), process_instance_id_(std::move(id)), pidfd_(std::move(pidfd)) {}

  std::uint32_t pid_ = 0;
  std::string process_instance_id_;
  platform::UniqueFd pidfd_;
};

// Binds a handle to the instance `expected_instance_id` of `pid`. Every failure is a
// Message naming the pid: the identity unavailable or changed before binding, a pid
// above the signed 32-bit range, a pidfd that cannot be opened, a process acting as
// another user, the identity gone or changed during binding. Reads /proc only; never waits.
Result<VerifiedUnixProcessSignalHandle> open_verified_unix_process_signal_handle(std::uint32_t pid,
                                                                                 std::string_view expected_instance_id);

// The binder through which the broker's settlement reaches a recorded process.
headless_jps::ExactProcessBinder verified_process_binder();

}  // namespace velmora::process_scan
