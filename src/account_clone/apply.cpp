/*
 * Turns a downloaded encrypted clone into a project directory, with its database imported where
 * one is due. Two paths, one holding the payload in memory and one reading it from disk, check
 * size, bindings, signature and digests before decrypting. Both then validate the archive, build
 * an ApplyRun and meet in finish_core, which reserves the target, extracts, rewrites paths,
 * imports the database and commits. ApplyRun records what has been done so far, and a failure
 * after its creation goes through recover, which uses that record to undo the work.
 */
#include "account_clone/apply.hpp"

#include <limits>

#include "account_clone/archive_budget.hpp"
#include "account_clone/archive_file.hpp"
#include "account_clone/archive_source.hpp"
#include "account_clone/clone_binding.hpp"
#include "account_clone/clone_metadata.hpp"
#include "account_clone/database_artifact.hpp"
#include "account_clone/payload_crypto.hpp"
#include "account_clone/private_files.hpp"
#include "account_clone/progress.hpp"
#include "account_clone/staging.hpp"
#include "account_clone/target_reservation.hpp"
#include "project_clone/clone_command.hpp"
#include "project_database_transfer/implementation/config_rewrite.hpp"
#include "project_database_transfer/transfer_provider.hpp"
#include "transfer/identity_store.hpp"
#include "transfer/primitives.hpp"
#include "transfer/state_dir.hpp"

namespace velmora::transfer {

namespace pdt = project_database_transfer;
namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

using Phase = AccountCloneProgressPhase;

VelmoraError apply_error(std::string_view text) { return VelmoraError::message(std::string(text)); }

// Measures the serialised JSON, so the limit covers the whole manifest and not single fields. A
// size equal to kAccountCloneMetadataLimit still passes.
Status bounded_manifest(const TransferManifest& manifest) {
  if (to_json(manifest).size() > kAccountCloneMetadataLimit) return apply_error("account clone metadata is too large");
  return ok();
}

// Kept by the caller for the whole run: state_dir is where the staging directory is created, and
// identity supplies the age key for decryption and is referenced by ApplyRun.
struct Loaded {
  fs::path state_dir;
  DeviceIdentityFile identity;
};

// Sweeps the staging area before the caller creates this run's own staging directory from the same
// state_dir; done later, the sweep would run with the new directory already there. The identity is
// loaded last and must carry the device id the request targets, otherwise the run stops before
// decrypting.
Result<Loaded> load_state(const ApplyCloneRequestValues& values, pdt::ProjectDatabaseTransferProvider& provider) {
  Loaded loaded;
  loaded.state_dir = TRY(resolve_state_dir(values.state_dir));
  TRY(ensure_state_dir(loaded.state_dir));
  TRY(sweep_private_clone_staging_platform(loaded.state_dir, provider));
  loaded.identity = TRY(load_device_identity(loaded.state_dir));
  if (loaded.identity.device_id != values.target_account_device_id) {
    return apply_error("target account device does not match local transfer identity");
  }
  return loaded;
}

// Checks the request id and both device ids against the signed part of the manifest, then yields
// the peer that the callers pass to verify_manifest_signature. It therefore has to run before the
// signature check. An absent source_fingerprint is passed on as an empty optional.
Result<TrustedPeer> verify_source(const TransferManifest& manifest, const ApplyCloneRequestValues& values,
                                  const std::optional<std::string>& source_fingerprint) {
  TRY(verify_clone_manifest_binding(manifest.signed_payload, values.clone_request_id, values.source_account_device_id,
                                    values.target_account_device_id));
  return expected_clone_source_peer(values.source_account_device_id, values.expected_source_signing_public_key,
                                    values.expected_source_transfer_fingerprint, source_fingerprint, manifest);
}

// The state one run builds up and the recovery unwinds.
struct ApplyRun {
  // The reference members are borrowed from apply_in_memory or apply_file, so the request,
  // identity, provider, reporter and staging directory must outlive the run. The callers
  // initialise this aggregate by position; a reordered member needs both initialisers changed.
  const ApplyCloneRequestValues& values;
  const TransferSignedPayload& signed_payload;
  const DeviceIdentityFile& identity;
  pdt::ProjectDatabaseTransferProvider& provider;
  AccountCloneProgressReporter& reporter;
  PrivateCloneStagingDirectory& staging;
  fs::path destination_root;
  // Empty until the target is reserved. recover reads it to tell whether there is a directory to
  // remove.
  std::optional<AccountCloneTargetOwnership> ownership;
  // The database name and import result, set only for an import that ended as Restored. While it
  // is empty, recover makes no rollback call.
  std::optional<std::pair<std::string, pdt::DatabaseImportResult>> imported;
  // Turns true directly after the commit succeeds; from then on recover leaves the target
  // directory in place.
  bool committed = false;

