// The clone calls against the fake account service, two devices of one account each signing its
// own requests: a request from ask to completion, the chunked upload with a resume, the download
// with its digest and size checks, answers that do not fit, and the chunk files' own rules.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "account_devices/account_clone_endpoints.hpp"
#include "account_devices/account_device_endpoints.hpp"
#include "account_devices/device_transfer_identity.hpp"
#include "support/account_service.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using testing::TempDir;
using testing::FakeAccountService;
using testing::SoftwareDeviceProofSource;
using Kind = AccountClientError::Kind;
using Metadata = AccountDeviceCloneChunkedTransferMetadata;
using JSON = nlohmann::json;
namespace E = AccountCloneEndpoints;

using testing::clientErrorKind;

// Used as {kCloneUser} below, this object becomes the only element of the script's "users" array.
const JSON kCloneUser = {{"id", "u1"}, {"email", "ann@example.com"}, {"password", "correct horse battery"}};
// The extra brace level makes this an array holding one session object. The token at-1 belongs to
// u1, and both devices send it, so only the signing key and device ID tell them apart.
const JSON kCloneSessions = {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}};
// This is 8,388,608 bytes. Payload sizes and expected offsets below are worked out from it.
constexpr std::uint64_t kChunk = Metadata::maximumChunkSizeBytes;

// One device of the account: a request signer, two transfer keys and a client. The order of the
// fields matters, because members are initialised in the order they are declared and client takes
// signer, so signer has to come before it.
struct Mac {
  std::shared_ptr<SoftwareDeviceProofSource> signer = std::make_shared<SoftwareDeviceProofSource>();
  std::string encryption;
  std::string signing;
  AccountClient client;
  // Each transfer key is one character repeated, so two devices built with different characters
  // have different keys and fingerprints. 'a' and 'b' are both hex digits, which keeps the
  // 64-character signing key valid as hex text.
  Mac(const FakeAccountService& service, char key)
      : encryption("age1" + std::string(58, key)),
        signing(std::string(64, key)),
        client(*AccountClient::make(service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), signer)) {}
  // The ID comes from the signer, so the device ID put into a request belongs to the key that
  // signs it.
  const std::string& id() const { return signer->deviceID(); }
  // Both fingerprints are computed from the keys they accompany, so the four values agree. The
  // result of make is dereferenced without a check, so a key that make refuses must not be used
  // here.
  AccountDeviceTransferIdentity identity() const {
    return *AccountDeviceTransferIdentity::make(encryption, signing, AccountDeviceTransferIdentity::fingerprint(encryption),
                                                AccountDeviceTransferIdentity::fingerprint(signing));
  }
};

// The order of the members is a dependency chain. The service must exist before its CA file and
// origin can be read, and SSL_CERT_FILE is set before either client is built. Destruction runs the
// other way, so the clients go before the service they talk to.
struct CloneService {
  FakeAccountService service{{{"users", {kCloneUser}}, {"sessions", kCloneSessions}}};
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  Mac source{service, 'a'};
  Mac target{service, 'b'};
  TempDir dir;

