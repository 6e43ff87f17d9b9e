/*
 * Maps the clone payload records to and from JSON through one constant table per record, pairing
 * each key with a member. Prepared payloads are only written and the in-memory downloaded payload
 * is only read, while the file-based downloaded record goes both ways. The apply response has no
 * table and is built key by key. Failure shows in the return types: the readers and the prepared
 * writers return a Result, while the other two writers return a plain string. Semantic checks on
 * the values, such as digests and device bindings, are not made here.
 */
#include "account_clone/clone_records.hpp"

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"
#include "transfer/records_fields.hpp"

namespace velmora::transfer {
namespace {

// A path as its UTF-8 text; the record readers never see another.
struct PathText {
  // Writes the path's native bytes as they are, without checking their encoding, so a caller must
  // make sure they are UTF-8 first, as the to_json for ClonePreparedFilePayload does.
  static json::OrderedJson write(const std::filesystem::path& path) { return json::OrderedJson(path.native()); }
  static Result<std::filesystem::path> read(const json::Value& value) {
    return std::filesystem::path(TRY(json::read_string(value)));
  }
};

// The in-memory form carries the ciphertext itself. Here plaintext_sha256 and
// source_transfer_fingerprint are required, whereas the downloaded tables below accept null for
// both. A key renamed on one side only would break the exchange.
constexpr auto kPrepared = json::record<ClonePreparedPayload>(
    "struct ClonePreparedPayload", json::required("payload_version", &ClonePreparedPayload::payload_version),
    json::required("ciphertext", &ClonePreparedPayload::ciphertext),
    json::required("ciphertext_sha256", &ClonePreparedPayload::ciphertext_sha256),
    json::required("plaintext_sha256", &ClonePreparedPayload::plaintext_sha256),
    json::required("manifest", &ClonePreparedPayload::manifest, fields::kTransferManifest),
    json::required("manifest_signature", &ClonePreparedPayload::manifest_signature),
    json::required("source_transfer_fingerprint", &ClonePreparedPayload::source_transfer_fingerprint),
    json::nullable("target_transfer_fingerprint", &ClonePreparedPayload::target_transfer_fingerprint),
    json::required("size_bytes", &ClonePreparedPayload::size_bytes),
    json::nullable("database_transfer_status", &ClonePreparedPayload::database_transfer_status),
    json::nullable("database_transfer_message", &ClonePreparedPayload::database_transfer_message));

// Has the same keys as kPrepared, except that ciphertext_file_path takes the place of ciphertext
// and chunk_size_bytes is added. A field common to both forms has to be changed in both tables.
// PathText is passed along because this member is a filesystem path, not a string.
constexpr auto kPreparedFile = json::record<ClonePreparedFilePayload>(
    "struct ClonePreparedFilePayload", json::required("payload_version", &ClonePreparedFilePayload::payload_version),
    json::required("ciphertext_file_path", &ClonePreparedFilePayload::ciphertext_file_path, PathText{}),
    json::required("ciphertext_sha256", &ClonePreparedFilePayload::ciphertext_sha256),
    json::required("plaintext_sha256", &ClonePreparedFilePayload::plaintext_sha256),
    json::required("manifest", &ClonePreparedFilePayload::manifest, fields::kTransferManifest),
    json::required("manifest_signature", &ClonePreparedFilePayload::manifest_signature),
    json::required("source_transfer_fingerprint", &ClonePreparedFilePayload::source_transfer_fingerprint),
    json::nullable("target_transfer_fingerprint", &ClonePreparedFilePayload::target_transfer_fingerprint),
    json::required("size_bytes", &ClonePreparedFilePayload::size_bytes),
    json::required("chunk_size_bytes", &ClonePreparedFilePayload::chunk_size_bytes),
    json::nullable("database_transfer_status", &ClonePreparedFilePayload::database_transfer_status),
    json::nullable("database_transfer_message", &ClonePreparedFilePayload::database_transfer_message));

// Null is accepted for plaintext_sha256 because a version 2 clone must not show that digest
// outside the encryption; verify_clone_plaintext_digest refuses it when present. Null fingerprints
// are read too, and the binding checks decide whether their absence is acceptable.
constexpr auto kDownloaded = json::record<CloneDownloadedPayload>(
    "struct CloneDownloadedPayload", json::required("clone_request_id", &CloneDownloadedPayload::clone_request_id),
    json::required("source_device_id", &CloneDownloadedPayload::source_device_id),
    json::required("target_device_id", &CloneDownloadedPayload::target_device_id),
    json::required("payload_version", &CloneDownloadedPayload::payload_version),
    json::required("ciphertext_sha256", &CloneDownloadedPayload::ciphertext_sha256),
    json::nullable("plaintext_sha256", &CloneDownloadedPayload::plaintext_sha256),
    json::required("manifest", &CloneDownloadedPayload::manifest, fields::kTransferManifest),
    json::required("manifest_signature", &CloneDownloadedPayload::manifest_signature),
    json::nullable("source_transfer_fingerprint", &CloneDownloadedPayload::source_transfer_fingerprint),
    json::nullable("target_transfer_fingerprint", &CloneDownloadedPayload::target_transfer_fingerprint),
    json::required("size_bytes", &CloneDownloadedPayload::size_bytes),
    json::required("ciphertext", &CloneDownloadedPayload::ciphertext));

// Has neither the ciphertext nor a path to it, so whoever uses this record must get the file's
// location separately. Apart from that it matches kDownloaded, with chunk_size_bytes added as a
// key that may be null.
constexpr auto kDownloadedFile = json::record<CloneDownloadedFilePayload>(
    "struct CloneDownloadedFilePayload",
    json::required("clone_request_id", &CloneDownloadedFilePayload::clone_request_id),
    json::required("source_device_id", &CloneDownloadedFilePayload::source_device_id),
    json::required("target_device_id", &CloneDownloadedFilePayload::target_device_id),
    json::required("payload_version", &CloneDownloadedFilePayload::payload_version),
    json::required("ciphertext_sha256", &CloneDownloadedFilePayload::ciphertext_sha256),
    json::nullable("plaintext_sha256", &CloneDownloadedFilePayload::plaintext_sha256),
    json::required("manifest", &CloneDownloadedFilePayload::manifest, fields::kTransferManifest),
    json::required("manifest_signature", &CloneDownloadedFilePayload::manifest_signature),
    json::nullable("source_transfer_fingerprint", &CloneDownloadedFilePayload::source_transfer_fingerprint),
    json::nullable("target_transfer_fingerprint", &CloneDownloadedFilePayload::target_transfer_fingerprint),
    json::required("size_bytes", &CloneDownloadedFilePayload::size_bytes),
    json::nullable("chunk_size_bytes", &CloneDownloadedFilePayload::chunk_size_bytes));

// Keeps the key in the output with an explicit null when there is no text, so a missing value
// stays distinct from an empty string.
json::OrderedJson nullable_text(const std::optional<std::string>& text) {
  return text ? json::OrderedJson(*text) : json::OrderedJson(nullptr);
}

}  // namespace

Result<std::string> to_json(const ClonePreparedPayload& record) { return json::dump_exact(kPrepared.write(record), false); }

Result<std::string> to_json(const ClonePreparedFilePayload& record) {
  // Checked before the table runs, because PathText copies the bytes unchecked. File names on Unix
  // may hold any bytes but "/" and NUL, so a path that is not UTF-8 is possible, and it ends in
  // this path-specific error.
  if (!text::is_valid_utf8(record.ciphertext_file_path.native())) {
    return JsonError{"path contains invalid UTF-8 characters"};
  }
  return json::dump_exact(kPreparedFile.write(record), false);
}

// Uses json::dump and returns a plain string, unlike the prepared records, whose dump_exact result
// can carry an error to the caller.
std::string to_json(const CloneDownloadedFilePayload& record) { return json::dump(kDownloadedFile.write(record), false); }

std::string to_json(const ApplyClonePayloadResponse& record) {
  // ordered_json keeps keys in the order they are assigned, so the order of the lines below is the
  // order in the output. Moving a line changes the text produced.
  nlohmann::ordered_json out;
  // The path goes through paths::display, not the raw native bytes that PathText writes.
  out["deployed_path"] = paths::display(record.deployed_path);
  out["plaintext_sha256"] = record.plaintext_sha256;
  out["path_replacements"] = record.report.path_replacements;
  out["port_adjustments"] = record.report.port_adjustments;
  out["database_adjustments"] = record.report.database_adjustments;
  out["warnings"] = record.report.warnings;
  // Both database keys are written on every call, as null when no status or message was set, so
  // the object has the same keys each time.
  out["database_transfer_status"] = nullable_text(record.database_transfer_status);
  out["database_transfer_message"] = nullable_text(record.database_transfer_message);
  return json::dump(out, false);
}

// Success means only that the document fits the table. The bounds, digests and device ids inside
// are still unchecked and need the clone binding checks before use.
Result<CloneDownloadedPayload> read_clone_downloaded_payload(std::string_view json_text) {
  return kDownloaded.read_document(json_text);
}

// The table is not wrapped in json::strict, unlike the one for the archive metadata, and the same
// holds for the other tables here.
Result<CloneDownloadedFilePayload> read_clone_downloaded_file_payload(std::string_view json_text) {
  return kDownloadedFile.read_document(json_text);
}

}  // namespace velmora::transfer