  // Where the archive is read from: bytes in memory or the decrypted staging file.
  struct Source {
    // Exactly one of the two pointers is set. finish_core tests only file and dereferences bytes
    // when file is null, so a Source with both null would crash. Neither pointer owns its data.
    const std::string* bytes = nullptr;
    const SecureCloneArchiveFile* file = nullptr;
  };

  // Expects an archive whose entries were validated, which is where totals comes from, and whose
  // plaintext digest was checked against the manifest. A failing TRY returns at once without
  // undoing anything; the caller must hand the error to recover.
  Result<ApplyClonePayloadResponse> finish_core(const Source& source, const ArchiveTotals& totals,
                                                std::string plaintext_sha256) {
    // Uses the unpacked project size from totals, not the archive size, and runs before anything
    // is created under destination_root.
    TRY(ensure_local_clone_space(destination_root, totals.project_bytes, "insufficient free space for cloned project"));
    const CloneArchiveMetadata metadata = source.file != nullptr ? TRY(read_clone_archive_metadata_from_file(*source.file))
                                                                 : TRY(read_clone_archive_metadata(*source.bytes));
    const ResolvedCloneArchiveMetadata resolved = TRY(resolve_clone_archive_metadata(signed_payload, metadata));
    const fs::path target =
        unique_target_path(destination_root, std::string(resolved.project_name), values.clone_request_id);
    if (source.file == nullptr) {
      TRY(ensure_destination_root_is_safe(target));
    } else {
      TRY(reporter.check_cancelled());
    }
    // Stored in the member before the journal is written, so if that write fails recover already
    // knows the reservation and removes it. Extraction starts only after both steps succeeded.
    ownership = TRY(reserve_account_clone_target(destination_root, target));
    TRY(staging.write_target_recovery_journal(*ownership));
    TRY(reporter.emit(Phase::extracting, "Extracting encrypted clone"));
    if (source.file != nullptr) {
      TRY(extract_clone_project_archive_file_with_progress(*source.file, target, totals, reporter, *ownership));
    } else {
      TRY(extract_zip_archive(*source.bytes, target, true, &reporter, &*ownership));
    }
    TRY(reporter.check_cancelled());
    // Ownership is checked again after extraction, after the path rewrite and after the import.
    // These steps can take long, and the next one writes to or commits the directory, so it must
    // still be the one reserved above.
    TRY(verify_account_clone_target_ownership(*ownership));
    TRY(reporter.emit(Phase::rewriting, "Rewriting cloned project paths"));
    ApplyClonePayloadResponse response;
    response.report = TRY(
        project_clone::finalize_extracted_clone_with_cancel(resolved.source_project_root, target, 1, values.cancel_file));
    TRY(reporter.check_cancelled());
    TRY(verify_account_clone_target_ownership(*ownership));
    TRY(reporter.emit(Phase::adjusting, "Adjusted cloned paths and ports"));
    TRY(reporter.emit(Phase::database_import, "Importing cloned database"));
    std::optional<DatabaseArtifactManifest> manifest;
    // A null database_artifact means the archive brings no database; the manifest then stays empty
    // and the name resolver and import handler are called with that empty optional.
    if (resolved.database_artifact != nullptr) manifest = *resolved.database_artifact;
    const std::optional<std::string> name = TRY(resolve_database_import_name(
        manifest, values.import_database_as, values.skip_database_import, target, provider));
    std::optional<pdt::DatabaseImportResult> outcome;
    if (source.file != nullptr) {
      outcome = TRY(handle_database_import_from_archive_file(*source.file, manifest, name, values.skip_database_import,
                                                             target, staging.path() / kStagingDatabaseArtifact,
                                                             provider, reporter));
    } else {
      outcome = TRY(handle_database_import(*source.bytes, manifest, name, values.skip_database_import, target, provider,
                                           reporter));
    }
    TRY(verify_account_clone_target_ownership(*ownership));
    // Configuration is rewritten only for a restored database with a known name. With another
    // status, such as a skipped import, imported stays empty and the project's settings are left
    // alone, yet status and message still reach the response below.
    if (name && outcome && outcome->status == pdt::DatabaseImportStatus::Restored) {
      // Recorded before the connection is taken and the configuration rewritten, because either
      // can fail and recover must by then know which import to roll back.
      imported = std::pair{*name, *outcome};
      auto connection = TRY(provider.take_target_connection(*name, *outcome));
      // The connection is optional: without one the rewrite receives a null pointer. An empty
      // rewrite result adds nothing to the report.
      const auto rewrite = TRY(pdt::implementation::rewrite_imported_database_config(
          target, *name, *outcome, connection ? &*connection : nullptr));
      if (rewrite) record_database_endpoint_rewrite(response.report, *rewrite);
    }
    TRY(reporter.check_cancelled());
    TRY(reporter.emit(Phase::finalizing, "Finalizing cloned project"));
    if (outcome) {
      response.database_transfer_status = std::string(database_import_status_name(outcome->status));
      response.database_transfer_message = outcome->message;
    }
    // The flag must follow the commit with no fallible step between them. If the commit fails,
    // committed is still false and recover removes the reserved directory.
    TRY(commit_reserved_account_clone_target(*ownership));
    committed = true;
    TRY(staging.cleanup(provider));
    TRY(reporter.emit_completed());
    response.deployed_path = target;
    response.plaintext_sha256 = std::move(plaintext_sha256);
    return response;
  }

