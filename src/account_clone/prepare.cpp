/*
 * Builds the encrypted clone of a local project for another device, in one of two flows. Both
 * check the request, the device identity and the source first, then obtain a database plan, pack
 * project and database into a zip, encrypt it to the target's key and sign a manifest over the
 * ciphertext's digest. One flow holds everything in memory and returns the ciphertext as Base64;
 * the other works through files in a private staging directory and returns the ciphertext's path.
 * The order matters: the signature needs the final ciphertext, and the staging directory may be
 * kept only after the record has been validated.
 */
#include "account_clone/prepare.hpp"

#include <climits>
#include <cstdlib>

#include "account_clone/archive_file.hpp"
#include "account_clone/archive_writer.hpp"
#include "account_clone/clone_binding.hpp"
#include "account_clone/clone_metadata.hpp"
#include "account_clone/database_artifact.hpp"
#include "account_clone/payload_crypto.hpp"
#include "account_clone/private_files.hpp"
#include "account_clone/progress.hpp"
#include "account_clone/staging.hpp"
#include "account_clone/target_reservation.hpp"
#include "project_clone/reservation.hpp"
#include "project_database_transfer/transfer_provider.hpp"
#include "text/text.hpp"
#include "transfer/identity_store.hpp"
#include "transfer/primitives.hpp"
#include "transfer/state_dir.hpp"

