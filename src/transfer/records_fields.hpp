/*
 * Maps the signed payload, its manifest and the database artifact to JSON keys, with one table
 * serving both writing and reading. The tables nest: the manifest names the payload table, which
 * names the artifact table, which names the status codec, so each has to be defined before its
 * user. Being inline constants, they can be included by several .cpp files without clashing
 * definitions.
 */
#pragma once
// The field tables of the transfer records, for the records that embed them (the clone payload
// records). Brings in the JSON library: include from .cpp files only.

#include <array>
#include <string>
#include <string_view>

#include "json/fields.hpp"
#include "transfer/records.hpp"

namespace velmora::transfer::fields {

// A new status must be added here, with the array size raised, before it can be read. The writer
// copies the text unchecked, so the code that fills a record has to use one of these names.
inline constexpr std::array<std::string_view, 3> kDatabaseArtifactStatusNames = {"not_requested", "skipped",
                                                                                 "included"};

// The status stays text in the record, but only its three names are read.
inline constexpr auto kDatabaseArtifactStatus = json::codec(
    [](const std::string& status) { return json::OrderedJson(status); },
    [](const json::Value& value) -> Result<std::string> {
      // read_variant yields a position in the name array, so "skipped" gives 1 and is copied back
      // from there; an unknown name leaves through TRY as an error.
      return std::string(kDatabaseArtifactStatusNames[TRY(json::read_variant(value, kDatabaseArtifactStatusNames))]);
    });

// Only two keys are required, so an artifact nobody asked for is just
// {"requested":false,"status":"not_requested"}.
inline constexpr auto kDatabaseArtifactManifest = json::record<DatabaseArtifactManifest>(
    "struct DatabaseArtifactManifest", json::required("requested", &DatabaseArtifactManifest::requested),
    json::required("status", &DatabaseArtifactManifest::status, kDatabaseArtifactStatus),
    json::optional("artifact_id", &DatabaseArtifactManifest::artifact_id),
    json::optional("format", &DatabaseArtifactManifest::format),
    json::optional("size_bytes", &DatabaseArtifactManifest::size_bytes),
    json::optional("sha256", &DatabaseArtifactManifest::sha256),
    json::optional("created_at", &DatabaseArtifactManifest::created_at));

// Key order here is part of what gets signed, so moving or renaming an entry breaks existing
// signatures. A new optional entry leaves the text of payloads without it unchanged, whereas a
// required or nullable one would alter them all.
inline constexpr auto kTransferSignedPayload = json::record<TransferSignedPayload>(
    "struct TransferSignedPayload", json::required("transfer_id", &TransferSignedPayload::transfer_id),
    json::required("sender_device_id", &TransferSignedPayload::sender_device_id),
    json::required("recipient_device_id", &TransferSignedPayload::recipient_device_id),
    json::optional("project_name", &TransferSignedPayload::project_name),
    json::optional("archive_name", &TransferSignedPayload::archive_name),
    json::optional("plaintext_sha256", &TransferSignedPayload::plaintext_sha256),
    json::required("ciphertext_sha256", &TransferSignedPayload::ciphertext_sha256),
    json::required("created_at_unix_seconds", &TransferSignedPayload::created_at_unix_seconds),
    json::optional("purpose", &TransferSignedPayload::purpose),
    json::optional("clone_request_id", &TransferSignedPayload::clone_request_id),
    json::optional("source_account_device_id", &TransferSignedPayload::source_account_device_id),
    json::optional("target_account_device_id", &TransferSignedPayload::target_account_device_id),
    json::optional("private_metadata_version", &TransferSignedPayload::private_metadata_version),
    json::optional("source_ide_instance_id", &TransferSignedPayload::source_ide_instance_id),
    json::optional("database_artifact", &TransferSignedPayload::database_artifact, kDatabaseArtifactManifest));

// The signature and sender keys sit beside the signed object because the signature covers only
// that object. Reading a manifest does not verify it.
inline constexpr auto kTransferManifest = json::record<TransferManifest>(
    "struct TransferManifest",
    json::required("signed_payload", &TransferManifest::signed_payload, kTransferSignedPayload),
    json::required("signature_hex", &TransferManifest::signature_hex),
    json::required("sender_signing_public_key_hex", &TransferManifest::sender_signing_public_key_hex),
    json::required("sender_encryption_public_key", &TransferManifest::sender_encryption_public_key));

}  // namespace velmora::transfer::fields
