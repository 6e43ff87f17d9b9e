/*
 * Builds engine run descriptions that differ in how much standard output they keep, and words the
 * error for too much output.
 */
#include "workspace_client/workspace_calls.hpp"

namespace velmora::mac {

WorkspaceCommandRun WorkspaceCommandRun::retained(std::vector<std::string> arguments, double timeoutSeconds) {
  WorkspaceCommandRun run;
  run.arguments = std::move(arguments);
  run.timeoutSeconds = timeoutSeconds;
  return run;
}

WorkspaceCommandRun WorkspaceCommandRun::whole(std::vector<std::string> arguments, double timeoutSeconds) {
  auto run = retained(std::move(arguments), timeoutSeconds);
  // Clearing the limit drops the retained default of 262,144 bytes, which leaves the ceiling as
  // the bound.
  run.stdoutCaptureLimit = std::nullopt;
  return run;
}

std::string workspaceOutputCeilingMessage(std::string_view subcommand) {
  return "Engine output of " + std::string(subcommand) + " exceeded " +
         std::to_string(WorkspaceCommandRun::outputCeilingBytes / (1024 * 1024)) + " MiB; the run was refused.";
}

}  // namespace velmora::mac
