// The account's devices as the app speaks of them: the wire records, the transfer identity and
// pairing code, the two small device policies, and the device calls against the fake account
// service, which verifies every device proof with the key the device registered.

#include <gtest/gtest.h>

#include "account_devices/account_device.hpp"
#include "account_devices/account_device_endpoints.hpp"
#include "account_devices/account_device_policies.hpp"
#include "account_devices/device_transfer_identity.hpp"
#include "support/account_service.hpp"

namespace velmora::mac {
namespace {

using testing::FakeAccountService;
using testing::SoftwareDeviceProofSource;
using Kind = AccountClientError::Kind;
using JSON = nlohmann::json;

// Dumps the document to text and decodes that text, so each record test passes through the parser
// as well as T::decode. A refused document comes back as an empty result, so callers must check
// before they dereference.
template <class T>
Decoded<T> decodeJSON(const JSON& document) {
  return decodeDocument(document.dump(), T::decode);
}

using testing::clientErrorKind;

// Lower-case, hyphenated UUID. The endpoint tests also use it as a well-formed id that differs
// from the signer's own device id.
const std::string kDeviceID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kEncryptionKey = "age1qyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqs3290gq";
// 32 letters plus 32 digits and letters make exactly 64 lower-case hex characters, which is the
// accepted length. The refusal rows derive their 63- and 65-character keys from this one.
const std::string kSigningKey = std::string(32, 'a') + "0123456789abcdef0123456789abcdef";
// Both fingerprints are written out rather than computed, so a change in how fingerprints are made
// fails the tests. They belong to the two keys above. Changing a key means changing its
// fingerprint here and the expected pairing code further down.
const std::string kEncryptionFingerprint = "5559c6037d920c10a273ec75a9fdd4c96eb0b68fc5a7fd10a207f670f4fcfea9";
const std::string kSigningFingerprint = "da11b6e8ac11eb95e20eea2c7c98c6f35edaeb05c5da91149ed6259dc13b4bf8";

// The smallest device these tests decode. Optional keys such as app_version, session and the
// transfer fields are left out so that each test can add the one it needs.
JSON deviceJSON() {
  return {{"id", kDeviceID},
          {"display_name", "Ann's MacBook"},
          {"platform", "macos"},
          {"last_seen_at", "2026-01-01T10:00:00Z"},
          {"current", true}};
}

// A full session with one IDE instance. The instance has its own status while the session has
// none, which later checks rely on. The extra braces around the instance make ide_instances a JSON
// array holding one object.
JSON sessionJSON() {
  return {{"active", true},
          {"display_name", "Ann's MacBook"},
          {"ide_instances",
           {{{"id", "ide-1"}, {"title", "Claims"}, {"product", "ClaimCenter"}, {"application_name", "cc"},
             {"used_bytes", 5'000'000'000ULL}, {"active", true}, {"status", "ready"}}}},
          {"allowed_action_ids", {"ide.start"}},
          {"captured_at", "2026-01-01T10:00:00.250Z"},
          {"received_at", "2026-01-01T10:00:00.500Z"}};
}

// Each row changes one key of the minimal device, so a failure points at that key's rule. A null
// counts as absent for an optional key but is refused for a required one, and an optional key of
// the wrong type still fails the decode.
TEST(AccountDeviceRecords, DecodeStrictlyForRequiredKeysAndLenientlyForOptionalOnes) {
  struct Case {
    const char* name;
    JSON device;
    bool decodes;
  };
  // Works on a fresh copy on each call, so no row can affect another. Passing nullptr stores a
  // JSON null, which is a different case from the erased key that the next helper produces.
  const auto with = [](const char* key, JSON value) {
    JSON d = deviceJSON();
    d[key] = std::move(value);
    return d;
  };
  const auto without = [](const char* key) {
    JSON d = deviceJSON();
    d.erase(key);
    return d;
  };
  // An incomplete session must fail the whole device. It must not be dropped quietly and leave a
  // device that looks as if it had no session.
  JSON badSession = sessionJSON();
  badSession.erase("received_at");
  const Case cases[] = {
      {"minimal", deviceJSON(), true},
      {"null session", with("session", nullptr), true},
      {"full session", with("session", sessionJSON()), true},
      {"unknown key", with("colour", "blue"), true},
      {"null optional", with("app_version", nullptr), true},
      {"no current", without("current"), false},
      {"no last seen", without("last_seen_at"), false},
      {"null display name", with("display_name", nullptr), false},
      {"wrong type", with("app_version", 3), false},
      {"session without receipt", with("session", badSession), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeJSON<AccountDevice>(c.device).has_value(), c.decodes) << c.name;
  }
  const auto full = decodeJSON<AccountDevice>(with("session", sessionJSON()));
  ASSERT_TRUE(full && full->session);
  // 5,000,000,000 is above the 32-bit limit of 4,294,967,295, so narrowing the byte count anywhere
  // along the decode would show here.
  EXPECT_EQ(full->session->ideInstances.at(0).usedBytes, 5'000'000'000ULL);
  EXPECT_FALSE(full->session->status);
  // The nested session counts in equality.
  EXPECT_NE(*full, *decodeJSON<AccountDevice>(deviceJSON()));

  // One bad device fails the whole list: no partial list comes out.
  EXPECT_FALSE(decodeJSON<AccountDeviceListResponse>({{"devices", {deviceJSON(), without("display_name")}}}));
  // Two identical devices stay two entries: the list decode does not merge duplicates.
  EXPECT_EQ(decodeJSON<AccountDeviceListResponse>({{"devices", {deviceJSON(), deviceJSON()}}})->devices.size(), 2u);
}

// Covers what an instance leaves out when encoded, what it refuses when decoded, and which action
// ids fit each stop intent.
TEST(AccountDeviceRecords, SessionInstancesCarryOnlyWhatTheyHold) {
  // usedBytes, availableActionIDs and stopIntent are left unset here, so the encoded instance must
  // not mention them.
  const AccountDeviceIDEInstance bare{.id = "ide-0123456789abcdef", .title = "T", .product = "P",
                                      .applicationName = "A", .active = false, .status = "stopped"};
  AccountDeviceSessionPublishRequest request{.deviceID = kDeviceID, .displayName = "Mac", .ideInstances = {bare},
                                             .capturedAt = "2026-01-01T10:00:00.000Z"};
  const JSON encoded = JSON::parse(*account_device_json::text(request));
  // This is the request's own optional status. The instance's status is a separate key and must
  // still be written, as the next check shows.
  EXPECT_FALSE(encoded.contains("status"));
  // Comparing the whole object also catches extra keys, such as an unset field written as null.
  EXPECT_EQ(encoded["ide_instances"][0],
            JSON({{"id", "ide-0123456789abcdef"}, {"title", "T"}, {"product", "P"}, {"application_name", "A"},
                  {"active", false}, {"status", "stopped"}}));

  // An empty snapshot object decodes to a present value with default fields, which is not the same
  // as having no snapshot at all.
  JSON session = sessionJSON();
  session["snapshot_v1"] = JSON::object();
  const auto decoded = decodeJSON<AccountDeviceSession>(session);
  ASSERT_TRUE(decoded && decoded->snapshotV1);
  EXPECT_EQ(*decoded->snapshotV1, AccountDeviceSnapshotV1Metadata{});
  // Changes one key of the first instance but decodes the whole session, so a refused instance
  // shows up as a refused session.
  const auto instanceWith = [&](const char* key, JSON value) {
    JSON changed = sessionJSON();
    changed["ide_instances"][0][key] = std::move(value);
    return decodeJSON<AccountDeviceSession>(changed);
  };
  // Status is required on an instance, though the session's own status is optional.
  EXPECT_FALSE(instanceWith("status", nullptr));
  // An unknown stop intent is refused rather than read as no intent, so a new value must be added
  // to the enum before a sender can use it.
  EXPECT_FALSE(instanceWith("stop_intent", "pause_server"));
  EXPECT_EQ(instanceWith("stop_intent", "cancel_app_owned_build")->ideInstances[0].stopIntent,
            RemoteLifecycleStopIntent::cancelAppOwnedBuild);
  EXPECT_EQ(instanceWith("used_bytes", nullptr)->ideInstances[0].usedBytes, std::nullopt);
  // Only the receipt time differs: not the same session.
  JSON later = sessionJSON();
  later["received_at"] = "2026-01-01T10:00:01.000Z";
  EXPECT_NE(*decodeJSON<AccountDeviceSession>(later), *decodeJSON<AccountDeviceSession>(sessionJSON()));

  using Intent = RemoteLifecycleStopIntent;
  // For stopServer, ide.stop may stand alone or follow ide.restart, but a repeated id or ide.start
  // breaks the match. Cancelling an app-owned build is stricter: ide.stop must be the sole id, so
  // adding ide.restart or giving an empty list fails.
  const std::tuple<Intent, std::vector<std::string>, bool> intents[] = {
      {Intent::stopServer, {"ide.stop"}, true},
      {Intent::stopServer, {"ide.restart", "ide.stop"}, true},
      {Intent::stopServer, {"ide.stop", "ide.stop"}, false},
      {Intent::stopServer, {"ide.start", "ide.stop"}, false},
      {Intent::cancelAppOwnedBuild, {"ide.stop"}, true},
      {Intent::cancelAppOwnedBuild, {"ide.stop", "ide.restart"}, false},
      {Intent::cancelAppOwnedBuild, {}, false},
  };
  for (const auto& [intent, ids, fits] : intents)
    EXPECT_EQ(matchesSourceAvailableActionIDs(intent, ids), fits) << rawValue(intent) << " " << ids.size();
}

// Absent, empty and filled values must stay distinct through encoding, because a null or an empty
// list sent in place of an absent key would tell the receiver something else.
TEST(AccountDeviceRecords, EncodingLeavesAbsentKeysOutAndKeepsAbsentApartFromEmpty) {
  AccountDeviceRegisterRequest registration{.displayName = "Mac", .platform = "macos",
                                            .requestSigningPublicKey = kSigningKey};
  JSON encoded = JSON::parse(*account_device_json::text(registration));
  EXPECT_FALSE(encoded.contains("enrollment_grant"));
  EXPECT_FALSE(encoded.contains("device_id"));
  // The whole-object comparison covers the optional fields not checked by name above, such as the
  // app version and the transfer keys.
  EXPECT_EQ(encoded, JSON({{"display_name", "Mac"}, {"platform", "macos"}, {"request_signing_public_key", kSigningKey}}));

  // The two replies differ in one thing: the first has no capabilities key, the second has an
  // empty list. The first must encode without the key and the second must encode it as an empty
  // array.
  const auto absent = decodeJSON<AccountDeviceResponseEnvelope>({{"device", deviceJSON()}});
  const auto empty = decodeJSON<AccountDeviceResponseEnvelope>({{"device", deviceJSON()}, {"capabilities", JSON::array()}});
  ASSERT_TRUE(absent && empty);
  EXPECT_FALSE(absent->capabilities);
  EXPECT_FALSE(JSON::parse(*account_device_json::text(*absent)).contains("capabilities"));
  EXPECT_EQ(JSON::parse(*account_device_json::text(*empty))["capabilities"], JSON::array());

  // A device with its session round-trips key for key.
  JSON device = deviceJSON();
  device["session"] = sessionJSON();
  device["session"]["snapshot_v1"] = {{"os_name", "macOS 15"}};
  // Timestamps must come back character for character, including the fraction in 10:00:00.250Z, so
  // reformatting them on the way through would break this check.
  EXPECT_EQ(JSON::parse(*account_device_json::text(*decodeJSON<AccountDevice>(device))), device);

  // A text that is not UTF-8 is refused, not sent repaired.
  registration.displayName = "\xff";
  EXPECT_FALSE(account_device_json::text(registration));
  // Descriptions show no ids or names.
  const auto text = decodeJSON<AccountDevice>(deviceJSON())->description();
  // The search uses this fixture's id and the name in \"Ann's MacBook\", so it catches either one
  // if a new field is added to the description.
  EXPECT_EQ(text.find(kDeviceID), std::string::npos);
  EXPECT_EQ(text.find("Ann"), std::string::npos);
}

// Adds the four transfer fields that an identity needs to the minimal device. They agree with each
// other, so a test can spoil one and know what caused the refusal.
AccountDevice deviceWithIdentity() {
  AccountDevice device = *decodeJSON<AccountDevice>(deviceJSON());
  device.transferEncryptionPublicKey = kEncryptionKey;
  device.transferSigningPublicKey = kSigningKey;
  device.transferEncryptionFingerprint = kEncryptionFingerprint;
  device.transferSigningFingerprint = kSigningFingerprint;
  return device;
}

TEST(AccountDeviceTransferIdentity, AcceptsOnlySelfConsistentIdentities) {
  const auto identity = AccountDeviceTransferIdentity::make(deviceWithIdentity());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->fingerprints.signing, kSigningFingerprint);
  // Keys are stored trimmed.
  const auto padded = AccountDeviceTransferIdentity::make(" " + kEncryptionKey + "\n", "\t" + kSigningKey,
                                                          kEncryptionFingerprint, kSigningFingerprint);
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, *identity);

  // The key starts with 'a' and the fingerprint with 'd', so these edits change letter case and
  // nothing else. Hex that differs only in case is refused, not folded.
  std::string upperSigning = kSigningKey;
  upperSigning[0] = 'A';
  std::string upperFingerprint = kSigningFingerprint;
  upperFingerprint[0] = 'D';
  // Well formed, but made from different text, so a check of its shape alone would let it through.
  // It has to be compared with the fingerprint of the key it is given for.
  const std::string otherFingerprint = AccountDeviceTransferIdentity::fingerprint("another key");
  struct Case {
    const char* name;
    std::string encryption, signing, encryptionFingerprint, signingFingerprint;
  };
  // Keys are trimmed before they are checked, so two spaces count as an empty key. Fingerprints
  // are not trimmed, so one trailing line break is enough to refuse them. The swapped row shows
  // that each fingerprint is compared with its own key, not accepted for matching either one.
  const Case refused[] = {
      {"empty encryption key", "  ", kSigningKey, kEncryptionFingerprint, kSigningFingerprint},
      {"63-character signing key", kEncryptionKey, kSigningKey.substr(1), kEncryptionFingerprint, kSigningFingerprint},
      {"65-character signing key", kEncryptionKey, kSigningKey + "a", kEncryptionFingerprint, kSigningFingerprint},
      {"upper-case signing key", kEncryptionKey, upperSigning, kEncryptionFingerprint, kSigningFingerprint},
      {"fingerprint with a line break", kEncryptionKey, kSigningKey, kEncryptionFingerprint + "\n", kSigningFingerprint},
      {"upper-case fingerprint", kEncryptionKey, kSigningKey, kEncryptionFingerprint, upperFingerprint},
      {"another key's fingerprint", kEncryptionKey, kSigningKey, otherFingerprint, kSigningFingerprint},
      {"fingerprints swapped", kEncryptionKey, kSigningKey, kSigningFingerprint, kEncryptionFingerprint},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(AccountDeviceTransferIdentity::make(c.encryption, c.signing, c.encryptionFingerprint,
                                                     c.signingFingerprint))
        << c.name;
  }
  // Without one of the four fields there is no identity, and without an identity there is no
  // pairing code to show or compare.
  AccountDevice missing = deviceWithIdentity();
  missing.transferSigningFingerprint.reset();
  EXPECT_FALSE(AccountDeviceTransferIdentity::make(missing));
  EXPECT_FALSE(AccountDevicePairingCode::expected(missing));
}

TEST(AccountDevicePairingCode, IsTheEnginesCodeAndReadsWhatUsersType) {
  // Computed independently from the engine's pairing tag and the same three texts.
  const std::string code = "MDAQ-9A33-N1XM-6YZM";
  EXPECT_EQ(AccountDevicePairingCode::expected(deviceWithIdentity()), code);
  const auto identity = *AccountDeviceTransferIdentity::make(deviceWithIdentity());
  // The letter case of the device id does not alter the code, so two sides that write the same
  // UUID differently still agree. Text that is not a UUID gives no code at all.
  std::string upperID = kDeviceID;
  std::transform(upperID.begin(), upperID.end(), upperID.begin(), ::toupper);
  EXPECT_EQ(AccountDevicePairingCode::expected(upperID, identity), code);
  EXPECT_FALSE(AccountDevicePairingCode::expected("not-a-uuid", identity));

  // Normalizing drops spaces, tabs and hyphens wherever they stand, folds ASCII case, then wants
  // exactly 16 characters, so 15 and 17 both fail. O, I, L and U are refused rather than read as
  // lookalike digits, and so is a non-ASCII letter. That row's literal is split in two because D
  // and A are hex digits and would otherwise join the \\x89 escape.
  const std::pair<const char*, std::optional<std::string>> typed[] = {
      {"mdaq-9a33-n1xm-6yzm", code},
      {" MDAQ 9A33\tN1XM 6YZM ", code},
      {"MD AQ--9A33-N1XM-6YZM", code},
      {"MDAQ9A33N1XM6YZM", code},
      {"MDAQ-9A33-N1XM-6YZ", std::nullopt},
      {"MDAQ-9A33-N1XM-6YZMM", std::nullopt},
      {"ODAQ-9A33-N1XM-6YZM", std::nullopt},
      {"iDAQ-9A33-N1XM-6YZM", std::nullopt},
      {"lDAQ-9A33-N1XM-6YZM", std::nullopt},
      {"uDAQ-9A33-N1XM-6YZM", std::nullopt},
      {"\xc3\x89" "DAQ-9A33-N1XM-6YZM", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : typed) EXPECT_EQ(AccountDevicePairingCode::normalized(text), expected) << text;
  // The typed side is normalized before comparing, so case and missing hyphens do not matter.
  // Without an expected code the answer is no, even for a well-formed entry.
  EXPECT_TRUE(AccountDevicePairingCode::matches("mdaq9a33n1xm6yzm", code));
  EXPECT_FALSE(AccountDevicePairingCode::matches("MDAQ-9A33-N1XM-6YZN", code));
  EXPECT_FALSE(AccountDevicePairingCode::matches(code, std::nullopt));
}

TEST(AccountDevicePolicies, VisibleErrorAndRegistrationRetry) {
  using AccountDeviceErrorPresentationPolicy::visibleError;
  // The action's error wins over the service's, and the chosen text is trimmed. Text made only of
  // white space counts as no error, so it falls through to the second argument and then to
  // nothing.
  EXPECT_EQ(visibleError(" action ", "service"), "action");
  EXPECT_EQ(visibleError(" \n ", "service\n"), "service");
  EXPECT_EQ(visibleError(std::nullopt, " "), std::nullopt);

  using AccountDeviceRegistrationRetryPolicy::shouldAutomaticallyRetry;
  // completed is the number of automatic retries already made, not counting the first attempt.
  struct Case {
    AccountCallError error;
    int completed;
    bool retried;
  };
  // With two retries done a 503 may be tried once more, and with three done it may not. Of the
  // server errors listed, 502, 503 and 504 are retried, while 500, 501 and 505 are not. Refused
  // credentials, missing enrolment and unreadable replies are not repeated, and a cancelled call
  // must stay cancelled.
  const Case cases[] = {
      {AccountClientError::httpStatus(503, ""), 2, true},
      {AccountClientError::httpStatus(503, ""), 3, false},
      {AccountClientError::httpStatus(502, ""), 0, true},
      {AccountClientError::httpStatus(504, ""), 0, true},
      {AccountClientError::httpStatus(500, ""), 0, false},
      {AccountClientError::httpStatus(501, ""), 0, false},
      {AccountClientError::httpStatus(505, ""), 0, false},
      {AccountClientError(Kind::networkUnavailable), 1, true},
      {AccountClientError::requestFailed("Account request failed."), 0, true},
      {AccountClientError(Kind::unauthorized), 0, false},
      {AccountClientError(Kind::forbidden), 0, false},
      {AccountClientError(Kind::deviceEnrollmentRequired), 0, false},
      {AccountClientError(Kind::decodingFailed), 0, false},
      {AccountClientError(Kind::invalidServerResponse), 0, false},
      {CancellationError{}, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(shouldAutomaticallyRetry(c.error, c.completed), c.retried) << describe(c.error);
  // A retry after an authority change has the same limit of three, though it takes no error to
  // judge.
  EXPECT_TRUE(AccountDeviceRegistrationRetryPolicy::shouldAutomaticallyRetryAfterAuthorityChange(2));
  EXPECT_FALSE(AccountDeviceRegistrationRetryPolicy::shouldAutomaticallyRetryAfterAuthorityChange(3));
  using AccountDeviceRegistrationRetryPolicy::delayNanoseconds;
  // The delays are 1, 2 and 5 seconds for 0, 1 and 2 completed retries, so the three retries wait
  // 8 seconds in all. Counts outside that range use the nearest entry: -1 gives 1 second and 7
  // gives 5.
  EXPECT_EQ(delayNanoseconds(-1), 1'000'000'000u);
  EXPECT_EQ(delayNanoseconds(0), 1'000'000'000u);
  EXPECT_EQ(delayNanoseconds(1), 2'000'000'000u);
  EXPECT_EQ(delayNanoseconds(2), 5'000'000'000u);
  EXPECT_EQ(delayNanoseconds(7), 5'000'000'000u);
}

// The rotation test sends this same password, so the two must be changed together.
const JSON kDeviceUser = {{"id", "u1"}, {"email", "ann@example.com"}, {"password", "correct horse battery"}};
const JSON kDeviceSessions = {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}};

// Member order matters, because members are initialized from top to bottom. The service must exist
// before its CA file and origin can be read, and the client needs both the origin and the signer.
struct DeviceService {
  FakeAccountService service{{{"users", {kDeviceUser}}, {"sessions", kDeviceSessions}}};
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  std::shared_ptr<SoftwareDeviceProofSource> signer = std::make_shared<SoftwareDeviceProofSource>();
  AccountClient client =
      *AccountClient::make(service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), signer);

  // Takes the device id and request key from the signer, so the body names the same device as the
  // proof. It is returned by value, so a test can spoil one field without touching the fixture.
  AccountDeviceRegisterRequest registration() const {
    return {.deviceID = signer->deviceID(), .displayName = "Ann's Mac", .platform = "macos",
            .appVersion = "2.4.1 (118)", .deviceKind = "macbook", .requestSigningPublicKey = signer->publicKey(),
            .transferEncryptionPublicKey = kEncryptionKey, .transferSigningPublicKey = kSigningKey,
            .transferEncryptionFingerprint = kEncryptionFingerprint, .transferSigningFingerprint = kSigningFingerprint};
  }
  // Passes the user and session again along with the routes, so the script still knows the at-1
  // token while a route answers with a canned reply.
  void routes(JSON routes) {
    service.setScript({{"users", {kDeviceUser}}, {"sessions", kDeviceSessions}, {"routes", std::move(routes)}});
  }
  // Needs at least one recorded request, since it takes the last element of the list.
  JSON last() const { return service.requests().back(); }
};

// The steps build on each other: the device must be registered before it can be listed, renamed or
// published, and the unlink comes last because it ends the device's access.
TEST(AccountDeviceEndpoints, RegisterListRenamePublishAndUnlinkWithVerifiedProofs) {
  DeviceService s;
  namespace E = AccountDeviceEndpoints;
  const auto registered = E::registerDevice(s.client, s.registration(), "at-1");
  ASSERT_TRUE(registered) << describe(registered.error());
  EXPECT_EQ(s.last()["proof"], "verified");
  EXPECT_EQ(registered->device.id, s.signer->deviceID());
  EXPECT_TRUE(registered->device.current);
  EXPECT_EQ(registered->device.transferSigningFingerprint, kSigningFingerprint);
  EXPECT_EQ(registered->capabilities->size(), 4u);

  const auto listed = E::listDevices(s.client, "at-1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->devices.size(), 1u);
  EXPECT_EQ(s.last()["proof"], "verified");
  // A list call has no body, so it must not announce a content type either. The proof is still
  // verified for the empty body.
  EXPECT_EQ(s.last()["body"], "");
  EXPECT_FALSE(s.last()["headers"].contains("content-type"));

  const auto renamed = E::renameDevice(s.client, s.signer->deviceID(), "Studio Mac", "at-1");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->device.displayName, "Studio Mac");
  EXPECT_EQ(s.last()["method"], "PATCH");
  // Reads the device in a separate call, which shows that the new name was stored and not merely
  // echoed in the rename reply.
  EXPECT_EQ(E::getDevice(s.client, s.signer->deviceID(), "at-1")->device.displayName, "Studio Mac");

  AccountDeviceSessionPublishRequest publish{.deviceID = s.signer->deviceID(), .active = true,
                                             .displayName = "Studio Mac",
                                             .ideInstances = {{.id = "ide-1", .title = "Claims", .product = "ClaimCenter",
                                                               .applicationName = "cc", .usedBytes = 42, .active = true,
                                                               .status = "ready", .availableActionIDs = {{"ide.stop"}},
                                                               .stopIntent = RemoteLifecycleStopIntent::stopServer}},
                                             .allowedActionIDs = {"ide.start"},
                                             .status = AccountDeviceStatus{"ready"},
                                             .capturedAt = "2026-01-01T10:00:00.250Z"};
  // Builds the request without sending it, to look at the timeout. Publishing gets 5 seconds,
  // where the unlink request gets 15. The slow-service test depends on the 5.
  const auto built = E::makePublishDeviceSessionURLRequest(s.client, publish, "at-1");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->timeout, std::chrono::seconds(5));
  EXPECT_EQ(E::makeUnlinkDeviceURLRequest(s.client, "x", "at-1").timeout, std::chrono::seconds(15));
  const auto published = E::publishDeviceSession(s.client, publish, "at-1");
  ASSERT_TRUE(published) << describe(published.error());
  ASSERT_TRUE(published->device.session);
  // The instances must come back equal in every field compared, including the optional action ids
  // and stop intent, so a key lost in either direction fails here.
  EXPECT_EQ(published->device.session->ideInstances, publish.ideInstances);
  EXPECT_TRUE(AccountDeviceServerTimestamp::date(published->device.session->receivedAt));

  ASSERT_TRUE(E::unlinkDevice(s.client, s.signer->deviceID(), "at-1"));
  EXPECT_EQ(s.last()["method"], "DELETE");
  // Once unlinked, the device's proofs are no longer the service's to verify.
  EXPECT_EQ(clientErrorKind(E::listDevices(s.client, "at-1")), Kind::unauthorized);
  EXPECT_EQ(clientErrorKind(E::getDevice(s.client, s.signer->deviceID(), "at-1")), Kind::unauthorized);

  // An unlink answered 200 with any body succeeds too.
  s.routes(JSON::array({{{"path", "/v1/account/devices/abc"}, {"status", 200}, {"body", "not json"}}}));
  // Success rests on the status alone. Decoding the body would turn a finished unlink into an
  // error.
  EXPECT_TRUE(E::unlinkDevice(s.client, "abc", "at-1"));
}

// Each of these calls must fail on the client side. The request count taken first is compared
// again after the last refusal, which shows that nothing reached the service.
TEST(AccountDeviceEndpoints, RefuseUnprovableRequestsBeforeSendingAnything) {
  DeviceService s;
  namespace E = AccountDeviceEndpoints;
  const auto sent = [&] { return s.service.requests().size(); };
  const std::size_t before = sent();
  // Made without a proof source, so device calls made through it cannot be signed and must be
  // refused.
  AccountClient unsigned_ = *AccountClient::make(s.service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>());
  EXPECT_EQ(clientErrorKind(E::listDevices(unsigned_, "at-1")), Kind::deviceProofUnavailable);
  EXPECT_EQ(clientErrorKind(E::unlinkDevice(unsigned_, kDeviceID, "at-1")), Kind::deviceProofUnavailable);

  auto registration = s.registration();
  // A registration must carry a device id, and it must be the signer's. The next case uses a valid
  // UUID that belongs to another device, and it is refused in the same way.
  registration.deviceID.reset();
  EXPECT_EQ(clientErrorKind(E::registerDevice(s.client, registration, "at-1")), Kind::deviceProofUnavailable);
  registration.deviceID = kDeviceID;  // not the proof's device
  EXPECT_EQ(clientErrorKind(E::registerDevice(s.client, registration, "at-1")), Kind::deviceProofUnavailable);

  // These are spellings of the signer's own id. Rotation wants the exact lower-case, hyphenated
  // form, unlike the pairing code, which accepts upper case.
  const std::string id = s.signer->deviceID();
  std::string upperID = id;
  std::transform(upperID.begin(), upperID.end(), upperID.begin(), ::toupper);
  std::string unhyphenated = id;
  std::erase(unhyphenated, '-');
  const std::string keyA(64, 'a');
  const std::string keyB(64, 'b');
  struct Case {
    const char* name;
    std::string deviceID;
    AccountDeviceRequestKeyRotationRequest rotation;
  };
  // Rotation needs two different keys of 64 lower-case hex characters and a password of 1 to 256
  // bytes. Each row breaks one of these rules or the id's spelling and keeps the rest valid.
  const Case refused[] = {
      {"upper-case id", upperID, {"pw", keyA, keyB}},
      {"unhyphenated id", unhyphenated, {"pw", keyA, keyB}},
      {"spaced id", " " + id, {"pw", keyA, keyB}},
      {"same keys", id, {"pw", keyA, keyA}},
      {"upper-case key", id, {"pw", std::string(64, 'A'), keyB}},
      {"63-character key", id, {"pw", keyA.substr(1), keyB}},
      {"65-character key", id, {"pw", keyA, keyB + "b"}},
      {"empty password", id, {"", keyA, keyB}},
      {"257-byte password", id, {std::string(257, 'p'), keyA, keyB}},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(clientErrorKind(E::rotateDeviceRequestSigningKey(s.client, c.deviceID, c.rotation, "at-1")),
              Kind::deviceProofUnavailable)
        << c.name;
  }
  EXPECT_EQ(sent(), before);
  // The accepted edge of the password limit: 256 bytes pass where 257 failed. The request is built
  // but not sent. The current key here is not the signer's, so the builder checks the form of the
  // keys and not whether the signer holds them.
  EXPECT_TRUE(E::makeDeviceRequestSigningKeyRotationURLRequest(s.client, id, {std::string(256, 'p'), keyA, keyB}, "at-1"));
}

// The signer keeps its old key throughout, since the new key is given to the service alone. That
// is why the list call that follows a successful rotation must fail.
TEST(AccountDeviceEndpoints, RotationReplacesTheKeyTheServiceVerifiesWith) {
  DeviceService s;
  namespace E = AccountDeviceEndpoints;
  ASSERT_TRUE(E::registerDevice(s.client, s.registration(), "at-1"));
  // 64 hex characters, so it passes the form check, but no signer in this test holds a matching
  // private key.
  const std::string next(64, 'c');
  const auto rotated = E::rotateDeviceRequestSigningKey(
      s.client, s.signer->deviceID(), {"correct horse battery", s.signer->publicKey(), next}, "at-1");
  ASSERT_TRUE(rotated) << describe(rotated.error());
  EXPECT_EQ(rotated->device.requestSigningPublicKey, next);
  // The old key no longer proves anything.
  EXPECT_EQ(clientErrorKind(E::listDevices(s.client, "at-1")), Kind::unauthorized);
}

TEST(AccountDeviceEndpoints, MapServiceFailuresAndScrubTheCallsSecrets) {
  DeviceService s;
  namespace E = AccountDeviceEndpoints;
  const std::string id = s.signer->deviceID();
  ASSERT_TRUE(E::registerDevice(s.client, s.registration(), "at-1"));
  // Sets one canned reply for one path. The body is dumped to text here, so callers pass JSON.
  // Each call sets the script anew, so it must come right before the request it is meant for.
  const auto reply = [&](const std::string& path, int status, const JSON& body) {
    s.routes(JSON::array({{{"path", path}, {"status", status}, {"body", body.dump()}}}));
  };
  const std::string devicePath = "/v1/account/devices/" + id;
  // A 503 is reported as the network being unavailable, while the 500 below stays an HTTP error
  // that keeps its status for the caller.
  reply("/v1/account/devices", 503, JSON::object());
  EXPECT_EQ(clientErrorKind(E::listDevices(s.client, "at-1")), Kind::networkUnavailable);
  reply("/v1/account/devices", 500, {{"message", "boom"}});
  const auto failed = E::listDevices(s.client, "at-1");
  ASSERT_EQ(clientErrorKind(failed), Kind::httpStatus);
  EXPECT_EQ(accountClientError(failed.error())->status(), 500);
  // Valid JSON with a success status but the wrong shape: it has \"device\" where the list needs
  // \"devices\". That is a decoding failure, not an empty list.
  reply("/v1/account/devices", 200, {{"device", deviceJSON()}});
  EXPECT_EQ(clientErrorKind(E::listDevices(s.client, "at-1")), Kind::decodingFailed);
  // The enrolment code counts only on the registration path.
  reply(devicePath, 403, {{"code", "device_enrollment_required"}, {"message", "x"}});
  EXPECT_EQ(clientErrorKind(E::renameDevice(s.client, id, "New", "at-1")), Kind::forbidden);
  reply("/v1/account/devices/register", 403, {{"code", "device_enrollment_required"}, {"message", "x"}});
  EXPECT_EQ(clientErrorKind(E::registerDevice(s.client, s.registration(), "at-1")), Kind::deviceEnrollmentRequired);

  // The reply repeats both the new name and the access token from the call. Each must be replaced
  // as a whole, while the rest of the message stays readable.
  reply(devicePath, 400, {{"message", "name Secret Lab refused for token at-1-long"}});
  const auto scrubbed = E::renameDevice(s.client, id, "Secret Lab", "at-1-long");
  ASSERT_EQ(clientErrorKind(scrubbed), Kind::httpStatus);
  EXPECT_EQ(accountClientError(scrubbed.error())->message(), "name [redacted] refused for token [redacted]");

  // A service that stops answering in time is unavailable, not an unknown failure.
  s.routes(JSON::array({{{"path", "/v1/account/devices/session"}, {"status", 200}, {"delay_ms", 6000},
                         {"body", "{}"}}}));
  // The reply is held back for 6000 ms and publishing gives up after 5 seconds, so the timeout
  // comes first and this test takes about that long. If the publish timeout is raised past 6
  // seconds, the delay must grow with it.
  const auto slow = E::publishDeviceSession(
      s.client, {.deviceID = id, .displayName = "Mac", .capturedAt = "2026-01-01T10:00:00.000Z"}, "at-1");
  EXPECT_EQ(clientErrorKind(slow), Kind::networkUnavailable);
}

}  // namespace
}  // namespace velmora::mac
