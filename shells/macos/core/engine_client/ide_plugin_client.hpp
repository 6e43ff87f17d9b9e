#pragma once
// The plug-in catalog of the IDE profile a project uses ("ide_plugins.v1") and a change of which
// plug-ins are enabled ("ide_plugin_apply.v1"), each one engine run: the client builds the command
// line, runs it and checks the report's tag. The engine refuses a stale revision or an unmet
// dependency in its own words (a non-zero exit). No state between calls.

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runner/engine_command_runner.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

enum class IDEPluginSource { bundled, user };
std::string_view rawValue(IDEPluginSource source);
std::string_view displayName(IDEPluginSource source);

enum class IDEPluginListFilter { all, enabled, disabled };
inline constexpr std::array<IDEPluginListFilter, 3> allIDEPluginListFilters{
    IDEPluginListFilter::all, IDEPluginListFilter::enabled, IDEPluginListFilter::disabled};
std::string_view rawValue(IDEPluginListFilter filter);
std::optional<IDEPluginListFilter> idePluginListFilterFromRawValue(std::string_view text);
bool includes(IDEPluginListFilter filter, bool savedEnabled);

struct IDEPluginIcon {
  std::string mediaType;
  std::string dataBase64;
  bool operator==(const IDEPluginIcon&) const = default;
  // None for text that is not standard padded Base64 (whitespace inside included).
  std::optional<std::string> data() const;
};

struct IDEPlugin {
  std::string id;
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> vendor;
  std::optional<std::string> description;
  IDEPluginSource source = IDEPluginSource::bundled;
  bool enabled = false;
  std::vector<std::string> requiredPluginIDs;
  std::optional<IDEPluginIcon> icon;
  bool operator==(const IDEPlugin&) const = default;
};

struct IDEPluginSnapshot {
  static constexpr std::string_view currentSchemaVersion = "ide_plugins.v1";
  std::string schemaVersion;
  std::string ideName;
  std::optional<std::string> ideVersion;
  std::string ideAppPath;
  std::string configDirectory;
  std::string disabledPluginsPath;
  std::string revision;
  std::vector<IDEPlugin> plugins;
  std::vector<std::string> warnings;
  bool operator==(const IDEPluginSnapshot&) const = default;
  std::set<std::string> enabledPluginIDs() const;
  static Decoded<IDEPluginSnapshot> decode(const json::Value& value);
};

struct IDEPluginApplyReport {
  static constexpr std::string_view currentSchemaVersion = "ide_plugin_apply.v1";
  std::string schemaVersion;
  bool changed = false;
  bool dryRun = false;
  bool restartRequired = false;
  std::vector<std::string> changedPluginIDs;
  IDEPluginSnapshot snapshot;
  bool operator==(const IDEPluginApplyReport&) const = default;
  static Decoded<IDEPluginApplyReport> decode(const json::Value& value);
};

struct IDEPluginChangeRequest {
  std::string expectedRevision;
  std::vector<std::string> enabledPluginIDs;
  std::vector<std::string> disabledPluginIDs;
  bool operator==(const IDEPluginChangeRequest&) const = default;
};

class IDEPluginClient {
 public:
  explicit IDEPluginClient(std::shared_ptr<EngineCommandRunner> runner) : runner_(std::move(runner)) {}
  virtual ~IDEPluginClient() = default;

  // Both block the calling (worker) thread for the run.
  virtual EngineResult<IDEPluginSnapshot> inspect(const std::string& executableURL,
                                                  const std::optional<std::string>& ideAppPath,
                                                  const std::string& projectRoot, double timeoutSeconds,
                                                  std::stop_token cancellation = {});
  virtual EngineResult<IDEPluginApplyReport> apply(const std::string& executableURL, const std::string& ideAppPath,
                                                   const std::string& projectRoot,
                                                   const IDEPluginChangeRequest& request, bool dryRun,
                                                   double timeoutSeconds, std::stop_token cancellation = {});

  static std::vector<std::string> inspectArguments(const std::optional<std::string>& ideAppPath,
                                                   const std::string& projectRoot);
  // Each list's ids once, sorted; both paths passed (trimmed) even when empty.
  static std::vector<std::string> applyArguments(const std::string& ideAppPath, const std::string& projectRoot,
                                                 const IDEPluginChangeRequest& request, bool dryRun);
  static EngineResult<IDEPluginSnapshot> decodeSnapshot(std::string_view output);
  static EngineResult<IDEPluginApplyReport> decodeApplyReport(std::string_view output);

 private:
  EngineResult<EngineCommandResult> run(const std::string& executableURL, std::vector<std::string> arguments,
                                        double timeoutSeconds, std::stop_token cancellation);
  std::shared_ptr<EngineCommandRunner> runner_;
};

}  // namespace velmora::mac
