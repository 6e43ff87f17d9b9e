/*
 * Turns command ids into templates, and templates into argument vectors for the engine. The id
 * ties the steps together: a lookup copies a template out of one of two fixed lists, and
 * buildArguments compares that id with small sets to decide which optional flags the command line
 * gets. An id renamed in a list but not in those sets, or not in the id lists near the end, loses
 * its flags or its place without an error. The static builders use no template and share only the
 * configuration prefix, which comes before the subcommand on both routes.
 */
#include "runner/command_catalog.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "runner/sql_generation_bundles.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Linear search by whole-string comparison, which is enough for sets of two to four ids; N is
// deduced from the array.
template <std::size_t N>
bool in(std::string_view id, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), id) != set.end();
}

// Ids that can get --launch-profile and --ide-app-path. The spelling must match the catalog
// exactly, because a mismatch only drops the flag.
constexpr std::array<std::string_view, 4> kLaunchSet{"start-server", "restart-server", "clean-restart-server",
                                                     "full-clean-restart-server"};
// A strict subset of kLaunchSet. The two clean restarts get neither --build-accelerator nor
// --block-server-start-on-low-memory, and they keep a finite deadline.
constexpr std::array<std::string_view, 2> kStartSet{"start-server", "restart-server"};
// Ids that can get --force-close-ide-on-timeout. For start-server and restart-server that setting
// is ignored even when the caller supplies it.
constexpr std::array<std::string_view, 4> kIDECloseSet{"stop-ide", "restart-ide", "clean-restart-server",
                                                       "full-clean-restart-server"};

// For "start-server" the arguments become {"dispatch", "start-server"} and the detail "dispatch
// start-server". The id is copied each time rather than moved, because later initializers still
// read it. These templates need both a project root and an application name, and run for at most
// 900 seconds unless executionDeadline decides otherwise.
EngineCommandTemplate dispatch(std::string id, std::string title, std::string image, CommandSection section,
                               CommandRisk risk) {
  return EngineCommandTemplate{
      id, section, std::move(title), std::move(image), "dispatch " + id, {"dispatch", id}, true, true, risk, 900};
}

// Here the id itself is the subcommand, so "backup" yields the arguments {"backup"}. No
// application name is passed, and the risk is fixed at normal.
EngineCommandTemplate plain(std::string id, std::string title, std::string image, CommandSection section,
                            double timeout) {
  return EngineCommandTemplate{id,   section, std::move(title),    std::move(image), id, {id},
                               true, false,   CommandRisk::normal, timeout};
}

// Templates kept out of all(), so the section lists never contain them. A caller reaches one only
// by naming its id.
const std::vector<EngineCommandTemplate>& internalTemplates() {
  static const std::vector<EngineCommandTemplate> list{
      dispatch("force-stop-server", "Force Stop Server", "skull.fill", CommandSection::zedorizid, CommandRisk::normal)};
  return list;
}

