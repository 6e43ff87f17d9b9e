#include "jar/performance/apply.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "confined_fs/replace.hpp"
#include "jar/fast_server_mode.hpp"
#include "jar/jar_lock.hpp"
#include "jar/performance/native_analysis.hpp"
#include "jar/performance/plans.hpp"
#include "jar/productmodel_skip.hpp"
#include "platform/open_file_users.hpp"
#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "text/text.hpp"

namespace velmora::jar::performance {

namespace {

using Row = fast_server_mode_project::FastServerModeProjectComponentReport;
constexpr int kDisable = 0;
constexpr int kEnable = 1;
constexpr int kInspect = 2;

std::set<std::filesystem::path> paths_of(const LoadedJars& loaded) {
  std::set<std::filesystem::path> paths;
  for (const auto& [key, jar] : loaded.located) paths.insert(jar.path);
  return paths;
}

std::uint64_t limit_of(const Mutation& mutation) {
  return std::max(mutation.expected ? mutation.expected->size() : 0, mutation.replacement ? mutation.replacement->size() : 0);
}

Status replace(const std::filesystem::path& root, const Mutation& mutation, bool undo, std::string_view label) {
  const auto& from = undo ? mutation.replacement : mutation.expected;
  const auto& to = undo ? mutation.expected : mutation.replacement;
  return confined_fs::compare_replace(root, mutation.path,
                                      from ? std::optional<std::string_view>(*from) : std::nullopt,
                                      to ? std::optional<std::string_view>(*to) : std::nullopt, limit_of(mutation),
                                      mutation.is_private, label);
}

Status write(const std::filesystem::path& root, const std::vector<Mutation>& mutations,
             const std::vector<FastServerModeLock>& locks) {
  for (const auto& lock : locks) TRY(lock.revalidate());
  std::vector<std::filesystem::path> jars;
  for (const auto& mutation : mutations) {
    if (!mutation.is_private && mutation.path.extension() == ".jar") jars.push_back(mutation.path);
  }
  if (!jars.empty()) TRY(ensure_no_jar_users(jars));
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    const auto applied = replace(root, mutations[i], false, "applying native optimization");
    if (applied) continue;
    std::vector<std::string> failures;
    for (std::size_t j = i; j-- > 0;) {
      const auto undone = replace(root, mutations[j], true, "rolling back native optimization");
      if (!undone) failures.push_back(undone.error().text());
    }
    std::string text = applied.error().text();
    if (!failures.empty()) text += fmt::format("; rollback: {}", fmt::join(failures, "; "));
    return VelmoraError::message(std::move(text));
  }
  return ok();
}

void warn(Row& row, std::string_view error) {
  row.status = "warning";
  row.warning = fmt::format("{}: {}", row.title, error);
}

}  // namespace

Status ensure_no_jar_users(const std::vector<std::filesystem::path>& jars) {
  const auto seen = TRY(platform::own_processes_use_files(jars));
  if (seen) return *seen ? Status(VelmoraError::message(std::string(kJarUsersRefusal))) : ok();
  auto command = process::credential_free_std_command("/usr/bin/lsof");
  command.argv = {"lsof", "-w", "-t", "--"};
  for (const auto& jar : jars) command.argv.push_back(jar.string());
  const auto output = TRY(process::run_std_command_bounded(std::move(command), "inspect runtime JAR users", 65536));
  // -w keeps lsof's warnings (FUSE mounts it cannot stat) off; exit 1 with no pid: nobody.
  if (output.status == 1 && text::trim(output.stdout_text).empty()) return ok();
  return VelmoraError::message(std::string(kJarUsersRefusal));
}

