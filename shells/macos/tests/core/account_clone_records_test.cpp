// The clone wire records, the chunk byte-range rule and metadata check, the engine's clone
// progress lines and safe messages, the peer-trust store and the clone request rules.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account_devices/account_clone_endpoints.hpp"
#include "account_devices/account_clone_progress.hpp"
#include "account_devices/account_clone_request_presentation.hpp"
#include "account_devices/account_device_records.hpp"
#include "account_devices/device_transfer_identity.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using testing::TempDir;
using JSON = nlohmann::json;
using Metadata = AccountDeviceCloneChunkedTransferMetadata;

// Turns the document into text and parses that, so a test value takes the same route as a reply.
// On failure the result carries an error with a description.
template <class T>
Decoded<T> decodeCloneJSON(const JSON& document) {
  return decodeDocument(document.dump(), T::decode);
}

// A request with its optional keys left out, asked for by the target and waiting for the source.
// The tests change copies of it, and the round trip below expects exactly these keys, so adding
// one here affects several of them.
JSON requestJSON() {
  return {{"id", "req-1"},
          {"source_device_id", "src"},
          {"target_device_id", "dst"},
          {"requested_by_device_id", "dst"},
          {"source_ide_instance_id", "ide-1"},
          {"status", "pending_source_acceptance"},
          {"database_transfer_requested", false},
          {"database_transfer_status", "not_requested"},
          {"created_at", "2026-01-01T10:00:00Z"},
          {"updated_at", "2026-01-01T10:00:00Z"},
          {"expires_at", "2026-01-02T10:00:00Z"}};
}

TEST(AccountCloneRequestRecords, DecodeStrictlyAndEncodeOnlyWhatIsPresent) {
  const auto decoded = decodeCloneJSON<AccountDeviceCloneRequest>(requestJSON());
  ASSERT_TRUE(decoded) << decoded.error().description;
  // The field is an optional, so this checks that it is absent. A false sent by the service would
  // be a present value and would not pass.
  EXPECT_FALSE(decoded->transferPayloadReady);
  // An absent flag is printed as false. The description names states only and leaves out device
  // and request IDs.
  EXPECT_EQ(decoded->description(),
            "AccountDeviceCloneRequest(status: pending_source_acceptance, transferPayloadReady: false, "
            "databaseTransferRequested: false, databaseTransferStatus: not_requested)");
  // Re-encoding leaves every absent optional out.
  EXPECT_EQ(JSON::parse(*account_clone_json::text(*decoded)), requestJSON());

  struct Case {
    const char* name;
    std::function<void(JSON&)> change;
    bool decodes;
  };
  // Status texts must match exactly, capitals included, and the two database keys are required. A
  // null ready flag counts as absent, but a string in its place is a type error. Unknown keys are
  // ignored, so a service that adds fields does not break decoding.
  const Case cases[] = {
      {"unknown status", [](JSON& j) { j["status"] = "paused"; }, false},
      {"status in capitals", [](JSON& j) { j["status"] = "Completed"; }, false},
      {"unknown database status", [](JSON& j) { j["database_transfer_status"] = "done"; }, false},
      {"database flag missing", [](JSON& j) { j.erase("database_transfer_requested"); }, false},
      {"database status missing", [](JSON& j) { j.erase("database_transfer_status"); }, false},
      {"ready flag null", [](JSON& j) { j["transfer_payload_ready"] = nullptr; }, true},
      {"blank acceptance", [](JSON& j) { j["source_accepted_at"] = ""; }, true},
      {"ready flag a string", [](JSON& j) { j["transfer_payload_ready"] = "true"; }, false},
      {"unknown key", [](JSON& j) { j["extra"] = 1; }, true},
  };
  for (const Case& c : cases) {
    // Each case starts from a new document, so changes do not add up.
    JSON document = requestJSON();
    c.change(document);
    EXPECT_EQ(decodeCloneJSON<AccountDeviceCloneRequest>(document).has_value(), c.decodes) << c.name;
  }

  JSON bad = requestJSON();
  bad["status"] = "paused";
  // One bad entry fails the whole list; it is not dropped silently from the result.
  EXPECT_FALSE(decodeCloneJSON<AccountDeviceCloneRequestListResponse>({{"clone_requests", {requestJSON(), bad}}}));
  // An empty array has to be spelled out with JSON::array(), as empty braces do not produce one.
  EXPECT_TRUE(decodeCloneJSON<AccountDeviceCloneRequestListResponse>({{"clone_requests", JSON::array()}})->cloneRequests.empty());

  EXPECT_EQ(*account_clone_json::text(AccountDeviceCloneRequestDecisionRequest{"dev"}), R"({"device_id":"dev"})");
  // Without a message the key is left out and not written as null.
  EXPECT_EQ(*account_clone_json::text(AccountDeviceCloneTransferFailRequest{"dev"}), R"({"device_id":"dev"})");
  // A message that is present is redacted because it may hold free text such as a path. One that
  // is absent shows as nil in the next check, where the status is printed in clear.
  EXPECT_EQ((AccountDeviceCloneTransferFailRequest{"dev", "disk full"}.description()),
            "AccountDeviceCloneTransferFailRequest(deviceID: [redacted], message: [redacted])");
  EXPECT_EQ((AccountDeviceCloneDatabaseTransferStatusRequest{"dev", AccountDeviceDatabaseTransferStatus::skipped}
                 .description()),
            "AccountDeviceCloneDatabaseTransferStatusRequest(deviceID: [redacted], status: skipped, message: nil)");
}