  // Registers both devices and then publishes a session for the source alone. Failures are
  // reported with EXPECT because the ASSERT macros return from the enclosing function and cannot
  // be used in a constructor.
  CloneService() {
    for (Mac* mac : {&source, &target}) {
      const auto t = mac->identity();
      const auto registered = AccountDeviceEndpoints::registerDevice(
          mac->client,
          {.deviceID = mac->id(), .displayName = "Mac", .platform = "macos",
           .requestSigningPublicKey = mac->signer->publicKey(), .transferEncryptionPublicKey = t.encryptionPublicKey,
           .transferSigningPublicKey = t.signingPublicKey, .transferEncryptionFingerprint = t.fingerprints.encryption,
           .transferSigningFingerprint = t.fingerprints.signing},
          "at-1");
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result. The same pattern is used throughout these tests.
      EXPECT_TRUE(registered) << describe(registered.error());
    }
    // The clone requests below name ide-1, and the title Claims given here is what the first test
    // expects to find in the request as sourceIDETitle.
    const auto published = AccountDeviceEndpoints::publishDeviceSession(
        source.client,
        {.deviceID = source.id(), .active = true, .displayName = "Studio Mac",
         .ideInstances = {{.id = "ide-1", .title = "Claims", .product = "ClaimCenter", .applicationName = "cc",
                           .active = true, .status = "ready"}},
         .capturedAt = "2026-01-01T10:00:00.000Z"},
        "at-1");
    EXPECT_TRUE(published);
  }
  // Builds a whole script on each call, with the user and session put back in, so extras from an
  // earlier call are not carried over. update replaces top-level keys, so an extra "users" or
  // "sessions" would take the place of the default. Requests and uploads already made outlive the
  // change; the resume test depends on that.
  void script(JSON extra) {
    JSON s = {{"users", {kCloneUser}}, {"sessions", kCloneSessions}};
    s.update(extra);
    service.setScript(s);
  }
  // A request the target asked for and both sides accepted, its transfer started.
  AccountDeviceCloneRequest startedRequest() {
    // The target asks and the source accepts, which is enough for both sides to have agreed. The
    // source, as the sender, also starts the transfer. The record returned is the one from the
    // start call, so it shows the latest state.
    const auto created = E::createCloneRequest(target.client, target.id(), source.id(), target.id(), "ide-1", false, "at-1");
    EXPECT_TRUE(created) << describe(created.error());
    const auto accepted = E::acceptCloneRequest(source.client, created->cloneRequest.id, source.id(), "at-1");
    EXPECT_TRUE(accepted);
    const auto started = E::startCloneTransfer(source.client, created->cloneRequest.id, source.id(), "at-1");
    EXPECT_TRUE(started) << describe(started.error());
    return started->cloneRequest;
  }
  // A ciphertext file of `size` random bytes.
  std::filesystem::path payload(std::uint64_t size) {
    // The generator is seeded with the size, and the standard defines its output, so the same size
    // gives the same bytes in every run.
    std::string bytes(size, '\0');
    std::mt19937_64 random(size);
    for (auto& b : bytes) b = static_cast<char>(random());
    // The path is the same for every size, so a second call in one test overwrites the first
    // payload.
    const auto path = dir.path() / "clone.age";
    // The stream is a temporary and closes at the end of this statement, so the bytes are on file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Reads the file to get its real size and digest, then builds a manifest and a request that
  // agree with each other. Calling it twice with the same request and file gives equal results,
  // which resuming needs.
  AccountDeviceCloneChunkedTransferInitRequest initRequest(const AccountDeviceCloneRequest& request,
                                                           const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The empty braces stand for a default-constructed iterator, which marks the end of the
    // stream.
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    AccountDeviceCloneTransferManifest manifest;
    // The clone request ID serves as transfer ID too, and the sender and recipient repeat the
    // source and target IDs. With private metadata version 2, project name, archive name and
    // plaintext digest are left out.
    manifest.signedPayload = {.transferID = request.id, .senderDeviceID = source.id(), .recipientDeviceID = target.id(),
                              .ciphertextSHA256 = AccountClient::sha256Hex(bytes), .createdAtUnixSeconds = 1767261600,
                              .purpose = "device_clone", .cloneRequestID = request.id,
                              .sourceAccountDeviceID = source.id(), .targetAccountDeviceID = target.id(),
                              .privateMetadataVersion = 2};
    manifest.signatureHex = std::string(128, 'e');
    manifest.senderSigningPublicKeyHex = source.signing;
    manifest.senderEncryptionPublicKey = source.encryption;
    // The upload ID is constant, so sending the request again names the same upload and does not
    // open another. The source is identified by its signing fingerprint and the target by its
    // encryption fingerprint, since one signs the manifest and the other receives the ciphertext.
    return {.deviceID = source.id(), .uploadID = "0f8fad5b-d9cb-469f-a165-70867728950e",
            .ciphertextSHA256 = manifest.signedPayload.ciphertextSHA256, .manifest = manifest,
            .manifestSignature = manifest.signatureHex,
            .sourceTransferFingerprint = source.identity().fingerprints.signing,
            .targetTransferFingerprint = target.identity().fingerprints.encryption, .sizeBytes = bytes.size(),
            .chunkSizeBytes = kChunk};
  }
  // Counts every chunk PUT the service saw, refused ones included, keyed by the last path segment.
  // A path ending in /chunks/2 adds one to "2", so a chunk that failed once and was sent again
  // counts 2.
  std::map<std::string, int> chunkPuts() const {
    std::map<std::string, int> puts;
    for (const auto& r : service.requests()) {
      const std::string path = r["path"];
      if (r["method"] == "PUT" && path.find("/chunks/") != std::string::npos) ++puts[path.substr(path.rfind('/') + 1)];
    }
    return puts;
  }
  // rfind with position 0 is a prefix test, so registration and session calls are passed over. The
  // result is also true when no clone call was made, so it means something only after a test has
  // made some.
  bool everyCloneCallVerified() const {
    for (const auto& r : service.requests())
      if (r["path"].get<std::string>().rfind("/v1/account/device-clone-requests", 0) == 0 && r["proof"] != "verified")
        return false;
    return true;
  }
};

// Encodes three bytes at a time into four characters. For "abc" the 24-bit group is 0x616263,
// which splits into 24, 22, 9 and 35 and gives "YWJj". Empty input gives an empty string.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The casts to unsigned char matter: a byte above 0x7F could otherwise be sign-extended and
    // overwrite the higher bits of the group. Bytes past the end count as zero.
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0) |
                            (i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // Padding stands for missing bytes. One leftover byte, as in "a", gives "YQ==", and two
    // leftover bytes give a single equals sign.
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Reads in binary so that the bytes compare exactly. A file that cannot be opened reads as an
// empty string.
std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(AccountCloneEndpoints, ACloneRequestGoesFromAskToCompletedWithVerifiedProofs) {
  CloneService s;
  const auto created =
      E::createCloneRequest(s.target.client, s.target.id(), s.source.id(), s.target.id(), "ide-1", false, "at-1");
  ASSERT_TRUE(created) << describe(created.error());
  const auto& request = created->cloneRequest;
  // The target asked, so only the source's consent is still open.
  EXPECT_EQ(request.status, AccountDeviceCloneRequestStatus::pendingSourceAcceptance);
  EXPECT_EQ(request.sourceIDETitle, "Claims");
  const auto pending = E::pendingCloneRequests(s.source.client, s.source.id(), "at-1");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->cloneRequests.size(), 1u);
  // back() is the most recent request, so it must be read before another call is made. The device
  // ID travels in the query because a GET carries no body here.
  EXPECT_EQ(s.service.requests().back()["target"],
            "/v1/account/device-clone-requests/pending?device_id=" + s.source.id());

  const auto accepted = E::acceptCloneRequest(s.source.client, request.id, s.source.id(), "at-1");
  ASSERT_TRUE(accepted);
  // The comparison is on the exact text, so an additional key in the body would fail it.
  EXPECT_EQ(s.service.requests().back()["body"], JSON({{"device_id", s.source.id()}}).dump());
  // One acceptance moves the request straight to ready, as the asking target has no separate step
  // to take.
  EXPECT_EQ(accepted->cloneRequest.status, AccountDeviceCloneRequestStatus::readyForTransfer);
  ASSERT_TRUE(E::startCloneTransfer(s.source.client, request.id, s.source.id(), "at-1"));

  // Three chunks: two whole ones and 3,222,784 bytes from offset 16,777,216.
  const auto file = s.payload(20'000'000);
  const auto init = E::initializeOrResumeCloneTransfer(s.source.client, request.id, s.initRequest(request, file), "at-1");
  ASSERT_TRUE(init) << describe(init.error());
  // This copy is used for all three uploads and for the finalize call, though its received counts
  // date from the opening answer. The calls need the layout of the upload, not up-to-date
  // progress.
  const Metadata uploading = init->payload;
  ASSERT_EQ(uploading.chunkCount, 3u);
  for (std::int64_t i = 0; i < 3; ++i) {
    const auto receipt = E::uploadCloneTransferChunk(s.source.client, uploading, i, file, "at-1");
    ASSERT_TRUE(receipt) << describe(receipt.error());
    // The expected offsets are 0, 8,388,608 and 16,777,216.
    EXPECT_EQ(receipt->byteOffset, static_cast<std::uint64_t>(i) * kChunk);
  }
  const auto last = s.service.requests().back();
  // The last chunk is sent at its own length and is not padded to the chunk size.
  EXPECT_EQ(last["headers"]["content-length"], "3222784");
  EXPECT_EQ(last["headers"]["x-device-id"], s.source.id());
  // The service's own digest of the body equals the one announced in the header, so the header
  // describes the bytes of this chunk and not of the whole file.
  EXPECT_EQ(last["body_sha256"], last["headers"]["x-chunk-sha256"]);

  // The target waits while the upload is open, then receives the very bytes.
  const auto early = E::fetchReadyCloneTransferMetadata(s.target.client, request.id, s.target.id(), "at-1");
  // Before finalize the service answers 404, and the error keeps that status, so a caller can tell
  // a transfer that is not ready from other failures.
  ASSERT_EQ(clientErrorKind(early), Kind::httpStatus);
  EXPECT_EQ(accountClientError(early.error())->status(), 404);
  const auto finalized = E::finalizeCloneTransferUpload(s.source.client, uploading, "at-1");
  ASSERT_TRUE(finalized) << describe(finalized.error());
  // The target learns from the request record that there is something to fetch.
  EXPECT_EQ(E::getCloneRequest(s.target.client, request.id, "at-1")->cloneRequest.transferPayloadReady, true);
  const auto ready = E::fetchReadyCloneTransferMetadata(s.target.client, request.id, s.target.id(), "at-1");
  ASSERT_TRUE(ready) << describe(ready.error());
  // The manifest must come back unchanged, since its signature covers what the sender put in.
  EXPECT_EQ(ready->payload.manifest, uploading.manifest);
  // The file does not exist yet; the first chunk creates it and the later ones are placed at their
  // offsets.
  const auto received = s.dir.path() / "downloaded-ciphertext.age";
  for (std::int64_t i = 0; i < 3; ++i)
    ASSERT_TRUE(E::downloadCloneTransferChunk(s.target.client, ready->payload, i, received, "at-1"));
  EXPECT_EQ(contents(received), contents(file));

  // Completion is reported by the target, the side that knows the bytes arrived.
  EXPECT_EQ(E::completeCloneTransfer(s.target.client, request.id, s.target.id(), "at-1")->cloneRequest.status,
            AccountDeviceCloneRequestStatus::completed);
  EXPECT_TRUE(E::dismissCloneRequest(s.target.client, request.id, "at-1"));
  // The target dismissed the request, yet the source's list is empty too, so one dismissal removes
  // it for both devices.
  EXPECT_TRUE(E::listCloneRequests(s.source.client, "at-1")->cloneRequests.empty());
  // Checked at the end so that it covers all the clone calls made above.
  EXPECT_TRUE(s.everyCloneCallVerified());
}

