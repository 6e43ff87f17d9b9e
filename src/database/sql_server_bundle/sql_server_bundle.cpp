/*
 * Builds a bundle of cleanup SQL files from one saved schema snapshot by walking the file list of
 * the chosen bundle size. Each file's table requirement is tested first; if it is met, the file's
 * generator kind indexes a table of function pointers, and the adapter found there fills in a
 * builder's request and returns the path written. The snapshot is parsed once and shared with the
 * adapters through the call. Old files are cleared before the snapshot is read, and a generator
 * error other than NotApplicable clears the bundle again, so a successful run accounts for each
 * listed file as either generated or skipped.
 */
#include "database/sql_server_bundle/sql_server_bundle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "confined_fs/read.hpp"
#include "database/generator/external_artifact.hpp"
#include "database/generator/index_maintenance_script.hpp"
#include "database/generator/orphan_effdated.hpp"
#include "database/generator/orphan_retireable.hpp"
#include "database/generator/most_popular_accounts.hpp"
#include "database/generator/naming.hpp"
#include "database/generator/retention_generator.hpp"
#include "database/generator/unactive_account.hpp"
#include "database/generator/unused_contact.hpp"
#include "database/generator/unused_guarded.hpp"
#include "database/generator/unused_id.hpp"
#include "database/output/project_artifact.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::database::sql_server_bundle {
namespace {

using bundle::GeneratorKind;
using bundle::Requirement;

// Indexed by the numeric value of GeneratorKind, so the order here must follow the enum. A missing
// entry would still compile and leave an empty text at the end, while a swapped pair would put the
// wrong name into skip reasons.
constexpr std::array<std::string_view, bundle::generator_kind_count> kKindTexts = {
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

// Lists the absent names in the order they are required, joined with commas: with A, B and C
// required and only B present, the result is "A, C". An empty result means nothing is missing, and
// the callers use it as their success test.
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
  // Accepts prefixed names in any schema, so a table "pc_job" satisfies the requirement "job".
  const auto logical = [&](std::string_view table) { return has_logical_table(tables, table); };
  switch (file.requirement) {
    case Requirement::all_tables: {
      const std::string missing = missing_list(file.required_tables, logical);
      if (missing.empty()) return std::nullopt;
      return "required tables are absent: " + missing;
    }
    // Stricter than the case above: the table must be in schema dbo and carry the whole name,
    // ignoring ASCII case. Here "pc_job" does not satisfy "job".
    case Requirement::all_dbo_tables_for_builtin_query: {
      const std::string missing = missing_list(file.required_tables, [&](std::string_view table) {
        return std::any_of(tables.begin(), tables.end(), [&](const auto& t) {
          return text::ascii_iequals(t.schema_name, "dbo") && text::ascii_iequals(t.table_name, table);
        });
      });
      if (missing.empty()) return std::nullopt;
      return "required dbo tables for the built-in query are absent: " + missing;
    }
    // With an empty requirement list this case is unmet and the file is skipped, whereas the two
    // cases above would count as met.
    case Requirement::any_table:
      if (std::any_of(file.required_tables.begin(), file.required_tables.end(), logical)) return std::nullopt;
      return std::string("none of this script's target tables exist");
    // Looks at the whole snapshot and ignores the file's required tables, as does the next case.
    case Requirement::any_id_table:
      if (std::any_of(tables.begin(), tables.end(), [](const auto& t) { return t.has_id; })) return std::nullopt;
      return std::string("the schema contains no ID-backed table to maintain");
    case Requirement::discovered_tables:
      if (!tables.empty()) return std::nullopt;
      return std::string("the schema contains no tables");
  }
  // Reached only for a value outside the cases above, since each of them returns; such a file
  // counts as having its requirement met.
  return std::nullopt;
}

// What every bundle generator is given: the snapshot file as the only schema source, the bundle's
// output path and the policy period root; rules are found by the generator itself.
generator::CleanupSqlGeneratorRequest bundle_request(const BundleGeneratorCall& call) {
  generator::CleanupSqlGeneratorRequest request;
  request.project_root = call.project_root;
  request.output = call.output_path;
  request.fk_snapshot = call.snapshot_path;
  // May be null when the snapshot text was not valid UTF-8. The path set above is always passed
  // too, so the generator can still load the file and report its own error.
  request.preloaded_fk_snapshot = call.snapshot;
  request.root_entity = "PolicyPeriod";
  return request;
}

// The policy period retention runs with six months and its default batch sizes spelled out.
generator::CleanupSqlGeneratorRequest retention_request(const BundleGeneratorCall& call) {
  generator::CleanupSqlGeneratorRequest request = bundle_request(call);
  request.retention = generator::RetentionWindow::months(6);
  request.delete_batch_size = 5000;
  request.root_batch_size = 1000;
  return request;
}

// Reduces a builder's report to the one value the bundle needs. The report is taken by value so
// that its error or path can be moved out, and the error keeps its kind, which the bundle loop
// later tests for NotApplicable.
Result<std::filesystem::path> written_path(Result<generator::CleanupSqlGeneratorReport> report) {
  if (!report) return std::move(report.error());
  return std::move(report->output_path);
}

// Shares its builder and limits with policy_family_keep_latest; the single flag set here is what
// makes the two scripts differ.
Result<std::filesystem::path> policy_period_retention(const BundleGeneratorCall& call) {
  generator::CleanupSqlGeneratorRequest request = retention_request(call);
  request.full_policy_family_cleanup = true;
  return written_path(generator::build_generated_cleanup_sql(request));
}

// Sets only the keep-latest flag and leaves full_policy_family_cleanup at its default, so the two
// modes are not requested together.
Result<std::filesystem::path> policy_family_keep_latest(const BundleGeneratorCall& call) {
  generator::CleanupSqlGeneratorRequest request = retention_request(call);
  request.full_policy_family_keep_latest_per_business_unit = true;
  return written_path(generator::build_generated_cleanup_sql(request));
}

// Uses the same batch sizes as the retention scripts but sets no retention window.
Result<std::filesystem::path> orphan_effdated(const BundleGeneratorCall& call) {
  generator::CleanupSqlGeneratorRequest request = bundle_request(call);
  request.delete_batch_size = 5000;
  request.root_batch_size = 1000;
  return written_path(generator::build_generated_orphan_effdated_cleanup_sql(request));
}

// Works in much smaller batches than the other adapters that set them: 100 and 25 here, against
// 5000 and 1000.
Result<std::filesystem::path> orphan_retireable(const BundleGeneratorCall& call) {
  generator::CleanupSqlGeneratorRequest request = bundle_request(call);
  request.delete_batch_size = 100;
  request.root_batch_size = 25;
  return written_path(generator::build_generated_orphan_retireable_cleanup_sql(request));
}

// Holds the limits for both index scripts in one place. The two wrappers below are needed because
// a table slot is a plain function pointer taking only the call, which leaves no room for the
// all_tables choice.
Result<std::filesystem::path> index_rebuild_of(const BundleGeneratorCall& call, bool all_tables) {
  generator::CleanupIndexMaintenanceSqlGeneratorRequest request{.base = bundle_request(call),
                                                                .rebuild_min_used_mb = 256,
                                                                .rebuild_min_fragmentation_percent = 20,
                                                                .rebuild_skip_recent_hours = 24,
                                                                .compression = false,
                                                                .all_tables = all_tables};
  return written_path(generator::build_generated_cleanup_index_maintenance_sql(request));
}
Result<std::filesystem::path> index_rebuild(const BundleGeneratorCall& call) { return index_rebuild_of(call, false); }
Result<std::filesystem::path> index_rebuild_all_tables(const BundleGeneratorCall& call) {
  return index_rebuild_of(call, true);
}

Result<std::filesystem::path> external_artifact(const BundleGeneratorCall& call) {
  return written_path(generator::build_generated_external_artifact_cleanup_sql(bundle_request(call)));
}

// The unused-row and account builders get the bundle file, its snapshot and nothing else: their
// own default batch sizes, atomic mode, rules discovered in the project.
template <auto Build>
Result<std::filesystem::path> unused_generator(const BundleGeneratorCall& call) {
  // The builder is a template argument, not a captured value, so each instantiation is an ordinary
  // function whose address fits a table slot. A builder used this way must accept this request
  // type.
  generator::UnusedJobgroupCleanupSqlGeneratorRequest request;
  request.project_root = call.project_root;
  request.output = call.output_path;
  request.fk_snapshot = call.snapshot_path;
  request.preloaded_fk_snapshot = call.snapshot;
  return written_path(Build(request));
}

// Passes only the project root and the output path, so this script does not depend on the
// snapshot's contents beyond the requirement check made before the call.
Result<std::filesystem::path> most_popular_accounts(const BundleGeneratorCall& call) {
  return written_path(generator::build_generated_most_popular_accounts_sql({call.project_root, call.output_path}));
}

}  // namespace