// A manifest as the engine prints one for a device clone (private metadata 2, keys in its order).
std::string manifestText() {
  // Kept as text because the order of the keys is part of what is tested, and a parsed JSON value
  // would sort them.
  return R"({"signed_payload":{"transfer_id":"req-1","sender_device_id":"src","recipient_device_id":"dst",)"
         R"("ciphertext_sha256":")" + std::string(64, 'c') +
         R"(","created_at_unix_seconds":1767261600,"purpose":"device_clone","clone_request_id":"req-1",)"
         R"("source_account_device_id":"src","target_account_device_id":"dst","private_metadata_version":2},)"
         R"("signature_hex":")" + std::string(128, 'e') +
         R"(","sender_signing_public_key_hex":")" + std::string(64, 'a') +
         R"(","sender_encryption_public_key":"age1example"})";
}

// Parsing sorts the keys by name, so a decoder fed with this value does not see the order of the
// text.
JSON manifestJSON() { return JSON::parse(manifestText()); }

TEST(AccountCloneTransferRecords, TheManifestTravelsKeyForKey) {
  const auto manifest = decodeCloneJSON<AccountDeviceCloneTransferManifest>(manifestJSON());
  ASSERT_TRUE(manifest) << manifest.error().description;
  const std::string again = *account_clone_json::text(*manifest);
  // ordered_json keeps the order of the text and only normalises its layout. The manifest was
  // decoded from the sorted form, so the order matched here must come from the encoder itself.
  EXPECT_EQ(again, nlohmann::ordered_json::parse(manifestText()).dump());  // same keys, values and order
  EXPECT_EQ(*decodeDocument(again, AccountDeviceCloneTransferManifest::decode), *manifest);

  // Only the five fields that the key list below expects are set; the optional ones stay empty.
  AccountDeviceCloneTransferSignedPayload minimal{.transferID = "t", .senderDeviceID = "s", .recipientDeviceID = "r",
                                                  .ciphertextSHA256 = "c", .createdAtUnixSeconds = 1};
  AccountDeviceCloneTransferManifest bare{.signedPayload = minimal};
  std::vector<std::string> keys;
  // The document needs a name of its own: looping over items() of a temporary would leave the loop
  // reading a destroyed object.
  const JSON encodedBare = JSON::parse(*account_clone_json::text(bare));
  for (const auto& [key, value] : encodedBare["signed_payload"].items()) {
    keys.push_back(key);
    // An absent field must be missing altogether, since a null would change the signed text.
    EXPECT_FALSE(value.is_null()) << key;
  }
  // Sorted because the check is about which keys are there, not where they stand.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"ciphertext_sha256", "created_at_unix_seconds", "recipient_device_id",
                                            "sender_device_id", "transfer_id"}));

  struct Case {
    const char* name;
    std::function<void(JSON&)> change;
    bool decodes;
  };
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit value can hold, so it
  // must be refused and not wrap to 0. A fraction is refused and not cut off, and an unknown
  // artifact status fails the whole manifest.
  const Case cases[] = {
      {"artifact status unknown",
       [](JSON& m) { m["signed_payload"]["database_artifact"] = {{"requested", true}, {"status", "partial"}}; }, false},
      {"artifact included", [](JSON& m) { m["signed_payload"]["database_artifact"] = {{"requested", true}, {"status", "included"}}; }, true},
      {"version above 32 bits", [](JSON& m) { m["signed_payload"]["private_metadata_version"] = 4294967296LL; }, false},
      {"negative version", [](JSON& m) { m["signed_payload"]["private_metadata_version"] = -1; }, false},
      {"fractional time", [](JSON& m) { m["signed_payload"]["created_at_unix_seconds"] = 1.5; }, false},
      {"signature missing", [](JSON& m) { m.erase("signature_hex"); }, false},
  };
  for (const Case& c : cases) {
    JSON document = manifestJSON();
    c.change(document);
    EXPECT_EQ(decodeCloneJSON<AccountDeviceCloneTransferManifest>(document).has_value(), c.decodes) << c.name;
  }

  // Equality takes in the signature and its letter case: turning one 'e' into 'E' makes a
  // different manifest, though both letters mean the same hex digit.
  auto other = *manifest;
  other.signatureHex[0] = 'E';
  EXPECT_NE(other, *manifest);

  // plaintext_sha256 is sent as null here and decodes as absent, which is why the description
  // prints nil for it.
  JSON upload = {{"device_id", "src"}, {"payload_version", "clone-v1"}, {"ciphertext_sha256", std::string(64, 'c')},
                 {"plaintext_sha256", nullptr}, {"manifest", manifestJSON()}, {"manifest_signature", "sig"},
                 {"source_transfer_fingerprint", "f"}, {"target_transfer_fingerprint", "g"}, {"size_bytes", 3},
                 {"ciphertext", "YWJj"}};
  auto request = decodeCloneJSON<AccountDeviceCloneTransferPayloadUploadRequest>(upload);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->description(),
            "AccountDeviceCloneTransferPayloadUploadRequest(deviceID: [redacted], payloadVersion: clone-v1, "
            "ciphertextSHA256: [redacted], plaintextSHA256: nil, manifestSignature: [redacted], sizeBytes: 3, "
            "ciphertext: [redacted])");
  // A size must be a whole number; 3.5 is not rounded.
  upload["size_bytes"] = 3.5;
  EXPECT_FALSE(decodeCloneJSON<AccountDeviceCloneTransferPayloadUploadRequest>(upload));
}

