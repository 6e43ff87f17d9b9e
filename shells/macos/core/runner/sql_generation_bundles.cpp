/*
 * Builds the engine's command lines as argument lists, one string per argument, for generating the
 * cleanup scripts and for applying them. The catalog makes two bundles, whose steps pair each
 * script name from the engine's bundle table with the subcommand that writes it. A step keeps only
 * that subcommand and its own options; config, project root, snapshot and output path are added
 * when the command is built. A bundle's output directory name also decides between the ids "mini"
 * and "nano", which the bundle-wide commands pass on.
 */
#include "runner/sql_generation_bundles.hpp"

#include "database/bundle/bundle_files.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

namespace bundle = velmora::database::bundle;

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Path components appended the way a file URL appends them: one "/" between, none at the end.
std::string appending(std::string base, std::initializer_list<std::string_view> components) {
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  for (auto c : components) {
    // A base of "/" still ends in its slash here, so it gets no second one: "/" with "sql_scripts"
    // gives "/sql_scripts". An empty base gains a slash too and turns into an absolute path, which
    // is why the directory methods return early on blank input.
    if (base.empty() || base.back() != '/') base += '/';
    base += c;
  }
  return base;
}

std::vector<std::string> cleanup(const std::string& fullOption) {
  return {"generate-cleanup-sql",
          "--root-entity",
          "PolicyPeriod",
          "--retention-months",
          "6",
          "--delete-batch-size",
          "5000",
          "--root-batch-size",
          "1000",
          "--transaction-mode",
          "atomic",
          fullOption};
}
// Only the subcommand and its own options belong in these lists; buildArguments puts the rest
// around them. They are built during static initialisation, so the catalog must not be called from
// another source file's static initialiser, where they may not exist yet.
const std::vector<std::string> kOrphanEffdated{"generate-orphan-effdated-cleanup-sql",
                                               "--root-entity",
                                               "PolicyPeriod",
                                               "--delete-batch-size",
                                               "5000",
                                               "--root-batch-size",
                                               "1000",
                                               "--transaction-mode",
                                               "atomic"};
const std::vector<std::string> kOrphanRetireable{"generate-orphan-retireable-cleanup-sql",
                                                 "--root-entity",
                                                 "PolicyPeriod",
                                                 "--delete-batch-size",
                                                 "100",
                                                 "--root-batch-size",
                                                 "25",
                                                 "--transaction-mode",
                                                 "atomic"};
const std::vector<std::string> kUnusedJobgroup{"generate-unused-jobgroup-cleanup-sql", "--delete-batch-size", "5000",
                                               "--transaction-mode", "atomic"};
std::vector<std::string> indexMaintenance(bool allTables) {
  std::vector<std::string> out{"generate-cleanup-index-maintenance-sql",
                               "--root-entity",
                               "PolicyPeriod",
                               "--rebuild-min-used-mb",
                               "256",
                               "--rebuild-min-fragmentation-percent",
                               "20",
                               "--rebuild-skip-recent-hours",
                               "24"};
  if (allTables) out.emplace_back("--all-tables");
  return out;
}
std::vector<std::string> atomic(const std::string& command) { return {command, "--transaction-mode", "atomic"}; }

// The engine command that writes one script of the kind on its own.
std::vector<std::string> generatorArguments(bundle::GeneratorKind kind) {
  using G = bundle::GeneratorKind;
  // There is no default case, so a compiler that warns about unhandled enumerators points out a
  // new kind. The empty list after the switch is reached only by a value outside the cases, and a
  // step made from it would have no subcommand.
  switch (kind) {
    case G::policy_period_retention:
      return cleanup("--full-policy-family-cleanup");
    case G::policy_family_keep_latest:
      return cleanup("--full-policy-family-keep-latest-per-business-unit");
    case G::orphan_effdated:
      return kOrphanEffdated;
    case G::orphan_retireable:
      return kOrphanRetireable;
    case G::unused_job_group:
      return kUnusedJobgroup;
    case G::index_rebuild:
      return indexMaintenance(false);
    case G::index_rebuild_all_tables:
      return indexMaintenance(true);
    case G::most_popular_accounts:
      return {"generate-most-popular-accounts-sql"};
    case G::external_artifact:
      return atomic("generate-external-artifact-cleanup-sql");
    // The subcommand can't be derived from the kind's name: this one says "unactive", and the
    // payment plan, clearance and auto number kinds differ from theirs as well.
    case G::inactive_account:
      return atomic("generate-unactive-account-cleanup-sql");
    case G::unused_contact:
      return atomic("generate-unused-contact-cleanup-sql");
    case G::detached_payment_plan_summary:
      return atomic("generate-unused-payment-plan-summary-cleanup-sql");
    case G::unused_bond_obligation_field_option:
      return {"generate-unused-bond-obligation-bf-field-cleanup-sql", "--delete-batch-size", "10000",
              "--transaction-mode", "atomic"};
    case G::unused_open_balance:
      return atomic("generate-unused-open-balance-cleanup-sql");
    case G::unused_program:
      return atomic("generate-unused-program-cleanup-sql");
    case G::unused_renewal_notice:
      return atomic("generate-unused-renewal-notice-cleanup-sql");
    case G::clearance_links:
      return atomic("generate-unused-sams-clearance-cleanup-sql");
    case G::unused_address:
      return atomic("generate-unused-address-cleanup-sql");
    case G::unused_auto_number_sequence:
      return atomic("generate-unused-autonumbersequence-cleanup-sql");
  }
  return {};
}

