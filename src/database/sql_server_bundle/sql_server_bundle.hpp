#pragma once
// `generate-sql-server-bundle`: a cleanup bundle from a saved SQL Server schema snapshot. Stale
// known files go first; each file whose tables the snapshot has is written by its cleanup
// generator, the others are listed as skipped with why; a generator's failure removes the whole
// bundle again. Never connects to a database.

#include <array>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "database/bundle/sql_bundle.hpp"
#include "database/generator/snapshot.hpp"
#include "error/result.hpp"

namespace velmora::database::sql_server_bundle {

// What a bundle hands each generator: the project, the snapshot file as its only schema source
// and the file to write (the generator writes it through the project artifact writer). The
// file's snapshot as its own loader would read it rides along, so a bundle parses it once.
struct BundleGeneratorCall {
  std::filesystem::path project_root;
  std::filesystem::path snapshot_path;
  std::filesystem::path output_path;
  std::shared_ptr<const generator::DatabaseSchemaSnapshot> snapshot = nullptr;
};
// Returns the absolute path written, or NotApplicable when its script does not apply.
using BundleGenerator = Result<std::filesystem::path> (*)(const BundleGeneratorCall& call);

// One builder per generator kind, indexed by the kind; an empty slot is a generator not built in
// this engine yet, which answers NotApplicable "the {kind} generator is not built in this engine
// yet" (so its file is skipped).
using GeneratorTable = std::array<BundleGenerator, bundle::generator_kind_count>;
const GeneratorTable& engine_generators();
// "policy period retention", "unused job group", …
std::string_view generator_kind_text(bundle::GeneratorKind kind);

struct SqlServerBundleGeneratorReport {
  std::filesystem::path project_root;  // as passed
  bundle::BundleSize bundle = bundle::BundleSize::mini;
  std::filesystem::path snapshot_path;  // as passed
  std::filesystem::path output_directory;
  std::vector<std::filesystem::path> generated_files;
  std::vector<bundle::SqlBundleSkippedFile> skipped_files;
  std::vector<std::string> removed_stale_files;
};
void to_json(nlohmann::ordered_json& out, const SqlServerBundleGeneratorReport& report);

// A table named `logical` (A to Z folded), or ending with "_" and it, in any schema.
bool has_logical_table(std::span<const generator::SnapshotTable> tables, std::string_view logical);

Result<SqlServerBundleGeneratorReport> generate_sql_server_bundle(const std::filesystem::path& project_root,
                                                                  const std::filesystem::path& snapshot_path,
                                                                  bundle::BundleSize size,
                                                                  const GeneratorTable& generators);
Result<SqlServerBundleGeneratorReport> generate_sql_server_bundle(const std::filesystem::path& project_root,
                                                                  const std::filesystem::path& snapshot_path,
                                                                  bundle::BundleSize size);

}  // namespace velmora::database::sql_server_bundle
