/*
 * Checks how named commands become lists of steps and which rules a command context keeps. The
 * kinds helper flattens a plan into one line of text, so a table can compare steps, their order
 * and their flags as strings. Deleting a project is tested apart because it looks at the target on
 * disk. The last test covers context defaults, the expected server identity and the state that
 * copies of a context share.
 */
#include "commands/dispatch/command_plan.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// Turns the steps into words separated by spaces, with flags added only where they are set. A
// soft, forced stop becomes "StopServer(stop-server,soft,force)", and a start that reruns a
// running server becomes "StartServer(rerun)".
std::string kinds(const CommandPlan& plan) {
  // Indexed by the variant's index(), so the names must stand in the order of the alternatives in
  // CommandStep. A reordered or inserted alternative would shift the names without a compile
  // error.
  static constexpr const char* kNames[] = {
      "RunGwb",     "StopIde",           "WaitForIdeExit",  "HardClean",         "StartServer",
      "StopServer", "WaitForServerExit", "RemoveDirectory", "SetSkipValidation", "OptimizeServer"};
  std::string out;
  for (const CommandStep& s : plan.steps) {
    if (!out.empty()) out += ' ';
    out += kNames[s.index()];
    // at(0) throws on an empty argument list, so a RunGwb step without arguments fails the test
    // instead of printing nothing.
    if (const auto* g = std::get_if<step::RunGwb>(&s)) out += "[" + g->arguments.at(0) + "]";
    if (const auto* stop = std::get_if<step::StopServer>(&s)) {
      out += "(" + stop->label + (stop->allow_soft_termination ? ",soft" : "") + (stop->force ? ",force" : "") + ")";
    }
    if (const auto* v = std::get_if<step::SetSkipValidation>(&s)) out += v->skip ? "(true)" : "(false)";
    if (const auto* start = std::get_if<step::StartServer>(&s); start != nullptr && start->rerun_running) {
      out += "(rerun)";
    }
  }
  return out;
}

// Uses a real project directory, since the DeleteProject row goes through the same call as the
// others and its target is checked on disk.
TEST(PlanNamedCommand, EveryCommandGivesItsStepsUnderItsDebugName) {
  testing::TempDir dir;
  const fs::path project = dir.path() / "pc";
  fs::create_directories(project / "modules/configuration");
  testing::write_file(project / "modules/configuration/product.properties", "");
  const CommandContext context = CommandContext::create(project);
  const std::pair<CommandName, std::string> table[] = {
      {CommandName::StartIde, "RunGwb[studio]"},
      {CommandName::StopIde, "StopIde WaitForIdeExit"},
      {CommandName::CleanStartIde, "RunGwb[clean] RunGwb[studio]"},
      {CommandName::HardCleanStartIde, "HardClean RunGwb[clean] RunGwb[studio]"},
      {CommandName::StartServer, "StartServer"},
      {CommandName::StopServer, "StopServer(stop-server,soft) WaitForServerExit"},
      {CommandName::ForceStopServer, "StopServer(stop-server,soft,force) WaitForServerExit"},
      {CommandName::RestartServer, "StopServer(restart-server,soft) WaitForServerExit StartServer"},
      {CommandName::RestartIde, "StopIde WaitForIdeExit RunGwb[studio]"},
      {CommandName::CleanRestartIde, "StopIde WaitForIdeExit RunGwb[clean] RunGwb[studio]"},
      {CommandName::FullCleanRestartIde, "StopIde WaitForIdeExit HardClean RunGwb[clean] RunGwb[studio]"},
      {CommandName::CleanRestartServer, "StopIde WaitForIdeExit RunGwb[clean] RunGwb[studio] StartServer(rerun)"},
      {CommandName::FullCleanRestartServer,
       "StopIde WaitForIdeExit HardClean RunGwb[clean] RunGwb[studio] StartServer(rerun)"},
      {CommandName::EnableProductModelValidation, "SetSkipValidation(false)"},
      {CommandName::DisableProductModelValidation, "SetSkipValidation(true)"},
      {CommandName::OptimizeZedorizidServer, "OptimizeServer"},
      {CommandName::DeleteProject, "StopServer(stop-server,soft) WaitForServerExit RemoveDirectory"},
  };
  // Only server starts count as startup commands. StartIde and RestartIde are left out although
  // they launch the IDE.
  const std::set<std::string> starting = {"StartServer", "RestartServer", "CleanRestartServer",
                                          "FullCleanRestartServer"};
  for (const auto& [name, expected] : table) {
    const CommandPlan plan = plan_named_command(name, context).value();
    EXPECT_EQ(plan.name, command_debug_name(name));
    EXPECT_EQ(kinds(plan), expected) << plan.name;
    EXPECT_EQ(plan_contains_startup_command(plan), starting.contains(plan.name)) << plan.name;
  }
  EXPECT_EQ(plan_named_command(CommandName::CleanRestartServer, context)->name, "CleanRestartServer");
  EXPECT_FALSE(plan_contains_startup_command(CommandPlan{}));
}

