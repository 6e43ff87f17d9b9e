// Cleanup SQL generation from the app: the engine writes a mini or nano bundle into the project
// (SQL Server: a schema snapshot, then the bundle; H2: one command), the row follows the steps, and
// afterwards counts the expected scripts that landed in the bundle's directory.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "runner/command_catalog.hpp"
#include "store/app_store.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Joins the parts with a NUL character between them, so that parts cannot run together: {"ab",
// "c"} and {"a", "bc"} give different keys. The first flag, unlike a test for an empty key, still
// writes the separator after an empty first part.
std::string joinedRowKey(std::initializer_list<std::string_view> parts) {
  std::string key;
  bool first = true;
  for (const auto part : parts) {
    if (!first) key += '\0';
    key += part;
    first = false;
  }
  return key;
}

std::string lowercased(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold for non-ASCII bytes.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// The key names project, bundle, application and environment, so choosing another application or
// environment for the same IDE row leads to a separate state. The trimming matches the trimming in
// runIDEProjectSQLBundle, which keeps stray spaces from splitting one row in two.
std::string AppStore::sqlBundleRowKey(const SQLGenerationCommandBundle& bundle, const IdeDiscoveryEntry& entry) const {
  const auto target = databaseAccessTarget(entry);
  return joinedRowKey({text::trim(entry.projectRoot()), bundle.sqlApplyBundleID(), text::trim(target.applicationName),
                       text::trim(target.environment)});
}

std::optional<SQLGenerationRowState> AppStore::sqlGenerationState(const SQLGenerationCommandBundle& bundle,
                                                                  const IdeDiscoveryEntry& entry) const {
  const auto& states = sqlGenerationStates();
  const auto found = states.find(sqlBundleRowKey(bundle, entry));
  if (found == states.end()) return std::nullopt;
  return found->second;
}

// Runs all checks first and starts the engine last. The engine reports back through callbacks, so
// this method returns while the row is still in its generating phase.
void AppStore::runIDEProjectSQLBundle(const SQLGenerationCommandBundle& requested, const IdeDiscoveryEntry& entry,
                                      const std::string& configPath) {
  const std::string action = "Generate SQL";
  if (blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), action)) return;
  // Generation gives way to a running command and to a SQL apply that is being prepared or awaits
  // confirmation; this line returns without an alert.
  if (isRunning() || sqlApplyPreparationKey() || sqlApplyToConfirm()) return;
  if (blockPendingEnvironmentSave(entry) || blockPendingApplicationPortSave(entry)) return;
  const auto bundles = CommandCatalog::sqlGenerationBundles();
  // Only the id of the requested bundle counts. Steps, timeout and command builders come from the
  // catalogue's own entry, and the requested title serves just for the refusal text.
  const auto catalogued =
      std::ranges::find_if(bundles, [&](const SQLGenerationCommandBundle& b) { return b.id == requested.id; });
  if (catalogued == bundles.end()) {
    refuseDatabaseAction("Command unavailable", requested.title + " is not available as an IDE row action.");
    return;
  }
  // This refers into the local bundles list, so anything that outlives the call needs a copy, as
  // the finish callback below takes.
  const auto& bundle = *catalogued;
  const std::string root(text::trim(entry.projectRoot()));
  if (root.empty()) {
    refuseDatabaseAction("Project is missing", "This IDE row does not have a project folder.");
    return;
  }
  const auto target = databaseAccessTarget(entry);
  const std::string application(text::trim(target.applicationName));
  const auto& selectable = entry.selectableApplications();
  // The trimmed name must equal a selectable application exactly; an empty or outdated choice
  // stops here.
  if (application.empty() || std::find(selectable.begin(), selectable.end(), application) == selectable.end()) {
    refuseDatabaseAction("Application required",
                         "Choose an Application before generating SQL for " + entry.displayName() + ".");
    return;
  }
  const std::string environment(text::trim(target.environment));
  if (environment.empty()) {
    refuseDatabaseAction("Environment required",
                         "Choose an environment before generating SQL for " + entry.displayName() + ".");
    return;
  }
  if (!requireCleanupSQLCapability(entry, environment, action)) return;
  // Without an output directory the path stays empty, and generatedSQLScriptCount then returns 0.
  const auto outputDirectory = bundle.outputDirectory(root).value_or("");
  const auto key = sqlBundleRowKey(bundle, entry);
  // Published state changes by copying the map, editing the copy and setting it. The lambda holds
  // key by reference and may only be called inside this method; the step callback below has its
  // own copy.
  const auto setRow = [this, &key](SQLGenerationRowState state) {
    auto states = sqlGenerationStates();
    states.insert_or_assign(key, std::move(state));
    sqlGenerationStates.set(std::move(states));
  };
  if (const auto state = sqlGenerationState(bundle, entry); state && state->isActive()) return;
  std::weak_ptr<AppStore> weak = weak_from_this();
  // Captures copies and a weak pointer, so a long generation does not keep the store alive, and a
  // result that arrives after the store is gone is dropped.
  const auto finish = [weak, key, outputDirectory, bundle](bool succeeded) {
    if (auto store = weak.lock()) store->finishSQLGeneration(key, outputDirectory, bundle, succeeded);
  };
  const auto capability = entry.databaseCapability(environment);
  // An unknown capability takes this branch too; only a known H2 file database goes on to the
  // single command below.
  if (!capability || capability->backend != IdeDiscoveryDatabaseBackend::h2File) {
    if (!requireLiveDatabaseAccess(entry, action)) return;
    const auto config = effectiveConfigPath(configPath);
    // The bundle command is handed this snapshot path, so the snapshot command has to stay first
    // in the list.
    const auto snapshot = bundle.schemaSnapshotPath(root);
    std::vector<std::vector<std::string>> commands{
        bundle.buildSchemaSnapshotCommand(root, application, environment, config),
        bundle.buildSQLServerBundleCommand(root, config, snapshot)};
    // The total of 2 matches the two commands. finishSQLGeneration later reads the total back from
    // the row.
    setRow(SQLGenerationRowState(SQLGenerationOperationPhase::generating, outputDirectory, 0, 2, std::nullopt,
                                 "Preparing script generation"));
    runArgumentSequence(
        std::move(commands), bundle.title, bundle.timeoutSeconds,
        [weak, key, outputDirectory](int step, int count) {
          auto store = weak.lock();
          if (!store) return;
          // Reads the map afresh at each step, so changes made to other rows in the meantime
          // survive. Step 1 of 2 shows as "Generating scripts 1/2".
          auto states = store->sqlGenerationStates();
          states.insert_or_assign(key, SQLGenerationRowState(SQLGenerationOperationPhase::generating, outputDirectory,
                                                             step, count, std::nullopt,
                                                             "Generating scripts " + std::to_string(step) + "/" +
                                                                 std::to_string(count)));
          store->sqlGenerationStates.set(std::move(states));
        },
        finish);
    return;
  }
  // Java is checked before live access: a missing Java leaves a failed row behind, whereas a
  // refusal of live access leaves the row as it was.
  const auto java = requireH2JavaExecutablePath(entry, action);
  if (!java) {
    setRow(SQLGenerationRowState(SQLGenerationOperationPhase::failed, outputDirectory, 0, 1, std::nullopt,
                                 "H2 Java unavailable"));
    return;
  }
  if (!requireLiveDatabaseAccess(entry, action)) return;
  setRow(SQLGenerationRowState(SQLGenerationOperationPhase::generating, outputDirectory, 0, 1, std::nullopt,
                               "Generating H2 scripts"));
  (void)runArguments({"generate-h2-sql-bundle", "--project-root", root, "--application-name", application, "--env",
                      environment, "--bundle", bundle.sqlApplyBundleID(), "--java-path", *java, "--pretty"},
                     bundle.timeoutSeconds, std::nullopt, {}, finish);
}

