/*
 * Fixes the JSON form of the transfer records in both directions. Written text is compared whole,
 * so key order, spacing and escapes are all part of what is checked. Reading is looser: it takes
 * keys in other orders and skips unknown ones, but it refuses duplicates, missing required keys
 * and wrong types. Records are mostly filled by position, so reordering the fields of a struct
 * breaks these cases even where the JSON stays the same.
 */
#include "transfer/records.hpp"

#include <gtest/gtest.h>

namespace velmora::transfer {
namespace {

// Sets only what a payload cannot do without. It serves as the starting point for the full payload
// and as the value expected from the reader.
TransferSignedPayload minimal() {
  TransferSignedPayload p;
  p.transfer_id = "t";
  p.sender_device_id = "s";
  p.recipient_device_id = "r";
  p.ciphertext_sha256 = std::string(64, 'c');
  p.created_at_unix_seconds = 7;
  return p;
}

TEST(TransferRecords, PayloadsWriteTheirKeysInOrderAndLeaveAbsentOnesOut) {
  // Fields without a value vanish from the text; they are not written as null.
  EXPECT_EQ(to_json(minimal()), R"({"transfer_id":"t","sender_device_id":"s","recipient_device_id":"r",)"
                                R"("ciphertext_sha256":")" + std::string(64, 'c') + R"(","created_at_unix_seconds":7})");
  TransferSignedPayload full = minimal();
  full.project_name = "Pro/jé\x1f\"\\\n\x7f";
  full.archive_name = "a.zip";
  // The letter p is no hex digit, yet the round trip below succeeds. Neither writing nor reading
  // checks the form of a hash.
  full.plaintext_sha256 = std::string(64, 'p');
  full.purpose = "device_clone";
  full.clone_request_id = "c";
  full.source_account_device_id = "src";
  full.target_account_device_id = "dst";
  // Zero is a value and must be written; a test for truth in place of presence would lose it.
  full.private_metadata_version = 0;
  full.source_ide_instance_id = "ide";
  full.database_artifact = DatabaseArtifactManifest{true, "included", "id", "h2-file-v1", 5, std::string(64, 'd'), "now"};
  EXPECT_EQ(to_json(full),
            R"({"transfer_id":"t","sender_device_id":"s","recipient_device_id":"r",)"
            R"("project_name":"Pro/jé\u001f\"\\\n)" "\x7f" R"(","archive_name":"a.zip","plaintext_sha256":")" +
                std::string(64, 'p') + R"(","ciphertext_sha256":")" + std::string(64, 'c') +
                R"(","created_at_unix_seconds":7,"purpose":"device_clone","clone_request_id":"c",)"
                R"("source_account_device_id":"src","target_account_device_id":"dst","private_metadata_version":0,)"
                R"("source_ide_instance_id":"ide","database_artifact":{"requested":true,"status":"included",)"
                R"("artifact_id":"id","format":"h2-file-v1","size_bytes":5,"sha256":")" +
                std::string(64, 'd') + R"(","created_at":"now"}})");
  // Reading undoes every escape and restores every optional field, nested artifact included, so
  // the two records compare equal.
  EXPECT_EQ(*read_transfer_signed_payload(to_json(full)), full);
  // Empty braces leave the optional fields absent, so just the two required ones are written.
  EXPECT_EQ(to_json(DatabaseArtifactManifest{false, "not_requested", {}, {}, {}, {}, {}}), R"({"requested":false,"status":"not_requested"})");
}