// A symlink to a valid project is refused, while an accepted path reaches the removal step in the
// spelling the caller used.
TEST(PlanNamedCommand, DeleteProjectValidatesTheRootButCarriesItAsGiven) {
  testing::TempDir dir;
  const fs::path project = dir.path() / "pc";
  fs::create_directories(project / "modules/configuration");
  testing::write_file(project / "modules/configuration/product.properties", "");
  fs::create_directory_symlink(project, dir.path() / "link");
  const auto refused = plan_named_command(CommandName::DeleteProject, CommandContext::create(dir.path() / "link"));
  EXPECT_EQ(refused.error().text(),
            "project deletion target `" + (dir.path() / "link").string() + "` must not be a symlink");
  // The trailing slash matters: as filesystem paths, "pc/" and "pc" compare unequal, so the check
  // below would notice if the path had been normalised.
  const fs::path given = dir.path() / "pc/";
  const CommandPlan plan = plan_named_command(CommandName::DeleteProject, CommandContext::create(given)).value();
  EXPECT_EQ(std::get<step::RemoveDirectory>(plan.steps.back()).path, given);
}

TEST(CommandContext, DefaultsExpectedIdentityAndSharedFlag) {
  // Has to be set before create, which takes the stop command from this variable.
  testing::ScopedEnv stop("GW_STOP_SERVER_COMMAND", "stop-it");
  CommandContext context = CommandContext::create("/p");
  EXPECT_EQ(context.application_name, "Server");
  EXPECT_EQ(context.stop_server_command, "stop-it");
  EXPECT_EQ(context.step_timeout, std::chrono::seconds(30));
  EXPECT_EQ(context.poll_interval, std::chrono::milliseconds(500));
  EXPECT_TRUE(context.force_close_ide_on_timeout);
  EXPECT_TRUE(context.block_server_start_on_low_memory);
  EXPECT_EQ(context.launch_profile, LaunchProfile::normal);

  const std::string together = "the expected server PID and process identity must be provided together";
  const std::string invalid = "the expected server process identity is invalid";
  // PID and identity come as a pair. One without the other gives the first message; a PID of 0, an
  // empty identity or one with a leading space gives the second.
  EXPECT_EQ(context.set_expected_server_process_identity(7, std::nullopt).error().text(), together);
  EXPECT_EQ(context.set_expected_server_process_identity(std::nullopt, "i").error().text(), together);
  EXPECT_EQ(context.set_expected_server_process_identity(0, "i").error().text(), invalid);
  EXPECT_EQ(context.set_expected_server_process_identity(7, " i").error().text(), invalid);
  EXPECT_EQ(context.set_expected_server_process_identity(7, "").error().text(), invalid);
  EXPECT_FALSE(context.expected_server());
  ASSERT_TRUE(context.set_expected_server_process_identity(7, "i"));
  EXPECT_EQ(context.expected_server(), (ExpectedServerProcess{7, "i"}));
  // Tried again with a valid pair already stored, to show that a refused call leaves the earlier
  // pair in place.
  EXPECT_FALSE(context.set_expected_server_process_identity(0, "i"));
  EXPECT_EQ(context.expected_server(), (ExpectedServerProcess{7, "i"}));  // unchanged on failure

  // The copy has its own application name but shares the cancellation state. That is why a request
  // made through the const copy is visible in the original.
  const CommandContext other = context_with_application_name(context, "TestServer");
  EXPECT_EQ(context.application_name, "Server");
  EXPECT_EQ(other.application_name, "TestServer");
  EXPECT_EQ(other.expected_server(), context.expected_server());
  other.request_cancellation();
  EXPECT_TRUE(context.cancellation_requested());
  context.set_build_cancel_file("/m");
  // The cancel file was set on context only, yet the request that other made earlier no longer
  // shows in other. A change to the cancellation source on one copy thus reaches the rest.
  EXPECT_FALSE(other.cancellation_requested());
}

}  // namespace
}  // namespace velmora::commands
