#pragma once
// The production proof that a staged H2 backup opens: the project's own H2 JAR and the pinned
// Java open the store read-only through H2's Shell and count its tables.

#include <optional>
#include <string>

#include "database/h2_bundle/runtime.hpp"
#include "database_restore/h2_stage_proof.hpp"

namespace velmora::database::h2_bundle {

class ShellH2StageProof final : public database_restore::H2StageProof {
 public:
  // The runtime as resolve_h2_runtime finds it without given paths (JAVA_HOME or PATH, the one
  // admin/lib H2 JAR); its errors pass through, prefixed with what they block.
  Status prepare(const std::filesystem::path& project_root, std::string_view user) override;
  // The runtime checked again, then the Shell on "jdbc:h2:file:{base};ACCESS_MODE_DATA=r;
  // IFEXISTS=TRUE;TRACE_LEVEL_FILE=0" with the configured user and an empty password, killed
  // after 120 s. A Shell that fails, reports an error or prints no table count fails with "H2
  // restore source `{backup}` does not open as an H2 database; the database was not changed: use
  // a complete backup made with this project's H2 version".
  Status prove_opens(const std::filesystem::path& store_path, std::string_view storage_suffix,
                     const std::filesystem::path& backup) const override;

 private:
  std::optional<H2RuntimeIdentity> runtime_;
  std::string user_;
};

}  // namespace velmora::database::h2_bundle
