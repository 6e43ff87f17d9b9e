#pragma once
// The values of one engine run: its result, the runner's typed failures, and the deadline kinds
// callers choose from. Failures carry no message texts of their own; callers word them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "error/error.hpp"
#include "error/io_error.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

struct EngineCommandResult {
  std::int32_t status = 0;  // always 0 in a returned result
  std::string stdout;
  std::string stderr;
  double duration = 0;  // seconds

  // Standard error trimmed, then standard output trimmed; empty pieces dropped, the rest joined
  // by one line feed.
  std::string combinedOutput() const;
  bool operator==(const EngineCommandResult&) const = default;
};

struct EngineCommandError {
  struct BinaryNotFound {
    std::string message;
    bool operator==(const BinaryNotFound&) const = default;
  };
  struct BinaryNotExecutable {
    std::string path;
    bool operator==(const BinaryNotExecutable&) const = default;
  };
  struct InvalidWorkingDirectory {
    std::string path;
    bool operator==(const InvalidWorkingDirectory&) const = default;
  };
  struct InvalidCooperativeCancellationFile {
    std::string location;
    bool operator==(const InvalidCooperativeCancellationFile&) const = default;
  };
  struct StandardInputWriteFailed {
    std::string description;
    bool operator==(const StandardInputWriteFailed&) const = default;
  };
  struct NonZeroExit {
    std::int32_t status = 0;
    std::string stderr;
    bool operator==(const NonZeroExit&) const = default;
  };
  struct TimedOut {
    bool operator==(const TimedOut&) const = default;
  };
  std::variant<BinaryNotFound, BinaryNotExecutable, InvalidWorkingDirectory, InvalidCooperativeCancellationFile,
               StandardInputWriteFailed, NonZeroExit, TimedOut>
      value;
  bool operator==(const EngineCommandError&) const = default;

  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
};

// The caller's task was cancelled.
struct CancellationError {
  bool operator==(const CancellationError&) const = default;
};

// A failure of the platform (starting the child, creating a directory), its error unchanged.
struct PlatformError {
  IoError error;
  bool operator==(const PlatformError& other) const { return error.os_errno == other.error.os_errno; }
};
PlatformError platformError(const VelmoraError& error);

// An engine client's own refusal of its input or of a report.
struct ProcessScannerClientInputError {
  std::string message;
  bool operator==(const ProcessScannerClientInputError&) const = default;
};

enum class IdeaBuildMonitorBatchError { invalidRequest, payloadTooLarge };

// Every way an engine call can fail, as the call passes it on.
using EngineCallError = std::variant<EngineCommandError, CancellationError, PlatformError, DecodingError,
                                     ProcessScannerClientInputError, IdeaBuildMonitorBatchError>;

template <class T>
using EngineResult = std::expected<T, EngineCallError>;

// A description of the failure in words (what the failure gate and the logs show).
std::string describe(const EngineCallError& error);

// The finite or cancellation-driven deadline of a run.
struct EngineCommandExecutionDeadline {
  static EngineCommandExecutionDeadline finite(double seconds) { return {seconds}; }
  static EngineCommandExecutionDeadline cancellationDriven() { return {std::nullopt}; }
  std::optional<double> timeoutSeconds() const { return seconds_; }
  bool operator==(const EngineCommandExecutionDeadline&) const = default;

 private:
  EngineCommandExecutionDeadline(std::optional<double> seconds) : seconds_(seconds) {}
  std::optional<double> seconds_;
};

}  // namespace velmora::mac