// Builds metadata that passes the check, from which the cases below depart. The IDs and the digest
// repeat those in manifestText, so the outer fields and the manifest agree.
Metadata metadataOf(std::uint64_t size, std::uint64_t chunk = Metadata::maximumChunkSizeBytes) {
  Metadata m;
  m.cloneRequestID = "req-1";
  m.uploadID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m.sourceDeviceID = "src";
  m.targetDeviceID = "dst";
  m.payloadVersion = "clone-v2";
  m.ciphertextSHA256 = std::string(64, 'c');
  m.manifest = *decodeCloneJSON<AccountDeviceCloneTransferManifest>(manifestJSON());
  m.manifestSignature = m.manifest.signatureHex;
  m.sizeBytes = size;
  m.chunkSizeBytes = chunk;
  // Rounds up without adding to the size first. For 20,000,000 bytes, 19,999,999 / 8,388,608 is 2,
  // plus 1 gives 3 chunks. Zero is handled apart because 0 - 1 would wrap around in an unsigned
  // type.
  m.chunkCount = size == 0 ? 0 : (size - 1) / chunk + 1;
  return m;
}

TEST(AccountCloneChunkedRecords, ChunkRangesCoverThePayloadExactly) {
  using Range = std::optional<AccountDeviceCloneByteRange>;
  const auto range = [](std::uint64_t a, std::uint64_t b) { return Range(AccountDeviceCloneByteRange{a, b}); };
  // Ranges are half open, so a single byte is 0 to 1.
  EXPECT_EQ(metadataOf(1).byteRange(0), range(0, 1));
  EXPECT_EQ(metadataOf(1, Metadata::minimumChunkSizeBytes).byteRange(0), range(0, 1));
  EXPECT_EQ(metadataOf(8'388'608).chunkCount, 1u);
  // One byte more than a full chunk makes a second chunk of just that byte.
  EXPECT_EQ(metadataOf(8'388'609).byteRange(1), range(8'388'608, 8'388'609));
  // An exact multiple ends on the chunk border and leaves no empty chunk behind it, as the next
  // check confirms.
  EXPECT_EQ(metadataOf(16'777'216).byteRange(1), range(8'388'608, 16'777'216));
  EXPECT_EQ(metadataOf(16'777'216).byteRange(2), Range());
  // The last range stops at the payload size and not at 25,165,824, the end of a full third chunk.
  EXPECT_EQ(metadataOf(20'000'000).byteRange(2), range(16'777'216, 20'000'000));
  // 512 GiB divided by 8 MiB is 65,536.
  EXPECT_EQ(metadataOf(Metadata::maximumPayloadSizeBytes).chunkCount, 65'536u);

  struct Case {
    const char* name;
    std::function<void(Metadata&)> change;
    std::int64_t index;
  };
  // Where a size is changed, the chunk count is changed to fit, so only the limit under test is
  // broken. For example, 20,000,000 bytes in chunks of 1,048,575 make 20 chunks. A count that
  // disagrees with the sizes gives no range even for index 0, which would lie inside the payload.
  const Case absent[] = {
      {"negative index", [](Metadata&) {}, -1},
      {"index = count", [](Metadata&) {}, 3},
      {"clone-v1", [](Metadata& m) { m.payloadVersion = "clone-v1"; }, 0},
      {"no version", [](Metadata& m) { m.payloadVersion.clear(); }, 0},
      {"empty payload", [](Metadata& m) { m.sizeBytes = 0; m.chunkCount = 0; }, 0},
      {"over 512 GiB", [](Metadata& m) { m.sizeBytes = Metadata::maximumPayloadSizeBytes + 1; m.chunkCount = 65'537; }, 0},
      {"chunk below 1 MiB", [](Metadata& m) { m.chunkSizeBytes = 1'048'575; m.chunkCount = 20; }, 0},
      {"chunk above 8 MiB", [](Metadata& m) { m.chunkSizeBytes = 8'388'609; m.chunkCount = 3; }, 0},
      {"one chunk too many", [](Metadata& m) { ++m.chunkCount; }, 0},
      {"one chunk too few", [](Metadata& m) { --m.chunkCount; }, 0},
  };
  for (const Case& c : absent) {
    Metadata m = metadataOf(20'000'000);
    c.change(m);
    EXPECT_FALSE(m.byteRange(c.index)) << c.name;
  }

  Metadata over = metadataOf(100);
  // More bytes reported than the payload has. The fraction stops at 1, and the remainder is 0
  // where an unsigned 100 - 150 would wrap to a huge number.
  over.receivedSizeBytes = 150;
  EXPECT_EQ(over.progressFraction(), 1.0);
  EXPECT_EQ(over.remainingSizeBytes(), 0u);
  // An empty payload gives 0 and not the result of dividing by zero.
  EXPECT_EQ(metadataOf(0).progressFraction(), 0.0);
  // Two different values give the same description, so it shows nothing of what was put in.
  EXPECT_EQ(AccountDeviceCloneChunkedTransferFinalizeRequest{"anything"}.description(),
            AccountDeviceCloneChunkedTransferFinalizeRequest{"else"}.description());

  JSON document = JSON::parse(*account_clone_json::text(metadataOf(20'000'000)));
  EXPECT_FALSE(document.contains("plaintext_sha256"));
  EXPECT_TRUE(decodeCloneJSON<Metadata>(document));
  // Only the exact lower-case words count as a status.
  for (const char* status : {"Ready", "Uploading", "done"}) {
    document["status"] = status;
    EXPECT_FALSE(decodeCloneJSON<Metadata>(document)) << status;
  }
  // A valid status is put back first, so the missing chunk_count is the only thing wrong.
  document["status"] = "ready";
  document.erase("chunk_count");
  EXPECT_FALSE(decodeCloneJSON<Metadata>(document));
}

TEST(AccountCloneChunkedRecords, TheMetadataCheckRefusesAnyMalformedUpload) {
  namespace E = AccountCloneEndpoints;
  struct Case {
    const char* name;
    std::function<void(Metadata&)> change;
    bool valid;
  };
  // Each case changes metadata for 20,000,000 bytes in three chunks. The digest must be exactly 64
  // lower-case hex characters, while the upload ID may be a UUID in either case.
  const Case cases[] = {
      {"as prepared", [](Metadata&) {}, true},
      {"upper-case digest", [](Metadata& m) { m.ciphertextSHA256 = std::string(64, 'C'); }, false},
      {"63-character digest", [](Metadata& m) { m.ciphertextSHA256.pop_back(); }, false},
      {"65-character digest", [](Metadata& m) { m.ciphertextSHA256 += "c"; }, false},
      {"upload id not a UUID", [](Metadata& m) { m.uploadID = "upload-1"; }, false},
      {"upload id in capitals", [](Metadata& m) { m.uploadID = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, true},
      {"empty source", [](Metadata& m) { m.sourceDeviceID.clear(); }, false},
      {"one chunk too many received", [](Metadata& m) { m.receivedChunkCount = m.chunkCount + 1; }, false},
      {"ready with a chunk missing",
       [](Metadata& m) {
         // The byte total is complete but only two of three chunks are counted. Ready needs both
         // figures to be full, so one does not make up for the other.
         m.status = AccountDeviceCloneChunkedTransferStatus::ready;
         m.receivedChunkCount = m.chunkCount - 1;
         m.receivedSizeBytes = m.sizeBytes;
       },
       false},
      {"ready and whole",
       [](Metadata& m) {
         // With 3 of 3 chunks and all bytes received, ready is consistent.
         m.status = AccountDeviceCloneChunkedTransferStatus::ready;
         m.receivedChunkCount = m.chunkCount;
         m.receivedSizeBytes = m.sizeBytes;
       },
       true},
      {"private metadata with an artifact",
       [](Metadata& m) {
         // The artifact holds only default values; its presence alone rules it out when the
         // metadata is private.
         m.manifest.signedPayload.databaseArtifact = AccountDeviceCloneTransferDatabaseArtifact{};
       },
       false},
      {"private metadata with a plaintext digest", [](Metadata& m) { m.plaintextSHA256 = std::string(64, 'd'); }, false},
      {"private metadata version 3", [](Metadata& m) { m.manifest.signedPayload.privateMetadataVersion = 3; }, false},
      {"legacy without archive name",
       [](Metadata& m) {
         // Clearing the version selects the legacy rules, under which the manifest itself names
         // project, archive and plaintext digest. The archive name is present but empty, and that
         // counts as missing.
         auto& p = m.manifest.signedPayload;
         p.privateMetadataVersion.reset();
         p.projectName = "Claims";
         p.archiveName = "";
         p.plaintextSHA256 = std::string(64, 'd');
       },
       false},
      {"legacy whole",
       [](Metadata& m) {
         // The same as the case before but with an archive name, so that name is what decides. The
         // private form forbids a plaintext digest and the legacy form carries one.
         auto& p = m.manifest.signedPayload;
         p.privateMetadataVersion.reset();
         p.projectName = "Claims";
         p.archiveName = "claims.tar";
         p.plaintextSHA256 = std::string(64, 'd');
       },
       true},
      {"no signature", [](Metadata& m) { m.manifestSignature.clear(); }, false},
  };
  for (const Case& c : cases) {
    // Built anew for each case so that one change does not reach the next.
    Metadata m = metadataOf(20'000'000);
    c.change(m);
    EXPECT_EQ(E::validateChunkMetadata(m).has_value(), c.valid) << c.name;
  }
}

TEST(AccountCloneProgress, DecodesLinesAsTheyCompleteAndComputesFigures) {
  // The decoder keeps unfinished text between calls, so one instance has to be used for one stream
  // from start to end.
  AccountCloneProgressStreamDecoder decoder;
  const std::string line =
      R"({"schema_version":"account_clone_progress.v1","operation":"prepare","phase":"archiving","message":"Archiving","current_bytes":50,"total_bytes":200})";
  // The line arrives in pieces of 20 and 30 characters and a remainder. The first two give no
  // event, because only a newline completes a line.
  EXPECT_TRUE(decoder.consume(line.substr(0, 20)).empty());
  EXPECT_TRUE(decoder.consume(line.substr(20, 30)).empty());
  const auto first = decoder.consume(line.substr(50) + "\n");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].phase, AccountCloneProgressPhase::archiving);

  // Holds blank lines, plain text, another schema, an unknown phase and an event without a
  // message, all of which are skipped without stopping the stream. The cancelled line decodes
  // despite the spaces around it. The last line has no newline, so it is held back and gives no
  // event.
  const std::string noise =
      "\n   \nplain error text\n"
      R"({"schema_version":"other.v1","operation":"prepare","phase":"archiving","message":"x"})" "\n"
      R"({"schema_version":"account_clone_progress.v1","operation":"apply","phase":"melting","message":"x"})" "\n"
      R"({"schema_version":"account_clone_progress.v1","operation":"apply","phase":"planning"})" "\n"
      R"(  {"schema_version":"account_clone_progress.v1","operation":"apply","phase":"cancelled","message":"x"}  )" "\n"
      R"({"schema_version":"account_clone_progress.v1","operation":"apply","phase":"completed","message":"y"})" "\n"
      R"({"schema_version":"account_clone_progress.v1","operation":"apply","phase":"completed","message":"no newline"})";
  const auto events = decoder.consume(noise);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].phase, AccountCloneProgressPhase::cancelled);
  EXPECT_EQ(events[1].message, "y");
  // The cancelled event was followed by a completed one, so the flag stays set once it has been
  // raised.
  EXPECT_TRUE(decoder.wasCancelled());

  struct Figures {
    const char* name;
    AccountCloneProgressEvent event;
    std::optional<double> fraction;
    std::optional<std::int64_t> percent;
  };
  // The fraction comes from bytes if there is a byte total, then from files, then from percent; a
  // total of 0 counts as none. The displayed figure prefers percent when it is given. Results are
  // held between 0 and 1, or 0 and 100. As for rounding, 1 of 8 is 12.5 and shows 13, while 31 of
  // 250 is 12.4 and shows 12.
  const Figures figures[] = {
      {"bytes and files", {.currentBytes = 50, .totalBytes = 200, .currentFiles = 9, .totalFiles = 10}, 0.25, 25},
      {"percent wins the display", {.currentBytes = 50, .totalBytes = 200, .percent = 90}, 0.25, 90},
      {"no byte total", {.currentBytes = 5, .totalBytes = 0, .currentFiles = 1, .totalFiles = 4}, 0.25, 25},
      {"no file total", {.currentFiles = 1, .totalFiles = 0, .percent = 40}, 0.4, 40},
      {"nothing usable", {.currentBytes = 5, .totalBytes = 0}, std::nullopt, std::nullopt},
      {"percent over 100", {.percent = 150}, 1.0, 100},
      {"negative percent", {.percent = -5}, 0.0, 0},
      {"count above total", {.currentFiles = 12, .totalFiles = 10}, 1.0, 100},
      {"half rounds up", {.currentBytes = 1, .totalBytes = 8}, 0.125, 13},
      {"12.4 rounds down", {.currentFiles = 31, .totalFiles = 250}, 0.124, 12},
  };
  for (const Figures& f : figures) {
    // Doubles are compared exactly. That works because a single division such as 31 / 250 rounds
    // to the same value as the literal 0.124.
    EXPECT_EQ(f.event.fractionCompleted(), f.fraction) << f.name;
    EXPECT_EQ(f.event.displayPercent(), f.percent) << f.name;
  }
}

