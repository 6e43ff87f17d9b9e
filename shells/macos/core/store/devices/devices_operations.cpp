// The devices controller's operations on one device: rename, the snapshot refresh request and unlink.

#include "store/devices/devices_controller.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "account/account_input_validation.hpp"
#include "account_devices/account_device_endpoints.hpp"
#include "account_devices/account_device_policies.hpp"
#include "account_devices/device_transfer_identity.hpp"
#include "preferences/mac_hardware_family.hpp"
#include "remote_control/device_action_endpoints.hpp"
#include "remote_control/device_list_merge.hpp"
#include "store/devices/device_service_errors.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using State = AccountDeviceConnectionState;

using device_services::cancellation;
using device_services::clientError;

// ---- Rename and unlink ----------------------------------------------------------------------------

std::optional<std::string> DevicesController::normalizedAccountDeviceDisplayName(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty() || unicode::containsControlCharacter(trimmed)) return std::nullopt;
  const icu::UnicodeString unicodeName =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  if (unicodeName.countChar32() > 160) return std::nullopt;
  return std::string(trimmed);
}

void DevicesController::finishOperation(std::map<std::string, std::string>& operations,
                                        std::map<std::string, TaskHandle>& tasks,
                                        Published<std::set<std::string>>& targets, const std::string& deviceID,
                                        const std::string& operationID) {
  const auto found = operations.find(deviceID);
  if (found == operations.end() || found->second != operationID) return;
  operations.erase(found);
  tasks.erase(deviceID);
  auto ids = targets();
  ids.erase(deviceID);
  targets.set(std::move(ids));
}

void DevicesController::renameAccountDevice(const AccountDevice& device, const std::string& name) {
  const std::string id(text::trim(device.id));
  if (!isAuthenticated() || id.empty()) return;
  if (renameOperationIDs_.contains(id) || unlinkOperationIDs_.contains(id)) return;
  const auto normalized = normalizedAccountDeviceDisplayName(name);
  if (!normalized) {
    accountDevicesActionError.set(invalidNameMessage);
    return;
  }
  if (*normalized == device.displayName) {
    accountDevicesActionError.set(std::nullopt);
    return;
  }
  const auto generation = generation_;
  const std::string operation = makeUUID();
  renameOperationIDs_[id] = operation;
  auto targets = accountDeviceRenameTargetIDs();
  targets.insert(id);
  accountDeviceRenameTargetIDs.set(std::move(targets));
  accountDevicesActionError.set(std::nullopt);
  auto weak = weakSelf(this);
  renameTasks_[id] = tasks_.start([weak, id, name = *normalized, generation, operation](TaskHandle task) {
    return renameBody(weak, std::move(task), id, name, generation, operation);
  });
}

Async<void> DevicesController::renameBody(std::weak_ptr<DevicesController> weak, TaskHandle task, std::string deviceID,
                                          std::string name, std::uint64_t generation, std::string operationID) {
  auto calling = deviceCall(weak, task);
  auto call = co_await calling;
  AccountResult<AccountDeviceResponseEnvelope> renamed = std::unexpected(AccountCallError(CancellationError{}));
  if (call) {
    auto client = call->client;
    auto token = call->accessToken;
    OffMainAwaiter<AccountResult<AccountDeviceResponseEnvelope>> renaming(
        task->actor(), task->stopToken(), [client, token, deviceID, name](std::stop_token stop) {
          return AccountDeviceEndpoints::renameDevice(*client, deviceID, name, token, stop);
        });
    renamed = co_await renaming;
  }
  auto self = weak.lock();
  if (!self) co_return;
  const auto owned = self->renameOperationIDs_.find(deviceID);
  if (owned == self->renameOperationIDs_.end() || owned->second != operationID) co_return;
  const bool cancelled = generation != self->generation_ || task->isCancelled();
  self->finishOperation(self->renameOperationIDs_, self->renameTasks_, self->accountDeviceRenameTargetIDs, deviceID,
                        operationID);
  if (!call) {
    self->applyDeviceError(call.error(), generation, cancelled, self->accountDevicesActionError);
    co_return;
  }
  if (!renamed) {
    self->applyDeviceError(AccountAuthError(renamed.error()), generation, cancelled, self->accountDevicesActionError);
    co_return;
  }
  if (cancelled) co_return;
  if (!unicode::caseInsensitiveEqual(renamed->device.id, deviceID) || renamed->device.displayName != name) {
    self->accountDevicesActionError.set(invalidRenameMessage);
    co_return;
  }
  ++self->listMutationGeneration_;
  self->mergeRenamedAccountDevice(renamed->device, generation);
  self->accountDevicesActionError.set(std::nullopt);
  self->refreshAccountDevices();
}

