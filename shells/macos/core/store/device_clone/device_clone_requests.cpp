// The clone controller's clone requests: the list of those that involve this Mac, each answer
// merged into it, and the user's actions on them (ask for a clone, accept, reject, cancel,
// dismiss), each a task stored under its key that marks the key busy and leaves a message.
#include <algorithm>

#include "account_devices/account_clone_readiness.hpp"
#include "account_devices/account_clone_request_presentation.hpp"
#include "remote_control/device_session_wire.hpp"
#include "store/device_clone/device_clone_controller.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using namespace device_clone_detail;
namespace E = AccountCloneEndpoints;
namespace Presentation = AccountDeviceCloneRequestPresentation;
using Status = AccountDeviceCloneRequestStatus;

namespace {

// A missing ID and one that is blank after trimming both come back as nullopt, so callers need a
// single test for "this Mac has no ID".
std::optional<std::string> trimmedID(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  std::string out(text::trim(*id));
  if (out.empty()) return std::nullopt;
  return out;
}

// Used for device IDs, which match regardless of ASCII case: "MAC-1" equals "mac-1". Request IDs
// are compared exactly elsewhere in this code.
bool same(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

// The message a failed request action leaves.
std::string failureMessage(const AccountCloneError& error) {
  // Account errors are tried first. A call error that the wire helper recognises as a schema
  // mismatch gets the helper's text; when the helper returns nothing, control falls through to the
  // general safe message.
  if (const auto* account = accountError(error)) {
    if (const auto* call = std::get_if<AccountCallError>(account))
      if (const auto friendly = AccountDeviceSessionWireCompatibility::friendlySchemaMismatchMessage(*call))
        return *friendly;
    return AccountAuthErrors::safeMessage(*account);
  }
  // A UI error already carries text meant for the user. Whatever is neither an account error nor a
  // UI error ends in the generic sentence below.
  if (const auto* ui = std::get_if<VelmoraUIError>(&error)) return ui->message;
  return "Account request failed.";
}

// Messages that only name where a request stands; a merge refreshes them.
bool isLifecycleMessage(const std::string& message) {
  // These texts are matched literally, so rewording them where they are set means changing them
  // here too, or a merge would stop refreshing them.
  if (message == "Preparing encrypted clone" || message == "Ready for download") return true;
  // Walks the enum by number, which relies on Status running from 0 without gaps and on failed
  // being its last value. A status added after failed would not be recognised here.
  for (int s = 0; s <= static_cast<int>(Status::failed); ++s)
    if (message == Presentation::statusLabel(static_cast<Status>(s))) return true;
  return false;
}

}  // namespace

// True when this Mac is the source, the target or the requester. Without a usable current ID the
// answer is false for every request.
bool DeviceCloneController::cloneRequestInvolvesCurrentDevice(const AccountDeviceCloneRequest& request,
                                                               const std::optional<std::string>& currentDeviceID) {
  const auto me = trimmedID(currentDeviceID);
  return me && (same(request.sourceDeviceID, *me) || same(request.targetDeviceID, *me) ||
                same(request.requestedByDeviceID, *me));
}

// The set is copied, changed and published whole through set(). Busy is a flag, not a count:
// marking a key twice still takes one clear.
void DeviceCloneController::setBusy(const std::string& key, bool busy) {
  auto ids = accountDeviceCloneBusyIDs();
  if (busy) {
    ids.insert(key);
  } else {
    ids.erase(key);
  }
  accountDeviceCloneBusyIDs.set(std::move(ids));
}

// One key holds one task, so a new action cancels the one before it under the same key. The stored
// handle may be null, hence the second check.
void DeviceCloneController::storeSubmitTask(const std::string& key, TaskHandle task) {
  if (const auto old = submitTasks_.find(key); old != submitTasks_.end() && old->second) old->second->cancel();
  submitTasks_[key] = std::move(task);
}

// Task bodies started through storeSubmitTask end here on success and on failure alike. A path
// that skipped it while the controller lives would leave the key busy, and a busy request cannot
// be dismissed.
void DeviceCloneController::finishSubmitTask(const std::string& key) {
  setBusy(key, false);
  submitTasks_.erase(key);
}

// Obtains the client and access token the request bodies use, and turns a failure into an
// AccountCloneError so that failureMessage can word it. Nothing after the await touches the
// controller, whose callers have given up their own strong reference by then.
Async<AccountCloneResult<AccountCloneCall>> DeviceCloneController::plainCall(TaskHandle task) {
  auto pending = neighbours_.accountCloneCall(task, 60, std::nullopt);
  auto call = co_await pending;
  if (!call) co_return std::unexpected(AccountCloneError(std::move(call).error()));
  co_return std::move(*call);
}

void DeviceCloneController::mergeAccountDeviceCloneRequest(const AccountDeviceCloneRequest& request) {
  const auto current = neighbours_.currentAccountDeviceID();
  // With no current ID at all the filter is off and the request is merged. With one, requests of
  // other devices are dropped; a blank ID counts as present but matches nothing, so it drops them
  // all.
  if (current && !cloneRequestInvolvesCurrentDevice(request, current)) return;
  AccountDeviceCloneRequest copy = request;
  // confirmedReady_ remembers transfers to this Mac that were once seen ready, so a later answer
  // without the flag does not take readiness back. If "r1" arrives with transferPayloadReady true
  // and then again, still transferStarted, with the flag unset, the second copy is put back to
  // true.
  if (copy.status == Status::transferStarted && current && same(copy.targetDeviceID, *current)) {
    if (copy.transferPayloadReady.value_or(false)) {
      confirmedReady_.insert(copy.id);
    } else if (confirmedReady_.contains(copy.id)) {
      copy.transferPayloadReady = true;
    }
  } else {
    // Any other status, or a transfer aimed at another device, forgets the confirmation, so a
    // later transferStarted under the same ID has to prove itself ready again.
    confirmedReady_.erase(copy.id);
  }
  const auto& messages = accountDeviceCloneMessages();
  // Only a message that already exists and merely names a status is replaced. Failure text stays
  // visible, and a request without a message gets none from here.
  if (const auto message = messages.find(copy.id); message != messages.end() && isLifecycleMessage(message->second))
    setMessage(copy.id, Presentation::statusLabel(copy));
  auto list = accountDeviceCloneRequests();
  const auto found = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.id == copy.id; });
  if (found != list.end()) {
    *found = copy;
  } else {
    // A new request goes in front because the sort below is stable: among entries with equal
    // updatedAt it stays ahead of the older ones.
    list.insert(list.begin(), copy);
  }
  // Newest first. Replacing an entry can change its updatedAt, so the order is restored after
  // every merge.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
  accountDeviceCloneRequests.set(std::move(list));
}