// The configuration option goes in front of the subcommand: "/c.json" with {"backup"} gives
// --config /c.json backup, and a blank path gives just backup.
std::vector<std::string> withPrefix(const std::string& configPath, std::initializer_list<std::string> rest) {
  std::vector<std::string> out = EngineCommandTemplate::commandPrefix(configPath);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

// The last enumerator breaks out to the shared return, so a value outside the enum also gets a
// result. Leaving out a default label lets a compiler warn when a new section is not handled.
std::string_view rawValue(CommandSection section) {
  switch (section) {
    case CommandSection::zedorizid:
      return "zedorizid";
    case CommandSection::diagnostics:
      return "diagnostics";
    case CommandSection::maintenance:
      break;
  }
  return "maintenance";
}

std::string_view title(CommandSection section) {
  switch (section) {
    case CommandSection::zedorizid:
      return "Zedorizid";
    case CommandSection::diagnostics:
      return "Diagnostics";
    case CommandSection::maintenance:
      break;
  }
  return "Maintenance";
}

// Inverts rawValue by trying each section, so the spellings live in one place. The match is
// case-sensitive: "Diagnostics" finds nothing. A new section must be added to this list too, or
// its raw value cannot be read back.
std::optional<CommandSection> commandSectionFromRawValue(std::string_view text) {
  for (auto s : {CommandSection::zedorizid, CommandSection::diagnostics, CommandSection::maintenance}) {
    if (rawValue(s) == text) return s;
  }
  return std::nullopt;
}

// Built like the section version, so a value outside the enum reads as "destructive".
std::string_view rawValue(CommandRisk risk) {
  switch (risk) {
    case CommandRisk::normal:
      return "normal";
    case CommandRisk::reviewOnly:
      return "reviewOnly";
    case CommandRisk::destructive:
      break;
  }
  return "destructive";
}

std::optional<CommandRisk> commandRiskFromRawValue(std::string_view text) {
  for (auto r : {CommandRisk::normal, CommandRisk::reviewOnly, CommandRisk::destructive}) {
    if (rawValue(r) == text) return r;
  }
  return std::nullopt;
}

std::vector<std::string> EngineCommandTemplate::commandPrefix(const std::string& configPath) {
  const std::string t = trimmed(configPath);
  if (t.empty()) return {};
  return {"--config", t};
}

// Appends in a fixed order: configuration, the template's own arguments, project and application,
// then the optional flags. For start-server with path " /c.json ", root "/p", application "web"
// and an accelerator value of false, the result is --config /c.json dispatch start-server
// --project-root /p --application-name web --build-accelerator off. Each value is an element of
// its own, so spaces in a path need no quoting here.
std::vector<std::string> EngineCommandTemplate::buildArguments(
    const std::string& projectRoot, const std::string& applicationName, const std::string& configPath, bool dryRun,
    ServerLaunchProfile serverLaunchProfile, const std::optional<std::string>& ideAppPath,
    std::optional<bool> buildAccelerator, std::optional<bool> forceCloseIDEOnTimeout,
    std::optional<bool> blockServerStartOnLowMemory) const {
  std::vector<std::string> argv = commandPrefix(configPath);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  if (needsProjectRoot) {
    // The root is passed exactly as given, even when empty; unlike the application name, it is
    // neither trimmed nor left out.
    argv.emplace_back("--project-root");
    argv.push_back(projectRoot);
  }
  const std::string application = trimmed(applicationName);
  if (needsApplicationName && !application.empty()) {
    argv.emplace_back("--application-name");
    argv.push_back(application);
  }
  // Only the lightweight profile is spelled out. Any other kind adds nothing to the command line.
  if (in(id, kLaunchSet) && serverLaunchProfile.kind() == ServerLaunchProfile::Case::lightweight) {
    argv.emplace_back("--launch-profile");
    argv.emplace_back("lightweight");
  }
  if (in(id, kLaunchSet) && ideAppPath && !trimmed(*ideAppPath).empty()) {
    argv.emplace_back("--ide-app-path");
    argv.push_back(trimmed(*ideAppPath));
  }
  // Three states matter here: an empty optional adds no flag, while true and false are both stated
  // explicitly. Treating false like an empty optional would lose an explicit "off".
  if (in(id, kStartSet) && buildAccelerator) {
    argv.emplace_back("--build-accelerator");
    argv.emplace_back(*buildAccelerator ? "on" : "off");
  }
  if (in(id, kStartSet) && blockServerStartOnLowMemory) {
    argv.emplace_back("--block-server-start-on-low-memory");
    argv.emplace_back(*blockServerStartOnLowMemory ? "true" : "false");
  }
  if (in(id, kIDECloseSet) && forceCloseIDEOnTimeout) {
    argv.emplace_back("--force-close-ide-on-timeout");
    argv.emplace_back(*forceCloseIDEOnTimeout ? "true" : "false");
  }
  // The flag goes to dispatch commands only. For a plain template such as "backup" the command
  // line is the same whatever dryRun says. The empty check must come first, since front() on an
  // empty vector is undefined.
  if (dryRun && !arguments.empty() && arguments.front() == "dispatch") argv.emplace_back("--dry-run");
  return argv;
}

// An authoritative start or restart is ended by cancellation instead of a clock, so timeoutSeconds
// plays no part there. With false, or for any other id, the template's own limit applies, such as
// 120 seconds for monitor-ide.
EngineCommandExecutionDeadline EngineCommandTemplate::executionDeadline(bool forAuthoritativeLifecycle) const {
  if (forAuthoritativeLifecycle && in(id, kStartSet)) return EngineCommandExecutionDeadline::cancellationDriven();
  return EngineCommandExecutionDeadline::finite(timeoutSeconds);
}

// This builder and the ones below pass names and paths through untrimmed, in contrast to
// buildArguments; only the configuration path is trimmed.
std::vector<std::string> EngineCommandTemplate::buildSetApplicationEnvironmentCommand(
    const std::string& projectRoot, const std::string& applicationName, const std::string& environmentName,
    const std::string& configPath) {
  return withPrefix(configPath, {"set-application-environment", "--project-root", projectRoot, "--application-name",
                                 applicationName, "--env", environmentName});
}

std::vector<std::string> EngineCommandTemplate::buildSetApplicationPortCommand(const std::string& projectRoot,
                                                                               const std::string& applicationName,
                                                                               std::uint16_t port,
                                                                               const std::string& configPath) {
  return withPrefix(configPath, {"set-application-port", "--project-root", projectRoot, "--application-name",
                                 applicationName, "--port", std::to_string(port)});
}

std::vector<std::string> EngineCommandTemplate::buildInspectApplicationVMArgumentsCommand(
    const std::string& projectRoot, const std::string& applicationName, const std::string& configPath) {
  return withPrefix(configPath, {"inspect-application-vm-arguments", "--project-root", projectRoot,
                                 "--application-name", applicationName});
}

// The VM arguments themselves are not part of this command line. It carries only the revision the
// caller expects.
std::vector<std::string> EngineCommandTemplate::buildSetApplicationVMArgumentsCommand(
    const std::string& projectRoot, const std::string& applicationName, const std::string& expectedRevision,
    const std::string& configPath) {
  return withPrefix(configPath, {"set-application-vm-arguments", "--project-root", projectRoot, "--application-name",
                                 applicationName, "--expected-revision", expectedRevision});
}

std::vector<std::string> EngineCommandTemplate::buildSetApplicationMemoryLimitCommand(
    const std::string& projectRoot, const std::string& applicationName, const std::string& expectedRevision,
    const IDEApplicationMemoryLimitEdit& edit, const std::string& configPath) {
  auto argv = withPrefix(configPath, {"set-application-memory-limit", "--project-root", projectRoot,
                                      "--application-name", applicationName, "--expected-revision", expectedRevision});
  // Exactly one of the two flags is sent, so an edit without a limit is an explicit return to the
  // default and not a missing value. A limit of 512 MiB is written in plain bytes as 536870912.
  if (edit.maxHeapBytes) {
    argv.emplace_back("--max-heap-bytes");
    argv.push_back(std::to_string(*edit.maxHeapBytes));
  } else {
    argv.emplace_back("--use-application-default");
  }
  return argv;
}

std::vector<std::string> EngineCommandTemplate::buildInvalidateServerReadinessCommand(
    const std::string& projectRoot, const std::string& applicationName, const std::string& configPath) {
  return withPrefix(configPath, {"invalidate-server-readiness", "--project-root", projectRoot, "--application-name",
                                 applicationName});
}

std::vector<std::string> EngineCommandTemplate::buildDatabaseAccessCheckCommand(
    const std::string& projectRoot, const std::string& applicationName, const std::string& environmentName,
    const std::string& configPath, const std::optional<std::string>& javaPath) {
  auto argv = withPrefix(configPath, {"check-database-access", "--project-root", projectRoot, "--application-name",
                                      applicationName, "--env", environmentName});
  // A blank Java path counts as no path, so the flag never comes with an empty value.
  if (javaPath && !trimmed(*javaPath).empty()) {
    argv.emplace_back("--java-path");
    argv.push_back(trimmed(*javaPath));
  }
  argv.emplace_back("--pretty");
  return argv;
}

const std::vector<EngineCommandTemplate>& CommandCatalog::all() {
  // Built on the first call, which C++ makes safe across threads, and never altered, so the
  // returned reference stays valid. The order here is the order in which templates(section)
  // returns its results. Ids must be unique, because a lookup stops at the first match.
  static const std::vector<EngineCommandTemplate> list{
      dispatch("start-server", "Start Server", "play.fill", CommandSection::zedorizid, CommandRisk::normal),
      dispatch("stop-server", "Stop Server", "stop.fill", CommandSection::zedorizid, CommandRisk::normal),
      dispatch("restart-server", "Restart Server", "arrow.clockwise", CommandSection::zedorizid, CommandRisk::normal),
      dispatch("start-ide", "Start IDE", "macwindow", CommandSection::zedorizid, CommandRisk::normal),
      dispatch("stop-ide", "Stop IDE", "xmark.octagon", CommandSection::zedorizid, CommandRisk::normal),
      dispatch("restart-ide", "Restart IDE", "arrow.clockwise", CommandSection::zedorizid, CommandRisk::normal),
      dispatch("clean-restart-server", "Clean Restart Server", "arrow.triangle.2.circlepath", CommandSection::zedorizid,
               CommandRisk::normal),
      dispatch("full-clean-restart-server", "Full Clean Restart Server", "exclamationmark.triangle",
               CommandSection::zedorizid, CommandRisk::destructive),
      dispatch("delete-project", "Delete Project", "trash.fill", CommandSection::zedorizid, CommandRisk::destructive),
      plain("monitor-ide", "Monitor IDE", "desktopcomputer", CommandSection::diagnostics, 120),
      dispatch("optimize-zedorizid-server", "Optimize Zedorizid Server", "speedometer", CommandSection::maintenance,
               CommandRisk::normal),
      plain("optimize-jar", "Optimize Jar", "shippingbox", CommandSection::maintenance, 900),
      plain("optimize-theme", "Optimize Theme", "paintbrush", CommandSection::maintenance, 900),
      plain("backup", "Backup", "archivebox", CommandSection::maintenance, 900),
  };
  return list;
}

// Searches the public list before the internal one and returns a copy, so a caller may change its
// result without touching the catalog.
std::optional<EngineCommandTemplate> CommandCatalog::templateWithID(std::string_view id) {
  for (const auto& t : all()) {
    if (t.id == id) return t;
  }
  for (const auto& t : internalTemplates()) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

std::vector<EngineCommandTemplate> CommandCatalog::templates(CommandSection section) {
  std::vector<EngineCommandTemplate> out;
  for (const auto& t : all()) {
    if (t.section == section) out.push_back(t);
  }
  return out;
}

// Keeps the order of the ids asked for. An unknown id is skipped without a sign, so the result can
// be shorter than the request, and a repeated id gives a repeated template.
std::vector<EngineCommandTemplate> CommandCatalog::templates(const std::vector<std::string>& ids) {
  std::vector<EngineCommandTemplate> out;
  for (const auto& id : ids) {
    if (auto t = templateWithID(id)) out.push_back(std::move(*t));
  }
  return out;
}

std::vector<EngineCommandTemplate> CommandCatalog::overviewTemplates() {
  return templates(std::vector<std::string>{"start-server", "restart-server", "start-ide"});
}
// Chosen by id because the list crosses sections: optimize-zedorizid-server belongs to
// maintenance, the other three to zedorizid.
std::vector<EngineCommandTemplate> CommandCatalog::serverTemplates() {
  return templates(
      std::vector<std::string>{"start-server", "stop-server", "restart-server", "optimize-zedorizid-server"});
}
std::vector<EngineCommandTemplate> CommandCatalog::ideTemplates() {
  return templates(std::vector<std::string>{"monitor-ide"});
}

std::vector<EngineCommandTemplate> CommandCatalog::commandsTabZedorizidTemplates() {
  // These nine ids are at present all the zedorizid entries of all(), so the result is empty. A
  // template added to that section appears here unless its id is hidden as well.
  static const std::unordered_set<std::string> hidden{
      "start-server", "stop-server", "restart-server", "clean-restart-server", "full-clean-restart-server",
      "start-ide",    "stop-ide",    "restart-ide",    "delete-project"};
  std::vector<EngineCommandTemplate> out;
  // templates returns fresh copies, so moving elements out of them leaves the catalog intact.
  for (auto& t : templates(CommandSection::zedorizid)) {
    if (!hidden.contains(t.id)) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace velmora::mac
