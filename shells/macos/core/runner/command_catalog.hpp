/*
 * Defines the value that describes one engine command and the functions that find such values. The
 * usual path is to take a template from CommandCatalog, pass the current settings to
 * buildArguments, and ask executionDeadline how long the run may last. The static builders of the
 * template need no instance and return complete argument vectors by themselves. Neither route
 * starts a process.
 */
#pragma once
// The fixed catalog of the engine commands the app offers and the builders of their command
// lines, plus the single-purpose configuration commands. Pure values; the catalog lists are made
// once and never change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/engine_command.hpp"
#include "server_settings/memory_limit_edit.hpp"
#include "server_settings/server_launch_profile.hpp"

namespace velmora::mac {

// Each section has a raw value that can be read back and a title for display. Only the raw value
// can be parsed, so a title may be reworded freely.
enum class CommandSection { zedorizid, diagnostics, maintenance };
std::string_view rawValue(CommandSection section);
std::string_view title(CommandSection section);
std::optional<CommandSection> commandSectionFromRawValue(std::string_view text);

// The risk is plain data on a template: buildArguments and executionDeadline do not look at it, so
// acting on it is up to the caller.
enum class CommandRisk { normal, reviewOnly, destructive };
std::string_view rawValue(CommandRisk risk);
std::optional<CommandRisk> commandRiskFromRawValue(std::string_view text);

// A forward declaration is enough to declare a function that returns a vector of this type. Code
// that calls sqlGenerationBundles needs the complete type.
struct SQLGenerationCommandBundle;

// The defaults describe a command that needs a project root, takes no application name and stops
// after 900 seconds.
struct EngineCommandTemplate {
  // Doubles as the lookup key and as the switch for optional flags, so changing it also changes
  // the command line that buildArguments makes.
  std::string id;
  CommandSection section = CommandSection::zedorizid;
  std::string title;
  std::string systemImage;
  std::string detail;
  // The fixed part of the command line, placed right after the configuration option. A first
  // element of "dispatch" also makes the command eligible for --dry-run.
  std::vector<std::string> arguments;
  bool needsProjectRoot = true;
  // Even when this is true, a blank application name leaves the option out instead of causing an
  // error.
  bool needsApplicationName = false;
  CommandRisk risk = CommandRisk::normal;
  // Used only for finite deadlines; an authoritative start or restart ignores it.
  double timeoutSeconds = 900;
  bool operator==(const EngineCommandTemplate&) const = default;

  // Callers can pass every setting they have for any template: those that do not apply to the id
  // are dropped. An empty optional means the setting is not mentioned at all, which differs from
  // passing false.
  std::vector<std::string> buildArguments(const std::string& projectRoot, const std::string& applicationName,
                                          const std::string& configPath, bool dryRun,
                                          ServerLaunchProfile serverLaunchProfile,
                                          const std::optional<std::string>& ideAppPath,
                                          std::optional<bool> buildAccelerator,
                                          std::optional<bool> forceCloseIDEOnTimeout,
                                          std::optional<bool> blockServerStartOnLowMemory) const;
  // The flag matters only for start-server and restart-server; other templates get their finite
  // timeout either way.
  EngineCommandExecutionDeadline executionDeadline(bool forAuthoritativeLifecycle) const;

  // "--config" and the trimmed path, or nothing for a blank path.
  static std::vector<std::string> commandPrefix(const std::string& configPath);
  static std::vector<std::string> buildSetApplicationEnvironmentCommand(const std::string& projectRoot,
                                                                        const std::string& applicationName,
                                                                        const std::string& environmentName,
                                                                        const std::string& configPath);
  static std::vector<std::string> buildSetApplicationPortCommand(const std::string& projectRoot,
                                                                 const std::string& applicationName, std::uint16_t port,
                                                                 const std::string& configPath);
  static std::vector<std::string> buildInspectApplicationVMArgumentsCommand(const std::string& projectRoot,
                                                                            const std::string& applicationName,
                                                                            const std::string& configPath);
  static std::vector<std::string> buildSetApplicationVMArgumentsCommand(const std::string& projectRoot,
                                                                        const std::string& applicationName,
                                                                        const std::string& expectedRevision,
                                                                        const std::string& configPath);
  // The edit decides between a byte limit and the application default, and the command names one
  // of the two in every case.
  static std::vector<std::string> buildSetApplicationMemoryLimitCommand(const std::string& projectRoot,
                                                                        const std::string& applicationName,
                                                                        const std::string& expectedRevision,
                                                                        const IDEApplicationMemoryLimitEdit& edit,
                                                                        const std::string& configPath);
  static std::vector<std::string> buildInvalidateServerReadinessCommand(const std::string& projectRoot,
                                                                        const std::string& applicationName,
                                                                        const std::string& configPath);
  static std::vector<std::string> buildDatabaseAccessCheckCommand(const std::string& projectRoot,
                                                                  const std::string& applicationName,
                                                                  const std::string& environmentName,
                                                                  const std::string& configPath,
                                                                  const std::optional<std::string>& javaPath);
};

namespace CommandCatalog {
// Returns a reference to the shared list, while the other functions here hand out values of their
// own.
const std::vector<EngineCommandTemplate>& all();
std::optional<EngineCommandTemplate> templateWithID(std::string_view id);
std::vector<EngineCommandTemplate> templates(CommandSection section);
// Also finds internal templates that all() leaves out, such as force-stop-server.
std::vector<EngineCommandTemplate> templates(const std::vector<std::string>& ids);
std::vector<EngineCommandTemplate> overviewTemplates();
std::vector<EngineCommandTemplate> serverTemplates();
std::vector<EngineCommandTemplate> ideTemplates();
std::vector<EngineCommandTemplate> commandsTabZedorizidTemplates();
std::vector<SQLGenerationCommandBundle> sqlGenerationBundles();
}  // namespace CommandCatalog

}  // namespace velmora::mac