TEST(AccountCloneEndpoints, AnUploadResumesWhereTheServiceStopped) {
  CloneService s;
  const auto request = s.startedRequest();
  const auto file = s.payload(40 * 1024 * 1024);  // five chunks
  const auto init = s.initRequest(request, file);
  const Metadata opened = E::initializeOrResumeCloneTransfer(s.source.client, request.id, init, "at-1")->payload;
  // Set after the upload is open. The fault answers one PUT of chunk 2 with 503; the later PUT of
  // the same chunk goes through.
  s.script({{"clone_chunk_faults", {{{"method", "PUT"}, {"index", 2}, {"status", 503}}}}});
  ASSERT_TRUE(E::uploadCloneTransferChunk(s.source.client, opened, 0, file, "at-1"));
  ASSERT_TRUE(E::uploadCloneTransferChunk(s.source.client, opened, 1, file, "at-1"));
  // A 503 is reported as networkUnavailable and not as httpStatus, which separates a temporary
  // outage from a refusal. The upload call does not send the chunk again by itself.
  EXPECT_EQ(clientErrorKind(E::uploadCloneTransferChunk(s.source.client, opened, 2, file, "at-1")),
            Kind::networkUnavailable);

  // The same init request again: the service answers with what it holds.
  const auto resumed = E::initializeOrResumeCloneTransfer(s.source.client, request.id, init, "at-1");
  ASSERT_TRUE(resumed);
  // Chunks 0 and 1 were stored, so 2 chunks and 16,777,216 bytes are reported.
  EXPECT_EQ(resumed->payload.receivedChunkCount, 2u);
  EXPECT_EQ(resumed->payload.receivedSizeBytes, 2 * kChunk);
  // Chunks were sent in order, so the count held is also the index of the first one missing: the
  // loop runs over 2, 3 and 4.
  for (auto i = static_cast<std::int64_t>(resumed->payload.receivedChunkCount); i < 5; ++i)
    ASSERT_TRUE(E::uploadCloneTransferChunk(s.source.client, resumed->payload, i, file, "at-1"));
  ASSERT_TRUE(E::finalizeCloneTransferUpload(s.source.client, resumed->payload, "at-1"));
  // Chunk 2 was sent twice, once refused and once stored. The chunks already held were not sent
  // again.
  EXPECT_EQ(s.chunkPuts(), (std::map<std::string, int>{{"0", 1}, {"1", 1}, {"2", 2}, {"3", 1}, {"4", 1}}));

  const auto ready = E::fetchReadyCloneTransferMetadata(s.target.client, request.id, s.target.id(), "at-1");
  const auto received = s.dir.path() / "received.age";
  for (std::int64_t i = 0; i < 5; ++i)
    ASSERT_TRUE(E::downloadCloneTransferChunk(s.target.client, ready->payload, i, received, "at-1"));
  // Hashing the assembled file as a whole shows that the chunks from before and after the
  // interruption fit together.
  EXPECT_EQ(AccountClient::sha256Hex(contents(received)), ready->payload.ciphertextSHA256);
}

