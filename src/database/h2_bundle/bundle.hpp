#pragma once
// `generate-h2-sql-bundle`: the mini or nano cleanup bundle of a project whose Application
// environment uses a local H2 file database, derived from the store's physical schema. Only the
// cleanups whose ownership the physical foreign keys prove are rendered (policy family, unused job
// groups, accounts, the read-only account report, statistics); every other file is listed as
// skipped with its reason.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "database/bundle/sql_bundle.hpp"
#include "database/h2_bundle/schema.hpp"
#include "error/result.hpp"

namespace velmora::database::h2_bundle {

struct H2SqlBundleGeneratorRequest {
  std::filesystem::path project_root;
  std::string application_name;
  std::string environment;
  std::optional<std::filesystem::path> java_path;
  std::optional<std::filesystem::path> h2_jar_path;
  bundle::BundleSize bundle = bundle::BundleSize::mini;
};

struct RenderedH2Bundle {
  std::vector<std::pair<std::string, std::string>> scripts;  // file name, SQL text
  std::vector<bundle::SqlBundleSkippedFile> skipped;
};

struct H2SqlBundleGeneratorReport {
  std::filesystem::path project_root;  // canonical
  std::string application_name;
  std::string environment;
  bundle::BundleSize bundle = bundle::BundleSize::mini;
  std::filesystem::path database_path;
  std::filesystem::path java_path;
  std::filesystem::path h2_jar_path;
  std::filesystem::path output_directory;
  std::vector<std::filesystem::path> generated_files;
  std::vector<bundle::SqlBundleSkippedFile> skipped_files;
};
void to_json(nlohmann::ordered_json& out, const H2SqlBundleGeneratorReport& report);

// Appends the script under its name, or, when there is none, the file as skipped for `reason`.
void push_optional_h2_script(std::vector<std::pair<std::string, std::string>>& scripts,
                             std::vector<bundle::SqlBundleSkippedFile>& skipped, std::string_view file_name,
                             std::optional<std::string> script, std::string_view reason);

// The policy family cleanup (six-month retention; keeping a recent policy per account and product
// when asked) and the unused job group cleanup: nothing when their columns are missing.
Result<std::optional<std::string>> render_policy_cleanup(const H2Schema& schema, bool keep_recent_policy);
Result<std::optional<std::string>> render_unused_jobgroup_cleanup(const H2Schema& schema);

// The bundle's scripts and skipped files in table order; the first renderer error aborts.
Result<RenderedH2Bundle> render_h2_bundle(bundle::BundleSize size, const H2Schema& schema);

// The command. Stale known files are removed first; a failure while writing removes this bundle's
// known files again ("{}; partial H2 bundle cleanup also failed: {}" when that fails too).
Result<H2SqlBundleGeneratorReport> generate_h2_sql_bundle(const H2SqlBundleGeneratorRequest& request);

}  // namespace velmora::database::h2_bundle