TEST(TransferRecords, ReadingTakesAnyOrderSkipsUnknownKeysAndNamesTheFault) {
  // The required keys come in reverse, an unknown key holds a nested value that has to be skipped
  // as a unit, and null for an optional field counts as absent. The result therefore equals the
  // minimal payload.
  const auto read = read_transfer_signed_payload(
      R"( { "created_at_unix_seconds" : 7 , "ciphertext_sha256":")" + std::string(64, 'c') +
      R"(", "recipient_device_id":"r","sender_device_id":"s","transfer_id":"t","extra":[1,{"x":null}],"project_name":null} )");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, minimal());

  // Only the start of each message is compared. A repeated key is reported although other keys are
  // missing too, so duplicates are caught during reading. With several keys missing, the first in
  // writing order is named. Null is fine for project_name but not for a required text. As a time,
  // -1 is a bad value, while 1.5 is already the wrong type.
  const struct {
    std::string json;
    std::string_view error_start;
  } refused[] = {
      {R"({"transfer_id":"t","transfer_id":"u"})", "json error: duplicate field `transfer_id`"},
      {R"({"sender_device_id":"s"})", "json error: missing field `transfer_id`"},
      {R"({"transfer_id":null,"sender_device_id":"s"})", "json error: invalid type: null, expected a string"},
      {R"({"transfer_id":"t","sender_device_id":"s","recipient_device_id":"r","ciphertext_sha256":"c",)"
       R"("created_at_unix_seconds":-1})",
       "json error: invalid value"},
      {R"({"transfer_id":"t","sender_device_id":"s","recipient_device_id":"r","ciphertext_sha256":"c",)"
       R"("created_at_unix_seconds":1.5})",
       "json error: invalid type"},
  };
  for (const auto& c : refused) {
    const auto failed = read_transfer_signed_payload(c.json);
    // Stops before error() is asked of a result that holds a value.
    ASSERT_FALSE(failed) << c.json;
    EXPECT_TRUE(failed.error().text().starts_with(c.error_start)) << failed.error().text();
  }
  // The outer keys are all there and the gap is inside the nested payload. The message names the
  // inner key with the same opening as when the payload is read alone.
  EXPECT_TRUE(read_transfer_manifest(R"({"signed_payload":{"transfer_id":"t","sender_device_id":"s",)"
                                     R"("recipient_device_id":"r","created_at_unix_seconds":1},"signature_hex":"",)"
                                     R"("sender_signing_public_key_hex":"","sender_encryption_public_key":""})")
                  .error()
                  .text()
                  .starts_with("json error: missing field `ciphertext_sha256`"));
}

TEST(TransferRecords, RelayAndProofRecords) {
  // An absent display name is written as null here, unlike the absent payload fields, which are
  // left out.
  EXPECT_EQ(to_json(RegisterDeviceBody{"d", std::nullopt, "age1x", "ab", "tok"}),
            R"({"device_id":"d","display_name":null,"encryption_public_key":"age1x","signing_public_key_hex":"ab",)"
            R"("auth_token":"tok"})");
  // The reader also takes a missing display_name as no name, while a missing signing_fingerprint
  // below is an error.
  const auto info = read_device_public_info(R"({"device_id":"d","encryption_public_key":"e","signing_public_key_hex":"s",)"
                                            R"("encryption_fingerprint":"ef","signing_fingerprint":"sf"})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->display_name, std::nullopt);
  EXPECT_TRUE(read_device_public_info(R"({"device_id":"d","encryption_public_key":"e","signing_public_key_hex":"s",)"
                                      R"("encryption_fingerprint":"ef"})")
                  .error()
                  .text()
                  .starts_with("json error: missing field `signing_fingerprint`"));
  const auto pending = read_pending_transfers(R"([{"transfer_id":"a","sender_device_id":"s","created_at_unix_seconds":3}])");
  ASSERT_TRUE(pending);
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(*pending, (std::vector<PendingTransferInfo>{{"a", "s", 3}}));

  // Request proofs call their time "timestamp" and session proofs call it "issued_at", although
  // both structs hold it in second place.
  EXPECT_EQ(to_json(AccountDeviceRequestProof{"d", "t", "n", "s"}),
            R"({"device_id":"d","timestamp":"t","nonce":"n","signature":"s"})");
  EXPECT_EQ(to_json(AccountDeviceSessionProof{"d", "i", "n", "s"}),
            R"({"device_id":"d","issued_at":"i","nonce":"n","signature":"s"})");
  // The values are all different, so two swapped fields would show in the text: "n" is the name
  // and "o" the nonce. The absent app version leaves no key behind.
  EXPECT_EQ(to_json(AccountRegistrationDeviceClaim{"d", "n", "p", std::nullopt, "k", "r", "i", "o", "s"}),
            R"({"device_id":"d","display_name":"n","platform":"p","device_kind":"k","request_signing_public_key":"r",)"
            R"("issued_at":"i","nonce":"o","signature":"s"})");
  // The previous key is written only when present; compare the second state, where it sits between
  // the flag and the current key.
  EXPECT_EQ(to_json(AccountDeviceRequestKeyRotationState{"d", false, std::nullopt, "c"}),
            R"({"device_id":"d","rotation_required":false,"current_request_signing_public_key":"c"})");
  EXPECT_EQ(to_json(AccountDeviceRequestKeyRotationState{"d", true, "p", "c"}),
            R"({"device_id":"d","rotation_required":true,"previous_request_signing_public_key":"p",)"
            R"("current_request_signing_public_key":"c"})");
}

}  // namespace
}  // namespace velmora::transfer
