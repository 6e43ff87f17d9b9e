// The engine command of a dispatched server action: argument order, the exact process a Stop acts
// on, the login only in a Start's environment, and the deadlines.

#include <gtest/gtest.h>

#include <algorithm>

#include "runner/command_catalog.hpp"
#include "server_ops/server_action_command.hpp"

namespace velmora::mac {
namespace {

using namespace std::string_literals;
using Strings = std::vector<std::string>;

// Builds commands from a filled-in input struct and compares argument list, environment and
// deadline with exact values, so a missing, extra or reordered argument shows up. inputs() gives
// both tests the same base, including a login for the Stop, and the id must name a template in the
// catalog because the result is dereferenced. Each test changes the struct step by step and builds
// again, so later expectations rest on the settings made before them.
OverviewServerActionCommandInputs inputs(const std::string& id, OverviewServerAction action) {
  OverviewServerActionCommandInputs in;
  in.commandTemplate = *CommandCatalog::templateWithID(id);
  in.action = action;
  in.projectRoot = "/w/p";
  in.applicationName = "Server";
  in.configPath = "/c/velmora.toml";
  in.loginCredentials = ZedorizidLoginProbeCredentials("admin", "s3cret");
  return in;
}

TEST(ServerActionCommand, StopNamesTheExactProcessAndCarriesNoLogin) {
  auto in = inputs("stop-server", OverviewServerAction::stop);
  // The s suffix keeps the zero byte between project root and application name; as a plain C
  // string the key would end after "/w/p".
  in.expectedServerIdentity = ServerActionSafetyTargetIdentity{"/w/p\0Server"s, 4242, "boot-1:77"};
  const auto command = makeOverviewServerActionCommand(in);
  EXPECT_EQ(command.arguments, (Strings{"--config", "/c/velmora.toml", "dispatch", "stop-server", "--project-root",
                                        "/w/p", "--application-name", "Server", "--expected-server-pid", "4242",
                                        "--expected-server-process-instance-id", "boot-1:77"}));
  // The inputs did hold a login, so the empty environment shows that a Stop drops it.
  EXPECT_TRUE(command.environment.empty());
  EXPECT_EQ(command.deadline, EngineCommandExecutionDeadline::finite(900));

  in.dryRun = true;
  // Without an expected identity the process flags must be left out altogether, not sent with
  // empty values.
  in.expectedServerIdentity.reset();
  const auto dry = makeOverviewServerActionCommand(in);
  EXPECT_EQ(dry.arguments.back(), "--dry-run");
  EXPECT_EQ(std::ranges::count(dry.arguments, "--expected-server-pid"s), 0);
  for (const auto* flag : {"--build-accelerator", "--block-server-start-on-low-memory"})
    EXPECT_EQ(std::ranges::count(dry.arguments, std::string(flag)), 0) << flag;
}

TEST(ServerActionCommand, StartCarriesItsSwitchesAuthorityAndLoginEnvironment) {
  auto in = inputs("start-server", OverviewServerAction::start);
  auto plain = makeOverviewServerActionCommand(in);
  // Neither switch was set in the inputs, so "off" and "true" are the defaults, and they are
  // spelled out in the command. An unset launch profile adds no argument.
  EXPECT_EQ(plain.arguments, (Strings{"--config", "/c/velmora.toml", "dispatch", "start-server", "--project-root",
                                      "/w/p", "--application-name", "Server", "--build-accelerator", "off",
                                      "--block-server-start-on-low-memory", "true"}));
  EXPECT_EQ(plain.environment, (std::map<std::string, std::string>{{"ZEDORIZID_SERVER_LOGIN_USER", "admin"},
                                                                   {"ZEDORIZID_SERVER_LOGIN_PASSWORD", "s3cret"}}));
  // Command lines appear in process listings, so the password must travel in the environment
  // alone.
  EXPECT_EQ(std::ranges::count(plain.arguments, "s3cret"s), 0);
  EXPECT_EQ(plain.deadline, EngineCommandExecutionDeadline::finite(900));

  in.serverLaunchProfile = ServerLaunchProfile::Case::lightweight;
  in.buildAcceleratorVerified = true;
  in.blockServerStartOnLowMemory = false;
  in.lifecycleAuthorityArguments = {"--project-name", "P", "--lifecycle-session", "s", "--native-parent-pid", "9"};
  const auto authoritative = makeOverviewServerActionCommand(in);
  // The first eight arguments, from --config to the application name, equal those compared above;
  // the tail begins with what this step changed.
  const Strings tail(authoritative.arguments.begin() + 8, authoritative.arguments.end());
  EXPECT_EQ(tail, (Strings{"--launch-profile", "lightweight", "--build-accelerator", "on",
                           "--block-server-start-on-low-memory", "false", "--project-name", "P", "--lifecycle-session",
                           "s", "--native-parent-pid", "9"}));
  // The engine would run it without a limit; the app bounds it.
  EXPECT_EQ(authoritative.deadline, EngineCommandExecutionDeadline::finite(kAuthoritativeLifecycleTimeoutSeconds));
  // The authority arguments are still set, yet a dry run goes back to the ordinary 900 seconds.
  in.dryRun = true;
  EXPECT_EQ(makeOverviewServerActionCommand(in).deadline, EngineCommandExecutionDeadline::finite(900));
}

}  // namespace
}  // namespace velmora::mac
