#pragma once
// The engine command a dispatched Start, Stop, Force Stop or Restart runs: its argument list (the
// catalog template's, the lifecycle authority, the exact process a Stop or Restart acts on), its
// deadline and its added environment. The server login travels only in a Start's or Restart's
// environment, never on the command line.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "overview/overview_server_controls.hpp"
#include "private_state/login_probe_credentials.hpp"
#include "runner/command_catalog.hpp"
#include "server_ops/server_identity_fence.hpp"

namespace velmora::mac {

struct OverviewServerActionCommandInputs {
  EngineCommandTemplate commandTemplate;
  OverviewServerAction action = OverviewServerAction::start;
  std::string projectRoot;
  std::string applicationName;
  std::string configPath;  // already the effective path
  bool dryRun = false;
  ServerLaunchProfile serverLaunchProfile = ServerLaunchProfile::Case::normal;
  std::optional<std::string> ideAppPath;
  // Whether the exact Build Accelerator selection was verified (Start and Restart only).
  bool buildAcceleratorVerified = false;
  bool blockServerStartOnLowMemory = true;
  std::vector<std::string> lifecycleAuthorityArguments;
  std::optional<ServerActionSafetyTargetIdentity> expectedServerIdentity;
  ZedorizidLoginProbeCredentials loginCredentials;
};

struct OverviewServerActionCommand {
  std::vector<std::string> arguments;
  EngineCommandExecutionDeadline deadline = EngineCommandExecutionDeadline::finite(900);
  std::map<std::string, std::string> environment;
  bool operator==(const OverviewServerActionCommand&) const = default;
};

// The bound of a Start or Restart that carries the lifecycle authority: the engine would let it run
// without a limit, and a hung run would hold the key's phase, marker and readiness until quit.
inline constexpr double kAuthoritativeLifecycleTimeoutSeconds = 7200;

OverviewServerActionCommand makeOverviewServerActionCommand(const OverviewServerActionCommandInputs& inputs);

}  // namespace velmora::mac
