// Cleanup SQL generation from the app: the engine writes a mini or nano bundle into the project
// (SQL Server: a schema snapshot, then the bundle; H2: one command), the row follows the steps, and
// afterwards counts the expected scripts that landed in the bundle's directory.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "runner/command_catalog.hpp"
#include "store/sql/sql_controller.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Starts script generation for one bundle and IDE row and publishes its progress through the
// sqlGenerationStates map. runIDEProjectSQLBundle makes its checks, stores a generating state and
// hands the commands to the neighbours' runner; step callbacks then overwrite that state, and
// finishSQLGeneration replaces it with success or failure. Rows are addressed by sqlBundleRowKey,
// and the callbacks carry the key computed at the start, so a selection changed during the run
// does not redirect the result. Each state change copies the map, edits the copy and sets it
// whole.
std::string joinedRowKey(std::initializer_list<std::string_view> parts) {
  std::string key;
  bool first = true;
  for (const auto part : parts) {
    // The NUL keeps part boundaries apart, so "ab", "c" and "a", "bc" give different keys. A flag
    // decides on the separator, not key.empty(), so an empty first part still counts: "", "x"
    // gives a NUL followed by x.
    if (!first) key += '\0';
    key += part;
    first = false;
  }
  return key;
}

std::string lowercased(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

SqlController::SqlController(StoreContext& context, Neighbours& neighbours)
    : StoreController(context), neighbours_(neighbours), sqlApplyStatusPollingID_(makeUUID()) {}

std::pair<std::string, std::string> SqlController::selectedApplicationAndEnvironment(
    const IdeDiscoveryEntry& entry) const {
  // The application must be resolved first, because the environment is confirmed against it. An
  // environment that cannot be confirmed becomes "", which runIDEProjectSQLBundle later refuses.
  auto application = entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry));
  auto environment =
      entry.confirmedEnvironmentName(neighbours_.selectedEnvironmentOverride(entry), application).value_or("");
  return {std::move(application), std::move(environment)};
}

// Application and environment are part of the key, so one bundle keeps a separate state for each
// selection of the same project. Changing the selection therefore shows another state, or none,
// without erasing the earlier one.
std::string SqlController::sqlBundleRowKey(const SQLGenerationCommandBundle& bundle,
                                           const IdeDiscoveryEntry& entry) const {
  const auto [application, environment] = selectedApplicationAndEnvironment(entry);
  return joinedRowKey(
      {text::trim(entry.projectRoot()), bundle.sqlApplyBundleID(), text::trim(application), text::trim(environment)});
}

// Returns a copy of the state; nullopt means nothing is recorded for the row's current application
// and environment.
std::optional<SQLGenerationRowState> SqlController::sqlGenerationState(const SQLGenerationCommandBundle& bundle,
                                                                       const IdeDiscoveryEntry& entry) const {
  const auto& states = sqlGenerationStates();
  const auto found = states.find(sqlBundleRowKey(bundle, entry));
  if (found == states.end()) return std::nullopt;
  return found->second;
}

