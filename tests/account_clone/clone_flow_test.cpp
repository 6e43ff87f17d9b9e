// Prepare on one device and apply on another, in process: the file-backed and the inline forms
// arrive byte for byte, and every payload that is not for this device, from the expected source
// and for this request is refused before anything is created.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "account_clone/clone_fixture.hpp"
#include "account_clone/staging.hpp"
#include "support/stderr_capture.hpp"
#include "transfer/primitives.hpp"

namespace velmora::transfer::clone_test {
namespace {

// Reads captured stderr as one JSON document per line. A blank line or stray log text makes the
// parser throw, so the calling test also fails if something other than progress reaches stderr. A
// trailing newline leaves start equal to the size, which ends the loop without an empty last
// entry.
std::vector<nlohmann::json> progress_lines(const std::string& err) {
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    const std::size_t end = err.find('\n', start);
    // For a last line without a newline, end is npos and the count is far larger than the text;
    // substr cuts it to what is left, and the break below then ends the loop.
    lines.push_back(nlohmann::json::parse(err.substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The tests count entries here to show whether a run left working files behind on a device.
fs::path staging_root(const CloneDevice& device) { return device.state / "account-clone-files"; }

TEST(AccountCloneFlow, FileBackedCloneArrivesByteForByteWithItsProgress) {
  Devices devices(true);
  PrepareClonePayloadRequest request = devices.prepare_request();
  request.progress_json = true;
  testing::StderrCapture prepare_err;
  const auto prepared = prepare_clone_file_payload(request);
  // The capture ends before the first assertion, so a failure message does not end up in the text
  // that is parsed as JSON further down.
  const std::string prepare_lines = prepare_err.finish();
  ASSERT_TRUE(prepared) << prepared.error().text();

  EXPECT_EQ(prepared->payload_version, "clone-v2");
  // 8 MiB, which is 8 times 1,048,576 bytes.
  EXPECT_EQ(prepared->chunk_size_bytes, 8'388'608u);
  const std::string ciphertext = testing::read_file(prepared->ciphertext_file_path);
  // Size and digest are taken again from the file on disk, so the reported fields have to describe
  // the bytes that will be uploaded, not the plaintext or an earlier state.
  EXPECT_EQ(ciphertext.size(), prepared->size_bytes);
  EXPECT_EQ(sha256_hex(ciphertext), prepared->ciphertext_sha256);
  EXPECT_TRUE(ciphertext.starts_with("age-encryption.org/v1\n"));
  // The two sides are named by different keys: the target by its encryption key, which can open
  // the payload, and the source by its signing key, which vouches for the manifest. Swapping the
  // two kinds would break the checks made by apply.
  EXPECT_EQ(prepared->target_transfer_fingerprint, devices.target.identity.encryption_fingerprint);
  EXPECT_EQ(prepared->source_transfer_fingerprint, devices.source.identity.signing_fingerprint);
  const TransferSignedPayload& signed_payload = prepared->manifest.signed_payload;
  EXPECT_EQ(signed_payload.private_metadata_version, 2u);
  EXPECT_EQ(signed_payload.purpose, "device_clone");
  // The condition is false when none of these optional fields is set. The relay can read the
  // manifest, so a clone-v2 manifest must leave names and the plaintext digest out; apply refuses
  // one that has them.
  EXPECT_FALSE(signed_payload.project_name || signed_payload.archive_name || signed_payload.plaintext_sha256 ||
               signed_payload.source_ide_instance_id || signed_payload.database_artifact);
  // Kept for the upload: exactly the ciphertext, its ready marker and the lock.
  std::set<std::string> kept;
  // Directory iteration has no fixed order, so the names go into a set. The exact comparison also
  // catches a leftover such as an unencrypted archive.
  for (const auto& entry : fs::directory_iterator(prepared->ciphertext_file_path.parent_path())) {
    kept.insert(entry.path().filename().string());
  }
  EXPECT_EQ(kept, (std::set<std::string>{"clone.age", ".ciphertext-ready", ".operation.lock"}));
  const auto lines = progress_lines(prepare_lines);
  // The number of lines in between depends on how the percent moves, so the test fixes the two
  // ends and asks for at least one line between them.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front()["phase"], "planning");
  EXPECT_EQ(lines.back()["phase"], "completed");
  EXPECT_EQ(lines.back()["percent"], 100);

  ApplyCloneFilePayloadRequest apply;
  apply.payload = downloaded(*prepared);
  // The target reads its own copy, so apply works from the downloaded file and not from the source
  // device's staging folder.
  apply.ciphertext_file_path = devices.dir / "downloaded.age";
  fs::copy_file(prepared->ciphertext_file_path, apply.ciphertext_file_path);
  // The caller states the expected target on its own, apart from the fingerprint inside the
  // payload. Both are compared, and the refusal test below changes each one separately.
  apply.expected_target_transfer_fingerprint = devices.target.identity.encryption_fingerprint;
  apply.values = devices.apply_values(devices.target);
  const auto applied = apply_clone_file_payload(apply);
  ASSERT_TRUE(applied) << applied.error().text();
  // The destination has no folder of this name yet, so the plain name is used without a suffix.
  EXPECT_EQ(applied->deployed_path, devices.destination / "Claims-Center");
  // The manifest carries no plaintext digest, so this compares what the target reports with what
  // the source kept on its own side.
  EXPECT_EQ(applied->plaintext_sha256, prepared->plaintext_sha256);
  EXPECT_EQ(tree_of(applied->deployed_path), tree_of(devices.project));
  // No database transfer was requested, so the status stays absent rather than reading as skipped.
  EXPECT_FALSE(applied->database_transfer_status);
  // A successful apply clears the target's staging, unlike prepare, which keeps its ciphertext for
  // the upload.
  EXPECT_EQ(entries_in(staging_root(devices.target)), 0u);
}

TEST(AccountCloneFlow, InlineCloneArrivesAndTakesTheDiscriminatedNameBesideAnExistingFolder) {
  Devices devices;
  const auto prepared = prepare_clone_payload(devices.prepare_request());
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(prepared->payload_version, "clone-v1");
  // The inline form carries the ciphertext in the record itself, so nothing has to stay on the
  // source's disk.
  EXPECT_EQ(entries_in(staging_root(devices.source)), 0u);
  fs::create_directory(devices.destination / "Claims-Center");
  ApplyClonePayloadRequest apply{downloaded(*prepared), devices.apply_values(devices.target)};
  const auto applied = apply_clone_payload(apply);
  ASSERT_TRUE(applied) << applied.error().text();
  // The plain name was taken above, so a suffix of eight characters, clone-re, is added.
  // unique_target_path makes the same cut when it turns abcdefgh-1234 into abcdefgh.
  EXPECT_EQ(applied->deployed_path, devices.destination / "Claims-Center-clone-re");
  EXPECT_EQ(tree_of(applied->deployed_path), tree_of(devices.project));
}

// A prepared clone-v2 payload applied with one thing changed.
struct Refusal {
  std::string name;
  // Receives a request that would succeed as it stands and spoils one aspect of it, so the refusal
  // can be traced to that change.
  std::function<void(Devices&, ApplyCloneFilePayloadRequest&)> change;
  // Compared as a prefix, so an error may add details after this text.
  std::string error;
};

TEST(AccountCloneFlow, PayloadsNotMadeForThisRequestDeviceAndSourceLeaveNothing) {
  Devices devices;
  // A complete device with its own state folder and keys. Its values are well formed but belong to
  // somebody else, so the cases test the binding and not the parsing.
  const CloneDevice third(devices.dir.path(), "D", kThirdId);
  // One prepared payload serves the whole table. The cases change copies of the record and of the
  // ciphertext, never this result.
  const auto prepared = prepare_clone_file_payload(devices.prepare_request());
  ASSERT_TRUE(prepared) << prepared.error().text();
  const auto edit_ciphertext = [](ApplyCloneFilePayloadRequest& apply, const std::function<void(std::string&)>& edit) {
    std::string bytes = testing::read_file(apply.ciphertext_file_path);
    edit(bytes);
    testing::write_file(apply.ciphertext_file_path, bytes);
  };
  const std::vector<Refusal> refusals = {
      {"another source key",
       [&](Devices&, ApplyCloneFilePayloadRequest& apply) {
         // Key and fingerprint change together, so they still match each other and the refusal has
         // to come from comparing them with the payload's real signer.
         apply.values.expected_source_signing_public_key = third.identity.signing_public_key_hex;
         apply.values.expected_source_transfer_fingerprint = third.identity.signing_fingerprint;
       },
       "clone source signing key mismatch"},
      {"flipped ciphertext byte",
       [&](Devices&, ApplyCloneFilePayloadRequest& apply) {
         // Flipping one bit keeps the length, so the size check passes and the digest has to catch
         // the change.
         edit_ciphertext(apply, [](std::string& bytes) { bytes[bytes.size() / 2] ^= 0x20; });
       },
       "clone ciphertext digest mismatch"},
      {"truncated ciphertext",
       [&](Devices&, ApplyCloneFilePayloadRequest& apply) {
         // Removing a byte changes the digest as well; the size message shows that the length is
         // compared first.
         edit_ciphertext(apply, [](std::string& bytes) { bytes.pop_back(); });
       },
       "clone ciphertext size mismatch"},
      {"trailing data",
       [&](Devices&, ApplyCloneFilePayloadRequest& apply) {
         edit_ciphertext(apply, [](std::string& bytes) { bytes += 'x'; });
       },
       "clone ciphertext size mismatch"},
      {"a third device",
       [&](Devices&, ApplyCloneFilePayloadRequest& apply) { apply.values.state_dir = third.state; },
       "target account device does not match local transfer identity"},
      {"another target fingerprint",
       [&](Devices&, ApplyCloneFilePayloadRequest& apply) {
         // This changes the payload's own claim and leaves the caller's expectation correct. The
         // next case does the reverse, and the two messages differ by the word "expected".
         apply.payload.target_transfer_fingerprint = third.identity.encryption_fingerprint;
       },
       "clone target encryption fingerprint mismatch"},
      {"another expected target",
       [&](Devices&, ApplyCloneFilePayloadRequest& apply) {
         apply.expected_target_transfer_fingerprint = third.identity.encryption_fingerprint;
       },
       "expected clone target encryption fingerprint mismatch"},
      {"another request",
       [&](Devices&, ApplyCloneFilePayloadRequest& apply) {
         // Both copies of the id change, so they agree with each other. The refusal therefore has
         // to come from what was bound to the original id when the payload was prepared.
         apply.values.clone_request_id = "clone-request-other";
         apply.payload.clone_request_id = "clone-request-other";
       },
       "clone request binding mismatch"},
      {"metadata version 3",
       [&](Devices&, ApplyCloneFilePayloadRequest& apply) {
         // Editing a signed field also breaks the signature, yet the version error is reported.
         // The version is checked before the signature, as is the exposed project name in the next
         // case.
         apply.payload.manifest.signed_payload.private_metadata_version = 3;
       },
       "private clone metadata version is unsupported"},
      {"v2 naming the project",
       [&](Devices&, ApplyCloneFilePayloadRequest& apply) {
         apply.payload.manifest.signed_payload.project_name = "Claims Center";
       },
       "private clone manifest exposes encrypted metadata"},
      {"a re-addressed manifest",
       [&](Devices&, ApplyCloneFilePayloadRequest& apply) {
         // One second more is still a plausible time, so no rule about the value itself objects
         // and the signature check is what stops it.
         apply.payload.manifest.signed_payload.created_at_unix_seconds += 1;
       },
       "manifest signature verification failed"},
      {"a plaintext digest beside v2",
       [&](Devices&, ApplyCloneFilePayloadRequest& apply) { apply.payload.plaintext_sha256 = prepared->plaintext_sha256; },
       "private clone relay metadata exposes plaintext digest"},
  };
  // The last case above supplies the correct plaintext digest and is still refused: for clone-v2
  // the presence of the field is the fault, not its value.
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    ApplyCloneFilePayloadRequest apply;
    apply.payload = downloaded(*prepared);
    apply.ciphertext_file_path = devices.dir / "downloaded.age";
    // The previous case may have edited this copy, and copy_file fails when the destination
    // exists. Removing a missing file is no error, so the first round passes too.
    fs::remove(apply.ciphertext_file_path);
    fs::copy_file(prepared->ciphertext_file_path, apply.ciphertext_file_path);
    apply.expected_target_transfer_fingerprint = devices.target.identity.encryption_fingerprint;
    apply.values = devices.apply_values(devices.target);
    // Runs after the valid values are in place; set earlier, the change would be overwritten by
    // them.
    refusal.change(devices, apply);
    const auto applied = apply_clone_file_payload(apply);
    ASSERT_FALSE(applied);
    EXPECT_THAT(applied.error().text(), ::testing::StartsWith(refusal.error));
    // The cases share these devices, so an empty destination after each one also means the next
    // starts from the same state.
    EXPECT_EQ(entries_in(devices.destination), 0u);
    EXPECT_EQ(entries_in(staging_root(devices.target)), 0u);
    // The third device case points the state folder here, so its staging has to be checked as
    // well.
    EXPECT_EQ(entries_in(staging_root(third)), 0u);
  }
}

TEST(AccountCloneFlow, ACancelDuringExtractionRemovesTheTargetAndTheStaging) {
  Devices devices(true);
  const auto prepared = prepare_clone_file_payload(devices.prepare_request());
  ASSERT_TRUE(prepared) << prepared.error().text();
  ApplyCloneFilePayloadRequest apply;
  apply.payload = downloaded(*prepared);
  // Apply reads the source's retained file directly here. The count at the end of the test shows
  // that the file is still there after the cancelled run.
  apply.ciphertext_file_path = prepared->ciphertext_file_path;
  apply.expected_target_transfer_fingerprint = devices.target.identity.encryption_fingerprint;
  apply.values = devices.apply_values(devices.target);
  apply.values.progress_json = true;
  // The marker appears as soon as extraction has made the project's "src" folder.
  apply.values.cancel_file = devices.destination / "Claims-Center" / "src";
  testing::StderrCapture err;
  const auto applied = apply_clone_file_payload(apply);
  const auto lines = progress_lines(err.finish());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "account clone cancelled");
  // The marker itself lay inside the target folder, so removing the target takes the marker away
  // too.
  EXPECT_EQ(entries_in(devices.destination), 0u);
  EXPECT_EQ(entries_in(staging_root(devices.target)), 0u);
  // Guards the size() - 2 index below, which would wrap around for a shorter list.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2]["phase"], "cancelling");
  EXPECT_EQ(lines.back()["phase"], "cancelled");

  // A marker already there stops prepare before it stages anything.
  testing::write_file(devices.dir / "cancel", "");
  // The marker file is empty: its existence is the signal, not its content.
  const auto cancelled = prepare_clone_file_payload(devices.prepare_request(devices.dir / "cancel"));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "account clone cancelled");
  EXPECT_EQ(entries_in(staging_root(devices.source)), 1u);  // only the retained payload of the first run
}

TEST(AccountCloneFlow, PrepareRefusesAnotherDeviceAndAnUnusableSource) {
  Devices devices;
  PrepareClonePayloadRequest other_device = devices.prepare_request();
  // A well-formed id that belongs to another device, so the refusal comes from the comparison with
  // the local identity.
  other_device.source_account_device_id = std::string(kThirdId);
  EXPECT_EQ(prepare_clone_file_payload(other_device).error().text(),
            "source account device does not match local transfer identity");
  PrepareClonePayloadRequest no_project = devices.prepare_request();
  no_project.project_root = devices.dir / "missing";
  EXPECT_EQ(prepare_clone_file_payload(no_project).error().text(), "clone source project is not available.");
  PrepareClonePayloadRequest bad_request = devices.prepare_request();
  // A control character inside the id is enough to refuse it.
  bad_request.clone_request_id = "tab\there";
  EXPECT_EQ(prepare_clone_file_payload(bad_request).error().text(), "clone request id is invalid");
  // One check covers the three refusals above, none of which may leave a staging folder.
  EXPECT_EQ(entries_in(staging_root(devices.source)), 0u);

  // A long requested name is cut to 120 characters inside the encrypted metadata.
  PrepareClonePayloadRequest named = devices.prepare_request();
  named.project_name = std::string(300, 'n');
  const auto prepared = prepare_clone_payload(named);
  ASSERT_TRUE(prepared) << prepared.error().text();
  ApplyClonePayloadRequest apply{downloaded(*prepared), devices.apply_values(devices.target)};
  const auto applied = apply_clone_payload(apply);
  ASSERT_TRUE(applied) << applied.error().text();
  // The folder is named after the requested name and not after the project's folder, and 120 of
  // the 300 characters arrive.
  EXPECT_EQ(applied->deployed_path.filename().string(), std::string(120, 'n'));
}

}  // namespace
}  // namespace velmora::transfer::clone_test