void DeviceCloneController::refreshAccountDeviceCloneRequests() {
  if (!neighbours_.isAccountAuthenticated() || !trimmedID(neighbours_.currentAccountDeviceID())) return;
  // Only the latest refresh counts. The generation captured next lets the body notice that the
  // account service changed while it was waiting and drop its result.
  if (refreshTask_) refreshTask_->cancel();
  const auto generation = neighbours_.accountDeviceServiceGeneration();
  refreshTask_ = tasks_.start([weak = weak(), generation](TaskHandle task) { return refreshBody(weak, task, generation); });
}

Async<void> DeviceCloneController::refreshBody(std::weak_ptr<DeviceCloneController> weak, TaskHandle task,
                                               std::uint64_t generation) {
  // The body holds the controller weakly and checks again what the starter checked, since the
  // controller, the sign-in or the generation may have changed before it runs.
  auto self = weak.lock();
  if (!self || self->neighbours_.accountDeviceServiceGeneration() != generation) co_return;
  const auto me = trimmedID(self->neighbours_.currentAccountDeviceID());
  if (!me || !self->neighbours_.isAccountAuthenticated()) co_return;
  auto calling = self->plainCall(task);
  // The strong reference is released before each await and taken again afterwards, so a slow
  // request does not keep the controller alive.
  self.reset();
  auto call = co_await calling;
  // Starts out as a cancellation error, so the test below sees a failure when no call could be
  // obtained and nothing was listed.
  AccountResult<AccountDeviceCloneRequestListResponse> listed = std::unexpected(AccountCallError(CancellationError{}));
  if (call) {
    // The worker captures copies of the client and token, never the controller, so it touches no
    // controller state.
    OffMainAwaiter<AccountResult<AccountDeviceCloneRequestListResponse>> listing(
        task->actor(), task->stopToken(), [client = call->client, token = call->accessToken](std::stop_token stop) {
          return E::listCloneRequests(*client, token, stop);
        });
    listed = co_await listing;
  }
  self = weak.lock();
  // A cancelled refresh or one from an older generation must not publish, or it could overwrite
  // the list of a newer one.
  if (!self || task->isCancelled() || self->neighbours_.accountDeviceServiceGeneration() != generation) co_return;
  if (!call || !listed) {
    // The list keeps what it showed; the readiness of each request comes with the next load.
    co_return;
  }
  std::vector<AccountDeviceCloneRequest> kept;
  for (auto& request : listed->cloneRequests)
    if (cloneRequestInvolvesCurrentDevice(request, me)) kept.push_back(std::move(request));
  // A transfer to this Mac the list does not show ready yet may be: its ready metadata says so.
  OffMainAwaiter<std::expected<AccountCloneTransferReadinessResolution, CancellationError>> resolving(
      task->actor(), task->stopToken(),
      [kept = std::move(kept), me = *me, confirmed = self->confirmedReady_, client = call->client,
       token = call->accessToken](std::stop_token stop) mutable {
        // Works on the filtered list and a copy of the confirmed IDs, both owned by the lambda;
        // moving the list out is why the lambda is mutable.
        return AccountCloneTransferReadinessResolver::resolve(
            std::move(kept), me, confirmed,
            [&](const AccountDeviceCloneRequest& request) {
              // Any failure to fetch the metadata, whatever its cause, counts as "not ready" for
              // this refresh.
              return E::fetchReadyCloneTransferMetadata(*client, request.id, me, token, stop).has_value();
            },
            stop);
      });
  self.reset();
  auto resolved = co_await resolving;
  self = weak.lock();
  if (!self || !resolved || task->isCancelled() || self->neighbours_.accountDeviceServiceGeneration() != generation)
    co_return;
  // The confirmed IDs and the list come from the same resolution and are replaced together, not
  // merged in, so requests absent from the answer vanish from the list.
  self->confirmedReady_ = std::move(resolved->confirmedReadyRequestIDs);
  self->accountDeviceCloneRequests.set(std::move(resolved->requests));
}