// The checks run before any state is written, so a refusal leaves the row as it was. The exception
// is a missing H2 Java, which is stored as a failed state.
void SqlController::runIDEProjectSQLBundle(const SQLGenerationCommandBundle& requested, const IdeDiscoveryEntry& entry,
                                           const std::string& configPath) {
  const std::string action = "Generate SQL";
  if (neighbours_.blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), action)) return;
  if (neighbours_.isRunning() || sqlApplyPreparationKey() || sqlApplyToConfirm()) return;
  if (neighbours_.blockPendingEnvironmentSave(entry) || neighbours_.blockPendingApplicationPortSave(entry)) return;
  const auto bundles = CommandCatalog::sqlGenerationBundles();
  // The caller's bundle supplies only its id and the title for the refusal; commands, paths and
  // timeout come from the catalog entry. That entry lives in the local list, so the finish
  // callback has to capture the bundle by value.
  const auto catalogued =
      std::ranges::find_if(bundles, [&](const SQLGenerationCommandBundle& b) { return b.id == requested.id; });
  if (catalogued == bundles.end()) {
    context_.refuse("Command unavailable", requested.title + " is not available as an IDE row action.");
    return;
  }
  const auto& bundle = *catalogued;
  const std::string root(text::trim(entry.projectRoot()));
  if (root.empty()) {
    context_.refuse("Project is missing", "This IDE row does not have a project folder.");
    return;
  }
  const auto [selectedApplication, selectedEnvironment] = selectedApplicationAndEnvironment(entry);
  const std::string application(text::trim(selectedApplication));
  // A preferred or overridden name is not enough: it must also match a selectable application
  // exactly, case included.
  const auto& selectable = entry.selectableApplications();
  if (application.empty() || std::find(selectable.begin(), selectable.end(), application) == selectable.end()) {
    context_.refuse("Application required",
                    "Choose an Application before generating SQL for " + entry.displayName() + ".");
    return;
  }
  const std::string environment(text::trim(selectedEnvironment));
  if (environment.empty()) {
    context_.refuse("Environment required",
                    "Choose an environment before generating SQL for " + entry.displayName() + ".");
    return;
  }
  if (!neighbours_.requireCleanupSQLCapability(entry, environment, action)) return;
  // A bundle without an output directory gets "", for which generatedSQLScriptCount returns 0.
  const auto outputDirectory = bundle.outputDirectory(root).value_or("");
  const auto key = sqlBundleRowKey(bundle, entry);
  // Holds the key by reference, so it may be called only while this method is running. The
  // callbacks that outlive the method capture their own copy.
  const auto setRow = [this, &key](SQLGenerationRowState state) {
    auto states = sqlGenerationStates();
    states.insert_or_assign(key, std::move(state));
    sqlGenerationStates.set(std::move(states));
  };
  if (const auto state = sqlGenerationState(bundle, entry); state && state->isActive()) return;
  // The callbacks hold only a weak handle, so a run that outlasts the controller neither keeps it
  // alive nor touches it after destruction.
  const auto weak = weakSelf(this);
  const auto finish = [weak, key, outputDirectory, bundle](bool succeeded) {
    if (auto self = weak.lock()) self->finishSQLGeneration(key, outputDirectory, bundle, succeeded);
  };
  const auto capability = entry.databaseCapability(environment);
  // An environment with no known capability also takes this two-command route; only a confirmed H2
  // file backend goes on to the single command.
  if (!capability || capability->backend != IdeDiscoveryDatabaseBackend::h2File) {
    if (!neighbours_.requireLiveDatabaseAccess(entry, action)) return;
    const auto config = neighbours_.effectiveConfigPath(configPath);
    // The same snapshot path is handed to the second command, so the snapshot command must stay
    // first in the list.
    const auto snapshot = bundle.schemaSnapshotPath(root);
    std::vector<std::vector<std::string>> commands{
        bundle.buildSchemaSnapshotCommand(root, application, environment, config),
        bundle.buildSQLServerBundleCommand(root, config, snapshot)};
    // Stored before the run starts, so a callback cannot be overwritten by this initial state. The
    // total of 2 matches the two commands, and finishSQLGeneration reads it back from the row.
    setRow(SQLGenerationRowState(SQLGenerationOperationPhase::generating, outputDirectory, 0, 2, std::nullopt,
                                 "Preparing script generation"));
    neighbours_.runArgumentSequence(
        std::move(commands), bundle.title, bundle.timeoutSeconds,
        [weak, key, outputDirectory](int step, int count) {
          // Each step replaces the whole row state: step 1 of 2 gives "Generating scripts 1/2",
          // with the script count still unset until the run has finished.
          auto self = weak.lock();
          if (!self) return;
          auto states = self->sqlGenerationStates();
          states.insert_or_assign(
              key,
              SQLGenerationRowState(SQLGenerationOperationPhase::generating, outputDirectory, step, count, std::nullopt,
                                    "Generating scripts " + std::to_string(step) + "/" + std::to_string(count)));
          self->sqlGenerationStates.set(std::move(states));
        },
        finish);
    return;
  }
  const auto java = neighbours_.requireH2JavaExecutablePath(entry, action);
  if (!java) {
    setRow(SQLGenerationRowState(SQLGenerationOperationPhase::failed, outputDirectory, 0, 1, std::nullopt,
                                 "H2 Java unavailable"));
    return;
  }
  if (!neighbours_.requireLiveDatabaseAccess(entry, action)) return;
  setRow(SQLGenerationRowState(SQLGenerationOperationPhase::generating, outputDirectory, 0, 1, std::nullopt,
                               "Generating H2 scripts"));
  (void)neighbours_.runArguments(bundle.buildH2BundleCommand(root, application, environment, *java),
                                 bundle.timeoutSeconds, finish);
}