void DevicesController::requestAccountDeviceSnapshotRefresh(const AccountDevice& device) {
  if (!isAuthenticated() || isCurrentAccountDevice(device) || !device.session ||
      !AccountDeviceSessionFreshness::allowsAction(*device.session, AccountDeviceActionID::refreshSnapshot, wallNow()))
    return;
  const std::string id = device.id;
  const auto generation = generation_;
  const std::string operation = makeUUID();
  if (const auto running = actionSubmitTasks_.find(id); running != actionSubmitTasks_.end() && running->second)
    running->second->cancel();
  actionSubmitOperationIDs_[id] = operation;
  auto targets = accountDeviceActionTargetIDs();
  targets.insert(id);
  accountDeviceActionTargetIDs.set(std::move(targets));
  setAccountDeviceActionMessage(id, snapshotRefreshRequestingMessage);
  auto weak = weakSelf(this);
  actionSubmitTasks_[id] = tasks_.start([weak, id, generation, operation](TaskHandle task) {
    return snapshotRefreshBody(weak, std::move(task), id, generation, operation);
  });
}

bool DevicesController::acceptsSnapshotRefresh(const std::string& deviceID) const {
  const auto& devices = accountDevices();
  const auto found = std::find_if(devices.begin(), devices.end(),
                                  [&](const AccountDevice& d) { return text::ascii_iequals(d.id, deviceID); });
  return found != devices.end() && !isCurrentAccountDevice(*found) && found->session &&
         AccountDeviceSessionFreshness::allowsAction(*found->session, AccountDeviceActionID::refreshSnapshot,
                                                     wallNow());
}

void DevicesController::setAccountDeviceActionMessage(const std::string& deviceID, std::optional<std::string> message) {
  auto messages = accountDeviceActionMessages();
  if (message) {
    messages[deviceID] = std::move(*message);
  } else {
    messages.erase(deviceID);
  }
  accountDeviceActionMessages.set(std::move(messages));
}

Async<void> DevicesController::snapshotRefreshBody(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                                   std::string deviceID, std::uint64_t generation,
                                                   std::string operationID) {
  // Current: the same service run, and this submission still the device's.
  const auto isCurrent = [&](const DevicesController& self) {
    const auto owned = self.actionSubmitOperationIDs_.find(deviceID);
    return generation == self.generation_ && owned != self.actionSubmitOperationIDs_.end() &&
           owned->second == operationID;
  };
  const auto finish = [&](DevicesController& self) {
    if (isCurrent(self))
      self.finishOperation(self.actionSubmitOperationIDs_, self.actionSubmitTasks_, self.accountDeviceActionTargetIDs,
                           deviceID, operationID);
  };
  {
    auto self = weak.lock();
    if (!self) co_return;
    if (task->isCancelled() || !isCurrent(*self) || !self->acceptsSnapshotRefresh(deviceID)) {
      if (isCurrent(*self)) self->setAccountDeviceActionMessage(deviceID, std::nullopt);
      finish(*self);
      co_return;
    }
  }
  auto calling = deviceCall(weak, task);
  auto call = co_await calling;
  AccountResult<AccountDeviceActionEnvelope> sent = std::unexpected(AccountCallError(CancellationError{}));
  if (call) {
    auto client = call->client;
    auto token = call->accessToken;
    OffMainAwaiter<AccountResult<AccountDeviceActionEnvelope>> sending(
        task->actor(), task->stopToken(), [client, token, deviceID](std::stop_token stop) {
          return AccountDeviceActionEndpoints::createDeviceAction(
              *client, deviceID, AccountDeviceActionID::refreshSnapshot, std::nullopt, token, stop);
        });
    sent = co_await sending;
  }
  auto self = weak.lock();
  if (!self) co_return;
  const bool cancelled = generation != self->generation_ || task->isCancelled();
  if (call && sent) {
    if (!cancelled && isCurrent(*self)) self->setAccountDeviceActionMessage(deviceID, snapshotRefreshQueuedMessage);
  } else {
    const AccountAuthError error = call ? AccountAuthError(sent.error()) : call.error();
    if (generation == self->generation_ && AccountAuthErrors::isAuthorizationFailure(error)) {
      // The message stays "Requesting...": the account is revalidated instead.
      if (!self->neighbours_.isAccountDeviceSessionRecoveryDisabled())
        self->neighbours_.startAccountSessionValidationRetry();
    } else if (!cancelled && isCurrent(*self) && !AccountAuthErrors::isCancellation(error)) {
      const auto* failedCall = std::get_if<AccountCallError>(&error);
      const auto friendly =
          failedCall ? AccountDeviceSessionWireCompatibility::friendlySchemaMismatchMessage(*failedCall) : std::nullopt;
      self->setAccountDeviceActionMessage(deviceID, friendly ? *friendly : AccountAuthErrors::safeMessage(error));
    }
  }
  finish(*self);
}

