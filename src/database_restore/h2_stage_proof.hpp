#pragma once
// The proof that a staged H2 backup is an H2 database before it replaces the project's database:
// a half-copied or foreign file has the right name as easily as a whole one.

#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace velmora::database_restore {

// Callers that must be testable take the proof as a replaceable dependency; the production one
// runs the project's own H2 tools (database/h2_bundle/stage_proof.hpp).
class H2StageProof {
 public:
  virtual ~H2StageProof() = default;
  // Pins what the proof runs with for the project's database, before anything is staged; its
  // refusals say what the project lacks.
  virtual Status prepare(const std::filesystem::path& project_root, std::string_view user) = 0;
  // Succeeds when the store at `store_path` (a name ending in its storage suffix) opens read-only
  // and answers a metadata query. `backup` names the file the store was copied from, for the
  // refusal.
  virtual Status prove_opens(const std::filesystem::path& store_path, std::string_view storage_suffix,
                             const std::filesystem::path& backup) const = 0;
};

}  // namespace velmora::database_restore
