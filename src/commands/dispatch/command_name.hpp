#pragma once
// The seventeen named command plans that `dispatch` runs, and their command-line spellings.
// A value is a plain enumerator, copied freely; spelling and parsing are total and allocate nothing.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace velmora::commands {

// Declaration order is the order of help, of the possible-values list and of matching.
enum class CommandName {
  StartIde,
  StopIde,
  CleanStartIde,
  HardCleanStartIde,
  StartServer,
  StopServer,
  ForceStopServer,
  RestartServer,
  RestartIde,
  CleanRestartIde,
  FullCleanRestartIde,
  CleanRestartServer,
  FullCleanRestartServer,
  EnableProductModelValidation,
  DisableProductModelValidation,
  OptimizeZedorizidServer,
  DeleteProject,
};

// Spellings indexed by the enumerator's value.
inline constexpr std::array<std::string_view, 17> command_name_spellings{
    "start-ide",
    "stop-ide",
    "clean-start-ide",
    "hard-clean-start-ide",
    "start-server",
    "stop-server",
    "force-stop-server",
    "restart-server",
    "restart-ide",
    "clean-restart-ide",
    "full-clean-restart-ide",
    "clean-restart-server",
    "full-clean-restart-server",
    "enable-product-model-validation",
    "disable-product-model-validation",
    "optimize-zedorizid-server",
    "delete-project",
};

// The command-line spelling ("start-ide").
constexpr std::string_view to_text(CommandName name) { return command_name_spellings[static_cast<std::size_t>(name)]; }

// Exact, case-sensitive match against the spellings; no trimming, prefixes or aliases.
constexpr std::optional<CommandName> parse_command_name(std::string_view word) {
  for (std::size_t i = 0; i < command_name_spellings.size(); ++i) {
    if (command_name_spellings[i] == word) return static_cast<CommandName>(i);
  }
  return std::nullopt;
}

}  // namespace velmora::commands
