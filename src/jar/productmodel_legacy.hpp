#pragma once
// The legacy ProductModel verification skip: the unconditional patch of ProductModelImpl's gate
// in the PolicyCenter runtime JAR, kept reversible through "{jar}.original", an exact copy of the
// unpatched JAR written before the patch and removed after a verified restore. A restore trusts
// the backup only when it is, entry for entry, the current JAR with the exact legacy patch undone,
// and replaces the JAR only while both files still hold what was validated.
//
// Errors: Io, Zip and MissingFile for the underlying failures, Message for each refusal; every
// refusal leaves the JAR and the backup as they were, except a patch whose verification failed,
// which puts the backup back over the JAR first.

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

Result<ProductModelVerificationSkipReport> apply_productmodel_verification_skip(
    const ProductModelVerificationSkipRequest& request);

// Entry name -> index, refusing duplicate names and multi-release entries.
Result<std::map<std::string, std::uint64_t>> unique_legacy_restore_entry_indices(const ZipArchive& archive,
                                                                                 const std::filesystem::path& backup);

struct ValidatedProductModelBackup {
  std::string jar_bytes;
  std::string backup_bytes;
};
Result<ValidatedProductModelBackup> validate_productmodel_verification_skip_backup(const std::filesystem::path& jar,
                                                                                   const std::filesystem::path& backup);
// Replaces `target` by `source_bytes` through one rename while both files still hold the
// validated bytes.
Status replace_plain_file_from_validated_snapshot(const std::filesystem::path& source, std::string_view source_bytes,
                                                  const std::filesystem::path& target, std::string_view target_bytes);

}  // namespace velmora::jar
