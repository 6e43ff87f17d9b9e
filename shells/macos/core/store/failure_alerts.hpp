#pragma once
// The alerts of failed engine commands, as every controller presents them.

#include <string>
#include <string_view>

#include "runner/command_failure_details.hpp"
#include "runner/engine_command.hpp"
#include "store/confirmations.hpp"

namespace velmora::mac {

// A non-zero exit shows the command's diagnostics (without restore progress lines) and offers the
// low-memory start switch when the engine refused a start for memory; any other error shows its
// description.
ServerActionSafetyAlert commandExecutionFailureAlert(const EngineCallError& error, const std::string& title,
                                                     const std::string& commandName);
// The command ran and failed (a non-zero exit or its time-out), rather than not starting or being
// cancelled.
bool isConfirmedCommandFailure(const EngineCallError& error);
// The alert of a command's failure details; it offers the low-memory start switch when `output`
// holds the engine's refusal of a start for memory.
ServerActionSafetyAlert alertFromFailureDetails(CommandFailureDetails details, std::string_view output);
// The output without the current restore progress lines (blank lines dropped), or a fixed text.
std::string databaseRestoreDiagnostics(std::string_view output);

}  // namespace velmora::mac
