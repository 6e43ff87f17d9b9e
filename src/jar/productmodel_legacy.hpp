#pragma once
// The legacy ProductModel verification patch of the runtime JAR: the gate rewritten to always
// return false after the whole JAR is saved as "{jar}.original", and its exact restore, trusted
// only after the backup is proven to be the unpatched original of the current JAR (every other
// entry equal, the legacy recipe over its class giving the current class).
//
// Only the two-byte gate is ever patched (see productmodel_gate.hpp); every legacy form is
// recognised and restored.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "error/result.hpp"
#include "jar/fast_server_mode.hpp"
#include "jar/zip_archive.hpp"

namespace velmora::jar {

struct ProductModelVerificationSkipRequest {
  std::filesystem::path project_root;
  bool enabled = false;  // true patches, false restores
  bool dry_run = false;
};

// The JAR's and the backup's bytes as the validation read them.
struct ValidatedSnapshot {
  std::string jar;
  std::string backup;
};

Result<ProductModelVerificationSkipReport> apply_productmodel_verification_skip(
    const ProductModelVerificationSkipRequest& request);

// Entry name to index; multi-release or duplicate names make the backup untrusted.
Result<std::map<std::string, std::uint64_t>> unique_legacy_restore_entry_indices(const ZipArchive& archive,
                                                                                 const std::filesystem::path& backup);

// Every refusal ends with "the current JAR was left unchanged".
Result<ValidatedSnapshot> validate_productmodel_verification_skip_backup(const std::filesystem::path& jar,
                                                                         const std::filesystem::path& backup);

// Puts `source_bytes` over `target` by one rename, only while both files still hold what was
// validated (checked before and after the replacement is prepared); no temporary file is left.
Status replace_plain_file_from_validated_snapshot(const std::filesystem::path& source, std::string_view source_bytes,
                                                  const std::filesystem::path& target, std::string_view target_bytes);

}  // namespace velmora::jar
