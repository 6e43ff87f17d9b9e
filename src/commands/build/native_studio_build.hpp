#pragma once
// The native Studio route of a Build: a Build that may run inside the exactly matching Studio the
// user has open goes there instead of compiling outside it. The route takes the project's operation
// boundary, stops and settles the standalone broker, holds the exclusion lease, sizes the build
// process from the learned profile, proves the exact Studio again and hands the Build to it
// (native_build_forwarding). A heap failure Studio's logs prove is learned and forwarded once more
// with the larger heap. Once forwarded, nothing falls back; a dry run describes what would be
// forwarded. Blocking: process scans, discovery, leases, the Build in Studio.

#include <filesystem>
#include <optional>
#include <string>

#include "build_accelerator/locks.hpp"
#include "error/result.hpp"
#include "native_build_forwarding/native_build.hpp"
#include "process/process_output.hpp"
#include "rt/deadline.hpp"

namespace velmora::commands {

struct NativeStudioBuildAttempt {
  std::filesystem::path project_root;
  std::optional<rt::Clock::time_point> foreground_deadline;
  // The driver's operation-lease slot; a real run fills an empty one.
  std::optional<build_accelerator::BuildAcceleratorOperationLease>* operation_lease = nullptr;
  std::optional<std::string> application;
  std::optional<std::filesystem::path> ide_app;
  std::optional<std::filesystem::path> cancel_file;
  bool dry_run = false;
  bool accept_compiler_errors = false;
  int before_launch_provider = 0;
  bool block_build_on_low_memory = false;
  bool boundary_held = false;
};

// "{label} failed with confirmed build-process memory exhaustion ({kind}): {message}" for a
// report whose kind responds to a larger Java heap; nothing otherwise.
std::optional<std::string> confirmed_native_studio_oom_context(
    const native_build_forwarding::IntellijIncrementalBuildReport& report);

// No result: no exact running Studio (the driver goes on); a result: the Build's output; an
// error ends the Build.
Result<std::optional<process::ProcessOutput>> run_native_studio_build_if_running(
    const NativeStudioBuildAttempt& attempt);

}  // namespace velmora::commands