TEST(AccountCloneProgress, FailedCommandsShowOnlyFixedMessages) {
  using P = AccountCloneProgressOperation;
  namespace F = AccountCloneCommandFailurePresentation;
  // The exit code is 1 in every such case, so only the error text and the operation can select the
  // message.
  const auto exit = [](std::string stderr) {
    return EngineCommandError{EngineCommandError::NonZeroExit{1, std::move(stderr)}};
  };
  struct Case {
    EngineCommandError error;
    P operation;
    std::string message;
  };
  // Known phrases are found anywhere in the error text and regardless of case. "archive source"
  // alone is not one of them: "is big" falls back to the general message, while "changed during
  // walk" has its own. Unknown text gives a general message that depends on the operation, and a
  // timeout does so too.
  const Case cases[] = {
      {exit("error: Insufficient FREE space on /Users/ann"), P::prepare,
       "There is not enough free disk space to prepare the encrypted clone."},
      {exit("nothing known /secret/path token=abc"), P::prepare, "Encrypted clone preparation failed."},
      {exit("archive source is big"), P::apply, "Encrypted clone apply failed."},
      {exit("archive source is big; recipient encryption key bad"), P::apply,
       "The target device encryption identity is invalid. Refresh Devices and retry."},
      {exit("archive source changed during walk"), P::prepare,
       "The project changed while the archive was being prepared. Retry."},
      {exit("Missing modules/configuration/product.properties"), P::prepare,
       "The source project is no longer available. Refresh Devices and retry."},
      {exit("device private identity is unavailable"), P::apply,
       "This Mac's secure transfer identity is unavailable. Sign in again."},
      {EngineCommandError{EngineCommandError::TimedOut{}}, P::apply, "Encrypted clone apply timed out."},
      {EngineCommandError{EngineCommandError::TimedOut{}}, P::prepare, "Encrypted clone preparation timed out."},
      {EngineCommandError{EngineCommandError::BinaryNotFound{"x"}}, P::prepare, "Secure clone helper is unavailable."},
      {EngineCommandError{EngineCommandError::StandardInputWriteFailed{"x"}}, P::apply, "Encrypted clone apply failed."},
  };
  // Whole messages are compared, so a path or token from the error text appearing in one would
  // fail the case.
  for (const Case& c : cases) EXPECT_EQ(F::safeMessage(c.error, c.operation), c.message);
}