TEST(AccountCloneEndpoints, AReceivedChunkIsCheckedBeforeAByteOfItIsWritten) {
  CloneService s;
  const auto request = s.startedRequest();
  // Two chunks: one full and one of 5000 bytes.
  const auto file = s.payload(kChunk + 5000);
  const Metadata opened =
      E::initializeOrResumeCloneTransfer(s.source.client, request.id, s.initRequest(request, file), "at-1")->payload;
  ASSERT_TRUE(E::uploadCloneTransferChunk(s.source.client, opened, 0, file, "at-1"));
  ASSERT_TRUE(E::uploadCloneTransferChunk(s.source.client, opened, 1, file, "at-1"));
  // Metadata returned by finalize is already marked ready, so the target can download with it
  // directly.
  const Metadata ready = E::finalizeCloneTransferUpload(s.source.client, opened, "at-1")->payload;

  const auto received = s.dir.path() / "received.age";
  ASSERT_TRUE(E::downloadCloneTransferChunk(s.target.client, ready, 0, received, "at-1"));
  // Chunk 0 has arrived by now; only the answer for chunk 1 is damaged.
  s.script({{"clone_chunk_corrupt", {1}}});
  EXPECT_EQ(clientErrorKind(E::downloadCloneTransferChunk(s.target.client, ready, 1, received, "at-1")), Kind::chunkDigestMismatch);
  // The size is still that of chunk 0, so the bad chunk was checked before the file was extended.
  EXPECT_EQ(std::filesystem::file_size(received), kChunk);

  // Replies that do not fit the chunk, one by one.
  const std::string chunkPath = "/v1/account/device-clone-requests/" + request.id + "/transfer/chunked/" +
                                ready.uploadID + "/chunks/1";
  // The 5000 bytes of chunk 1, from which the replies below are built.
  const std::string good = contents(file).substr(kChunk);
  const std::string digest = AccountClient::sha256Hex(good);
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* name;
    std::string body;
    JSON headers;
    // No value means that the download is expected to succeed.
    std::optional<Kind> kind;
  };
  // The digest header must be there and in lower case, while the media type is compared without
  // regard to case or parameters. The short body would fail the digest check too, so the expected
  // kind shows that size is checked first. The accepted reply stands last because it writes the
  // chunk.
  const Case cases[] = {
      {"json media type", good, {{"Content-Type", "application/json"}, {"X-Chunk-SHA256", digest}}, Kind::invalidServerResponse},
      {"upper-case digest", good, {{"Content-Type", "application/octet-stream"}, {"X-Chunk-SHA256", upper}}, Kind::invalidServerResponse},
      {"no digest", good, {{"Content-Type", "application/octet-stream"}}, Kind::invalidServerResponse},
      {"one byte short", good.substr(1), {{"Content-Type", "application/octet-stream"}, {"X-Chunk-SHA256", digest}},
       Kind::chunkSizeMismatch},
      {"media type with a parameter in capitals", good,
       {{"Content-Type", "Application/Octet-Stream; charset=binary"}, {"x-chunk-sha256", digest}}, std::nullopt},
  };
  for (const Case& c : cases) {
    JSON route = {{"method", "GET"}, {"path", chunkPath}, {"status", 200}, {"headers", c.headers}};
    // The bytes are random and JSON strings must be valid UTF-8, so the body goes into the script
    // as base64.
    route["body_base64"] = base64(c.body);
    s.script({{"routes", {route}}});
    EXPECT_EQ(clientErrorKind(E::downloadCloneTransferChunk(s.target.client, ready, 1, received, "at-1")), c.kind)
        << c.name;
  }
  // The last case stored chunk 1, which completes the file.
  EXPECT_EQ(contents(received), contents(file));
}

