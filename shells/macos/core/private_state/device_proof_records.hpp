#pragma once
// The records with which this Mac shows the account service that a request comes from this very
// device: the proof of one request, the proof sent with a password sign-in, the signed claim sent
// with a registration, the signed automatic device-session request, the engine's report on a
// rotation of the request-signing key and the request that performs it, and the enrollment grant
// the service hands out at sign-in. The engine makes and signs them; the app decodes, checks
// (`isValid`) and forwards them. Text fields compare by canonical equivalence. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

namespace DeviceProofFormats {
// The 36-character lower-case text of a UUID, nothing around it.
bool isCanonicalDeviceID(std::string_view text);
// 2n lower-case hexadecimal digits.
bool isLowerHex(std::string_view text, std::size_t bytes);
// An internet date-time with a zone, to the second or with a fraction of it
// ("2025-03-01T09:30:00Z", "2025-03-01T09:30:00.12Z").
bool isInternetTimestamp(std::string_view text);
// Unchanged by trimming, not empty, at most `limit` user-perceived characters, no Cc or Cf scalar.
bool isCanonicalText(std::string_view text, std::size_t limit);
}  // namespace DeviceProofFormats

namespace AccountDeviceRequestSigningKey {
// 64 lower-case hexadecimal digits.
bool isValid(std::string_view key);
}  // namespace AccountDeviceRequestSigningKey

struct AccountDeviceRequestProof {
  std::string deviceID;
  std::string timestamp;
  std::string nonce;
  std::string signature;
  bool operator==(const AccountDeviceRequestProof& other) const;
  // A canonical device id; a timestamp of 1 to 64 ASCII bytes without surrounding white space;
  // a 32-byte nonce and a 64-byte signature in lower-case hexadecimal.
  bool isValid() const;
  static Decoded<AccountDeviceRequestProof> decode(const json::Value& value);
};

struct AccountLoginDeviceProof {
  std::string deviceID;
  std::string issuedAt;
  std::string nonce;
  std::string signature;
  bool operator==(const AccountLoginDeviceProof& other) const;
  bool isValid() const;
  static Decoded<AccountLoginDeviceProof> decode(const json::Value& value);
};

struct AccountRegistrationDeviceClaim {
  std::string deviceID;
  std::string displayName;  // canonical text, 160 characters at most
  std::string platform;     // 64
  std::optional<std::string> appVersion = {};  // 80
  std::optional<std::string> deviceKind = {};  // 80
  std::string requestSigningPublicKey;
  std::string issuedAt;
  std::string nonce;
  std::string signature;
  bool operator==(const AccountRegistrationDeviceClaim& other) const;
  bool isValid() const;
  static Decoded<AccountRegistrationDeviceClaim> decode(const json::Value& value);
};

struct AccountAuthDeviceSessionRequest {
  std::string deviceID;
  std::string issuedAt;
  std::string nonce;
  std::string signature;
  bool operator==(const AccountAuthDeviceSessionRequest& other) const;

  // The domain tag that opens the signed bytes; the engine's signer and the service use the same.
  static std::string_view signingDomain();
  // tag, LF, device id, LF, issued-at, LF, nonce: the bytes the signature covers.
  static std::string canonicalSignedBytes(std::string_view deviceID, std::string_view issuedAt, std::string_view nonce);
  std::string canonicalSignedBytes() const;
  // Shows the device id and the issue time, never the nonce or the signature.
  std::string description() const;
  static Decoded<AccountAuthDeviceSessionRequest> decode(const json::Value& value);
};

struct AccountDeviceRequestKeyRotationState {
  std::string deviceID;
  bool rotationRequired = false;
  std::optional<std::string> previousRequestSigningPublicKey = {};
  std::string currentRequestSigningPublicKey;
  bool operator==(const AccountDeviceRequestKeyRotationState& other) const;
  // A canonical device id and a valid current key; while a rotation is required, a valid previous
  // key that differs from the current one; otherwise no previous key.
  bool isValid() const;
  static Decoded<AccountDeviceRequestKeyRotationState> decode(const json::Value& value);
};

struct AccountDeviceRequestKeyRotationRequest {
  std::string currentPassword;
  std::string previousRequestSigningPublicKey;
  std::string newRequestSigningPublicKey;
  bool operator==(const AccountDeviceRequestKeyRotationRequest& other) const;
  // A fixed text that shows none of the fields.
  std::string description() const;
};

struct AccountDeviceEnrollmentGrant {
  std::string grant;
  std::string expiresAt;
  bool operator==(const AccountDeviceEnrollmentGrant& other) const;
  static Decoded<AccountDeviceEnrollmentGrant> decode(const json::Value& value);
};

}  // namespace velmora::mac