void DeviceCloneController::requestAccountDeviceCloneToCurrentDevice(const AccountDevice& sourceDevice,
                                                                     const AccountDeviceIDEInstance& sourceIDE,
                                                                     bool databaseTransferRequested) {
  const auto me = trimmedID(neighbours_.currentAccountDeviceID());
  if (!neighbours_.isAccountAuthenticated() || !me) return;
  if (!Presentation::canRequestClone(sourceDevice, sourceIDE, me)) return;
  // No request ID exists yet, so busy state, message and task are keyed by the button for this
  // device and IDE. Later actions on the request use its own ID.
  const std::string key = Presentation::cloneRequestButtonID(sourceDevice.id, sourceIDE.id);
  // Trust is settled before anything is marked busy, so a refusal leaves no busy key to clear.
  if (!confirmAccountClonePeerTrust(sourceDevice, "request this remote clone", key)) return;
  // Busy is set before the task starts, so that the clearing in finishSubmitTask comes after it.
  setBusy(key, true);
  setMessage(key, "Requesting clone...");
  // Filled by position: this Mac is both the requester (first) and the target (third), because the
  // clone comes to it.
  AccountDeviceCloneRequestCreateRequest body{*me, sourceDevice.id, *me, sourceIDE.id, databaseTransferRequested};
  storeSubmitTask(key, tasks_.start([weak = weak(), key, body](TaskHandle task) { return requestBody(weak, task, key, body); }));
}

Async<void> DeviceCloneController::requestBody(std::weak_ptr<DeviceCloneController> weak, TaskHandle task,
                                               std::string key, AccountDeviceCloneRequestCreateRequest body) {
  auto self = weak.lock();
  if (!self) co_return;
  auto calling = self->plainCall(task);
  self.reset();
  auto call = co_await calling;
  AccountResult<AccountDeviceCloneRequestEnvelope> created = std::unexpected(AccountCallError(CancellationError{}));
  if (call) {
    OffMainAwaiter<AccountResult<AccountDeviceCloneRequestEnvelope>> creating(
        task->actor(), task->stopToken(), [client = call->client, token = call->accessToken, body](std::stop_token stop) {
          return E::createCloneRequest(*client, body.requestedByDeviceID, body.sourceDeviceID, body.targetDeviceID,
                                       body.sourceIDEInstanceID, body.databaseTransferRequested, token, stop);
        });
    created = co_await creating;
  }
  self = weak.lock();
  if (!self) co_return;
  if (!call) {
    self->setMessage(key, failureMessage(call.error()));
  } else if (!created) {
    self->setMessage(key, failureMessage(AccountAuthError(created.error())));
  } else {
    // The merge gives no message to a request that has none, so the new request's status label is
    // set explicitly. The button's key and the request's ID each get their own message.
    self->mergeAccountDeviceCloneRequest(created->cloneRequest);
    self->setMessage(key, "Clone request sent.");
    self->setMessage(created->cloneRequest.id, Presentation::statusLabel(created->cloneRequest.status));
  }
  self->finishSubmitTask(key);
}

