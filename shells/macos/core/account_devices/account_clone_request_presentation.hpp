#pragma once
// What this Mac may do with a clone request, decided from the request and this Mac's device id
// alone, and the texts every clone request shows. The devices page asks it for its buttons and the
// clone flows ask it again before they call the service. Device ids compare ignoring case; an
// absent or blank id of this Mac allows nothing. Pure, any thread.

#include <optional>
#include <string>
#include <string_view>

#include "account/account_timestamps.hpp"
#include "account_devices/account_clone_request.hpp"
#include "account_devices/account_device.hpp"

namespace velmora::mac::AccountDeviceCloneRequestPresentation {

inline constexpr std::string_view requestCloneTitle = "Request Clone to This Mac";
inline constexpr std::string_view databaseTransferToggleTitle = "Attempt database transfer (best effort)";
inline constexpr std::string_view readyForTransferMessage =
    "Accepted by both devices. The source can prepare an encrypted clone.";
inline constexpr std::string_view prepareEncryptedCloneTitle = "Prepare Encrypted Clone";
inline constexpr std::string_view downloadEncryptedCloneTitle = "Download Encrypted Clone";
inline constexpr std::string_view skipDatabaseTransferTitle = "Skip Database";
inline constexpr std::string_view sourceDatabaseTransferNote =
    "Database transfer requested. The source will attempt best-effort transfer.";

using DeviceID = std::optional<std::string>;

// Another device with a transfer identity whose published session lists a project.
bool canRequestClone(const AccountDevice& device, const DeviceID& currentDeviceID);
// ... and lists this very project.
bool canRequestClone(const AccountDevice& device, const AccountDeviceIDEInstance& ide, const DeviceID& currentDeviceID);
std::string cloneRequestButtonID(std::string_view deviceID, std::string_view ideID);

bool canAccept(const AccountDeviceCloneRequest& request, const DeviceID& currentDeviceID);
bool canReject(const AccountDeviceCloneRequest& request, const DeviceID& currentDeviceID);
bool canCancel(const AccountDeviceCloneRequest& request, const DeviceID& currentDeviceID);
bool canDismiss(const AccountDeviceCloneRequest& request);
bool canPrepareTransfer(const AccountDeviceCloneRequest& request, const DeviceID& currentDeviceID);
bool canDownloadTransfer(const AccountDeviceCloneRequest& request, const DeviceID& currentDeviceID);
bool shouldPromptForTargetDatabaseImport(const AccountDeviceCloneRequest& request, const DeviceID& currentDeviceID);

// 3 to 63 ASCII letters, digits and "_", the first a letter (after trimming).
bool isValidTargetDatabaseName(std::string_view name);
std::optional<std::string> normalizedTargetDatabaseName(const std::optional<std::string>& name);

std::string displayTitle(const AccountDeviceCloneRequest& request);
std::string displaySubtitle(const AccountDeviceCloneRequest& request);
std::string statusLabel(AccountDeviceCloneRequestStatus status);
std::string statusLabel(const AccountDeviceCloneRequest& request);
std::string databaseStatusLabel(AccountDeviceDatabaseTransferStatus status);
// When an ended request ended.
std::optional<AccountInstant> terminalUpdatedAt(const AccountDeviceCloneRequest& request);

}  // namespace velmora::mac::AccountDeviceCloneRequestPresentation
