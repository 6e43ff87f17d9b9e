#pragma once
// A launch that samples only while its exact process instance is the one it was bound to. Once
// the process is gone, replaced, unreadable or its performance data fails, the monitor stops
// for good and only `finish` remains.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "error/result.hpp"
#include "process_scan/instance_id.hpp"
#include "server_memory_monitor/sample_stream.hpp"
#include "server_memory_tuning/launch.hpp"

namespace velmora::server_memory_monitor {

using server_memory_tuning::CompletedServerMemoryLaunch;
using server_memory_tuning::LaunchOutcome;
using server_memory_tuning::ServerMemoryLaunch;

// The state of the monitored pid: process_scan's, except that a zombie of the expected instance
// reads as absent. It has exited; only its reaping is pending, and its pid cannot be reused
// before that.
process_scan::ProcessInstanceState monitored_instance_state(std::uint32_t pid, std::string_view expected_instance_id);

enum class ExactInstanceStopReason { Exited, IdentityUnreadable, IdentityChanged, TelemetryFailed };

struct Sampled {
  GcSample sample;
};
struct NotCurrent {
  ExactInstanceStopReason reason;
};
using ExactInstanceSampleStatus = std::variant<Sampled, NotCurrent>;

class ExactInstanceMemoryMonitor {
 public:
  explicit ExactInstanceMemoryMonitor(ServerMemoryLaunch launch) : launch_(std::move(launch)) {}

  // Proves the instance, reads one sample (the stream's next sample falls due 5 s later either
  // way), proves the instance again and records the sample. A failed read stops the monitor
  // and fails with the read's error; a refused sample fails and leaves the monitor current.
  Result<ExactInstanceSampleStatus> collect_sample_if_current(GcSampleStream& stream);

  // The completed launch: out_of_memory when asked for, else the outcome the monitor stopped
  // with, else `requested`.
  Result<CompletedServerMemoryLaunch> finish(std::uint64_t finished_at_unix_ms, LaunchOutcome requested) &&;

  ServerMemoryLaunch& launch() noexcept { return launch_; }
  const std::optional<ExactInstanceStopReason>& instance_state() const noexcept { return instance_state_; }

 private:
  // The stop reason the probe found, or nothing while the instance is current.
  std::optional<ExactInstanceStopReason> probe_identity() const;
  void stop(ExactInstanceStopReason reason);

  ServerMemoryLaunch launch_;
  std::optional<ExactInstanceStopReason> instance_state_;
  std::optional<LaunchOutcome> terminal_outcome_;
};

}  // namespace velmora::server_memory_monitor