// Counts the files on success and failure alike, then replaces the row with its final state.
void AppStore::finishSQLGeneration(const std::string& rowKey, const std::string& outputDirectory,
                                   const SQLGenerationCommandBundle& bundle, bool succeeded) {
  std::vector<std::string> expected;
  for (const auto& step : bundle.steps) expected.push_back(step.outputFileName);
  const auto count = generatedSQLScriptCount(outputDirectory, expected);
  auto states = sqlGenerationStates();
  const auto previous = states.find(rowKey);
  // Takes the total from the row the run left behind: a two-command run ends as 2 of 2. A missing
  // row or a total below 1 gives 1.
  const std::int64_t steps = std::max<std::int64_t>(1, previous == states.end() ? 1 : previous->second.totalSteps);
  if (succeeded) {
    // No scripts is still a success, with its own message. Otherwise 1 gives "Generated 1 SQL
    // script" and 3 gives "Generated 3 SQL scripts".
    const auto message = count == 0 ? std::string("No scripts apply to the current database schema")
                                    : "Generated " + std::to_string(count) + " SQL " + (count == 1 ? "script" : "scripts");
    states.insert_or_assign(
        rowKey, SQLGenerationRowState(SQLGenerationOperationPhase::succeeded, outputDirectory, steps, steps, count, message));
  } else {
    states.insert_or_assign(rowKey, SQLGenerationRowState(SQLGenerationOperationPhase::failed, outputDirectory, 0, steps,
                                                          count, "Script generation failed; executable bundle was cleared"));
  }
  sqlGenerationStates.set(std::move(states));
}

// Goes through the directory rather than the expected names, so a name expected twice counts once.
// An empty path and a directory that cannot be opened both give 0, just like an empty directory.
std::int64_t AppStore::generatedSQLScriptCount(const std::string& directory,
                                               const std::vector<std::string>& expectedFileNames) {
  if (directory.empty()) return 0;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return 0;
  std::int64_t count = 0;
  while (const dirent* item = ::readdir(listing)) {
    const std::string name(item->d_name);
    if (name.empty() || name.front() == '.') continue;
    const auto dot = name.rfind('.');
    // The extension may be in any case, but the name check that follows is exact: "A.SQL" passes
    // here and counts only if it is expected in that spelling.
    if (dot == std::string::npos || lowercased(name.substr(dot + 1)) != "sql") continue;
    if (std::ranges::find(expectedFileNames, name) == expectedFileNames.end()) continue;
    // The lookup goes through the open directory handle, and only regular files count, so a folder
    // named like a script is left out.
    struct stat st {};
    // The entry itself: a link to a script is not a generated script.
    if (::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ++count;
  }
  ::closedir(listing);
  return count;
}

}  // namespace velmora::mac