  // The core's failure after the import is rolled back, the target removed and the staging
  // cleaned; the first failing recovery step's error replaces it.
  VelmoraError recover(VelmoraError failure) {
    // Holds the first recovery error. Each later step still runs after an earlier one failed,
    // since the call sits in the if initialiser and only storing its error depends on secondary.
    // For example, if the rollback and the removal both fail, staging is still cleaned and the
    // rollback error is returned.
    std::optional<VelmoraError> secondary;
    // An import result without a container_id is not rolled back. The database goes first, then
    // the target, then the staging directory.
    if (imported && imported->second.container_id) {
      if (!provider.rollback_import(imported->first, imported->second)) {
        secondary = apply_error("database import rollback failed");
      }
    }
    if (!committed && ownership) {
      if (auto removed = remove_reserved_account_clone_target(*ownership); !removed && !secondary) {
        secondary = std::move(removed.error());
      }
    }
    if (auto cleaned = staging.cleanup(provider); !cleaned && !secondary) secondary = std::move(cleaned.error());
    return secondary ? std::move(*secondary) : std::move(failure);
  }
};

Result<ApplyClonePayloadResponse> apply_in_memory(ApplyClonePayloadRequest& request,
                                                  pdt::ProjectDatabaseTransferProvider& provider,
                                                  AccountCloneProgressReporter& reporter) {
  const CloneDownloadedPayload& payload = request.payload;
  const ApplyCloneRequestValues& values = request.values;
  TRY(reporter.emit(Phase::planning, "Preparing downloaded clone"));
  TRY(reporter.check_cancelled());
  TRY(bounded_manifest(payload.manifest));
  if (payload.payload_version != "clone-v1") return apply_error("clone payload version is unsupported");
  // Bounds both the declared size and the length of the base64 text before decoding, so an
  // oversized payload is refused before memory is spent on the decoded copy. The declared size is
  // compared with the real one after decoding.
  if (payload.size_bytes == 0 || payload.size_bytes > kCloneV1CiphertextLimit ||
      payload.ciphertext.size() > kCloneV1Base64Limit) {
    return apply_error("clone ciphertext exceeds the legacy clone-v1 limit");
  }
  // The signature arrives twice, beside the manifest and inside it. verify_manifest_signature is
  // given only the manifest, so this comparison is what ties the outer copy to the one verified.
  if (payload.manifest_signature != payload.manifest.signature_hex) return apply_error("clone manifest signature mismatch");
  const Loaded loaded = TRY(load_state(values, provider));
  TRY(reporter.emit(Phase::verifying, "Verifying encrypted clone payload"));
  TRY(reporter.check_cancelled());
  const TrustedPeer peer = TRY(verify_source(payload.manifest, values, payload.source_transfer_fingerprint));
  TRY(verify_clone_fingerprints(payload, loaded.identity));
  TRY(verify_manifest_signature(payload.manifest, peer));
  const std::string ciphertext = TRY(decode_base64_with_progress(payload.ciphertext, reporter));
  if (ciphertext.size() != payload.size_bytes) return apply_error("clone ciphertext size mismatch");
  const std::string ciphertext_sha256 = sha256_hex(ciphertext);
  // The computed digest must match both the payload's field and the signed manifest's field;
  // agreement with just one is refused. This happens before decryption.
  if (ciphertext_sha256 != payload.ciphertext_sha256 ||
      ciphertext_sha256 != payload.manifest.signed_payload.ciphertext_sha256) {
    return apply_error("clone ciphertext digest mismatch");
  }
  TRY(reporter.check_cancelled());
  const std::string archive = TRY(decrypt_bytes_with_progress(ciphertext, loaded.identity.age_secret_key.view(), &reporter));
  std::string plaintext_sha256 = sha256_hex(archive);
  TRY(verify_clone_plaintext_digest(payload.manifest.signed_payload, payload.plaintext_sha256, plaintext_sha256));
  const fs::path destination_root = TRY(validate_existing_clone_destination_root(values.destination_root));
  PrivateCloneStagingDirectory staging = TRY(create_private_clone_staging_dir(loaded.state_dir, "apply"));
  // Creating the staging directory is the last step that can fail without recover. The three
  // trailing values start the run with no ownership, no import and committed false.
  ApplyRun run{values, payload.manifest.signed_payload, loaded.identity, provider, reporter, staging, destination_root, {}, {}, false};
  // The lambda gives TRY a nearer function to return from: an error inside it lands in response
  // and reaches recover, where a TRY in the outer body would leave the function and skip the
  // cleanup.
  auto response = [&]() -> Result<ApplyClonePayloadResponse> {
    // The inner lambda limits the life of the in-memory file: its descriptor is closed once the
    // entries are validated, before extraction starts from the archive string.
    const ArchiveTotals totals = TRY([&]() -> Result<ArchiveTotals> {
      const UniqueFd file = TRY(memory_file(archive));
      return validate_zip_archive_entries_with_progress(file.get(), archive.size(), true, &reporter);
    }());
    return run.finish_core(ApplyRun::Source{&archive, nullptr}, totals, std::move(plaintext_sha256));
  }();
  if (!response) return run.recover(std::move(response.error()));
  return response;
}

Result<ApplyClonePayloadResponse> apply_file(ApplyCloneFilePayloadRequest& request,
                                             pdt::ProjectDatabaseTransferProvider& provider,
                                             AccountCloneProgressReporter& reporter) {
  const CloneDownloadedFilePayload& payload = request.payload;
  const ApplyCloneRequestValues& values = request.values;
  TRY(reporter.emit(Phase::planning, "Preparing file-backed downloaded clone"));
  TRY(reporter.check_cancelled());
  // Bounds the whole payload record, not just the manifest as the in-memory path does; here the
  // ciphertext lies in a separate file and is not part of the record.
  if (to_json(payload).size() > kAccountCloneMetadataLimit) return apply_error("account clone metadata is too large");
  if (payload.payload_version != "clone-v2") return apply_error("clone payload version is unsupported");
  // These three comparisons cover the payload's outer fields. verify_source repeats the binding
  // for the manifest's signed fields, so both sets must agree with the request.
  if (payload.clone_request_id != values.clone_request_id) return apply_error("clone request binding mismatch");
  if (payload.source_device_id != values.source_account_device_id) {
    return apply_error("clone source device binding mismatch");
  }
  if (payload.target_device_id != values.target_account_device_id) {
    return apply_error("clone target device binding mismatch");
  }
  if (payload.size_bytes == 0 || payload.size_bytes > kCloneV2SizeLimit) return apply_error("clone ciphertext size is invalid");
  if (payload.manifest_signature != payload.manifest.signature_hex) return apply_error("clone manifest signature mismatch");
  const Loaded loaded = TRY(load_state(values, provider));
  TRY(reporter.emit(Phase::verifying, "Verifying encrypted clone payload"));
  TRY(reporter.check_cancelled());
  const TrustedPeer peer = TRY(verify_source(payload.manifest, values, payload.source_transfer_fingerprint));
  TRY(verify_clone_v2_target_encryption_fingerprints(request.expected_target_transfer_fingerprint,
                                                     payload.target_transfer_fingerprint, loaded.identity));
  TRY(verify_manifest_signature(payload.manifest, peer));
  const struct stat status = TRY(safe_regular_file_metadata(request.ciphertext_file_path));
  // The size comparison needs only file metadata, so a truncated or overlong download is refused
  // before the whole file is read for its digest.
  if (static_cast<std::uint64_t>(status.st_size) != payload.size_bytes) return apply_error("clone ciphertext size mismatch");
  const FileDigest ciphertext = TRY(sha256_file_with_progress(request.ciphertext_file_path, Phase::verifying,
                                                              "Verifying encrypted clone payload", reporter));
  if (ciphertext.sha256 != payload.ciphertext_sha256 ||
      ciphertext.sha256 != payload.manifest.signed_payload.ciphertext_sha256) {
    return apply_error("clone ciphertext digest mismatch");
  }
  const fs::path destination_root = TRY(validate_existing_clone_destination_root(values.destination_root));
  PrivateCloneStagingDirectory staging = TRY(create_private_clone_staging_dir(loaded.state_dir, "apply"));
  const fs::path archive_path = staging.path() / kStagingArchive;
  ApplyRun run{values, payload.manifest.signed_payload, loaded.identity, provider, reporter, staging, destination_root, {}, {}, false};
  auto response = [&]() -> Result<ApplyClonePayloadResponse> {
    // Adds one chunk of headroom without wrapping. A size above the 64-bit maximum minus
    // kPayloadChunk would overflow to a small number and pass the space check; it is clamped to
    // the maximum instead.
    const std::uint64_t required = payload.size_bytes > std::numeric_limits<std::uint64_t>::max() - kPayloadChunk
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : payload.size_bytes + kPayloadChunk;
    TRY(ensure_local_clone_space(staging.path(), required, "insufficient free space for decrypted clone archive"));
    const FileDigest plaintext = TRY(decrypt_file_with_progress(request.ciphertext_file_path, archive_path,
                                                                loaded.identity.age_secret_key.view(), reporter));
    TRY(verify_clone_plaintext_digest(payload.manifest.signed_payload, payload.plaintext_sha256, plaintext.sha256));
    const SecureCloneArchiveFile archive = TRY(SecureCloneArchiveFile::open(archive_path));
    // Hashes the archive again through the opened handle that validation and extraction then use.
    // Equality with the decryption digest shows that these are the bytes whose digest was checked
    // against the manifest, not a file altered in between.
    const FileDigest again = TRY(sha256_secure_clone_archive_file_with_cancellation(archive, reporter));
    if (again != plaintext) {
      return apply_error("clone plaintext archive changed after decryption");
    }
    const ArchiveTotals totals = TRY(validate_secure_clone_archive_file_with_progress(archive, true, reporter));
    return run.finish_core(ApplyRun::Source{nullptr, &archive}, totals, plaintext.sha256);
  }();
  if (!response) return run.recover(std::move(response.error()));
  return response;
}

}  // namespace