TEST(AccountClonePeerTrust, SavesUnderNormalisedIDsAndDropsTheLegacyValue) {
  TempDir dir;
  UserDefaults defaults(dir.path() / "defaults.plist");
  namespace Persistence = AccountClonePeerTrustPersistence;
  // Nothing has been stored yet, and that loads as an empty map and not as an error.
  EXPECT_TRUE(Persistence::load(defaults).empty());
  const AccountDeviceTransferFingerprints a{std::string(64, 'a'), std::string(64, 'b')};
  const AccountDeviceTransferFingerprints c{std::string(64, 'c'), std::string(64, 'd')};
  // An old value is planted first. Saving even an empty map must remove it and write the new key,
  // so that afterwards only one of them exists.
  defaults.set(Persistence::legacyUserDefaultsKey, UserDefaults::Data{"{}"});
  Persistence::save({}, defaults);
  EXPECT_FALSE(defaults.object(Persistence::legacyUserDefaultsKey));
  EXPECT_EQ(std::get<UserDefaults::Data>(*defaults.object(Persistence::userDefaultsKey)).bytes, "{}");

  // IDs are trimmed and lower-cased before they are stored. " Peer-1 " and "peer-1" become one
  // entry, the blank ID is dropped and "PEER-2" becomes "peer-2", which leaves two. Which of the
  // two values peer-1 ends up with is not checked.
  Persistence::save({{" Peer-1 ", a}, {"peer-1", c}, {"  ", a}, {"PEER-2", a}}, defaults);
  const auto loaded = Persistence::load(defaults);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_TRUE(loaded.contains("peer-1"));
  EXPECT_EQ(loaded.at("peer-2"), a);

  // A damaged entry is dropped on load; the others still load.
  Persistence::save({{"peer-1", a}, {"peer-3", {std::string(63, 'a'), std::string(64, 'b')}},
                     {"peer-4", {std::string(64, 'A'), std::string(64, 'b')}}},
                    defaults);
  // peer-3 has a fingerprint of 63 characters and peer-4 one in capitals. Their second
  // fingerprints are well formed, so one bad half is enough to lose the entry, while peer-1 is
  // kept.
  EXPECT_EQ(Persistence::load(defaults), (std::map<std::string, AccountDeviceTransferFingerprints>{{"peer-1", a}}));
}