TEST(AccountCloneEndpoints, AnswersThatDoNotDescribeTheUploadAreRefused) {
  CloneService s;
  const auto request = s.startedRequest();
  // 3,145,728 bytes fit into one chunk, so index 0 is the whole upload.
  const auto file = s.payload(3 * 1024 * 1024);
  const auto init = s.initRequest(request, file);
  const std::string base = "/v1/account/device-clone-requests/" + request.id + "/transfer/chunked";
  const Metadata opened = E::initializeOrResumeCloneTransfer(s.source.client, request.id, init, "at-1")->payload;
  // Each call hands over a script whose only route is the one given, so one answer is tested at a
  // time.
  const auto answering = [&](const std::string& method, const std::string& path, int status, const std::string& body) {
    s.script({{"routes", {{{"method", method}, {"path", path}, {"status", status}, {"body", body}}}}});
  };
  // Starts from the metadata the service really gave and changes one field, so a refusal can be
  // traced to that field.
  const auto withField = [&](const char* key, JSON value) {
    JSON m = JSON::parse(*account_clone_json::text(opened));
    m[key] = std::move(value);
    return JSON({{"payload", m}}).dump();
  };
  // A well-formed UUID, but not the one that was asked for, so the answer is about some other
  // upload.
  answering("POST", base, 200, withField("upload_id", "9a0c3b9e-1111-4a1b-9c1d-2f3e4d5c6b7a"));
  EXPECT_EQ(clientErrorKind(E::initializeOrResumeCloneTransfer(s.source.client, request.id, init, "at-1")), Kind::invalidChunkMetadata);
  // With chunks of 1,048,576 bytes this payload would need three of them, while chunk_count still
  // says one. The size also differs from the one requested.
  answering("POST", base, 200, withField("chunk_size_bytes", 1'048'576));
  EXPECT_EQ(clientErrorKind(E::initializeOrResumeCloneTransfer(s.source.client, request.id, init, "at-1")), Kind::invalidChunkMetadata);
  // The source's call accepts this answer. The target device ID is compared when the target
  // fetches ready metadata, further down.
  answering("POST", base, 200, withField("target_device_id", "another-target"));
  EXPECT_TRUE(E::initializeOrResumeCloneTransfer(s.source.client, request.id, init, "at-1"));
  // Without a payload there is nothing to compare, so this is a decoding failure and not invalid
  // metadata.
  answering("POST", base, 200, "{}");
  EXPECT_EQ(clientErrorKind(E::initializeOrResumeCloneTransfer(s.source.client, request.id, init, "at-1")), Kind::decodingFailed);
  // The service echoes the signature in its message. The error keeps the status, but its text must
  // not pass the signature on.
  answering("POST", base, 409, R"({"message":"signature )" + init.manifestSignature + R"( refused for at-1"})");
  const auto refused = E::initializeOrResumeCloneTransfer(s.source.client, request.id, init, "at-1");
  ASSERT_EQ(clientErrorKind(refused), Kind::httpStatus);
  EXPECT_EQ(accountClientError(refused.error())->message().find(init.manifestSignature), std::string::npos);

  // A 200 is not enough for a chunk; without a receipt in the body the upload cannot be confirmed.
  answering("PUT", base + "/" + opened.uploadID + "/chunks/0", 200, "");
  EXPECT_EQ(clientErrorKind(E::uploadCloneTransferChunk(s.source.client, opened, 0, file, "at-1")),
            Kind::invalidServerResponse);
  // A ready upload takes no chunk, an open one gives none; neither sends anything.
  auto ready = opened;
  // The counts are completed along with the status, so the copy is consistent and only its being
  // ready can cause the refusal.
  ready.status = AccountDeviceCloneChunkedTransferStatus::ready;
  ready.receivedChunkCount = ready.chunkCount;
  ready.receivedSizeBytes = ready.sizeBytes;
  const auto sent = s.service.requests().size();
  EXPECT_EQ(clientErrorKind(E::uploadCloneTransferChunk(s.source.client, ready, 0, file, "at-1")),
            Kind::invalidChunkMetadata);
  EXPECT_EQ(clientErrorKind(E::downloadCloneTransferChunk(s.target.client, opened, 0, s.dir.path() / "x", "at-1")),
            Kind::invalidChunkMetadata);
  // The count is unchanged, so both calls were refused from the metadata alone.
  EXPECT_EQ(s.service.requests().size(), sent);
  EXPECT_FALSE(std::filesystem::exists(s.dir.path() / "x"));

  // Ready metadata of another target device, or of an upload still open, is refused.
  answering("GET", base, 200, JSON({{"payload", JSON::parse(*account_clone_json::text(ready))}}).dump());
  // The matching device ID succeeds first, which shows that the refusal after it comes from the ID
  // and not from the answer.
  EXPECT_TRUE(E::fetchReadyCloneTransferMetadata(s.target.client, request.id, s.target.id(), "at-1"));
  std::string upperTarget = s.target.id();
  std::transform(upperTarget.begin(), upperTarget.end(), upperTarget.begin(), ::toupper);
  // Device IDs are compared letter for letter here, so the same ID in capitals counts as another
  // device.
  EXPECT_EQ(clientErrorKind(E::fetchReadyCloneTransferMetadata(s.target.client, request.id, upperTarget, "at-1")),
            Kind::invalidChunkMetadata);
  answering("GET", base, 200, JSON({{"payload", JSON::parse(*account_clone_json::text(opened))}}).dump());
  EXPECT_EQ(clientErrorKind(E::fetchReadyCloneTransferMetadata(s.target.client, request.id, s.target.id(), "at-1")),
            Kind::invalidChunkMetadata);

  // Dismiss succeeds only with 204; an unprovable call sends nothing.
  answering("DELETE", "/v1/account/device-clone-requests/" + request.id, 200, "");
  EXPECT_EQ(clientErrorKind(E::dismissCloneRequest(s.target.client, request.id, "at-1")), Kind::invalidServerResponse);
  // No proof source is passed, so this client has nothing to sign with.
  const auto unsignedClient =
      *AccountClient::make(s.service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>());
  const auto before = s.service.requests().size();
  // Reading the list needs a proof just as uploading does.
  EXPECT_EQ(clientErrorKind(E::listCloneRequests(unsignedClient, "at-1")), Kind::deviceProofUnavailable);
  EXPECT_EQ(clientErrorKind(E::failCloneTransfer(unsignedClient, request.id, "d", std::nullopt, "at-1")), Kind::deviceProofUnavailable);
  EXPECT_EQ(clientErrorKind(E::uploadCloneTransferChunk(unsignedClient, opened, 0, file, "at-1")),
            Kind::deviceProofUnavailable);
  EXPECT_EQ(s.service.requests().size(), before);
  // A device the service does not know is refused.
  const auto strangerClient = *AccountClient::make(s.service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(),
                                                   std::make_shared<SoftwareDeviceProofSource>());
  EXPECT_EQ(clientErrorKind(E::listCloneRequests(strangerClient, "at-1")), Kind::unauthorized);
}

