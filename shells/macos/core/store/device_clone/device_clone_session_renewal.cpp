// The clone's renewal of account access after a refused token whose refresh failed: a session
// another party saved meanwhile, else this Mac signed in again with its device identity.
#include <chrono>

#include "account_session/account_auth_session_manager.hpp"
#include "store/device_clone/device_clone_controller.hpp"

namespace velmora::mac {

namespace {

using namespace device_clone_detail;

// The three layers match how this code reports a refusal by the service, so code that unwraps an
// AccountCloneError down to its client error, as shouldMarkRequestFailed does on the target side,
// sees the kind unauthorized here as well.
AccountCloneError unauthorized() { return AccountAuthError(AccountCallError(AccountClientError(AccountClientError::Kind::unauthorized))); }

// The saved session, or its store's failure.
AccountCloneResult<std::optional<StoredAccountSession>> savedSession(const std::shared_ptr<AccountSessionStore>& store) {
  // A missing store is an error, while an empty optional means the store was read and held no
  // session. Callers depend on that difference: the first ends the renewal, the second lets it go
  // on.
  if (!store) return std::unexpected(unauthorized());
  auto read = store->readSession();
  if (!read) return std::unexpected(AccountAuthError(AccountSessionStoreFailure(std::move(read).error())));
  return std::move(*read);
}

}  // namespace

// Polls the store up to five times for a token other than the rejected one. The waits add up to 0
// + 50 + 100 + 250 + 500 = 900 ms. It ends with a usable call, an error, or nullopt when no other
// token turned up.
Async<AccountCloneResult<std::optional<AccountCloneCall>>> DeviceCloneController::waitForAccountCloneReplacementSession(
    std::weak_ptr<DeviceCloneController> weak, TaskHandle task, std::string rejectedAccessToken,
    std::filesystem::path cancelFile) {
  auto self = weak.lock();
  if (!self) co_return std::unexpected(CancellationError{});
  auto client = self->neighbours_.accountCloneProofClient();
  if (!client) co_return std::unexpected(AccountAuthError(std::move(client).error()));
  const auto store = self->neighbours_.accountSessionStore();
  // The loop needs just the client and the store, so the controller is not kept alive through the
  // waits.
  self.reset();
  using std::chrono::milliseconds;
  for (const auto delay : {milliseconds(0), milliseconds(50), milliseconds(100), milliseconds(250), milliseconds(500)}) {
    // The first pass reads at once and so has to look at the cancel marker itself. Later passes
    // hand the marker to the wait and return its failure.
    if (delay.count() == 0) {
      if (markerExists(cancelFile)) co_return std::unexpected(AccountCloneOperationCancelled{});
    } else {
      auto pausing = waitForAccountCloneMetadataRetry(
          task, static_cast<std::uint64_t>(std::chrono::nanoseconds(delay).count()), cancelFile);
      auto paused = co_await pausing;
      if (!paused) co_return std::unexpected(std::move(paused).error());
    }
    auto saved = savedSession(store);
    if (!saved) co_return std::unexpected(std::move(saved).error());
    // An empty store does not end the polling, because another party may save its session before a
    // later pass.
    if (!*saved) continue;
    // A session of another server is no renewal of this one.
    if ((*saved)->serverOrigin.empty() || (*saved)->serverOrigin != (*client)->normalizedServerURL())
      co_return std::unexpected(unauthorized());
    if ((*saved)->accessToken != rejectedAccessToken) co_return AccountCloneCall{*client, (*saved)->accessToken};
  }
  // Reads worked but none gave another token. This is a value and not an error, so the caller can
  // tell it from a failed store or a cancel.
  co_return std::nullopt;
}

// Looks at the saved session first, and signs, sends and stores only if that one still carries the
// rejected token or is absent. The result is taken from the store and not from the service's
// answer.
Async<AccountCloneResult<AccountCloneCall>> DeviceCloneController::recoverAccountCloneSession(
    std::weak_ptr<DeviceCloneController> weak, TaskHandle task, std::string rejectedAccessToken, std::string requestID,
    std::filesystem::path cancelFile) {
  if (markerExists(cancelFile)) co_return std::unexpected(AccountCloneOperationCancelled{});
  auto self = weak.lock();
  if (!self) co_return std::unexpected(CancellationError{});
  auto made = self->neighbours_.accountCloneProofClient();
  if (!made) co_return std::unexpected(AccountAuthError(std::move(made).error()));
  const auto client = *made;
  const auto store = self->neighbours_.accountSessionStore();
  const auto provider = self->neighbours_.accountDeviceSessionRequestProvider();
  auto previous = savedSession(store);
  if (!previous) co_return std::unexpected(std::move(previous).error());
  // With no saved session both checks are skipped and the recovery goes on, passing an empty
  // session as the one to be replaced.
  if (*previous) {
    const auto& origin = (*previous)->serverOrigin;
    if (origin.empty() || origin != client->normalizedServerURL()) co_return std::unexpected(unauthorized());
    // Renewed by another party meanwhile: nothing to send.
    if ((*previous)->accessToken != rejectedAccessToken) co_return AccountCloneCall{client, (*previous)->accessToken};
  }
  // Set after the early return above, so a renewal that is already saved shows no renewal message.
  self->setMessage(requestID, "Renewing account authorization...");
  self->updateProgressMessage(requestID, "Renewing account authorization");
  self.reset();
  if (!provider) co_return std::unexpected(unauthorized());
  // The provider can fail, give no request, or give a signed one. No request is treated as
  // unauthorized, since there is then nothing to identify this Mac with.
  OffMainAwaiter<AccountAuthResult<std::optional<AccountAuthDeviceSessionRequest>>> signing(
      task->actor(), task->stopToken(), [provider](std::stop_token stop) { return provider(stop); });
  auto signedRequest = co_await signing;
  if (!signedRequest) co_return std::unexpected(std::move(signedRequest).error());
  if (!*signedRequest) co_return std::unexpected(unauthorized());
  // A cancel may have come while the signing was awaited; checking here keeps the request from
  // being sent after it.
  if (markerExists(cancelFile)) co_return std::unexpected(AccountCloneOperationCancelled{});
  auto recovering = runAccountCloneNetworkOperation<AccountAuthResponse>(
      weak, task, requestID, cancelFile, [client, request = **signedRequest](std::stop_token stop) {
        return client->recoverDeviceSession(request, stop);
      });
  auto answer = co_await recovering;
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // The session read before the request goes along as the one being replaced, so the storing step
  // knows which state this recovery started from.
  OffMainAwaiter<AccountDeviceSessionRecoveryOutcome> storing(
      task->actor(), task->stopToken(), [client, store, response = *answer, replacing = *previous](std::stop_token) {
        return AccountAuthSessionManager(client, store).storeRecoveredSession(response, replacing);
      });
  co_await storing;  // the read below decides
  if (markerExists(cancelFile)) co_return std::unexpected(AccountCloneOperationCancelled{});
  // Suppose token A was rejected. If the store now holds B for the same server, B is returned,
  // whoever saved it. If it still holds A, nothing, or another server's session, the recovery
  // fails as changedDuringAuthentication.
  auto saved = savedSession(store);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  if (*saved && !(*saved)->serverOrigin.empty() && (*saved)->serverOrigin == client->normalizedServerURL() &&
      (*saved)->accessToken != rejectedAccessToken)
    co_return AccountCloneCall{client, (*saved)->accessToken};
  co_return std::unexpected(AccountAuthError(AccountSessionAuthorityError::changedDuringAuthentication));
}

}  // namespace velmora::mac
