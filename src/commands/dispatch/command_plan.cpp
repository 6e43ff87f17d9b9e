#include "commands/dispatch/command_plan.hpp"

#include <array>

#include "commands/project/project_directory.hpp"

namespace velmora::commands {

namespace {

constexpr std::array<std::string_view, 17> kDebugNames{
    "StartIde",
    "StopIde",
    "CleanStartIde",
    "HardCleanStartIde",
    "StartServer",
    "StopServer",
    "ForceStopServer",
    "RestartServer",
    "RestartIde",
    "CleanRestartIde",
    "FullCleanRestartIde",
    "CleanRestartServer",
    "FullCleanRestartServer",
    "EnableProductModelValidation",
    "DisableProductModelValidation",
    "OptimizeZedorizidServer",
    "DeleteProject",
};

CommandStep gwb(std::string argument) { return step::RunGwb{{std::move(argument)}}; }
CommandStep stop_server(std::string label, bool force) { return step::StopServer{std::move(label), true, force}; }

std::vector<CommandStep> steps_of(CommandName name, const CommandContext& context) {
  using enum CommandName;
  switch (name) {
    case StartIde:
      return {gwb("studio")};
    case StopIde:
      return {step::StopIde{}, step::WaitForIdeExit{}};
    case CleanStartIde:
      return {gwb("clean"), gwb("studio")};
    case HardCleanStartIde:
      return {step::HardClean{}, gwb("clean"), gwb("studio")};
    case StartServer:
      return {step::StartServer{}};
    case StopServer:
      return {stop_server("stop-server", false), step::WaitForServerExit{}};
    case ForceStopServer:
      return {stop_server("stop-server", true), step::WaitForServerExit{}};
    case RestartServer:
      return {stop_server("restart-server", false), step::WaitForServerExit{}, step::StartServer{}};
    case RestartIde:
      return {step::StopIde{}, step::WaitForIdeExit{}, gwb("studio")};
    case CleanRestartIde:
      return {step::StopIde{}, step::WaitForIdeExit{}, gwb("clean"), gwb("studio")};
    case FullCleanRestartIde:
      return {step::StopIde{}, step::WaitForIdeExit{}, step::HardClean{}, gwb("clean"), gwb("studio")};
    case CleanRestartServer:
      return {step::StopIde{}, step::WaitForIdeExit{}, gwb("clean"), gwb("studio"), step::StartServer{true}};
    case FullCleanRestartServer:
      return {step::StopIde{}, step::WaitForIdeExit{}, step::HardClean{},
              gwb("clean"),    gwb("studio"),          step::StartServer{true}};
    case EnableProductModelValidation:
      return {step::SetSkipValidation{false}};
    case DisableProductModelValidation:
      return {step::SetSkipValidation{true}};
    case OptimizeZedorizidServer:
      return {step::OptimizeServer{}};
    case DeleteProject:
      return {stop_server("stop-server", false), step::WaitForServerExit{},
              step::RemoveDirectory{context.project_root}};
  }
  return {};
}

}  // namespace

std::string_view command_debug_name(CommandName name) noexcept { return kDebugNames[static_cast<std::size_t>(name)]; }

Result<CommandPlan> plan_named_command(CommandName name, const CommandContext& context) {
  if (name == CommandName::DeleteProject) TRY(validate_project_delete_target(context.project_root));
  return CommandPlan{std::string(command_debug_name(name)), steps_of(name, context)};
}

bool plan_contains_startup_command(const CommandPlan& plan) noexcept {
  for (const CommandStep& s : plan.steps) {
    if (std::holds_alternative<step::StartServer>(s)) return true;
  }
  return false;
}

}  // namespace velmora::commands
