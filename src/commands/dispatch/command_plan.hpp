#pragma once
// Command plans: the ordered steps of a named command (or of a free-text command), the record of
// each executed step and the result of a run. Plans are plain values, built once and executed
// once; only the plan of `delete-project` looks at the file system while it is built.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/dispatch/command_context.hpp"
#include "commands/dispatch/command_name.hpp"
#include "error/result.hpp"

namespace velmora::commands {

namespace step {
struct RunGwb {
  std::vector<std::string> arguments;
  bool operator==(const RunGwb&) const = default;
};
struct StopIde {
  bool operator==(const StopIde&) const = default;
};
struct WaitForIdeExit {
  bool operator==(const WaitForIdeExit&) const = default;
};
struct HardClean {
  bool operator==(const HardClean&) const = default;
};
struct StartServer {
  // The clean restarts: a server that is already running is restarted on its pair, where a plain
  // start refuses.
  bool rerun_running = false;
  bool operator==(const StartServer&) const = default;
};
struct StopServer {
  std::string label;  // "stop-server" or "restart-server"
  bool allow_soft_termination = true;
  bool force = false;
  bool operator==(const StopServer&) const = default;
};
struct WaitForServerExit {
  bool operator==(const WaitForServerExit&) const = default;
};
struct RemoveDirectory {
  std::filesystem::path path;
  bool operator==(const RemoveDirectory&) const = default;
};
struct SetSkipValidation {
  bool skip = false;
  bool operator==(const SetSkipValidation&) const = default;
};
struct OptimizeServer {
  bool operator==(const OptimizeServer&) const = default;
};
}  // namespace step

using CommandStep = std::variant<step::RunGwb, step::StopIde, step::WaitForIdeExit, step::HardClean, step::StartServer,
                                 step::StopServer, step::WaitForServerExit, step::RemoveDirectory,
                                 step::SetSkipValidation, step::OptimizeServer>;

struct CommandPlan {
  std::string name;  // the debug name of a named plan ("CleanRestartServer"); the text of a free-text plan
  std::vector<CommandStep> steps;
  bool operator==(const CommandPlan&) const = default;
};

struct ExecutedStep {
  std::string description;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> status;
  bool operator==(const ExecutedStep&) const = default;
};

struct CommandExecutionReport {
  CommandPlan plan;
  std::vector<ExecutedStep> steps;
};

// The upper-camel debug name of a command ("StartServer").
std::string_view command_debug_name(CommandName name) noexcept;

// The plan of a named command. Only `delete-project` can fail: its project root is validated
// first as a "project deletion target" (that error unchanged); its RemoveDirectory step carries
// the context's root as given.
Result<CommandPlan> plan_named_command(CommandName name, const CommandContext& context);

// True when any step is StartServer.
bool plan_contains_startup_command(const CommandPlan& plan) noexcept;

}  // namespace velmora::commands
