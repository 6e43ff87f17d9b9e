#pragma once
// The retired rating-book artifacts: fixed roots (rate books and tables, calculation routines,
// external transaction and reporting extension tables, form text, clearances) and unreferenced
// retireable tables, each with the leaves that go with it, the references that protect a row and
// the statement that selects its candidate rows; and the batched pass that deletes them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/generator/delete_plan.hpp"
#include "database/metadata_catalog.hpp"

namespace velmora::database::generator {

struct RatebookArtifactRootPlan {
  SqlTableTarget table;
  std::string candidate_insert_sql;
  std::vector<SnapshotForeignKey> blocking_refs;
  DynamicDeletePlan delete_plan;
};

struct RatebookArtifactCleanupPlan {
  std::vector<RatebookArtifactRootPlan> roots;  // never empty; by schema, table, object id
};

struct RatebookParent {
  SnapshotTable table;
  SnapshotForeignKey key;  // from the root's column onto the parent's ID
};

struct RatebookCandidateParameters {
  std::optional<RatebookParent> parent;
  std::optional<SnapshotTable> period_table;
  std::optional<SnapshotTable> policy_number_table;
  std::optional<SnapshotTable> job_table;
};

bool is_id_leaf_table(const std::vector<SnapshotForeignKey>& keys, std::int32_t object_id);
bool is_explicit_ratebook_artifact_leaf(std::string_view table_name);
bool is_explicit_external_transaction_artifact_leaf(std::string_view table_name);
bool is_policy_family_table(std::string_view table_name);

std::string build_ratebook_artifact_candidate_insert_sql(const SnapshotTable& root,
                                                         const std::vector<SnapshotForeignKey>& blocking,
                                                         const RatebookCandidateParameters& parameters);

std::optional<RatebookArtifactRootPlan> build_ratebook_artifact_root_plan(
    const DatabaseSchemaSnapshot& snapshot, const SnapshotTable& root, const RatebookCandidateParameters& parameters);

std::optional<RatebookArtifactCleanupPlan> build_ratebook_artifact_cleanup_plan(
    const std::vector<EntityMetadata>& catalog, const DatabaseSchemaSnapshot& snapshot);

void emit_ratebook_artifact_cleanup_pass(std::string& out, const std::vector<RatebookArtifactRootPlan>& roots,
                                         std::uint32_t delete_batch_size, std::uint32_t root_batch_size, bool streaming,
                                         std::optional<std::uint64_t> descendant_threshold);

}  // namespace velmora::database::generator