// Looks the IDE up by exact ID in the device's session. No session or no match means nothing
// happens and no message is left.
void DeviceCloneController::requestAccountDeviceCloneToCurrentDevice(const AccountDevice& sourceDevice,
                                                                     const std::string& sourceIDEInstanceID,
                                                                     bool databaseTransferRequested) {
  if (!sourceDevice.session) return;
  for (const auto& ide : sourceDevice.session->ideInstances)
    if (ide.id == sourceIDEInstanceID) return requestAccountDeviceCloneToCurrentDevice(sourceDevice, ide, databaseTransferRequested);
}

// Takes just "reject" and "cancel", each after its own permission check. Other text, "accept"
// included, is ignored; accepting goes through acceptAccountDeviceCloneRequest, which also
// confirms trust in the peer.
void DeviceCloneController::submitAccountDeviceCloneDecision(const AccountDeviceCloneRequest& request,
                                                             const std::string& decision, const std::string& deviceID) {
  const auto me = neighbours_.currentAccountDeviceID();
  if (!me) return;
  if (decision == "reject" && Presentation::canReject(request, me)) {
    submitAccountDeviceCloneDecision(request, Decision::reject, deviceID);
  } else if (decision == "cancel" && Presentation::canCancel(request, me)) {
    submitAccountDeviceCloneDecision(request, Decision::cancel, deviceID);
  }
}

void DeviceCloneController::acceptAccountDeviceCloneRequest(const AccountDeviceCloneRequest& request) {
  const auto me = neighbours_.currentAccountDeviceID();
  if (!me || !Presentation::canAccept(request, me)) return;
  const auto peer = accountClonePeerDevice(request, me);
  // Trust is confirmed against the peer's device record, so without one the accept stops here,
  // with the reason both stored on the request and presented.
  if (!peer) {
    const std::string message = "Peer device is unavailable. Refresh Devices before accepting this clone.";
    setMessage(request.id, message);
    neighbours_.presentAccountCloneTrustFailure(message);
    return;
  }
  if (confirmAccountClonePeerTrust(*peer, "accept this remote clone", request.id))
    submitAccountDeviceCloneDecision(request, Decision::accept, *me);
}

// Checks no permission itself; callers must have done so. The request's ID is the key, so
// decisions and dismissals of one request share a single task slot.
void DeviceCloneController::submitAccountDeviceCloneDecision(const AccountDeviceCloneRequest& request,
                                                             Decision decision, const std::string& deviceID) {
  setBusy(request.id, true);
  setMessage(request.id, "Updating clone request...");
  storeSubmitTask(request.id, tasks_.start([weak = weak(), request, decision, deviceID](TaskHandle task) {
    return decisionBody(weak, task, request, decision, deviceID);
  }));
}

Async<void> DeviceCloneController::decisionBody(std::weak_ptr<DeviceCloneController> weak, TaskHandle task,
                                                AccountDeviceCloneRequest request, Decision decision,
                                                std::string deviceID) {
  auto self = weak.lock();
  if (!self) co_return;
  auto calling = self->plainCall(task);
  self.reset();
  auto call = co_await calling;
  AccountResult<AccountDeviceCloneRequestEnvelope> decided = std::unexpected(AccountCallError(CancellationError{}));
  if (call) {
    OffMainAwaiter<AccountResult<AccountDeviceCloneRequestEnvelope>> deciding(
        task->actor(), task->stopToken(),
        [client = call->client, token = call->accessToken, id = request.id, decision, deviceID](std::stop_token stop) {
          // Cancel leaves the switch and reaches the call below it, so every path returns a
          // result. Reject and cancel send no reason here, while markCloneTransfer passes its
          // message to the same cancel endpoint.
          switch (decision) {
            case Decision::accept: return E::acceptCloneRequest(*client, id, deviceID, token, stop);
            case Decision::reject: return E::rejectCloneRequest(*client, id, deviceID, std::nullopt, token, stop);
            case Decision::cancel: break;
          }
          return E::cancelCloneRequest(*client, id, deviceID, std::nullopt, token, stop);
        });
    decided = co_await deciding;
  }
  self = weak.lock();
  if (!self) co_return;
  if (!call) {
    self->setMessage(request.id, failureMessage(call.error()));
  } else if (!decided) {
    self->setMessage(request.id, failureMessage(AccountAuthError(decided.error())));
  } else {
    // The merge updates the list but leaves "Updating clone request..." alone, as that is no
    // lifecycle text; the next line replaces it with the new status.
    self->mergeAccountDeviceCloneRequest(decided->cloneRequest);
    self->setMessage(request.id, Presentation::statusLabel(decided->cloneRequest.status));
  }
  self->finishSubmitTask(request.id);
}