// The table is built on the first call and shared from then on; initialization of a local static
// is thread-safe. Tests or other callers can pass their own table to generate_sql_server_bundle
// instead.
const GeneratorTable& engine_generators() {
  static const GeneratorTable table = [] {
    // Value initialization sets each slot to null, so a kind without a set call below is skipped
    // with a reason and not called through a garbage pointer.
    GeneratorTable t{};
    const auto set = [&t](GeneratorKind kind, BundleGenerator generate) {
      // Slots are addressed by kind, so the order of the calls below does not matter. A kind
      // beyond the array throws std::out_of_range instead of writing outside it.
      t.at(static_cast<std::size_t>(kind)) = generate;
    };
    set(GeneratorKind::policy_period_retention, policy_period_retention);
    set(GeneratorKind::policy_family_keep_latest, policy_family_keep_latest);
    set(GeneratorKind::orphan_effdated, orphan_effdated);
    set(GeneratorKind::orphan_retireable, orphan_retireable);
    set(GeneratorKind::index_rebuild, index_rebuild);
    set(GeneratorKind::index_rebuild_all_tables, index_rebuild_all_tables);
    set(GeneratorKind::external_artifact, external_artifact);
    set(GeneratorKind::most_popular_accounts, most_popular_accounts);
    set(GeneratorKind::inactive_account, unused_generator<generator::build_generated_unactive_account_cleanup_sql>);
    set(GeneratorKind::unused_contact, unused_generator<generator::build_generated_unused_contact_cleanup_sql>);
    set(GeneratorKind::detached_payment_plan_summary,
        unused_generator<generator::build_generated_unused_paymentplansummary_cleanup_sql>);
    set(GeneratorKind::unused_bond_obligation_field_option,
        unused_generator<generator::build_generated_unused_bondobligationbffield_cleanup_sql>);
    set(GeneratorKind::unused_open_balance, unused_generator<generator::build_generated_unused_openbalance_cleanup_sql>);
    set(GeneratorKind::unused_program, unused_generator<generator::build_generated_unused_program_cleanup_sql>);
    set(GeneratorKind::unused_renewal_notice,
        unused_generator<generator::build_generated_unused_renewalnotice_cleanup_sql>);
    set(GeneratorKind::clearance_links, unused_generator<generator::build_generated_unused_sams_clearance_cleanup_sql>);
    set(GeneratorKind::unused_job_group, unused_generator<generator::build_generated_unused_jobgroup_cleanup_sql>);
    set(GeneratorKind::unused_address, unused_generator<generator::build_generated_unused_address_cleanup_sql>);
    set(GeneratorKind::unused_auto_number_sequence,
        unused_generator<generator::build_generated_unused_autonumbersequence_cleanup_sql>);
    return t;
  }();
  return table;
}

