#pragma once
// The records that cross the account clone commands: what prepare prints (clone-v1 with the
// ciphertext inline in Base64, clone-v2 with the path of the staged "clone.age"), what apply reads
// from --payload-json-path, the request records the command line fills, and apply's result.
// Writers emit compact JSON in table order with null for an optional value that is absent;
// readers take any order, skip unknown keys, read a missing optional key as absent and fail
// (Json) on a missing required key, a repeated key or a wrong type.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "project_clone/report.hpp"
#include "transfer/records.hpp"

namespace velmora::transfer {

inline constexpr std::uint64_t kCloneChunkSizeBytes = 8'388'608;
inline constexpr std::uint64_t kCloneV1CiphertextLimit = 8'388'608;
inline constexpr std::uint64_t kCloneV1Base64Limit = 11'184'816;
inline constexpr std::uint64_t kCloneV2SizeLimit = 549'755'813'888;
inline constexpr std::size_t kAccountCloneMetadataLimit = 262'144;

struct ClonePreparedPayload {
  std::string payload_version{"clone-v1"};
  std::string ciphertext;  // Base64
  std::string ciphertext_sha256;
  std::string plaintext_sha256;
  TransferManifest manifest;
  std::string manifest_signature;
  std::string source_transfer_fingerprint;
  std::optional<std::string> target_transfer_fingerprint;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> database_transfer_status;
  std::optional<std::string> database_transfer_message;
};

struct ClonePreparedFilePayload {
  std::string payload_version{"clone-v2"};
  std::filesystem::path ciphertext_file_path;
  std::string ciphertext_sha256;
  std::string plaintext_sha256;
  TransferManifest manifest;
  std::string manifest_signature;
  std::string source_transfer_fingerprint;
  std::optional<std::string> target_transfer_fingerprint;
  std::uint64_t size_bytes = 0;
  std::uint64_t chunk_size_bytes = kCloneChunkSizeBytes;
  std::optional<std::string> database_transfer_status;
  std::optional<std::string> database_transfer_message;
};

struct CloneDownloadedPayload {
  std::string clone_request_id;
  std::string source_device_id;
  std::string target_device_id;
  std::string payload_version;
  std::string ciphertext_sha256;
  std::optional<std::string> plaintext_sha256;
  TransferManifest manifest;
  std::string manifest_signature;
  std::optional<std::string> source_transfer_fingerprint;
  std::optional<std::string> target_transfer_fingerprint;
  std::uint64_t size_bytes = 0;
  std::string ciphertext;
};

struct CloneDownloadedFilePayload {
  std::string clone_request_id;
  std::string source_device_id;
  std::string target_device_id;
  std::string payload_version;
  std::string ciphertext_sha256;
  std::optional<std::string> plaintext_sha256;
  TransferManifest manifest;
  std::string manifest_signature;
  std::optional<std::string> source_transfer_fingerprint;
  std::optional<std::string> target_transfer_fingerprint;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> chunk_size_bytes;
};

struct PrepareClonePayloadRequest {
  std::optional<std::filesystem::path> state_dir;
  std::filesystem::path project_root;
  std::string target_encryption_public_key;
  std::string clone_request_id;
  std::string source_account_device_id;
  std::string target_account_device_id;
  std::string source_ide_instance_id;
  std::optional<std::string> project_name;
  bool attempt_database_transfer = false;
  bool progress_json = false;
  std::optional<std::filesystem::path> cancel_file;
};

struct ApplyCloneRequestValues {
  std::optional<std::filesystem::path> state_dir;
  std::filesystem::path destination_root;
  std::string clone_request_id;
  std::string source_account_device_id;
  std::string target_account_device_id;
  std::string expected_source_signing_public_key;
  std::string expected_source_transfer_fingerprint;
  std::optional<std::string> import_database_as;
  bool skip_database_import = false;
  bool progress_json = false;
  std::optional<std::filesystem::path> cancel_file;
};

struct ApplyClonePayloadRequest {
  CloneDownloadedPayload payload;
  ApplyCloneRequestValues values;
};

struct ApplyCloneFilePayloadRequest {
  CloneDownloadedFilePayload payload;
  std::filesystem::path ciphertext_file_path;
  std::string expected_target_transfer_fingerprint;
  ApplyCloneRequestValues values;
};

struct ApplyClonePayloadResponse {
  std::filesystem::path deployed_path;
  std::string plaintext_sha256;
  project_clone::ProjectCloneFinalizationReport report;
  std::optional<std::string> database_transfer_status;
  std::optional<std::string> database_transfer_message;
};

Result<std::string> to_json(const ClonePreparedPayload& record);
// "path contains invalid UTF-8 characters" (Json) for a path that is not UTF-8.
Result<std::string> to_json(const ClonePreparedFilePayload& record);
std::string to_json(const CloneDownloadedFilePayload& record);
std::string to_json(const ApplyClonePayloadResponse& record);

Result<CloneDownloadedPayload> read_clone_downloaded_payload(std::string_view json);
Result<CloneDownloadedFilePayload> read_clone_downloaded_file_payload(std::string_view json);

}  // namespace velmora::transfer