namespace velmora::transfer {

namespace pdt = project_database_transfer;
namespace fs = std::filesystem;

namespace {

using Phase = AccountCloneProgressPhase;

// What start_prepare has established for the later steps: `source_root` is the validated path
// rather than the one in the request, and `identity` has been matched with the request's source
// device.
struct Started {
  fs::path state_dir;
  DeviceIdentityFile identity;
  fs::path source_root;
  std::string project_name;
};

// The steps both flows share, up to the validated source and its names.
Result<Started> start_prepare(const PrepareClonePayloadRequest& request, pdt::ProjectDatabaseTransferProvider& provider,
                              AccountCloneProgressReporter& reporter, std::string_view first_message) {
  TRY(reporter.emit(Phase::planning, first_message));
  TRY(reporter.check_cancelled());
  // Precedes the first use of the state directory, so a malformed request is turned away before
  // anything there is opened or swept.
  TRY(validate_account_clone_request_metadata(request));
  Started started;
  started.state_dir = TRY(resolve_state_dir(request.state_dir));
  (void)TRY(open_private_state_directory(started.state_dir, true));
  // Runs before prepare_file creates a staging directory of its own, so the sweep can't meet the
  // one this run will use.
  TRY(sweep_private_clone_staging_platform(started.state_dir, provider));
  started.identity = TRY(load_device_identity(started.state_dir));
  // The manifest names the request's source device as sender but is signed with the local key.
  // Without this match the signature would come from a different device than the one named.
  if (started.identity.device_id != request.source_account_device_id) {
    return VelmoraError::message("source account device does not match local transfer identity");
  }
  auto source = project_clone::validate_project_clone_source(request.project_root);
  // One fixed text stands for whatever the validation reported, so its details don't reach the
  // caller.
  if (!source) return VelmoraError::message("clone source project is not available.");
  started.source_root = std::move(*source);
  started.project_name = clone_project_name(started.source_root, request.project_name);
  return started;
}

// `database` is empty when the plan holds no artifact, and the metadata then simply describes a
// clone without one.
CloneArchiveMetadata archive_metadata(const PrepareClonePayloadRequest& request, const Started& started,
                                      std::optional<DatabaseArtifactManifest> database) {
  CloneArchiveMetadata metadata;
  metadata.schema_version = std::string(kCloneMetadataV2);
  // A path may hold bytes that aren't valid UTF-8. The conversion can replace them, so this text
  // describes the source and may not be usable to open it again.
  metadata.source_project_root = text::lossy_utf8(started.source_root.native());
  metadata.project_name = started.project_name;
  metadata.archive_name = started.project_name + ".zip";
  metadata.source_ide_instance_id = request.source_ide_instance_id;
  metadata.database_artifact = std::move(database);
  return metadata;
}

// The manifest binds the ciphertext to the request and both devices; what the archive metadata
// holds stays inside the encryption.
Result<TransferManifest> signed_manifest(const PrepareClonePayloadRequest& request, const DeviceIdentityFile& identity,
                                         std::string ciphertext_sha256) {
  TransferSignedPayload payload;
  // The request id serves as transfer id too, and the two device ids below likewise appear twice,
  // as sender and recipient and as source and target. Each pair must stay equal.
  payload.transfer_id = request.clone_request_id;
  payload.sender_device_id = request.source_account_device_id;
  payload.recipient_device_id = request.target_account_device_id;
  payload.ciphertext_sha256 = std::move(ciphertext_sha256);
  payload.created_at_unix_seconds = unix_timestamp_now();
  payload.purpose = "device_clone";
  payload.clone_request_id = request.clone_request_id;
  payload.source_account_device_id = request.source_account_device_id;
  payload.target_account_device_id = request.target_account_device_id;
  payload.private_metadata_version = 2;
  TransferManifest manifest;
  // Signs the finished payload before it is moved into the manifest. A field changed after this
  // point would no longer match the signature, so new fields must be set above.
  manifest.signature_hex = TRY(sign_payload(payload, identity.signing_secret_key_hex.view()));
  manifest.signed_payload = std::move(payload);
  manifest.sender_signing_public_key_hex = identity.signing_public_key_hex;
  manifest.sender_encryption_public_key = identity.age_public_key;
  return manifest;
}

// Takes the result of a get_if, so null means the plan is of another kind and there is no message
// to report. Both flows can share it because their plan types use the same Unavailable
// alternative.
std::optional<std::string> plan_message(const pdt::transfer_plan::Unavailable* unavailable) {
  if (unavailable == nullptr) return std::nullopt;
  return sanitize_database_status_message(unavailable->message);
}

Result<ClonePreparedPayload> prepare_in_memory(const PrepareClonePayloadRequest& request,
                                               pdt::ProjectDatabaseTransferProvider& provider,
                                               AccountCloneProgressReporter& reporter) {
  const Started started = TRY(start_prepare(request, provider, reporter, "Preparing encrypted clone"));
  // Starting from NotRequested lets the steps below handle a clone without a database in the same
  // way as one with it.
  pdt::DatabaseTransferPlan plan = pdt::transfer_plan::NotRequested{};
  if (request.attempt_database_transfer) {
    TRY(reporter.emit(Phase::database_export, "Exporting local database"));
    TRY(reporter.check_cancelled());
    plan = TRY(export_legacy_database_plan(provider, started.state_dir, started.source_root, reporter));
  }
  auto database = TRY(database_artifact_manifest(plan));
  const CloneArchiveMetadata metadata = archive_metadata(request, started, std::move(database));
  TRY(reporter.check_cancelled());
  // Points into `plan`, and the archive step reads the artifact's bytes through a view, so the
  // plan must not be reassigned or moved before the zip is built.
  const auto* artifact = std::get_if<pdt::transfer_plan::InMemoryArtifact>(&plan);
  const std::string archive = TRY(zip_project_tree(
      started.source_root, artifact != nullptr ? std::optional<std::string_view>(artifact->bytes) : std::nullopt,
      &metadata, &reporter));
  TRY(reporter.check_cancelled());
  // Digest of the zip itself, taken before encryption; the manifest carries only the ciphertext's
  // digest.
  const std::string plaintext_sha256 = sha256_hex(archive);
  const std::string ciphertext =
      TRY(encrypt_bytes_with_progress(archive, request.target_encryption_public_key, &reporter));
  // Compares raw ciphertext bytes, since the Base64 form is made later and is about a third
  // longer.
  if (ciphertext.size() > kCloneV1CiphertextLimit) {
    return VelmoraError::message("clone ciphertext exceeds the legacy clone-v1 limit");
  }
  TRY(reporter.check_cancelled());
  ClonePreparedPayload record;
  record.database_transfer_status = database_status_for_source_plan(plan);
  record.database_transfer_message = plan_message(std::get_if<pdt::transfer_plan::Unavailable>(&plan));
  // The signed digest covers the raw ciphertext, so a receiver has to decode the Base64 before
  // comparing.
  record.manifest = TRY(signed_manifest(request, started.identity, sha256_hex(ciphertext)));
  TRY(reporter.emit(Phase::verifying, "Finalizing encrypted clone payload"));
  record.ciphertext = TRY(encode_base64_with_progress(ciphertext, reporter));
  record.ciphertext_sha256 = record.manifest.signed_payload.ciphertext_sha256;
  record.plaintext_sha256 = plaintext_sha256;
  record.manifest_signature = record.manifest.signature_hex;
  // Fingerprints hash the key's text as it stands, not the decoded key bytes, so the same key in
  // different letter case would give another value. The source side uses the signing key, the
  // target side the encryption key.
  record.source_transfer_fingerprint = sha256_hex(started.identity.signing_public_key_hex);
  record.target_transfer_fingerprint = sha256_hex(request.target_encryption_public_key);
  // Counts raw bytes: a ciphertext of 3,000,000 bytes is reported as 3,000,000 although
  // `ciphertext` then holds 4,000,000 characters.
  record.size_bytes = ciphertext.size();
  TRY(reporter.check_cancelled());
  TRY(reporter.emit_completed());
  return record;
}

// Works through three files in turn, the database artifact, the zip and the ciphertext, and
// deletes each of the first two once the next stage no longer needs it. It leaves the directory as
// it is on failure; prepare_file does the cleaning.
Result<ClonePreparedFilePayload> fill_staging(const PrepareClonePayloadRequest& request, const Started& started,
                                              PrivateCloneStagingDirectory& staging,
                                              pdt::ProjectDatabaseTransferProvider& provider,
                                              AccountCloneProgressReporter& reporter) {
  const fs::path artifact_path = staging.path() / kStagingDatabaseArtifact;
  const fs::path archive_path = staging.path() / kStagingArchive;
  const fs::path ciphertext_path = staging.path() / kStagingCiphertext;
  pdt::DatabaseTransferFilePlan plan = pdt::transfer_plan::NotRequested{};
  if (request.attempt_database_transfer) {
    TRY(reporter.emit(Phase::database_export, "Exporting local database"));
    TRY(reporter.check_cancelled());
    plan = TRY(provider.export_artifact_to_file(started.source_root, artifact_path));
  }
  // Has to pass before the archive step reads the artifact, and ties the plan to the path given to
  // the exporter.
  TRY(validate_database_file_plan(plan, artifact_path, reporter));
  auto database = TRY(database_artifact_manifest_from_file_plan(plan));
  const CloneArchiveMetadata metadata = archive_metadata(request, started, std::move(database));
  TRY(reporter.check_cancelled());
  const auto* exported = std::get_if<pdt::transfer_plan::Artifact>(&plan);
  const FileDigest written = TRY(zip_project_tree_to_file(
      started.source_root, exported != nullptr ? &exported->artifact : nullptr, metadata, archive_path, reporter));
  FileDigest ciphertext;
  {
    // The inner scope closes this handle before the zip is deleted below.
    const SecureCloneArchiveFile archive = TRY(SecureCloneArchiveFile::open(archive_path));
    const FileDigest again = TRY(sha256_secure_clone_archive_file_with_cancellation(archive, reporter));
    // Compares digest and size of the reopened file with those returned by the writer, so that
    // what gets encrypted is what was written.
    if (again != written) return VelmoraError::message("clone archive changed after creation");
    // The verified zip now contains the artifact. Removing the separate copy before the space
    // check gives its room back to the ciphertext.
    TRY(remove_file_if_exists(artifact_path));
    if (written.size > kCloneV2SizeLimit) return VelmoraError::message("clone archive exceeds the clone-v2 limit");
    // Asks for the zip's size plus 1 MiB for what age adds. A zip of 104,857,600 bytes asks for
    // 105,906,176, while its 1,600 chunks of 64 KiB add 25,600 bytes of tags and a small header.
    // Near the top of the range the sum is pinned to the maximum, as wrapping would ask for almost
    // nothing.
    TRY(ensure_local_clone_space(staging.path(),
                                 written.size > UINT64_MAX - kPayloadChunk ? UINT64_MAX : written.size + kPayloadChunk,
                                 "insufficient free space for encrypted clone payload"));
    ciphertext = TRY(encrypt_secure_file_with_progress(archive, ciphertext_path, request.target_encryption_public_key,
                                                       reporter));
    // An empty ciphertext is refused under the same message as one that is too large.
    if (ciphertext.size == 0 || ciphertext.size > kCloneV2SizeLimit) {
      return VelmoraError::message("clone ciphertext exceeds the clone-v2 limit");
    }
  }
  TRY(remove_file_if_exists(archive_path));
  ClonePreparedFilePayload record;
  record.database_transfer_status = database_status_for_file_plan(plan);
  record.database_transfer_message = plan_message(std::get_if<pdt::transfer_plan::Unavailable>(&plan));
  record.manifest = TRY(signed_manifest(request, started.identity, ciphertext.sha256));
  char resolved[PATH_MAX];
  // Gives the caller an absolute path with symbolic links resolved, and fails if the ciphertext
  // isn't there.
  if (::realpath(ciphertext_path.c_str(), resolved) == nullptr) return IoError::last();
  record.ciphertext_file_path = resolved;
  record.ciphertext_sha256 = ciphertext.sha256;
  record.plaintext_sha256 = written.sha256;
  record.manifest_signature = record.manifest.signature_hex;
  record.source_transfer_fingerprint = sha256_hex(started.identity.signing_public_key_hex);
  record.target_transfer_fingerprint = sha256_hex(request.target_encryption_public_key);
  record.size_bytes = ciphertext.size;
  record.chunk_size_bytes = kCloneChunkSizeBytes;
  // Checks the filled record before the ready marker is written, so a record that fails never gets
  // a marker.
  TRY(validate_bounded_account_clone_metadata(record));
  TRY(reporter.check_cancelled());
  TRY(staging.write_ciphertext_ready_marker(ciphertext_path));
  TRY(reporter.emit_completed());
  // Comes last because an error in any earlier step sends prepare_file into its cleanup, which
  // needs a directory not yet set aside for upload.
  TRY(staging.retain_ciphertext_for_upload());
  return record;
}

Result<ClonePreparedFilePayload> prepare_file(const PrepareClonePayloadRequest& request,
                                              pdt::ProjectDatabaseTransferProvider& provider,
                                              AccountCloneProgressReporter& reporter) {
  const Started started = TRY(start_prepare(request, provider, reporter, "Preparing file-backed encrypted clone"));
  PrivateCloneStagingDirectory staging = TRY(create_private_clone_staging_dir(started.state_dir, "prepare"));
  auto record = fill_staging(request, started, staging, provider, reporter);
  // Cleanup runs only on failure. If it fails as well, its error is returned in place of the one
  // from fill_staging.
  if (!record) TRY(staging.cleanup(provider));
  return record;
}

}  // namespace

Result<ClonePreparedPayload> prepare_clone_payload(PrepareClonePayloadRequest request,
                                                   pdt::implementation::DockerCli& docker) {
  // Provider and reporter are given the same cancel file, so one request to cancel can reach both
  // the database export and the steps here.
  pdt::ProjectDatabaseTransferProvider provider(docker, request.cancel_file);
  AccountCloneProgressReporter reporter(request.cancel_file, request.progress_json,
                                        AccountCloneProgressOperation::prepare);
  return finish_account_clone_run(reporter, prepare_in_memory(request, provider, reporter));
}

Result<ClonePreparedFilePayload> prepare_clone_file_payload(PrepareClonePayloadRequest request,
                                                            pdt::implementation::DockerCli& docker) {
  pdt::ProjectDatabaseTransferProvider provider(docker, request.cancel_file);
  AccountCloneProgressReporter reporter(request.cancel_file, request.progress_json,
                                        AccountCloneProgressOperation::prepare);
  return finish_account_clone_run(reporter, prepare_file(request, provider, reporter));
}

Result<ClonePreparedPayload> prepare_clone_payload(PrepareClonePayloadRequest request) {
  // Lives until the call below returns, which matters because the overload takes it by reference
  // and builds its provider on it.
  pdt::implementation::SystemDockerCli docker;
  return prepare_clone_payload(std::move(request), docker);
}

Result<ClonePreparedFilePayload> prepare_clone_file_payload(PrepareClonePayloadRequest request) {
  pdt::implementation::SystemDockerCli docker;
  return prepare_clone_file_payload(std::move(request), docker);
}

}  // namespace velmora::transfer