void SqlController::finishSQLGeneration(const std::string& rowKey, const std::string& outputDirectory,
                                        const SQLGenerationCommandBundle& bundle, bool succeeded) {
  std::vector<std::string> expected;
  for (const auto& step : bundle.steps) expected.push_back(step.outputFileName);
  // The result is counted from the files on disk, not taken from the command's output.
  const auto count = generatedSQLScriptCount(outputDirectory, expected);
  auto states = sqlGenerationStates();
  const auto previous = states.find(rowKey);
  // The total must be read before the row is replaced below. A row stored with 2 steps ends as 2
  // of 2 on success or 0 of 2 on failure; a missing row, or a total below 1, counts as 1.
  const std::int64_t steps = std::max<std::int64_t>(1, previous == states.end() ? 1 : previous->second.totalSteps);
  if (succeeded) {
    // Zero scripts after a successful run is still a success and gets its own message. One gives
    // "Generated 1 SQL script", three give "Generated 3 SQL scripts".
    const auto message = count == 0
                             ? std::string("No scripts apply to the current database schema")
                             : "Generated " + std::to_string(count) + " SQL " + (count == 1 ? "script" : "scripts");
    states.insert_or_assign(rowKey, SQLGenerationRowState(SQLGenerationOperationPhase::succeeded, outputDirectory,
                                                          steps, steps, count, message));
  } else {
    states.insert_or_assign(rowKey,
                            SQLGenerationRowState(SQLGenerationOperationPhase::failed, outputDirectory, 0, steps, count,
                                                  "Script generation failed; executable bundle was cleared"));
  }
  sqlGenerationStates.set(std::move(states));
}

std::int64_t SqlController::generatedSQLScriptCount(const std::string& directory,
                                                    const std::vector<std::string>& expectedFileNames) {
  if (directory.empty()) return 0;
  DIR* listing = ::opendir(directory.c_str());
  // A directory that cannot be opened counts as 0, the same as one without matching scripts.
  if (listing == nullptr) return 0;
  std::int64_t count = 0;
  while (const dirent* item = ::readdir(listing)) {
    const std::string name(item->d_name);
    if (name.empty() || name.front() == '.') continue;
    // Only the last extension counts, so "a.sql.bak" is skipped. Its case is ignored here, but the
    // next check compares the full name exactly, so "A.SQL" counts only if it is expected in that
    // spelling.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || lowercased(name.substr(dot + 1)) != "sql") continue;
    if (std::ranges::find(expectedFileNames, name) == expectedFileNames.end()) continue;
    // The name is looked up relative to the open directory handle, so the check stays with the
    // directory being listed. A subdirectory named like a script fails the regular-file test.
    struct stat st {};
    // The entry itself: a link to a script is not a generated script.
    if (::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ++count;
  }
  ::closedir(listing);
  return count;
}

}  // namespace velmora::mac
