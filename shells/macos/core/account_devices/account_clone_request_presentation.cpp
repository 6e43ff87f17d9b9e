/*
 * Answers which clone actions this Mac may offer and which texts a request shows, keeping no state
 * of its own. The action checks first reduce this Mac's id to a trimmed string, then match it
 * against the request's device ids to find its side. The status is then tested by its position in
 * the enum, so reordering the enumerators would change the answers. The text helpers fall back to
 * fixed or empty strings when the service sent nothing usable.
 */
#include "account_devices/account_clone_request_presentation.hpp"

#include "account_devices/device_transfer_identity.hpp"
#include "text/text.hpp"

namespace velmora::mac::AccountDeviceCloneRequestPresentation {

using Status = AccountDeviceCloneRequestStatus;

namespace {

// Folds an absent and a blank id into the empty string, so callers have a single case to refuse.
std::string current(const DeviceID& id) { return id ? std::string(text::trim(*id)) : std::string(); }

// The empty check stops an unknown own id from matching a request whose id field is also empty.
bool same(std::string_view a, std::string_view b) { return !a.empty() && text::ascii_iequals(a, b); }

bool blank(const std::optional<std::string>& text) { return !text || text::trim(*text).empty(); }

// Positions in the status order.
bool before(Status status, Status bound) { return static_cast<int>(status) < static_cast<int>(bound); }

std::string trimmedOrEmpty(const std::optional<std::string>& text) {
  return text ? std::string(text::trim(*text)) : std::string();
}

}  // namespace

// The own id must be known first: an empty one would differ from other ids and make this Mac look
// like another device.
bool canRequestClone(const AccountDevice& device, const DeviceID& currentDeviceID) {
  const std::string me = current(currentDeviceID);
  return !me.empty() && !device.current && !text::ascii_iequals(device.id, me) &&
         AccountDeviceTransferIdentity::make(device) && device.session && !device.session->ideInstances.empty();
}

bool canRequestClone(const AccountDevice& device, const AccountDeviceIDEInstance& ide, const DeviceID& currentDeviceID) {
  // Passing this check also guarantees that device.session is set, which the loop below
  // dereferences.
  if (!canRequestClone(device, currentDeviceID)) return false;
  for (const auto& listed : device.session->ideInstances)
    if (listed.id == ide.id) return true;
  return false;
}

std::string cloneRequestButtonID(std::string_view deviceID, std::string_view ideID) {
  return std::string(deviceID) + "#" + std::string(ideID);
}

// The source side is decided first and returns at once. If both ids name this Mac, it can accept
// only while the source's acceptance is pending, not the target's.
bool canAccept(const AccountDeviceCloneRequest& r, const DeviceID& currentDeviceID) {
  const std::string me = current(currentDeviceID);
  if (me.empty() || !before(r.status, Status::transferStarted)) return false;
  if (same(me, r.sourceDeviceID))
    return r.status == Status::pendingSourceAcceptance && blank(r.sourceAcceptedAt);
  return same(me, r.targetDeviceID) && r.status == Status::pendingTargetAcceptance && blank(r.targetAcceptedAt);
}

// Covers the three statuses ahead of transferStarted. The requesting device gets no say here
// unless it is also source or target.
bool canReject(const AccountDeviceCloneRequest& r, const DeviceID& currentDeviceID) {
  const std::string me = current(currentDeviceID);
  return before(r.status, Status::transferStarted) && (same(me, r.sourceDeviceID) || same(me, r.targetDeviceID));
}

// Reaches one status further than canReject: a started transfer can still be cancelled, and the
// requester may do it too.
bool canCancel(const AccountDeviceCloneRequest& r, const DeviceID& currentDeviceID) {
  const std::string me = current(currentDeviceID);
  return before(r.status, Status::transferCompleted) &&
         (same(me, r.sourceDeviceID) || same(me, r.targetDeviceID) || same(me, r.requestedByDeviceID));
}

// The exact complement of canCancel's status test, so no request can be cancelled and dismissed at
// once.
bool canDismiss(const AccountDeviceCloneRequest& r) { return !before(r.status, Status::transferCompleted); }

bool canPrepareTransfer(const AccountDeviceCloneRequest& r, const DeviceID& currentDeviceID) {
  return r.status == Status::readyForTransfer && same(current(currentDeviceID), r.sourceDeviceID);
}

// An absent ready flag counts as not ready.
bool canDownloadTransfer(const AccountDeviceCloneRequest& r, const DeviceID& currentDeviceID) {
  return r.status == Status::transferStarted && r.transferPayloadReady.value_or(false) &&
         same(current(currentDeviceID), r.targetDeviceID);
}

bool shouldPromptForTargetDatabaseImport(const AccountDeviceCloneRequest&, const DeviceID&) { return false; }

bool isValidTargetDatabaseName(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  // The length test comes first, so front() below has a character to read. " app_1 " trims to five
  // characters and passes, while "1app" fails on its first character.
  if (trimmed.size() < 3 || trimmed.size() > 63) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(trimmed.front())) return false;
  for (const char c : trimmed)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  return true;
}

