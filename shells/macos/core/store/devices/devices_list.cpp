// The devices controller's device list: this Mac's record, the refresh and the merges.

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
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using State = AccountDeviceConnectionState;

// ---- The list -------------------------------------------------------------------------------------

bool DevicesController::isCurrentAccountDevice(const AccountDevice& device) const {
  return device.current ||
         (currentAccountDeviceID() && unicode::caseInsensitiveEqual(*currentAccountDeviceID(), device.id));
}

AccountDevice DevicesController::markingCurrent(const AccountDevice& device) const {
  AccountDevice marked = AccountDeviceRemoteTitleTrustPolicy::applying(device);
  const auto& id = currentAccountDeviceID();
  if (!id || !unicode::caseInsensitiveEqual(*id, marked.id)) return marked;
  std::optional<AccountDevice> applied;
  if (const auto& identity = currentAccountDevicePublicIdentity()) applied = identity->applyingToCurrentDevice(marked);
  if (applied) {
    marked = std::move(*applied);
  } else {
    // This Mac never shows keys for itself that it cannot confirm locally.
    marked.requestSigningPublicKey.reset();
    marked.transferEncryptionPublicKey.reset();
    marked.transferSigningPublicKey.reset();
    marked.transferEncryptionFingerprint.reset();
    marked.transferSigningFingerprint.reset();
  }
  if (!marked.session) return marked;
  const auto local = neighbours_.currentAccountDeviceSessionPublishRequest(marked.id, wallNow());
  return AccountDeviceLocalTitleOverlayPolicy::applying(
      local.ideInstances, neighbours_.accountDeviceMembershipFacts().hasCompleteLocalMembershipAuthority,
      locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_,
      supersededAccountDeviceApplicationAliasIDs(marked.session->ideInstances), marked);
}

void DevicesController::refreshAccountDevices() {
  if (!isAuthenticated()) return;
  switch (accountDeviceConnectionState()) {
    case State::ready: {
      if (isAccountDevicesBusy() || refreshTask_) {
        refreshPending_ = true;
        return;
      }
      const auto generation = generation_;
      const auto mutation = listMutationGeneration_;
      const std::string operation = makeUUID();
      refreshPending_ = false;
      refreshOperationID_ = operation;
      isAccountDevicesBusy.set(true);
      auto weak = weakSelf(this);
      refreshTask_ = tasks_.start([weak, generation, mutation, operation](TaskHandle task) {
        return refreshBody(weak, std::move(task), generation, mutation, operation);
      });
      return;
    }
    case State::securing:
      refreshPending_ = true;
      return;
    case State::retryableFailure:
      if (!registrationTask_) {
        if (const auto profile = neighbours_.accountAuthState().profile()) startAccountDeviceServicesIfNeeded(*profile);
      }
      return;
    case State::inactive:
      return;
  }
}

Async<void> DevicesController::refreshBody(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                           std::uint64_t generation, std::uint64_t mutationGeneration,
                                           std::string operationID) {
  const auto finish = [&] {
    if (auto self = weak.lock()) self->finishAccountDeviceListRefresh(operationID, generation);
  };
  {
    auto self = weak.lock();
    if (!self || generation != self->generation_ || mutationGeneration != self->listMutationGeneration_ ||
        !self->isAuthenticated()) {
      finish();
      co_return;
    }
  }
  auto calling = deviceCall(weak, task);
  auto call = co_await calling;
  AccountResult<AccountDeviceListResponse> listed = std::unexpected(AccountCallError(CancellationError{}));
  if (call) {
    auto client = call->client;
    auto token = call->accessToken;
    OffMainAwaiter<AccountResult<AccountDeviceListResponse>> listing(
        task->actor(), task->stopToken(),
        [client, token](std::stop_token stop) { return AccountDeviceEndpoints::listDevices(*client, token, stop); });
    listed = co_await listing;
  }
  auto self = weak.lock();
  if (!self) co_return;
  const bool current = generation == self->generation_ && !task->isCancelled();
  if (!call) {
    self->applyDeviceError(call.error(), generation, !current, self->accountDevicesServiceError);
  } else if (!listed) {
    self->applyDeviceError(AccountAuthError(listed.error()), generation, !current, self->accountDevicesServiceError);
  } else if (current && mutationGeneration == self->listMutationGeneration_) {
    // A rename confirmed meanwhile would be overwritten by this older list: it is dropped.
    self->mergeAccountDeviceList(listed->devices, generation);
    self->accountDevicesServiceError.set(std::nullopt);
  }
  self->finishAccountDeviceListRefresh(operationID, generation);
}