TEST(AccountCloneEndpoints, TheSinglePayloadTravelsAsOneDocument) {
  CloneService s;
  const auto request = s.startedRequest();
  const auto init = s.initRequest(request, s.payload(3));
  // The ciphertext is base64 for "abc", which agrees with the stated size of 3 bytes.
  AccountDeviceCloneTransferPayloadUploadRequest upload{
      .deviceID = s.source.id(), .payloadVersion = "clone-v1", .ciphertextSHA256 = init.ciphertextSHA256,
      .manifest = init.manifest, .manifestSignature = init.manifestSignature,
      .sourceTransferFingerprint = init.sourceTransferFingerprint,
      .targetTransferFingerprint = init.targetTransferFingerprint, .sizeBytes = 3, .ciphertext = "YWJj"};
  // Building the request is separate from sending it, so method and body can be looked at without
  // a call to the service.
  const auto built = E::makeUploadCloneTransferPayloadURLRequest(s.source.client, request.id, upload, "at-1");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->method, "PUT");
  // The upload puts its fields at the top level, whereas the download answer wraps them in
  // "payload".
  EXPECT_FALSE(JSON::parse(*built->body).contains("payload"));
  ASSERT_TRUE(E::uploadCloneTransferPayload(s.source.client, request.id, upload, "at-1"));
  const auto downloaded = E::downloadCloneTransferPayload(s.target.client, request.id, s.target.id(), "at-1");
  ASSERT_TRUE(downloaded) << describe(downloaded.error());
  EXPECT_EQ(downloaded->payload.ciphertext, "YWJj");
  EXPECT_EQ(downloaded->payload.manifest, init.manifest);
  // The upload names no target device, so this value comes from the service's record of the
  // request.
  EXPECT_EQ(downloaded->payload.targetDeviceID, s.target.id());
  EXPECT_FALSE(E::makeDownloadCloneTransferPayloadURLRequest(s.target.client, request.id, "d", "at-1").body);

  // A 204 counts as success for dismissing, but here a document is required, so the missing body
  // is a decoding failure.
  s.script({{"routes", {{{"method", "GET"}, {"path", "/v1/account/device-clone-requests/" + request.id + "/transfer/payload"},
                         {"status", 204}}}}});
  EXPECT_EQ(clientErrorKind(E::downloadCloneTransferPayload(s.target.client, request.id, s.target.id(), "at-1")),
            Kind::decodingFailed);
}