void DeviceCloneController::dismissAccountDeviceCloneRequest(const AccountDeviceCloneRequest& request) {
  // Refusing a busy request keeps a dismissal from cancelling a running decision, which
  // storeSubmitTask would otherwise do under the shared key.
  if (!Presentation::canDismiss(request) || accountDeviceCloneBusyIDs().contains(request.id)) return;
  const auto generation = neighbours_.accountDeviceServiceGeneration();
  setBusy(request.id, true);
  setMessage(request.id, "Dismissing clone request...");
  storeSubmitTask(request.id, tasks_.start([weak = weak(), request, generation](TaskHandle task) {
    return dismissBody(weak, task, request, generation);
  }));
}

Async<void> DeviceCloneController::dismissBody(std::weak_ptr<DeviceCloneController> weak, TaskHandle task,
                                               AccountDeviceCloneRequest request, std::uint64_t generation) {
  auto self = weak.lock();
  if (!self) co_return;
  auto calling = self->plainCall(task);
  self.reset();
  auto call = co_await calling;
  AccountResult<std::monostate> dismissed = std::unexpected(AccountCallError(CancellationError{}));
  if (call) {
    OffMainAwaiter<AccountResult<std::monostate>> dismissing(
        task->actor(), task->stopToken(), [client = call->client, token = call->accessToken, id = request.id](std::stop_token stop) {
          return E::dismissCloneRequest(*client, id, token, stop);
        });
    dismissed = co_await dismissing;
  }
  self = weak.lock();
  if (!self) co_return;
  // After a cancellation or a change of generation, the list and messages are left untouched; only
  // the busy mark and the stored task are cleared at the end.
  const bool current = !task->isCancelled() && self->neighbours_.accountDeviceServiceGeneration() == generation;
  if (current && call && dismissed) {
    // The entry, its message and its progress state are all keyed by the request's ID and go
    // together. They disappear at once, before the refresh below brings the server's view.
    auto list = self->accountDeviceCloneRequests();
    std::erase_if(list, [&](const auto& r) { return r.id == request.id; });
    self->accountDeviceCloneRequests.set(std::move(list));
    auto messages = self->accountDeviceCloneMessages();
    messages.erase(request.id);
    self->accountDeviceCloneMessages.set(std::move(messages));
    auto states = self->accountDeviceCloneProgressStates();
    states.erase(request.id);
    self->accountDeviceCloneProgressStates.set(std::move(states));
    self->refreshAccountDeviceCloneRequests();
  } else if (current) {
    // Without a call, dismissed still holds its initial cancellation error, so the message must
    // come from the call's own error instead.
    self->setMessage(request.id, failureMessage(call ? AccountCloneError(AccountAuthError(dismissed.error())) : call.error()));
  }
  self->finishSubmitTask(request.id);
}

// Reports a transfer as cancelled or failed and returns the updated request to the awaiting
// operation. It sets no busy key and returns errors rather than storing them as messages.
Async<AccountCloneResult<AccountDeviceCloneRequest>> DeviceCloneController::markCloneTransfer(
    std::weak_ptr<DeviceCloneController> weak, TaskHandle task, std::string requestID, std::string deviceID,
    std::string message, bool cancelled) {
  auto self = weak.lock();
  if (!self) co_return std::unexpected(CancellationError{});
  auto calling = self->plainCall(task);
  self.reset();
  auto call = co_await calling;
  if (!call) co_return std::unexpected(std::move(call).error());
  // The report goes out even while the operation's task is being stopped.
  OffMainAwaiter<AccountResult<AccountDeviceCloneRequestEnvelope>> reporting(
      task->actor(), {}, [client = call->client, token = call->accessToken, requestID, deviceID, message, cancelled](std::stop_token stop) {
        // Both endpoints take the same arguments, message included; the flag alone decides which
        // end state is reported.
        return cancelled ? E::cancelCloneRequest(*client, requestID, deviceID, message, token, stop)
                         : E::failCloneTransfer(*client, requestID, deviceID, message, token, stop);
      });
  auto reported = co_await reporting;
  if (!reported) co_return std::unexpected(AccountAuthError(std::move(reported).error()));
  // If the controller is gone by now, only the merge is skipped; the caller still receives the
  // updated request.
  if (auto again = weak.lock()) again->mergeAccountDeviceCloneRequest(reported->cloneRequest);
  co_return reported->cloneRequest;
}

}  // namespace velmora::mac