void DevicesController::unlinkAccountDevice(const AccountDevice& device) {
  const std::string id(text::trim(device.id));
  if (!isAuthenticated() || id.empty()) return;
  if (renameOperationIDs_.contains(id) || unlinkOperationIDs_.contains(id)) return;
  const auto generation = generation_;
  const std::string operation = makeUUID();
  const bool current = isCurrentAccountDevice(device);
  unlinkOperationIDs_[id] = operation;
  auto targets = accountDeviceUnlinkTargetIDs();
  targets.insert(id);
  accountDeviceUnlinkTargetIDs.set(std::move(targets));
  accountDevicesActionError.set(std::nullopt);
  auto weak = weakSelf(this);
  unlinkTasks_[id] = tasks_.start([weak, id, current, generation, operation](TaskHandle task) {
    return unlinkBody(weak, std::move(task), id, current, generation, operation);
  });
}

Async<void> DevicesController::unlinkBody(std::weak_ptr<DevicesController> weak, TaskHandle task, std::string deviceID,
                                          bool unlinkingCurrentDevice, std::uint64_t generation,
                                          std::string operationID) {
  auto calling = deviceCall(weak, task);
  auto call = co_await calling;
  AccountResult<std::monostate> unlinked = std::unexpected(AccountCallError(CancellationError{}));
  if (call) {
    auto client = call->client;
    auto token = call->accessToken;
    OffMainAwaiter<AccountResult<std::monostate>> unlinking(
        task->actor(), task->stopToken(), [client, token, deviceID](std::stop_token stop) {
          return AccountDeviceEndpoints::unlinkDevice(*client, deviceID, token, stop);
        });
    unlinked = co_await unlinking;
  }
  auto self = weak.lock();
  if (!self) co_return;
  const auto owned = self->unlinkOperationIDs_.find(deviceID);
  if (owned == self->unlinkOperationIDs_.end() || owned->second != operationID) co_return;
  const bool cancelled = generation != self->generation_ || task->isCancelled();
  self->finishOperation(self->unlinkOperationIDs_, self->unlinkTasks_, self->accountDeviceUnlinkTargetIDs, deviceID,
                        operationID);
  if (!call) {
    self->applyDeviceError(call.error(), generation, cancelled, self->accountDevicesActionError);
    co_return;
  }
  if (!unlinked) {
    self->applyDeviceError(AccountAuthError(unlinked.error()), generation, cancelled, self->accountDevicesActionError);
    co_return;
  }
  if (cancelled) co_return;
  if (unlinkingCurrentDevice) {
    self->neighbours_.invalidateAccountDeviceAuthorizationState(unlinkedMessage);
    co_return;
  }
  auto devices = self->accountDevices();
  std::erase_if(devices, [&](const AccountDevice& d) { return unicode::caseInsensitiveEqual(d.id, deviceID); });
  self->accountDevices.set(std::move(devices));
  self->accountDevicesActionError.set(std::nullopt);
  self->refreshAccountDevices();
}

}  // namespace velmora::mac
