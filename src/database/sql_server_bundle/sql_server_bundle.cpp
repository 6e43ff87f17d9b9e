#include "database/sql_server_bundle/sql_server_bundle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "confined_fs/read.hpp"
#include "database/output/project_artifact.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::database::sql_server_bundle {
namespace {

using bundle::GeneratorKind;
using bundle::Requirement;

constexpr std::array<std::string_view, 19> kKindTexts = {
    "policy period retention",
    "policy family keep latest",
    "orphan effdated",
    "orphan retireable",
    "unused job group",
    "index rebuild",
    "index rebuild all tables",
    "most popular accounts",
    "external artifact",
    "inactive account",
    "unused contact",
    "detached payment plan summary",
    "unused bond obligation field option",
    "unused open balance",
    "unused program",
    "unused renewal notice",
    "clearance links",
    "unused address",
    "unused auto-number sequence",
};

std::string missing_list(std::span<const std::string_view> required,
                         const std::function<bool(std::string_view)>& present) {
  std::string out;
  for (const auto table : required) {
    if (present(table)) continue;
    if (!out.empty()) out += ", ";
    out += table;
  }
  return out;
}

// Nothing when the file's requirement is met, else the reason it is skipped.
std::optional<std::string> unmet(const bundle::BundleFileSpec& file, std::span<const generator::SnapshotTable> tables) {
  const auto logical = [&](std::string_view table) { return has_logical_table(tables, table); };
  switch (file.requirement) {
    case Requirement::all_tables: {
      const std::string missing = missing_list(file.required_tables, logical);
      if (missing.empty()) return std::nullopt;
      return "required tables are absent: " + missing;
    }
    case Requirement::all_dbo_tables_for_builtin_query: {
      const std::string missing = missing_list(file.required_tables, [&](std::string_view table) {
        return std::any_of(tables.begin(), tables.end(), [&](const auto& t) {
          return text::ascii_iequals(t.schema_name, "dbo") && text::ascii_iequals(t.table_name, table);
        });
      });
      if (missing.empty()) return std::nullopt;
      return "required dbo tables for the built-in query are absent: " + missing;
    }
    case Requirement::any_table:
      if (std::any_of(file.required_tables.begin(), file.required_tables.end(), logical)) return std::nullopt;
      return std::string("none of this script's target tables exist");
    case Requirement::any_id_table:
      if (std::any_of(tables.begin(), tables.end(), [](const auto& t) { return t.has_id; })) return std::nullopt;
      return std::string("the schema contains no ID-backed table to maintain");
    case Requirement::discovered_tables:
      if (!tables.empty()) return std::nullopt;
      return std::string("the schema contains no tables");
  }
  return std::nullopt;
}

}  // namespace

const GeneratorTable& engine_generators() {
  // The cleanup generators fill their slots as they are built.
  static const GeneratorTable table{};
  return table;
}

std::string_view generator_kind_text(GeneratorKind kind) { return kKindTexts.at(static_cast<std::size_t>(kind)); }

void to_json(nlohmann::ordered_json& out, const SqlServerBundleGeneratorReport& report) {
  out = nlohmann::ordered_json::object();
  out["project_root"] = paths::display(report.project_root);
  out["bundle"] = bundle::bundle_size_text(report.bundle);
  out["snapshot_path"] = paths::display(report.snapshot_path);
  out["output_directory"] = paths::display(report.output_directory);
  out["generated_files"] = nlohmann::ordered_json::array();
  for (const auto& file : report.generated_files) out["generated_files"].push_back(paths::display(file));
  out["skipped_files"] = report.skipped_files;
  out["removed_stale_files"] = report.removed_stale_files;
}

bool has_logical_table(std::span<const generator::SnapshotTable> tables, std::string_view logical) {
  const std::string wanted = text::ascii_lower(logical);
  const std::string suffix = "_" + wanted;
  return std::any_of(tables.begin(), tables.end(), [&](const generator::SnapshotTable& t) {
    const std::string name = text::ascii_lower(t.table_name);
    return name == wanted || name.ends_with(suffix);
  });
}

Result<SqlServerBundleGeneratorReport> generate_sql_server_bundle(const std::filesystem::path& project_root,
                                                                  const std::filesystem::path& snapshot_path,
                                                                  bundle::BundleSize size,
                                                                  const GeneratorTable& generators) {
  SqlServerBundleGeneratorReport report{.project_root = project_root,
                                        .bundle = size,
                                        .snapshot_path = snapshot_path,
                                        .output_directory = bundle::sql_bundle_output_directory(project_root, size),
                                        .generated_files = {},
                                        .skipped_files = {},
                                        .removed_stale_files = {}};
  report.removed_stale_files =
      TRY(bundle::clear_known_sql_bundle_files(project_root, size, "removing stale SQL Server cleanup SQL"));
  const auto bytes = TRY(confined_fs::read_optional_with_policy(
      project_root, snapshot_path, confined_fs::ConfinedReadPolicy{output::kMaxArtifactBytes, false},
      "reading SQL bundle schema snapshot"));
  if (!bytes) return VelmoraError::MissingFile{snapshot_path};
  const auto snapshot = TRY(generator::parse_snapshot(*bytes));

  for (const auto& file : bundle::bundle_files(size)) {
    if (auto reason = unmet(file, snapshot.tables)) {
      report.skipped_files.push_back(bundle::SqlBundleSkippedFile::make(file.file_name, *reason));
      continue;
    }
    const BundleGenerator generate = generators.at(static_cast<std::size_t>(file.generator));
    auto written = generate != nullptr
                       ? generate({project_root, snapshot_path, report.output_directory / file.file_name})
                       : Result<std::filesystem::path>(VelmoraError::NotApplicable{fmt::format(
                             "the {} generator is not built in this engine yet", generator_kind_text(file.generator))});
    if (written) {
      report.generated_files.push_back(std::move(*written));
      continue;
    }
    if (const auto* skip = written.error().as<VelmoraError::NotApplicable>()) {
      report.skipped_files.push_back(bundle::SqlBundleSkippedFile::make(file.file_name, skip->text));
      continue;
    }
    const auto cleared =
        bundle::clear_known_sql_bundle_files(project_root, size, "removing partial SQL Server cleanup SQL");
    if (cleared) return std::move(written.error());
    return VelmoraError::message(fmt::format("{}; partial SQL Server bundle cleanup also failed: {}",
                                             written.error().text(), cleared.error().text()));
  }
  return report;
}

Result<SqlServerBundleGeneratorReport> generate_sql_server_bundle(const std::filesystem::path& project_root,
                                                                  const std::filesystem::path& snapshot_path,
                                                                  bundle::BundleSize size) {
  return generate_sql_server_bundle(project_root, snapshot_path, size, engine_generators());
}

}  // namespace velmora::database::sql_server_bundle
