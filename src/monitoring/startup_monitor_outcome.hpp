#pragma once
// What one startup monitor returns. Whether a variant is a confirmed failure decides whether the
// launcher and the command plans report the start as failed.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "logs/log_tail.hpp"

namespace velmora::monitoring {

struct StartupMonitorOutcome {
  struct MonitoringDisabled {
    bool operator==(const MonitoringDisabled&) const = default;
  };
  // The spawn was aborted, or the log watch ended without a result.
  struct SpawnAbandoned {
    bool operator==(const SpawnAbandoned&) const = default;
  };
  struct BuildFailed {
    bool operator==(const BuildFailed&) const = default;
  };
  struct BuildStopped {
    bool operator==(const BuildStopped&) const = default;
  };
  // Ready line seen and login readiness verified.
  struct Ready {
    logs::LogTailResult result;
    bool operator==(const Ready&) const = default;
  };
  // A failure of a start bound to its exact app-owned process, or of the process watch.
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  // Startup failure in the log, log ended without readiness, or login readiness failed.
  struct StartupFailed {
    logs::LogTailResult result;
    bool operator==(const StartupFailed&) const = default;
  };
  struct TimedOut {
    logs::LogTailResult result;
    bool operator==(const TimedOut&) const = default;
  };
  // A monitoring failure not tied to an exact app-owned process, or no server in time and no log
  // result.
  struct Unconfirmed {
    std::string text;
    bool operator==(const Unconfirmed&) const = default;
  };
  // The exact server process exited before readiness.
  struct ServerStopped {
    std::uint32_t pid = 0;
    bool operator==(const ServerStopped&) const = default;
  };

  using Variant = std::variant<MonitoringDisabled, SpawnAbandoned, BuildFailed, BuildStopped, Ready, Failed,
                               StartupFailed, TimedOut, Unconfirmed, ServerStopped>;
  Variant value;

  // BuildFailed, Failed, StartupFailed, TimedOut and ServerStopped.
  bool is_confirmed_failure() const noexcept;
  // The user text of a confirmed failure (what the launcher and the command plans report);
  // nothing for the other variants. Defined with the startup log watch.
  std::optional<std::string> confirmed_failure_message() const;

  bool operator==(const StartupMonitorOutcome&) const = default;
};

}  // namespace velmora::monitoring