void DevicesController::finishAccountDeviceListRefresh(const std::string& operationID, std::uint64_t generation) {
  if (!refreshOperationID_ || *refreshOperationID_ != operationID) return;
  refreshTask_.reset();
  refreshOperationID_.reset();
  isAccountDevicesBusy.set(false);
  if (generation == generation_ && isAuthenticated()) {
    if (refreshPending_) {
      refreshPending_ = false;
      refreshAccountDevices();
    }
  } else {
    refreshPending_ = false;
  }
}

void DevicesController::applyDeviceError(const AccountAuthError& error, std::uint64_t generation, bool cancelled,
                                         Published<std::optional<std::string>>& target) {
  if (generation == generation_ && AccountAuthErrors::isAuthorizationFailure(error)) {
    if (!neighbours_.isAccountDeviceSessionRecoveryDisabled()) neighbours_.startAccountSessionValidationRetry();
    return;
  }
  if (generation != generation_ || cancelled || AccountAuthErrors::isCancellation(error)) return;
  const auto* call = std::get_if<AccountCallError>(&error);
  const auto friendly =
      call ? AccountDeviceSessionWireCompatibility::friendlySchemaMismatchMessage(*call) : std::nullopt;
  target.set(friendly ? *friendly : AccountAuthErrors::safeMessage(error));
}

bool DevicesController::mergeAccountDeviceList(const std::vector<AccountDevice>& devices, std::uint64_t generation) {
  const auto merged = AccountDeviceListMergePolicy::mergeListResponse(
      devices, accountDevices(), std::to_string(generation), std::to_string(generation_));
  if (!merged) return false;
  std::vector<AccountDevice> marked;
  marked.reserve(merged->size());
  for (const auto& device : *merged) marked.push_back(markingCurrent(device));
  accountDevices.set(std::move(marked));
  afterAccountDeviceMerge(devices, generation);
  return true;
}

void DevicesController::replaceOrInsert(AccountDevice device) {
  auto devices = accountDevices();
  const auto held = std::find_if(devices.begin(), devices.end(), [&](const AccountDevice& d) {
    return unicode::caseInsensitiveEqual(d.id, device.id);
  });
  if (held != devices.end()) {
    *held = std::move(device);
  } else {
    devices.insert(devices.begin(), std::move(device));
  }
  accountDevices.set(std::move(devices));
}

void DevicesController::mergeAccountDevice(const AccountDevice& device, std::uint64_t generation) {
  const auto& devices = accountDevices();
  const auto held = std::find_if(devices.begin(), devices.end(), [&](const AccountDevice& d) {
    return unicode::caseInsensitiveEqual(d.id, device.id);
  });
  const auto merged = AccountDeviceListMergePolicy::mergeDeviceResponse(
      device, held == devices.end() ? std::nullopt : std::optional<AccountDevice>(*held), std::to_string(generation),
      std::to_string(generation_));
  if (!merged) return;
  replaceOrInsert(markingCurrent(*merged));
  recordCompleteLocalMembershipAbsenceMarkers(std::nullopt, std::nullopt);
}

void DevicesController::mergeRenamedAccountDevice(const AccountDevice& device, std::uint64_t generation) {
  const auto& devices = accountDevices();
  const auto held = std::find_if(devices.begin(), devices.end(), [&](const AccountDevice& d) {
    return unicode::caseInsensitiveEqual(d.id, device.id);
  });
  auto merged = AccountDeviceListMergePolicy::mergeDeviceResponse(
      device, held == devices.end() ? std::nullopt : std::optional<AccountDevice>(*held), std::to_string(generation),
      std::to_string(generation_));
  if (!merged) return;
  // The confirmed new name wins over older metadata of the held record.
  merged->displayName = device.displayName;
  replaceOrInsert(markingCurrent(*merged));
  recordCompleteLocalMembershipAbsenceMarkers(std::nullopt, std::nullopt);
}

}  // namespace velmora::mac
