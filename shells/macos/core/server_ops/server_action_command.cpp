/*
 * Assembles arguments, deadline and environment for one server action from plain inputs, without
 * running anything. The template's arguments come first, then the authority arguments, then the
 * expected process identity.
 */
#include "server_ops/server_action_command.hpp"

namespace velmora::mac {

OverviewServerActionCommand makeOverviewServerActionCommand(const OverviewServerActionCommandInputs& in) {
  const bool launches = in.action == OverviewServerAction::start || in.action == OverviewServerAction::restart;
  OverviewServerActionCommand command;
  command.arguments = in.commandTemplate.buildArguments(
      in.projectRoot, in.applicationName, in.configPath, in.dryRun, in.serverLaunchProfile, in.ideAppPath,
      launches ? std::optional(in.buildAcceleratorVerified) : std::nullopt, std::nullopt,
      launches ? std::optional(in.blockServerStartOnLowMemory) : std::nullopt);
  command.arguments.insert(command.arguments.end(), in.lifecycleAuthorityArguments.begin(),
                           in.lifecycleAuthorityArguments.end());
  if (in.expectedServerIdentity) {
    command.arguments.insert(command.arguments.end(),
                             {"--expected-server-pid", std::to_string(in.expectedServerIdentity->pid),
                              "--expected-server-process-instance-id", in.expectedServerIdentity->processInstanceID});
  }
  const bool authoritative = launches && !in.dryRun && !in.lifecycleAuthorityArguments.empty();
  command.deadline = in.commandTemplate.executionDeadline(authoritative);
  // A finite deadline from the template is kept; only one without a timeout is replaced by the
  // 7200 second bound.
  if (!command.deadline.timeoutSeconds())
    command.deadline = EngineCommandExecutionDeadline::finite(kAuthoritativeLifecycleTimeoutSeconds);
  if (launches) command.environment = in.loginCredentials.environment();
  return command;
}

}  // namespace velmora::mac
