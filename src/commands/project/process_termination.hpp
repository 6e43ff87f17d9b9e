#pragma once
// Ending one helper process of a project (an IDE build helper or a server helper) after a fresh
// scan proves it belongs to the project, is of the expected kind and is confidently classified.
// Studio and the server are refused: they have their own exact stop plans. Blocking (one scan).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch/command_context.hpp"
#include "error/result.hpp"

namespace velmora::commands {

struct ProcessTerminationReport {
  bool dry_run = false;
  std::string project_root;
  std::string application_name;
  std::uint32_t pid = 0;
  std::string kind;
  bool terminated = false;
  std::string message;
};

// The project directory validation for "process termination project"; the canonical root.
Result<std::filesystem::path> validate_process_termination_project_root(const std::filesystem::path& project_root);

// A dry run proves everything and signals nothing.
Result<ProcessTerminationReport> terminate_project_process(const CommandContext& context, std::uint32_t pid,
                                                           std::optional<std::string_view> expected_kind);

}  // namespace velmora::commands