TEST(AccountCloneRequestPresentation, EachSideMayDoOnlyItsOwnStep) {
  namespace P = AccountDeviceCloneRequestPresentation;
  using S = AccountDeviceCloneRequestStatus;
  auto request = *decodeCloneJSON<AccountDeviceCloneRequest>(requestJSON());  // src -> dst, asked by dst
  // Returns a changed copy, so the shared request stays as it was. Without a second argument the
  // ready flag is absent.
  const auto at = [&](S status, std::optional<bool> ready = std::nullopt) {
    auto r = request;
    r.status = status;
    r.transferPayloadReady = ready;
    return r;
  };
  // Device IDs are compared without regard to case here, so SRC is the source.
  EXPECT_TRUE(P::canAccept(at(S::pendingSourceAcceptance), "SRC"));
  EXPECT_FALSE(P::canAccept(at(S::pendingSourceAcceptance), "dst"));
  // When this Mac's own ID is unknown or blank, no side can be assigned and nothing may be
  // accepted.
  EXPECT_FALSE(P::canAccept(at(S::pendingSourceAcceptance), std::nullopt));
  EXPECT_FALSE(P::canAccept(at(S::pendingSourceAcceptance), "  "));
  auto blankStamp = at(S::pendingSourceAcceptance);
  // A stamp of spaces counts as not yet accepted, whereas a real time stops a second acceptance.
  blankStamp.sourceAcceptedAt = "   ";
  EXPECT_TRUE(P::canAccept(blankStamp, "src"));
  blankStamp.sourceAcceptedAt = "2026-01-01T10:00:00Z";
  EXPECT_FALSE(P::canAccept(blankStamp, "src"));
  // This Mac as both ends follows the source rule only.
  auto self = at(S::pendingTargetAcceptance);
  // With both ends the same, the target's step would otherwise be open in this status; the source
  // rule comes first and closes it.
  self.targetDeviceID = "src";
  EXPECT_FALSE(P::canAccept(self, "src"));

  // A transfer under way can still be cancelled by the target, but the time for rejecting has
  // passed.
  EXPECT_TRUE(P::canCancel(at(S::transferStarted), "dst"));
  EXPECT_FALSE(P::canReject(at(S::transferStarted), "dst"));
  // A request still waiting for an answer cannot be dismissed, while an expired one can.
  EXPECT_FALSE(P::canDismiss(at(S::pendingSourceAcceptance)));
  EXPECT_TRUE(P::canDismiss(at(S::expired)));
  EXPECT_TRUE(P::canPrepareTransfer(at(S::readyForTransfer), "src"));
  EXPECT_FALSE(P::canPrepareTransfer(at(S::readyForTransfer), "dst"));
  // The status alone does not allow a download. The ready flag has to be set as well, and the
  // label changes along with it.
  EXPECT_FALSE(P::canDownloadTransfer(at(S::transferStarted), "dst"));
  EXPECT_EQ(P::statusLabel(at(S::transferStarted)), "Preparing encrypted clone");
  EXPECT_TRUE(P::canDownloadTransfer(at(S::transferStarted, true), "dst"));
  EXPECT_EQ(P::statusLabel(at(S::transferStarted, true)), "Ready for download");
  // The record has an update time in both checks, but it is reported only once the request has
  // ended, as with failed.
  EXPECT_FALSE(P::terminalUpdatedAt(at(S::readyForTransfer)));
  EXPECT_TRUE(P::terminalUpdatedAt(at(S::failed)));

  // Two characters are too few and 63 are the most allowed. A name may not begin with a digit or
  // an underscore, and hyphens and non-ASCII letters are refused. Spaces around the name are
  // removed before the check, so "  my_db  " passes.
  for (const auto& [name, valid] : std::vector<std::pair<std::string, bool>>{
           {"ab", false}, {std::string(64, 'a'), false}, {std::string(63, 'a'), true}, {"9db", false},
           {"_db", false}, {"my_db2", true}, {"my-db", false}, {"m\xC3\xA9_db", false}, {"  my_db  ", true}})
    EXPECT_EQ(P::isValidTargetDatabaseName(name), valid) << name;
  EXPECT_EQ(P::normalizedTargetDatabaseName(std::string(" my_db ")), "my_db");

  // The product is trimmed for the subtitle. It does not stand in for the missing title, which
  // falls back to a general one.
  request.sourceIDEProduct = " PolicyCenter ";
  EXPECT_EQ(P::displaySubtitle(request), "PolicyCenter");
  EXPECT_EQ(P::displayTitle(request), "Zedorizid Project");

  // A peer that meets every condition: both keys, fingerprints computed from those keys, and a
  // session with one IDE instance. The checks below take away one condition at a time.
  AccountDevice peer{.id = "src", .transferEncryptionPublicKey = "age1example", .transferSigningPublicKey = std::string(64, 'a'),
                     .transferEncryptionFingerprint = AccountDeviceTransferIdentity::fingerprint("age1example"),
                     .transferSigningFingerprint = AccountDeviceTransferIdentity::fingerprint(std::string(64, 'a')),
                     .session = AccountDeviceSession{.ideInstances = {{.id = "ide-1"}}}};
  EXPECT_TRUE(P::canRequestClone(peer, AccountDeviceIDEInstance{.id = "ide-1"}, "dst"));
  // An instance has to be in the peer's published session; ide-2 is not.
  EXPECT_FALSE(P::canRequestClone(peer, AccountDeviceIDEInstance{.id = "ide-2"}, "dst"));
  // The ID given is the peer's own in capitals, so a device cannot ask itself for a clone.
  EXPECT_FALSE(P::canRequestClone(peer, "SRC"));
  auto keyless = peer;
  // Without its signing key the peer has no complete transfer identity, even though the
  // fingerprint is still there.
  keyless.transferSigningPublicKey.reset();
  EXPECT_FALSE(P::canRequestClone(keyless, "dst"));
  auto idle = peer;
  // The session exists but lists no IDE, so there is nothing to clone.
  idle.session->ideInstances.clear();
  EXPECT_FALSE(P::canRequestClone(idle, "dst"));
}

}  // namespace
}  // namespace velmora::mac
