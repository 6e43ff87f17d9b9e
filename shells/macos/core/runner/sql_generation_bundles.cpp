#include "runner/sql_generation_bundles.hpp"

#include "text/text.hpp"

namespace velmora::mac {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Path components appended the way a file URL appends them: one "/" between, none at the end.
std::string appending(std::string base, std::initializer_list<std::string_view> components) {
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  for (auto c : components) {
    if (base.empty() || base.back() != '/') base += '/';
    base += c;
  }
  return base;
}

std::vector<std::string> steps(std::initializer_list<std::string> arguments) { return arguments; }

std::vector<std::string> cleanup(const std::string& fullOption) {
  return steps({"generate-cleanup-sql", "--root-entity", "PolicyPeriod", "--retention-months", "6",
                "--delete-batch-size", "5000", "--root-batch-size", "1000", "--transaction-mode", "atomic",
                fullOption});
}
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

}  // namespace

std::vector<std::string> SQLGenerationCommandStep::buildArguments(const std::string& projectRoot,
                                                                  const std::string& configPath,
                                                                  const std::string& fkSnapshotPath,
                                                                  const std::string& outputDirectory) const {
  std::vector<std::string> argv = EngineCommandTemplate::commandPrefix(configPath);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.emplace_back("--project-root");
  argv.push_back(projectRoot);
  if (needsFKSnapShot && !trimmed(fkSnapshotPath).empty()) {
    argv.emplace_back("--fk-snapshot");
    argv.push_back(trimmed(fkSnapshotPath));
  }
  argv.emplace_back("--output");
  argv.push_back(appending(outputDirectory, {outputFileName}));
  return argv;
}

std::optional<std::string> SQLGenerationCommandBundle::outputDirectory(const std::string& projectRoot) const {
  const std::string root = trimmed(projectRoot);
  if (root.empty()) return std::nullopt;
  return appending(root, {"sql_scripts", outputDirectoryName});
}

std::optional<std::string> SQLGenerationCommandBundle::outputDirectoryBesideSnapshot(
    const std::string& fkSnapshotPath) const {
  std::string snapshot = trimmed(fkSnapshotPath);
  if (snapshot.empty()) return std::nullopt;
  while (snapshot.size() > 1 && snapshot.back() == '/') snapshot.pop_back();
  const auto slash = snapshot.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : snapshot.substr(0, slash));
  return appending(folder, {"sql_scripts", outputDirectoryName});
}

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
  argv.insert(argv.end(), {"generate-sql-server-bundle", "--project-root", projectRoot, "--fk-snapshot", fkSnapshotPath,
                           "--bundle", outputDirectoryName == "nano_scripts" ? "nano" : "mini", "--pretty"});
  return argv;
}

std::vector<std::vector<std::string>> SQLGenerationCommandBundle::buildCommands(
    const std::string& projectRoot, const std::string& configPath, const std::string& fkSnapshotPath) const {
  const auto folder = outputDirectory(projectRoot);
  if (!folder) return {};
  std::vector<std::vector<std::string>> out;
  for (const auto& step : steps) out.push_back(step.buildArguments(projectRoot, configPath, fkSnapshotPath, *folder));
  return out;
}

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
  if (!configPath.empty()) argv = {"--config", configPath};
  argv.insert(argv.end(), {"plan-sql-bundle", "--project-root", projectRoot, "--application-name", applicationName,
                           "--env", environmentName, "--bundle", bundleID, "--pretty"});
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

std::vector<std::string> SQLApplyCommands::status(const std::string& projectRoot, const std::string& bundleID) {
  return {"sql-apply-status", "--project-root", projectRoot, "--bundle", bundleID, "--pretty"};
}

std::vector<std::string> SQLApplyCommands::cancel(const std::string& projectRoot, const std::string& bundleID) {
  return {"cancel-sql-apply", "--project-root", projectRoot, "--bundle", bundleID, "--pretty"};
}

std::vector<SQLGenerationCommandBundle> CommandCatalog::sqlGenerationBundles() {
  SQLGenerationCommandBundle mini{"generate-mini-sql",
                                  "Generate mini SQL",
                                  "square.grid.2x2.fill",
                                  "mini_scripts",
                                  {{"1. policyperiod_cleanup.sql", cleanup("--full-policy-family-cleanup"), true},
                                   {"2. orphan_effdated_cleanup.sql", kOrphanEffdated, true},
                                   {"3. orphan_retireable_cleanup.sql", kOrphanRetireable, true},
                                   {"4. unused_jobgroup_cleanup.sql", kUnusedJobgroup, true},
                                   {"5. cleanup_index_rebuild.sql", indexMaintenance(false), true}},
                                  CommandRisk::reviewOnly,
                                  1200};
  SQLGenerationCommandBundle nano{
      "generate-nano-sql",
      "Generate nano SQL",
      "atom",
      "nano_scripts",
      {{"0. COPY ALL ACCOUNTID most_popular_accounts.sql", {"generate-most-popular-accounts-sql"}, false},
       {"1. full_policy_family_cleanup_keep_latest_per_business_unit.sql",
        cleanup("--full-policy-family-keep-latest-per-business-unit"), true},
       {"2. orphan_effdated_cleanup.sql", kOrphanEffdated, true},
       {"3. orphan_retireable_cleanup.sql", kOrphanRetireable, true},
       {"4. external_artifact_cleanup.sql", atomic("generate-external-artifact-cleanup-sql"), true},
       {"5. ACCOUNTID RAW account_cleanup.sql", atomic("generate-unactive-account-cleanup-sql"), true},
       {"6. unused_contact_cleanup.sql", atomic("generate-unused-contact-cleanup-sql"), true},
       {"7. detached_paymentplansummary_cleanup.sql", atomic("generate-unused-payment-plan-summary-cleanup-sql"), true},
       {"8. unused_bondobligationbffield_cleanup.sql",
        {"generate-unused-bond-obligation-bf-field-cleanup-sql", "--delete-batch-size", "10000", "--transaction-mode",
         "atomic"},
        true},
       {"9. unused_openbalance_cleanup.sql", atomic("generate-unused-open-balance-cleanup-sql"), true},
       {"10. unused_program_cleanup.sql", atomic("generate-unused-program-cleanup-sql"), true},
       {"11. unused_renewalnotice_cleanup.sql", atomic("generate-unused-renewal-notice-cleanup-sql"), true},
       {"12. unused_sams_clearance_cleanup_links_only.sql", atomic("generate-unused-sams-clearance-cleanup-sql"), true},
       {"13. unused_jobgroup_cleanup.sql", kUnusedJobgroup, true},
       {"14. unused_address_cleanup.sql", atomic("generate-unused-address-cleanup-sql"), true},
       {"15. unused_autonumbersequence_cleanup.sql", atomic("generate-unused-autonumbersequence-cleanup-sql"), true},
       {"16. cleanup_index_rebuild_all_tables.sql", indexMaintenance(true), true}},
      CommandRisk::reviewOnly,
      1200};
  return {std::move(mini), std::move(nano)};
}

}  // namespace velmora::mac