std::optional<std::string> normalizedTargetDatabaseName(const std::optional<std::string>& name) {
  if (!name || !isValidTargetDatabaseName(*name)) return std::nullopt;
  return std::string(text::trim(*name));
}

std::string displayTitle(const AccountDeviceCloneRequest& r) {
  const std::string title = trimmedOrEmpty(r.sourceIDETitle);
  return title.empty() ? "Zedorizid Project" : title;
}

std::string displaySubtitle(const AccountDeviceCloneRequest& r) {
  std::string out;
  // The separator goes in only once something has been written, so a lone product or application
  // name stands without " - ".
  for (const auto& part : {trimmedOrEmpty(r.sourceIDEProduct), trimmedOrEmpty(r.sourceIDEApplicationName)}) {
    if (part.empty()) continue;
    if (!out.empty()) out += " - ";
    out += part;
  }
  return out;
}

std::string statusLabel(Status status) {
  switch (status) {
    case Status::pendingSourceAcceptance: return "Waiting for source device";
    case Status::pendingTargetAcceptance: return "Waiting for target device";
    case Status::readyForTransfer: return "Ready for transfer";
    case Status::transferStarted: return "Transfer started";
    case Status::transferCompleted: return "Transfer completed";
    case Status::completed: return "Completed";
    case Status::rejected: return "Rejected";
    case Status::cancelled: return "Cancelled";
    case Status::expired: return "Expired";
    case Status::failed: return "Failed";
  }
  return {};
}

// Splits transferStarted into two phases by the ready flag, using the same test as
// canDownloadTransfer; other statuses keep their plain label.
std::string statusLabel(const AccountDeviceCloneRequest& r) {
  if (r.status == Status::transferStarted)
    return r.transferPayloadReady.value_or(false) ? "Ready for download" : "Preparing encrypted clone";
  return statusLabel(r.status);
}

std::string databaseStatusLabel(AccountDeviceDatabaseTransferStatus status) {
  switch (status) {
    case AccountDeviceDatabaseTransferStatus::notRequested: return "Not requested";
    case AccountDeviceDatabaseTransferStatus::pending: return "Pending";
    case AccountDeviceDatabaseTransferStatus::skipped: return "Skipped";
    case AccountDeviceDatabaseTransferStatus::completed: return "Completed";
    case AccountDeviceDatabaseTransferStatus::failed: return "Failed";
  }
  return {};
}

// updatedAt is the time of the last change, so it is read as an end time only once canDismiss
// confirms the request has ended.
std::optional<AccountInstant> terminalUpdatedAt(const AccountDeviceCloneRequest& r) {
  if (!canDismiss(r)) return std::nullopt;
  return AccountDeviceServerTimestamp::date(r.updatedAt);
}

}  // namespace velmora::mac::AccountDeviceCloneRequestPresentation