// Relies on the text table following the enum's order; a value outside it throws
// std::out_of_range.
std::string_view generator_kind_text(GeneratorKind kind) { return kKindTexts.at(static_cast<std::size_t>(kind)); }

void to_json(nlohmann::ordered_json& out, const SqlServerBundleGeneratorReport& report) {
  // Discards whatever the caller's value held before. The keys come out in the order they are
  // assigned below, because ordered_json keeps insertion order.
  out = nlohmann::ordered_json::object();
  out["project_root"] = paths::display(report.project_root);
  out["bundle"] = bundle::bundle_size_text(report.bundle);
  out["snapshot_path"] = paths::display(report.snapshot_path);
  out["output_directory"] = paths::display(report.output_directory);
  // Created as an array up front so that a run that generated nothing still gives [] and not a
  // missing key.
  out["generated_files"] = nlohmann::ordered_json::array();
  for (const auto& file : report.generated_files) out["generated_files"].push_back(paths::display(file));
  out["skipped_files"] = report.skipped_files;
  out["removed_stale_files"] = report.removed_stale_files;
}

bool has_logical_table(std::span<const generator::SnapshotTable> tables, std::string_view logical) {
  return std::any_of(tables.begin(), tables.end(), [&](const generator::SnapshotTable& t) {
    return generator::matches_logical_table_name(t.table_name, logical);
  });
}