// The size's scripts as the engine's bundle table lists them, each with the command that writes it
// (every one reads the schema snapshot except the accounts query, which needs no schema).
std::vector<SQLGenerationCommandStep> steps(bundle::BundleSize size) {
  std::vector<SQLGenerationCommandStep> out;
  // The braces fill the step's members in declaration order: file name, arguments, snapshot flag.
  // The table's order is kept, and buildCommands keeps it too, so a script's place in the table is
  // its place in the list of runs.
  for (const auto& file : bundle::bundle_files(size))
    out.push_back({std::string(file.file_name), generatorArguments(file.generator),
                   file.generator != bundle::GeneratorKind::most_popular_accounts});
  return out;
}

}  // namespace

// Joins the command in a fixed order: config prefix, subcommand with its options, project root,
// snapshot, output file. The step's own arguments have to follow the prefix directly, since their
// first element is the subcommand.
std::vector<std::string> SQLGenerationCommandStep::buildArguments(const std::string& projectRoot,
                                                                  const std::string& configPath,
                                                                  const std::string& fkSnapshotPath,
                                                                  const std::string& outputDirectory) const {
  std::vector<std::string> argv = EngineCommandTemplate::commandPrefix(configPath);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.emplace_back("--project-root");
  argv.push_back(projectRoot);
  // A blank path would leave the flag with an empty value, so flag and value are left out together
  // and the command is still built.
  if (needsFKSnapShot && !trimmed(fkSnapshotPath).empty()) {
    argv.emplace_back("--fk-snapshot");
    argv.push_back(trimmed(fkSnapshotPath));
  }
  argv.emplace_back("--output");
  argv.push_back(appending(outputDirectory, {outputFileName}));
  return argv;
}

// With root " /work/app/ " and the mini bundle, trimming and joining give
// "/work/app/sql_scripts/mini_scripts". A blank root gives no value, which buildCommands turns
// into an empty list.
std::optional<std::string> SQLGenerationCommandBundle::outputDirectory(const std::string& projectRoot) const {
  const std::string root = trimmed(projectRoot);
  if (root.empty()) return std::nullopt;
  return appending(root, {"sql_scripts", outputDirectoryName});
}

// Puts the scripts under the snapshot's own folder instead of the project root. For the mini
// bundle, "/data/schema.json" gives "/data/sql_scripts/mini_scripts".
std::optional<std::string> SQLGenerationCommandBundle::outputDirectoryBesideSnapshot(
    const std::string& fkSnapshotPath) const {
  std::string snapshot = trimmed(fkSnapshotPath);
  if (snapshot.empty()) return std::nullopt;
  while (snapshot.size() > 1 && snapshot.back() == '/') snapshot.pop_back();
  const auto slash = snapshot.rfind('/');
  // Three cases: no slash means the current directory, so "schema.json" gives "."; a slash at 0
  // means the file lies in the root, so the folder is "/"; otherwise the folder is the text before
  // the last slash, 5 characters for "/data/schema.json".
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : snapshot.substr(0, slash));
  return appending(folder, {"sql_scripts", outputDirectoryName});
}

// buildSchemaSnapshotCommand writes to this same path, so a caller can pass it on as the snapshot
// of the later commands without reading the run's output.
std::string SQLGenerationCommandBundle::schemaSnapshotPath(const std::string& projectRoot) const {
  return appending(projectRoot, {"schema-snapshot.json"});
}

std::vector<std::string> SQLGenerationCommandBundle::buildSchemaSnapshotCommand(const std::string& projectRoot,
                                                                                const std::string& applicationName,
                                                                                const std::string& environmentName,
                                                                                const std::string& configPath) const {
  std::vector<std::string> argv = EngineCommandTemplate::commandPrefix(configPath);
  argv.insert(argv.end(),
              {"generate-schema-snapshot", "--project-root", projectRoot, "--application-name", applicationName});
  if (!trimmed(environmentName).empty()) {
    argv.emplace_back("--env");
    argv.push_back(trimmed(environmentName));
  }
  argv.emplace_back("--output");
  argv.push_back(schemaSnapshotPath(projectRoot));
  return argv;
}

std::vector<std::string> SQLGenerationCommandBundle::buildSQLServerBundleCommand(
    const std::string& projectRoot, const std::string& configPath, const std::string& fkSnapshotPath) const {
  std::vector<std::string> argv = EngineCommandTemplate::commandPrefix(configPath);
  // Repeats the rule of sqlApplyBundleID: "nano_scripts" gives "nano" and any other directory name
  // gives "mini", so a third bundle would need both places changed. The snapshot flag is passed in
  // every case here, unlike in a single step.
  argv.insert(argv.end(), {"generate-sql-server-bundle", "--project-root", projectRoot, "--fk-snapshot", fkSnapshotPath,
                           "--bundle", outputDirectoryName == "nano_scripts" ? "nano" : "mini", "--pretty"});
  return argv;
}

