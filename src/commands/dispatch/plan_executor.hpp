#pragma once
// Runs one command plan against one context, step after step: one ExecutedStep per completed
// step, the first failing step's error ending the plan (nothing rolled back, the executed steps
// discarded). Between and inside steps it re-proves the native parent ownership of a bound run,
// and `interrupt` (SIGINT or SIGTERM of the engine, the cancel marker) ends it at its next wait.
// Blocking; the caller's thread runs the steps.

#include <string>
#include <vector>

#include "commands/dispatch/command_context.hpp"
#include "commands/dispatch/command_plan.hpp"
#include "error/result.hpp"
#include "rt/wait.hpp"

namespace velmora::commands {

Result<CommandExecutionReport> execute_plan(CommandPlan plan, const CommandContext& context,
                                            const rt::Interrupt& interrupt = rt::Interrupt::none());

// Appends "{description}: status {status}" (0 without one) and the step's stdout, when not blank,
// to the stdout lines, and its stderr, when not blank, to the stderr lines.
void append_executed_step_output(std::vector<std::string>& stdout_lines, std::vector<std::string>& stderr_lines,
                                 ExecutedStep step);

// The error of a plan the engine's interruption ended: "dispatch cancelled before {what}".
VelmoraError dispatch_cancelled_error(std::string_view what);

}  // namespace velmora::commands
