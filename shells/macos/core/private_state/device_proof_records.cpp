/*
 * Checks, compares, decodes and encodes the device proof records. Each decode maps JSON keys to
 * members through a field table that names only key, member and type, so the format rules are a
 * separate step: a caller runs isValid on the decoded record where the type has one. Those checks
 * are built from the small format functions at the top, so a change to one of them reaches every
 * record that uses it. The encoders at the end write the same keys as the decode tables, and a key
 * renamed on one side has to be renamed on the other.
 */
#include "private_state/device_proof_records.hpp"

#include "account/account_timestamps.hpp"
#include "error/result.hpp"
#include "private_state/device_proof_json.hpp"
#include "support/decoding_fields.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"
#include "transfer/proof_tags.hpp"

namespace velmora::mac {

namespace {

// Canonical equivalence treats a composed é and an e followed by a combining accent as equal
// although their bytes differ. For ASCII text such as hexadecimal digits it comes down to equal
// bytes.
bool same(std::string_view a, std::string_view b) { return unicode::canonicallyEqual(a, b); }

// Two absent values are equal, while an absent value and a present empty string are not. Comparing
// has_value first is what makes *b safe to read: once a is known to hold a value, b holds one too.
bool sameOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

}  // namespace

// The text is compared with its own canonical form instead of being normalised, so a UUID in
// upper-case letters is refused, not silently accepted under a second spelling.
bool DeviceProofFormats::isCanonicalDeviceID(std::string_view text) {
  const auto canonical = canonicalLowercaseUUID(text);
  return canonical && *canonical == text;
}

// The length is given in decoded bytes, not digits: 32 asks for 64 digits and 64 asks for 128.
bool DeviceProofFormats::isLowerHex(std::string_view text, std::size_t bytes) {
  return text.size() == 2 * bytes && text::is_lower_hex(text);
}

bool DeviceProofFormats::isInternetTimestamp(std::string_view text) {
  // The engine writes the signing time's nanoseconds whenever they are not zero, so a proof
  // refused for its fraction would refuse nearly every proof it makes.
  return parseAccountTimestamp(text).has_value();
}

// Text is refused, never repaired: " Mac" fails because trimming would give "Mac". The limit
// counts characters, so a name of 160 accented letters passes a limit of 160 even though it takes
// more than 160 bytes.
bool DeviceProofFormats::isCanonicalText(std::string_view text, std::size_t limit) {
  return !text.empty() && text::trim(text) == text && unicode::characterCount(text) <= limit &&
         !unicode::containsControlCharacter(text);
}

// Looks at the form only; a pass does not show that the 32 bytes are a usable public key.
bool AccountDeviceRequestSigningKey::isValid(std::string_view key) { return DeviceProofFormats::isLowerHex(key, 32); }

namespace {

using namespace DeviceProofFormats;

// Checks the form of both fields, 64 digits for the nonce and 128 for the signature. It does not
// verify the signature against any key or message.
bool validNonceAndSignature(std::string_view nonce, std::string_view signature) {
  return isLowerHex(nonce, 32) && isLowerHex(signature, 64);
}

}  // namespace

// The nonce and signature take part in equality, so two proofs by one device at one time still
// differ when their nonces do.
bool AccountDeviceRequestProof::operator==(const AccountDeviceRequestProof& o) const {
  return same(deviceID, o.deviceID) && same(timestamp, o.timestamp) && same(nonce, o.nonce) &&
         same(signature, o.signature);
}

bool AccountDeviceRequestProof::isValid() const {
  // The size is in bytes, which equals characters here because the text must also be ASCII.
  // "2025-03-01T09:30:00Z" takes 20 of the 64 allowed; the same time with a space in front fails
  // the trim comparison.
  return isCanonicalDeviceID(deviceID) && !timestamp.empty() && timestamp.size() <= 64 &&
         text::trim(timestamp) == timestamp && unicode::isASCII(timestamp) && isInternetTimestamp(timestamp) &&
         validNonceAndSignature(nonce, signature);
}

Decoded<AccountDeviceRequestProof> AccountDeviceRequestProof::decode(const json::Value& value) {
  using R = AccountDeviceRequestProof;
  // A function-local static is built once, on the first call, and C++ makes that safe when several
  // threads arrive together. Later calls only read the table.
  static const auto kTable =
      decoding::table<R>("AccountDeviceRequestProof", decoding::required("device_id", &R::deviceID, decoding::string),
                         decoding::required("timestamp", &R::timestamp, decoding::string),
                         decoding::required("nonce", &R::nonce, decoding::string),
                         decoding::required("signature", &R::signature, decoding::string));
  return kTable.decode(value);
}

bool AccountLoginDeviceProof::operator==(const AccountLoginDeviceProof& o) const {
  return same(deviceID, o.deviceID) && same(issuedAt, o.issuedAt) && same(nonce, o.nonce) &&
         same(signature, o.signature);
}

bool AccountLoginDeviceProof::isValid() const {
  // The time has no length or ASCII rule of its own here, unlike the request proof; it rests on
  // the timestamp parser alone.
  return isCanonicalDeviceID(deviceID) && isInternetTimestamp(issuedAt) && validNonceAndSignature(nonce, signature);
}

Decoded<AccountLoginDeviceProof> AccountLoginDeviceProof::decode(const json::Value& value) {
  using R = AccountLoginDeviceProof;
  // The time key is "issued_at" here and "timestamp" in the request proof, so the two tables are
  // not interchangeable although the records have the same shape.
  static const auto kTable =
      decoding::table<R>("AccountLoginDeviceProof", decoding::required("device_id", &R::deviceID, decoding::string),
                         decoding::required("issued_at", &R::issuedAt, decoding::string),
                         decoding::required("nonce", &R::nonce, decoding::string),
                         decoding::required("signature", &R::signature, decoding::string));
  return kTable.decode(value);
}

bool AccountRegistrationDeviceClaim::operator==(const AccountRegistrationDeviceClaim& o) const {
  return same(deviceID, o.deviceID) && same(displayName, o.displayName) && same(platform, o.platform) &&
         sameOptional(appVersion, o.appVersion) && sameOptional(deviceKind, o.deviceKind) &&
         same(requestSigningPublicKey, o.requestSigningPublicKey) && same(issuedAt, o.issuedAt) &&
         same(nonce, o.nonce) && same(signature, o.signature);
}

bool AccountRegistrationDeviceClaim::isValid() const {
  // An absent version or kind passes, but one that is present must be canonical text, so a present
  // empty string makes the whole claim invalid.
  return isCanonicalDeviceID(deviceID) && isCanonicalText(displayName, 160) && isCanonicalText(platform, 64) &&
         (!appVersion || isCanonicalText(*appVersion, 80)) && (!deviceKind || isCanonicalText(*deviceKind, 80)) &&
         AccountDeviceRequestSigningKey::isValid(requestSigningPublicKey) && isInternetTimestamp(issuedAt) &&
         validNonceAndSignature(nonce, signature);
}

Decoded<AccountRegistrationDeviceClaim> AccountRegistrationDeviceClaim::decode(const json::Value& value) {
  using R = AccountRegistrationDeviceClaim;
  // Only app_version and device_kind are optional, matching the two std::optional members.
  static const auto kTable = decoding::table<R>(
      "AccountRegistrationDeviceClaim", decoding::required("device_id", &R::deviceID, decoding::string),
      decoding::required("display_name", &R::displayName, decoding::string),
      decoding::required("platform", &R::platform, decoding::string),
      decoding::optional("app_version", &R::appVersion, decoding::string),
      decoding::optional("device_kind", &R::deviceKind, decoding::string),
      decoding::required("request_signing_public_key", &R::requestSigningPublicKey, decoding::string),
      decoding::required("issued_at", &R::issuedAt, decoding::string),
      decoding::required("nonce", &R::nonce, decoding::string),
      decoding::required("signature", &R::signature, decoding::string));
  return kTable.decode(value);
}

bool AccountAuthDeviceSessionRequest::operator==(const AccountAuthDeviceSessionRequest& o) const {
  return same(deviceID, o.deviceID) && same(issuedAt, o.issuedAt) && same(nonce, o.nonce) &&
         same(signature, o.signature);
}

std::string_view AccountAuthDeviceSessionRequest::signingDomain() { return transfer::kAccountDeviceSessionTag; }

std::string AccountAuthDeviceSessionRequest::canonicalSignedBytes(std::string_view deviceID, std::string_view issuedAt,
                                                                  std::string_view nonce) {
  // The order and the separators are part of what is signed: changing a single byte here makes
  // existing signatures fail. No line feed follows the nonce. With a 36-character device id, a
  // 20-character time and a 64-digit nonce, 3 + 36 + 20 + 64 = 123 bytes follow the tag. The
  // fields go in exactly as given, without trimming or checking.
  std::string bytes(signingDomain());
  bytes += '\n';
  bytes += deviceID;
  bytes += '\n';
  bytes += issuedAt;
  bytes += '\n';
  bytes += nonce;
  return bytes;
}

std::string AccountAuthDeviceSessionRequest::canonicalSignedBytes() const {
  // Passes the record's own fields to the static form, so both forms give the same bytes for the
  // same values.
  return canonicalSignedBytes(deviceID, issuedAt, nonce);
}

std::string AccountAuthDeviceSessionRequest::description() const {
  return "AccountAuthDeviceSessionRequest(deviceID: " + deviceID + ", issuedAt: " + issuedAt +
         ", nonce: [redacted], signature: [redacted])";
}

Decoded<AccountAuthDeviceSessionRequest> AccountAuthDeviceSessionRequest::decode(const json::Value& value) {
  using R = AccountAuthDeviceSessionRequest;
  static const auto kTable = decoding::table<R>("AccountAuthDeviceSessionRequest",
                                                decoding::required("device_id", &R::deviceID, decoding::string),
                                                decoding::required("issued_at", &R::issuedAt, decoding::string),
                                                decoding::required("nonce", &R::nonce, decoding::string),
                                                decoding::required("signature", &R::signature, decoding::string));
  return kTable.decode(value);
}

// Compares the flag as well as the keys, so a state that has just stopped requiring a rotation is
// unequal to the one before it.
bool AccountDeviceRequestKeyRotationState::operator==(const AccountDeviceRequestKeyRotationState& o) const {
  return same(deviceID, o.deviceID) && rotationRequired == o.rotationRequired &&
         sameOptional(previousRequestSigningPublicKey, o.previousRequestSigningPublicKey) &&
         same(currentRequestSigningPublicKey, o.currentRequestSigningPublicKey);
}

bool AccountDeviceRequestKeyRotationState::isValid() const {
  if (!isCanonicalDeviceID(deviceID) || !AccountDeviceRequestSigningKey::isValid(currentRequestSigningPublicKey))
    return false;
  // The flag and the previous key must agree. With the flag set, a missing previous key or one
  // equal to the current key fails; with it clear, even a well-formed previous key fails. Plain
  // inequality is enough for the keys, because both have passed the lower-case check and so have
  // one spelling each.
  if (rotationRequired) {
    return previousRequestSigningPublicKey && AccountDeviceRequestSigningKey::isValid(*previousRequestSigningPublicKey) &&
           *previousRequestSigningPublicKey != currentRequestSigningPublicKey;
  }
  return !previousRequestSigningPublicKey;
}

Decoded<AccountDeviceRequestKeyRotationState> AccountDeviceRequestKeyRotationState::decode(const json::Value& value) {
  using R = AccountDeviceRequestKeyRotationState;
  static const auto kTable = decoding::table<R>(
      "AccountDeviceRequestKeyRotationState", decoding::required("device_id", &R::deviceID, decoding::string),
      decoding::required("rotation_required", &R::rotationRequired, decoding::boolean),
      decoding::optional("previous_request_signing_public_key", &R::previousRequestSigningPublicKey, decoding::string),
      decoding::required("current_request_signing_public_key", &R::currentRequestSigningPublicKey, decoding::string));
  return kTable.decode(value);
}

bool AccountDeviceRequestKeyRotationRequest::operator==(const AccountDeviceRequestKeyRotationRequest& o) const {
  // The password follows the same canonical equivalence as the other text, so two byte-different
  // spellings of it can compare equal.
  return same(currentPassword, o.currentPassword) &&
         same(previousRequestSigningPublicKey, o.previousRequestSigningPublicKey) &&
         same(newRequestSigningPublicKey, o.newRequestSigningPublicKey);
}

std::string AccountDeviceRequestKeyRotationRequest::description() const {
  return "AccountDeviceRequestKeyRotationRequest(currentPassword: [redacted], previousRequestSigningPublicKey: "
         "[redacted], newRequestSigningPublicKey: [redacted])";
}

bool AccountDeviceEnrollmentGrant::operator==(const AccountDeviceEnrollmentGrant& o) const {
  return same(grant, o.grant) && same(expiresAt, o.expiresAt);
}

Decoded<AccountDeviceEnrollmentGrant> AccountDeviceEnrollmentGrant::decode(const json::Value& value) {
  using R = AccountDeviceEnrollmentGrant;
  // The expiry stays text; it is neither parsed nor compared with the clock here.
  static const auto kTable =
      decoding::table<R>("AccountDeviceEnrollmentGrant", decoding::required("grant", &R::grant, decoding::string),
                         decoding::required("expires_at", &R::expiresAt, decoding::string));
  return kTable.decode(value);
}

nlohmann::ordered_json device_proof_json::encode(const AccountDeviceRequestProof& p) {
  // nlohmann reads a braced list as an object only when each element is a pair that starts with a
  // string; otherwise it becomes an array. ordered_json keeps the keys in the order written.
  return {{"device_id", p.deviceID}, {"timestamp", p.timestamp}, {"nonce", p.nonce}, {"signature", p.signature}};
}

nlohmann::ordered_json device_proof_json::encode(const AccountLoginDeviceProof& p) {
  return {{"device_id", p.deviceID}, {"issued_at", p.issuedAt}, {"nonce", p.nonce}, {"signature", p.signature}};
}

nlohmann::ordered_json device_proof_json::encode(const AccountRegistrationDeviceClaim& c) {
  // Built key by key, not from one braced list, so that an optional key can be skipped and still
  // stand in its place when present. Starting from object() fixes the type before the first key.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["device_id"] = c.deviceID;
  out["display_name"] = c.displayName;
  out["platform"] = c.platform;
  // An absent version leaves the key out and does not write null: "platform" is then followed by
  // "device_kind", or by "request_signing_public_key" when both are absent.
  if (c.appVersion) out["app_version"] = *c.appVersion;
  if (c.deviceKind) out["device_kind"] = *c.deviceKind;
  out["request_signing_public_key"] = c.requestSigningPublicKey;
  out["issued_at"] = c.issuedAt;
  out["nonce"] = c.nonce;
  out["signature"] = c.signature;
  return out;
}

nlohmann::ordered_json device_proof_json::encode(const AccountAuthDeviceSessionRequest& r) {
  return {{"device_id", r.deviceID}, {"issued_at", r.issuedAt}, {"nonce", r.nonce}, {"signature", r.signature}};
}

nlohmann::ordered_json device_proof_json::encode(const AccountDeviceRequestKeyRotationState& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["device_id"] = s.deviceID;
  out["rotation_required"] = s.rotationRequired;
  // For a valid state this key appears exactly when rotation_required is true.
  if (s.previousRequestSigningPublicKey) out["previous_request_signing_public_key"] = *s.previousRequestSigningPublicKey;
  out["current_request_signing_public_key"] = s.currentRequestSigningPublicKey;
  return out;
}

nlohmann::ordered_json device_proof_json::encode(const AccountDeviceRequestKeyRotationRequest& r) {
  // The result holds the password in plain text, unlike description(), so it belongs in the
  // request body and not in a log.
  return {{"current_password", r.currentPassword},
          {"previous_request_signing_public_key", r.previousRequestSigningPublicKey},
          {"new_request_signing_public_key", r.newRequestSigningPublicKey}};
}

nlohmann::ordered_json device_proof_json::encode(const AccountDeviceEnrollmentGrant& g) {
  return {{"grant", g.grant}, {"expires_at", g.expiresAt}};
}

}  // namespace velmora::mac
