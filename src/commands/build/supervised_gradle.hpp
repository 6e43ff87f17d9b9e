#pragma once
// A planned fixed Gradle command run as an app-owned supervised build: admitted to build memory,
// bound to the admitted heaps, started behind the exec gate in its own session and process group,
// its reservation and the Build Accelerator execution fence handed to the exact child before the
// gate opens, finalised after the group ended, and retried once with a larger learned heap after a
// Java heap failure. Also the fixed compile route of a Build around it (guards, runtime proof,
// leases in order, the required idea-gclasses alignment, the RAvuz receipt) and the classification
// of a supervised terminal. Blocks the calling thread for the whole run. Cancellation is the
// marker or the engine's own interruption (SIGINT, SIGTERM), which settles the child's group.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "build_accelerator/fence.hpp"
#include "build_accelerator/locks.hpp"
#include "build_memory_tuning/profile_key.hpp"
#include "error/result.hpp"
#include "jps_broker/ravuz_guard.hpp"
#include "process/command_spec.hpp"
#include "process/process_output.hpp"
#include "process/supervised_run.hpp"
#include "ravuz_classpath_bridge/bridge.hpp"
#include "rt/deadline.hpp"

namespace velmora::commands {

inline constexpr std::chrono::seconds kForegroundBuildDeadline{210};

// Cancelled: BuildCancelled "Build was cancelled before completion[: {detail}]"; status 0: the
// output; another status: CommandFailed with the program, status and detail.
Result<process::ProcessOutput> supervised_build_outcome(const process::CommandSpec& command,
                                                        const process::SupervisedTerminal& terminal);

// The end of an app-owned Build.
template <class T>
struct AppOwnedBuildTerminal {
  enum class Kind { Completed, Failed, Cancelled };
  Kind kind = Kind::Completed;
  std::optional<T> value;
  std::optional<VelmoraError> error;
  std::optional<std::string> cancellation;

  static AppOwnedBuildTerminal of(Result<T> result) {
    if (result) return {Kind::Completed, std::move(*result), std::nullopt, std::nullopt};
    if (const auto* cancelled = result.error().template as<VelmoraError::BuildCancelled>()) {
      return {Kind::Cancelled, std::nullopt, std::nullopt, cancelled->text};
    }
    return {Kind::Failed, std::nullopt, std::move(result.error()), std::nullopt};
  }
  Result<T> into_result() &&;
};

struct SupervisedGradleRun {
  std::optional<rt::Clock::time_point> deadline;
  std::filesystem::path project_root;
  const process::CommandSpec* command = nullptr;
  std::string label;
  build_accelerator::BuildAcceleratorBuildLease* build_lease = nullptr;
  std::optional<std::filesystem::path> cancel_file;
  const build_memory_tuning::BuildMemoryProfileKey* profile_key = nullptr;
  const build_accelerator::BuildAcceleratorOperationLease* operation_lease = nullptr;
  bool focused_ravuz = false;
  bool capacity_enforcement = false;
  // A Build Accelerator fallback: admission failures name why the broker was not used, and a
  // cancelled wrapper reports that the project wrapper client stopped.
  bool accelerator_fallback = false;
  std::optional<std::string> fallback_reason;
  // A focused RAvuz suite's receipt and classpath bridge: proved before the spawn and again inside
  // the exec gate, right before the suite is released.
  const ravuz_classpath_bridge::PreparedRavuzClasspath* ravuz_classpath = nullptr;
  // A focused RAvuz suite's retained READY compiler: proved before the spawn and again inside the
  // exec gate, so a failure leaves the suite unreleased.
  const headless_jps::ravuz_guard::RetainedRavuzBroker* retained_ravuz = nullptr;
};

Result<process::ProcessOutput> run_supervised_fixed_gradle_command(const SupervisedGradleRun& run);

struct FixedCompileRequest {
  std::filesystem::path project_root;
  std::optional<std::string> application;
  std::optional<std::filesystem::path> ide_home;
  std::optional<std::filesystem::path> planned_java_home;
  std::optional<std::filesystem::path> cancel_file;
  std::string label;
  process::CommandSpec command;
  bool capacity_enforcement = false;
};

Result<process::ProcessOutput> run_fixed_gradle_compile_and_sync(const FixedCompileRequest& request);

template <class T>
Result<T> AppOwnedBuildTerminal<T>::into_result() && {
  switch (kind) {
    case Kind::Completed:
      return std::move(*value);
    case Kind::Failed:
      return std::unexpected(std::move(*error));
    case Kind::Cancelled:
      break;
  }
  std::string text = cancellation.value_or("");
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) text = "Build was cancelled before completion";
  return std::unexpected(VelmoraError(VelmoraError::BuildCancelled{std::move(text)}));
}

}  // namespace velmora::commands