Status append_units_to_project(const std::vector<Unit>& units, const PayloadLookup& lookup,
                               const std::filesystem::path& project_root,
                               fast_server_mode_project::FastServerModeProjectReport& report, int mode, bool dry_run) {
  if (mode != kDisable && mode != kEnable && mode != kInspect) {
    return VelmoraError::message(fmt::format("Unknown native optimization mode {}", mode));
  }
  TRY(ensure_productmodel_skip_policycenter_project(project_root));
  std::error_code ec;
  const auto root = std::filesystem::canonical(project_root, ec);
  if (ec) return VelmoraError::io_errno(ec.value());
  LoadedJars loaded = load_jars(root, units, mode != kInspect);

  std::vector<FastServerModeLock> locks;
  if (mode != kInspect && !dry_run) {
    for (const auto& [key, jar] : loaded.located) {
      const auto lock_path = TRY(fast_server_mode_sibling_path(jar.path, "lock"));
      locks.push_back(TRY(acquire_fast_server_mode_lock(lock_path, "native optimization runtime lock")));
    }
    LoadedJars relocked = load_jars(root, units, true);
    if (paths_of(relocked) != paths_of(loaded)) {
      return VelmoraError::message("Runtime artifact selection changed while acquiring optimization locks");
    }
    loaded = std::move(relocked);
  }

  const Analysis current = analyze(units, loaded.located, loaded.failures, false, lookup);
  const Analysis projected = analyze(units, loaded.located, loaded.failures, true, lookup);
  Result<std::vector<Mutation>> plan = std::vector<Mutation>();
  if (mode == kEnable) plan = plan_enable(root, units, loaded.located, projected.projected);
  if (mode == kDisable) plan = plan_disable(root, units, loaded.located);
  std::vector<Row> rows = current.rows;
  merge_projected_rows(rows, projected.rows);

  Status outcome = plan ? ok() : Status(std::unexpected(plan.error()));
  if (plan && !dry_run && !plan->empty()) {
    outcome = write(root, *plan, locks);
    if (outcome) {
      report.changed = true;
      if (mode == kDisable) report.restored = true;
      loaded = load_jars(root, units, true);
      rows = analyze(units, loaded.located, loaded.failures, false, lookup).rows;
    }
  }
  if (outcome) {
    if (mode == kEnable) {
      report.projected_fully_optimized =
          report.projected_fully_optimized && std::none_of(projected.rows.begin(), projected.rows.end(),
                                                           [](const Row& row) { return row.status == "unsupported"; });
    }
  } else {
    for (auto& row : rows) {
      if (mode == kDisable || !row.active) warn(row, outcome.error().text());
    }
    report.projected_fully_optimized = false;
  }

  // Receipts of the final state.
  std::map<std::string, Result<std::optional<StoredReceipt>>> receipts;
  for (const auto& [key, jar] : loaded.located) receipts.emplace(key, read_receipt(root, key, jar, units));
  for (auto& row : rows) {
    const auto unit = std::find_if(units.begin(), units.end(), [&](const Unit& u) { return u.id == row.id; });
    if (unit == units.end()) continue;
    bool warned = false;
    for (const auto& variant : unit->variants) {
      for (const auto& entry : variant.entries) {
        const auto receipt = receipts.find(entry.jar);
        if (receipt == receipts.end()) continue;
        if (!receipt->second) {
          if (!warned) {
            warn(row, receipt->second.error().text());
            report.projected_fully_optimized = false;
            warned = true;
          }
          continue;
        }
        if (*receipt->second && (*receipt->second)->receipt.entries.contains(entry.name)) row.managed = true;
      }
    }
  }

  for (const auto& row : rows) {
    if (row.warning) report.warnings.push_back(*row.warning);
  }
  const bool all_active = std::all_of(rows.begin(), rows.end(), [](const Row& row) { return row.active && !row.warning; });
  report.fully_optimized = report.fully_optimized && report.warnings.empty() && all_active;
  if (mode == kInspect) report.projected_fully_optimized = report.projected_fully_optimized && all_active;
  report.components.insert(report.components.end(), rows.begin(), rows.end());
  return ok();
}

}  // namespace velmora::jar::performance

namespace velmora::jar::performance {
Status append_to_project(const std::filesystem::path& project_root,
                         fast_server_mode_project::FastServerModeProjectReport& report, int transition, bool dry_run) {
  const auto units = TRY(load_native_catalog());
  return append_units_to_project(units, payloads::payload, project_root, report, transition, dry_run);
}
}  // namespace velmora::jar::performance