TEST(AccountCloneEndpoints, AHostileServiceShowsAnotherPairingCodeForTheSwappedKeys) {
  CloneService s;
  // From here on the source's listed transfer keys are not its own.
  s.script({{"hostile_transfer_keys", {{s.source.id(), s.target.id()}}}});
  const auto listed = AccountDeviceEndpoints::listDevices(s.target.client, "at-1");
  ASSERT_TRUE(listed);
  const auto peer = std::find_if(listed->devices.begin(), listed->devices.end(),
                                 [&](const AccountDevice& d) { return d.id == s.source.id(); });
  // Stops the test if the source is not listed, as the end iterator must not be dereferenced
  // below.
  ASSERT_NE(peer, listed->devices.end());
  // The swapped keys are self-consistent, so only the code the user reads on the source tells.
  ASSERT_TRUE(AccountDeviceTransferIdentity::make(*peer));
  // The left code is computed from what the service lists, the right one from the keys the source
  // itself holds. Fingerprints that match their keys prove nothing about whose keys they are.
  EXPECT_NE(AccountDevicePairingCode::expected(*peer), AccountDevicePairingCode::expected(s.source.id(), s.source.identity()));
}

TEST(AccountCloneChunkFiles, ReadAndWriteOnlyRegularFilesAtExactOffsets) {
  TempDir dir;
  const auto file = dir.path() / "payload";
  std::ofstream(file, std::ios::binary) << "0123456789";
  // The range is half open, so {2, 5} reads bytes 2, 3 and 4. The second argument is the size the
  // whole file must have.
  EXPECT_EQ(*E::readChunk(file, 10, {2, 5}), "234");
  // The byte asked for exists, but the file is one byte longer than stated and is refused as a
  // whole.
  const auto mismatch = E::readChunk(file, 9, {0, 1});
  ASSERT_EQ(clientErrorKind(mismatch), Kind::sourceFileSizeMismatch);
  EXPECT_EQ(describe(mismatch.error()), "Clone transfer ciphertext size did not match metadata (expected 9 bytes, found 10).");
  // The link points at a file that reads well by its own path, so it is refused for being a link.
  std::filesystem::create_symlink(file, dir.path() / "link");
  EXPECT_EQ(clientErrorKind(E::readChunk(dir.path() / "link", 10, {0, 1})), Kind::chunkFileReadFailed);
  EXPECT_EQ(clientErrorKind(E::readChunk(std::filesystem::path("payload"), 10, {0, 1})), Kind::chunkFileReadFailed);
  // An empty range is bad metadata and does not read as an empty chunk.
  EXPECT_EQ(clientErrorKind(E::readChunk(file, 10, {3, 3})), Kind::invalidChunkMetadata);
  EXPECT_EQ(clientErrorKind(E::readChunk(dir.path() / "missing", 10, {0, 1})), Kind::chunkFileReadFailed);

  const auto out = dir.path() / "out";
  // Writing at offset 4 of a new file leaves a gap before the data, which reads as four zero
  // bytes.
  ASSERT_TRUE(E::writeChunk("abc", out, 4));
  // The length is given because a string built from the literal alone would stop at the first zero
  // byte.
  EXPECT_EQ(contents(out), std::string("\0\0\0\0abc", 7));
  ASSERT_TRUE(E::writeChunk("XY", out, 1));  // never truncates
  // Only bytes 1 and 2 changed. Keeping what lies behind them is what lets a chunk be written
  // again into a longer file.
  EXPECT_EQ(contents(out), std::string("\0XY\0abc", 7));
  EXPECT_EQ(clientErrorKind(E::writeChunk("abc", dir.path(), 0)), Kind::chunkFileWriteFailed);
  EXPECT_EQ(clientErrorKind(E::writeChunk("abc", dir.path() / "link", 0)), Kind::chunkFileWriteFailed);
  // The write through the link must not have reached the file behind it.
  EXPECT_EQ(contents(file), "0123456789");
}

}  // namespace
}  // namespace velmora::mac