// Runs in a fixed order: clear old files, read and parse the snapshot, then handle the files one
// by one. The generator table is a parameter, so the flow can run with other generators or with
// empty slots.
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
  // Done before the snapshot is read, so a missing or unreadable snapshot still leaves the old
  // scripts removed. If clearing itself fails, the run stops here and nothing new is written next
  // to old files.
  report.removed_stale_files =
      TRY(bundle::clear_known_sql_bundle_files(project_root, size, "removing stale SQL Server cleanup SQL"));
  // The read is confined to the project root and limited to the artifact size cap. An absent file
  // comes back as an empty optional and not as an error, which is why it is turned into
  // MissingFile below.
  const auto bytes = TRY(confined_fs::read_optional_with_policy(
      project_root, snapshot_path, confined_fs::ConfinedReadPolicy{output::kMaxArtifactBytes, false},
      "reading SQL bundle schema snapshot"));
  if (!bytes) return VelmoraError::MissingFile{snapshot_path};
  // Normalized as a generator's own read would; shared with the generators only when that read
  // would succeed the same way (it also refuses text that is not UTF-8), else each reports its own.
  const auto snapshot = std::make_shared<const generator::DatabaseSchemaSnapshot>(
      generator::normalize_snapshot(TRY(generator::parse_snapshot(*bytes))));
  // Stays null unless the text is valid UTF-8. The requirement checks below use the parsed
  // snapshot either way; only the generators see the difference.
  std::shared_ptr<const generator::DatabaseSchemaSnapshot> shared;
  if (text::is_valid_utf8(*bytes)) shared = snapshot;

  for (const auto& file : bundle::bundle_files(size)) {
    // Tested before the slot is looked up, so a file whose tables are absent reports that reason
    // even when its generator is not built.
    if (auto reason = unmet(file, snapshot->tables)) {
      report.skipped_files.push_back(bundle::SqlBundleSkippedFile::make(file.file_name, *reason));
      continue;
    }
    const BundleGenerator generate = generators.at(static_cast<std::size_t>(file.generator));
    // An empty slot is turned into the same NotApplicable error a generator may return, so both
    // take the one skip path below.
    auto written = generate != nullptr
                       ? generate({project_root, snapshot_path, report.output_directory / file.file_name, shared})
                       : Result<std::filesystem::path>(VelmoraError::NotApplicable{fmt::format(
                             "the {} generator is not built in this engine yet", generator_kind_text(file.generator))});
    if (written) {
      report.generated_files.push_back(std::move(*written));
      continue;
    }
    // NotApplicable is the only error that lets the loop go on; its text becomes the skip reason
    // in the report.
    if (const auto* skip = written.error().as<VelmoraError::NotApplicable>()) {
      report.skipped_files.push_back(bundle::SqlBundleSkippedFile::make(file.file_name, skip->text));
      continue;
    }
    // A failure on the third file must not leave the first two behind as if they were a complete
    // bundle, so the known files of this bundle size are removed again before the error is
    // returned.
    const auto cleared =
        bundle::clear_known_sql_bundle_files(project_root, size, "removing partial SQL Server cleanup SQL");
    // When the removal worked, the generator's error is returned unchanged, so the caller still
    // sees its original kind.
    if (cleared) return std::move(written.error());
    // Both failures matter here, because files may remain on disk. The texts are joined into one
    // plain message, "A; partial SQL Server bundle cleanup also failed: B", and the original error
    // kind is lost.
    return VelmoraError::message(fmt::format("{}; partial SQL Server bundle cleanup also failed: {}",
                                             written.error().text(), cleared.error().text()));
  }
  // Reached even when all files were skipped; an empty list of generated files is a success, not
  // an error.
  return report;
}

// The form for normal use, with the engine's own generators filled in.
Result<SqlServerBundleGeneratorReport> generate_sql_server_bundle(const std::filesystem::path& project_root,
                                                                  const std::filesystem::path& snapshot_path,
                                                                  bundle::BundleSize size) {
  return generate_sql_server_bundle(project_root, snapshot_path, size, engine_generators());
}

}  // namespace velmora::database::sql_server_bundle
