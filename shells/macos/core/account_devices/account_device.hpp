#pragma once
// The account service's wire records of the account's devices: one device with the session
// snapshot it last published, the bodies of registration, rename and session publication, and the
// answers that carry one device or the list. Keys travel exactly as the service spells them;
// decoding is strict for required keys and lenient for optional ones (missing or null is absent),
// and a nested record that fails fails the whole answer. Descriptions hide ids, keys and texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_timestamps.hpp"
#include "json/value.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

// The one-word state of a whole device ("no_ides", "running", "ready", ...).
struct AccountDeviceStatus {
  std::string summary = {};
  bool operator==(const AccountDeviceStatus&) const = default;
  static Decoded<AccountDeviceStatus> decode(const json::Value& value);
};

// What a remote Stop of a server slot of this Mac does.
enum class RemoteLifecycleStopIntent {
  cancelAppOwnedBuild,  // cancel the Build the app runs for a Start or Restart
  stopServer,
};
std::string_view rawValue(RemoteLifecycleStopIntent intent);
// One of the two raw values; any other text fails.
Decoded<RemoteLifecycleStopIntent> decodeStopIntent(const json::Value& value);
// Whether the intent fits the action ids the sending side offered, compared as a set and by count:
// a server stop fits ["ide.stop"] or ["ide.stop", "ide.restart"] in any order, a build cancel
// only ["ide.stop"].
bool matchesSourceAvailableActionIDs(RemoteLifecycleStopIntent intent, const std::vector<std::string>& actionIDs);

// One IDE instance (one project folder with one Application) of a published session.
struct AccountDeviceIDEInstance {
  inline static const std::string customOrFallbackTitleSemantics = "custom_or_fallback_v1";
  static constexpr std::uint64_t maximumUsedBytes = 9'007'199'254'740'991ULL;  // 2^53 - 1

  std::string id = {};
  std::string title = {};
  std::string product = {};
  std::string applicationName = {};
  std::optional<std::uint64_t> usedBytes = {};
  bool active = false;
  // The runtime word: "stopped", "starting", "running", "ready" or "failed" from this Mac.
  std::string status = {};
  std::optional<std::vector<std::string>> availableActionIDs = {};
  std::optional<RemoteLifecycleStopIntent> stopIntent = {};
  std::optional<std::string> titleSemantics = {};
  bool operator==(const AccountDeviceIDEInstance&) const = default;
  static Decoded<AccountDeviceIDEInstance> decode(const json::Value& value);
};

// What the service attaches to a stored snapshot; read and compared, never sent.
struct AccountDeviceSnapshotV1Metadata {
  std::optional<std::int64_t> schemaVersion = {};
  std::optional<std::string> platform = {};
  std::optional<std::string> osName = {};
  std::optional<std::string> osVersion = {};
  std::optional<std::string> architecture = {};
  bool operator==(const AccountDeviceSnapshotV1Metadata&) const = default;
  static Decoded<AccountDeviceSnapshotV1Metadata> decode(const json::Value& value);
};

// The session snapshot a device published, as the service stored it.
struct AccountDeviceSession {
  bool active = false;
  std::string displayName = {};
  std::vector<AccountDeviceIDEInstance> ideInstances = {};
  std::vector<std::string> allowedActionIDs = {};
  std::optional<AccountDeviceStatus> status = {};
  std::string capturedAt = {};
  std::string receivedAt = {};
  std::optional<AccountDeviceSnapshotV1Metadata> snapshotV1 = {};
  bool operator==(const AccountDeviceSession&) const = default;
  static Decoded<AccountDeviceSession> decode(const json::Value& value);
};

struct AccountDevice {
  std::string id = {};
  std::string displayName = {};
  std::string platform = {};
  std::optional<std::string> appVersion = {};
  std::optional<std::string> deviceKind = {};
  std::optional<std::string> requestSigningPublicKey = {};
  std::optional<std::string> transferEncryptionPublicKey = {};
  std::optional<std::string> transferSigningPublicKey = {};
  std::optional<std::string> transferEncryptionFingerprint = {};
  std::optional<std::string> transferSigningFingerprint = {};
  std::optional<std::string> metadataUpdatedAt = {};
  std::string lastSeenAt = {};
  bool current = false;
  std::optional<AccountDeviceSession> session = {};
  bool operator==(const AccountDevice&) const = default;
  static Decoded<AccountDevice> decode(const json::Value& value);
  std::string description() const;
};

struct AccountDeviceRegisterRequest {
  std::optional<std::string> enrollmentGrant = {};
  std::optional<std::string> deviceID = {};
  std::string displayName = {};
  std::string platform = {};
  std::optional<std::string> appVersion = {};
  std::optional<std::string> deviceKind = {};
  std::string requestSigningPublicKey = {};
  std::optional<std::string> transferEncryptionPublicKey = {};
  std::optional<std::string> transferSigningPublicKey = {};
  std::optional<std::string> transferEncryptionFingerprint = {};
  std::optional<std::string> transferSigningFingerprint = {};
  bool operator==(const AccountDeviceRegisterRequest&) const = default;
  static Decoded<AccountDeviceRegisterRequest> decode(const json::Value& value);
  std::string description() const;
};

struct AccountDeviceRenameRequest {
  std::string displayName = {};
  bool operator==(const AccountDeviceRenameRequest&) const = default;
  static Decoded<AccountDeviceRenameRequest> decode(const json::Value& value);
};

struct AccountDeviceResponseEnvelope {
  // Absent is not the same as empty: each re-encodes as it came.
  std::optional<std::vector<std::string>> capabilities = {};
  AccountDevice device;
  bool operator==(const AccountDeviceResponseEnvelope&) const = default;
  static Decoded<AccountDeviceResponseEnvelope> decode(const json::Value& value);
};

struct AccountDeviceListResponse {
  std::vector<AccountDevice> devices = {};
  bool operator==(const AccountDeviceListResponse&) const = default;
  static Decoded<AccountDeviceListResponse> decode(const json::Value& value);
};

// The body of a session publication.
struct AccountDeviceSessionPublishRequest {
  std::string deviceID = {};
  bool active = false;
  std::string displayName = {};
  std::vector<AccountDeviceIDEInstance> ideInstances = {};
  std::vector<std::string> allowedActionIDs = {};
  std::optional<AccountDeviceStatus> status = {};
  std::string capturedAt = {};
  bool operator==(const AccountDeviceSessionPublishRequest&) const = default;
  static Decoded<AccountDeviceSessionPublishRequest> decode(const json::Value& value);
};

// The service's RFC 3339 times: trimmed, with fractional seconds first, then without.
namespace AccountDeviceServerTimestamp {
std::optional<AccountInstant> date(std::string_view text);
// Both texts parse and name the same instant.
bool sameInstant(std::string_view a, std::string_view b);
}  // namespace AccountDeviceServerTimestamp

// The compact JSON text of each record (absent optional members left out); a text member that is
// not UTF-8 fails with the encoder's message rather than being sent repaired.
namespace account_device_json {
using Encoded = std::expected<std::string, std::string>;
Encoded text(const AccountDevice& device);
Encoded text(const AccountDeviceRegisterRequest& request);
Encoded text(const AccountDeviceRenameRequest& request);
Encoded text(const AccountDeviceResponseEnvelope& envelope);
Encoded text(const AccountDeviceListResponse& list);
Encoded text(const AccountDeviceSessionPublishRequest& request);
}  // namespace account_device_json

}  // namespace velmora::mac