std::vector<std::vector<std::string>> SQLGenerationCommandBundle::buildCommands(
    const std::string& projectRoot, const std::string& configPath, const std::string& fkSnapshotPath) const {
  const auto folder = outputDirectory(projectRoot);
  // Without a folder no command is built at all, so an empty result can mean a blank project root
  // as well as a bundle without steps.
  if (!folder) return {};
  std::vector<std::vector<std::string>> out;
  for (const auto& step : steps) out.push_back(step.buildArguments(projectRoot, configPath, fkSnapshotPath, *folder));
  return out;
}

// Takes no config path and so has no prefix: the subcommand is the first element. The bundle id
// again follows from the output directory name.
std::vector<std::string> SQLGenerationCommandBundle::buildH2BundleCommand(const std::string& projectRoot,
                                                                          const std::string& applicationName,
                                                                          const std::string& environmentName,
                                                                          const std::string& javaPath) const {
  return {"generate-h2-sql-bundle", "--project-root", projectRoot,     "--application-name",
          applicationName,          "--env",          environmentName, "--bundle",
          sqlApplyBundleID(),       "--java-path",    javaPath,        "--pretty"};
}

namespace {

std::vector<std::string> applyCommand(const std::string& projectRoot, const std::string& applicationName,
                                      const std::string& environmentName, const std::string& bundleID,
                                      const std::string& approvalDigest) {
  return {"apply-sql-bundle", "--project-root", projectRoot, "--application-name", applicationName, "--env",
          environmentName,    "--bundle",       bundleID,    "--approval-digest",  approvalDigest,  "--pretty"};
}

}  // namespace

std::vector<std::string> SQLApplyCommands::plan(const std::string& projectRoot, const std::string& applicationName,
                                                const std::string& environmentName, const std::string& bundleID,
                                                const std::string& configPath,
                                                const std::optional<std::string>& javaPath) {
  std::vector<std::string> argv;
  // This has to come before the insert below, since the config option precedes the subcommand;
  // without a path the list starts with "plan-sql-bundle".
  if (!configPath.empty()) argv = {"--config", configPath};
  argv.insert(argv.end(), {"plan-sql-bundle", "--project-root", projectRoot, "--application-name", applicationName,
                           "--env", environmentName, "--bundle", bundleID, "--pretty"});
  // Tests whether a value was given, not whether it is empty: no value leaves the flag out.
  if (javaPath) argv.insert(argv.end(), {"--java-path", *javaPath});
  return argv;
}

std::vector<std::string> SQLApplyCommands::applyH2(const std::string& projectRoot, const std::string& applicationName,
                                                   const std::string& environmentName, const std::string& bundleID,
                                                   const std::string& approvalDigest, const std::string& javaPath,
                                                   const std::string& h2JarPath) {
  auto argv = applyCommand(projectRoot, applicationName, environmentName, bundleID, approvalDigest);
  argv.insert(argv.end(), {"--java-path", javaPath, "--h2-jar-path", h2JarPath});
  return argv;
}

std::vector<std::string> SQLApplyCommands::applySQLServer(
    const std::string& projectRoot, const std::string& applicationName, const std::string& environmentName,
    const std::string& bundleID, const std::string& approvalDigest, const std::string& sqlcmdPath) {
  auto argv = applyCommand(projectRoot, applicationName, environmentName, bundleID, approvalDigest);
  argv.insert(argv.end(), {"--sqlcmd-path", sqlcmdPath});
  return argv;
}

// The job is addressed by project root and bundle id alone, as in cancel; application and
// environment play no part, so the caller needs neither to follow a run.
std::vector<std::string> SQLApplyCommands::status(const std::string& projectRoot, const std::string& bundleID) {
  return {"sql-apply-status", "--project-root", projectRoot, "--bundle", bundleID, "--pretty"};
}

std::vector<std::string> SQLApplyCommands::cancel(const std::string& projectRoot, const std::string& bundleID) {
  return {"cancel-sql-apply", "--project-root", projectRoot, "--bundle", bundleID, "--pretty"};
}

// Makes fresh bundles on each call. The directory names do double duty as folder and as source of
// the bundle id, so renaming "nano_scripts" would make that bundle count as "mini". The timeout of
// 1200 seconds is 20 minutes.
std::vector<SQLGenerationCommandBundle> CommandCatalog::sqlGenerationBundles() {
  SQLGenerationCommandBundle mini{"generate-mini-sql",
                                  "Generate mini SQL",
                                  "square.grid.2x2.fill",
                                  "mini_scripts",
                                  steps(bundle::BundleSize::mini),
                                  CommandRisk::reviewOnly,
                                  1200};
  SQLGenerationCommandBundle nano{"generate-nano-sql",
                                  "Generate nano SQL",
                                  "atom",
                                  "nano_scripts",
                                  steps(bundle::BundleSize::nano),
                                  CommandRisk::reviewOnly,
                                  1200};
  return {std::move(mini), std::move(nano)};
}

}  // namespace velmora::mac
