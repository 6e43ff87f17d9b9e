#pragma once
// What a server start hands the project build task driver for a before-launch Make, and how it
// reads a failed Make's message: the driver parameters of an IntelliJ before-launch Make and of a
// guarded fixed Make, and the recognition of a memory shortfall that the start reports as its own
// low-memory refusal. Pure functions; the start itself is not built yet.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/build/project_build_task.hpp"
#include "error/result.hpp"
#include "jps_records/build_records.hpp"

namespace velmora::commands {

// A before-launch Make as the launch configuration translated it.
struct BeforeLaunchMake {
  enum class Shape : std::uint8_t { IntellijMake, GuardedFixedMake };
  Shape shape = Shape::IntellijMake;
  std::string application;
  std::optional<std::filesystem::path> ide_app;  // an IntelliJ Make's own IDE app
  bool accept_compiler_errors = false;
  bool make_no_error_check = false;  // an IntelliJ Make's "MakeNoErrorCheck"
  headless_jps::HeadlessJpsBuildScope scope = headless_jps::HeadlessJpsBuildScope::Application;
  bool requires_alignment = false;  // a headless Make's marker
};

// What the start's dispatch gives every Make.
struct BeforeLaunchDispatch {
  std::filesystem::path project_root;
  std::optional<std::filesystem::path> ide_app;  // `--ide-app-path`
  bool dry_run = false;
  bool block_build_on_low_memory = true;
  std::optional<std::filesystem::path> armed_cancel_file;  // passed only once the start armed it
};

// The driver's parameters: an IntelliJ Make with the Build Accelerator, a guarded fixed Make
// without it. Refuses a project-wide scope and a headless Make that needs no alignment ("required
// idea-gclasses alignment is valid only for a guarded fixed Make").
Result<ProjectBuildTaskParameters> before_launch_build_task_parameters(const BeforeLaunchMake& make,
                                                                       const BeforeLaunchDispatch& dispatch);

// "Velmora blocked server start: insufficient memory for before-launch Build ({}). Settings >
// Workspace > Build and Server Startup > Block Build, tests and server start when memory is low."
// for a Make that failed for want of memory before any compiler ran; nothing otherwise.
std::optional<std::string> before_launch_memory_shortfall_refusal(std::string_view message);

}  // namespace velmora::commands