// The provider and the reporter get the same cancel_file, so one cancel request is visible to
// both. The result passes through finish_account_clone_run, so failures returned early, before any
// ApplyRun exists, reach it too.
Result<ApplyClonePayloadResponse> apply_clone_payload(ApplyClonePayloadRequest request,
                                                      pdt::implementation::DockerCli& docker) {
  pdt::ProjectDatabaseTransferProvider provider(docker, request.values.cancel_file);
  AccountCloneProgressReporter reporter(request.values.cancel_file, request.values.progress_json,
                                        AccountCloneProgressOperation::apply);
  return finish_account_clone_run(reporter, apply_in_memory(request, provider, reporter));
}

Result<ApplyClonePayloadResponse> apply_clone_file_payload(ApplyCloneFilePayloadRequest request,
                                                           pdt::implementation::DockerCli& docker) {
  pdt::ProjectDatabaseTransferProvider provider(docker, request.values.cancel_file);
  AccountCloneProgressReporter reporter(request.values.cancel_file, request.values.progress_json,
                                        AccountCloneProgressOperation::apply);
  return finish_account_clone_run(reporter, apply_file(request, provider, reporter));
}

// Uses the system Docker client, which lives on this stack frame until the run has returned; the
// overload taking a DockerCli lets a caller supply another.
Result<ApplyClonePayloadResponse> apply_clone_payload(ApplyClonePayloadRequest request) {
  pdt::implementation::SystemDockerCli docker;
  return apply_clone_payload(std::move(request), docker);
}

Result<ApplyClonePayloadResponse> apply_clone_file_payload(ApplyCloneFilePayloadRequest request) {
  pdt::implementation::SystemDockerCli docker;
  return apply_clone_file_payload(std::move(request), docker);
}

}  // namespace velmora::transfer
