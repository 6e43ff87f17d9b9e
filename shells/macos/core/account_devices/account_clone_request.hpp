#pragma once
// The account service's record of one device-to-device project clone (which device holds the
// project, which receives it, who asked, which IDE instance, whether the database travels, how far
// it has come), its two status vocabularies, the three bodies the app sends about a request, and
// the answers that carry one request or the list. Keys travel exactly as the service spells them;
// a status outside its vocabulary or a missing required key fails the whole answer. The app never
// sets a status itself: it adopts the request the service answers with. Descriptions hide ids,
// IDE names and message texts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_devices/account_device.hpp"

namespace velmora::mac {

// In this order: the rules compare statuses by position.
enum class AccountDeviceCloneRequestStatus {
  pendingSourceAcceptance,
  pendingTargetAcceptance,
  readyForTransfer,
  transferStarted,
  transferCompleted,
  completed,
  rejected,
  cancelled,
  expired,
  failed,
};
std::string_view rawValue(AccountDeviceCloneRequestStatus status);
std::optional<AccountDeviceCloneRequestStatus> accountDeviceCloneRequestStatus(std::string_view raw);

enum class AccountDeviceDatabaseTransferStatus { notRequested, pending, skipped, completed, failed };
std::string_view rawValue(AccountDeviceDatabaseTransferStatus status);
std::optional<AccountDeviceDatabaseTransferStatus> accountDeviceDatabaseTransferStatus(std::string_view raw);

struct AccountDeviceCloneRequest {
  std::string id = {};
  std::string sourceDeviceID = {};
  std::string targetDeviceID = {};
  std::string requestedByDeviceID = {};
  std::string sourceIDEInstanceID = {};
  std::optional<std::string> sourceIDETitle = {};
  std::optional<std::string> sourceIDEProduct = {};
  std::optional<std::string> sourceIDEApplicationName = {};
  AccountDeviceCloneRequestStatus status = AccountDeviceCloneRequestStatus::pendingSourceAcceptance;
  std::optional<bool> transferPayloadReady = {};
  bool databaseTransferRequested = false;
  AccountDeviceDatabaseTransferStatus databaseTransferStatus = AccountDeviceDatabaseTransferStatus::notRequested;
  // Absent or blank while that side has not accepted.
  std::optional<std::string> sourceAcceptedAt = {};
  std::optional<std::string> targetAcceptedAt = {};
  std::string createdAt = {};
  std::string updatedAt = {};
  std::string expiresAt = {};
  bool operator==(const AccountDeviceCloneRequest&) const = default;
  static Decoded<AccountDeviceCloneRequest> decode(const json::Value& value);
  std::string description() const;
};

struct AccountDeviceCloneRequestCreateRequest {
  std::string requestedByDeviceID = {};
  std::string sourceDeviceID = {};
  std::string targetDeviceID = {};
  std::string sourceIDEInstanceID = {};
  bool databaseTransferRequested = false;
  bool operator==(const AccountDeviceCloneRequestCreateRequest&) const = default;
  static Decoded<AccountDeviceCloneRequestCreateRequest> decode(const json::Value& value);
  std::string description() const;
};

// The body of accept, reject and cancel.
struct AccountDeviceCloneRequestDecisionRequest {
  std::string deviceID = {};
  std::optional<std::string> message = {};
  bool operator==(const AccountDeviceCloneRequestDecisionRequest&) const = default;
  static Decoded<AccountDeviceCloneRequestDecisionRequest> decode(const json::Value& value);
  std::string description() const;
};

struct AccountDeviceCloneDatabaseTransferStatusRequest {
  std::string deviceID = {};
  AccountDeviceDatabaseTransferStatus status = AccountDeviceDatabaseTransferStatus::notRequested;
  std::optional<std::string> message = {};
  bool operator==(const AccountDeviceCloneDatabaseTransferStatusRequest&) const = default;
  static Decoded<AccountDeviceCloneDatabaseTransferStatusRequest> decode(const json::Value& value);
  std::string description() const;
};

struct AccountDeviceCloneRequestEnvelope {
  AccountDeviceCloneRequest cloneRequest;
  bool operator==(const AccountDeviceCloneRequestEnvelope&) const = default;
  static Decoded<AccountDeviceCloneRequestEnvelope> decode(const json::Value& value);
};

struct AccountDeviceCloneRequestListResponse {
  std::vector<AccountDeviceCloneRequest> cloneRequests = {};
  bool operator==(const AccountDeviceCloneRequestListResponse&) const = default;
  static Decoded<AccountDeviceCloneRequestListResponse> decode(const json::Value& value);
};

// The body a transfer's start or completion carries.
struct AccountDeviceCloneTransferDeviceRequest {
  std::string deviceID = {};
  bool operator==(const AccountDeviceCloneTransferDeviceRequest&) const = default;
  std::string description() const { return "AccountDeviceCloneTransferDeviceRequest(deviceID: [redacted])"; }
};

struct AccountDeviceCloneTransferFailRequest {
  std::string deviceID = {};
  std::optional<std::string> message = {};
  bool operator==(const AccountDeviceCloneTransferFailRequest&) const = default;
  static Decoded<AccountDeviceCloneTransferFailRequest> decode(const json::Value& value);
  std::string description() const;
};

// Compact JSON texts, absent optional members left out.
namespace account_clone_json {
using Encoded = std::expected<std::string, std::string>;
Encoded text(const AccountDeviceCloneRequest& request);
Encoded text(const AccountDeviceCloneRequestCreateRequest& request);
Encoded text(const AccountDeviceCloneRequestDecisionRequest& request);
Encoded text(const AccountDeviceCloneDatabaseTransferStatusRequest& request);
Encoded text(const AccountDeviceCloneRequestEnvelope& envelope);
Encoded text(const AccountDeviceCloneRequestListResponse& list);
Encoded text(const AccountDeviceCloneTransferDeviceRequest& request);
Encoded text(const AccountDeviceCloneTransferFailRequest& request);
}  // namespace account_clone_json

}  // namespace velmora::mac
