/*
 * Puts the locally stored legal documents on show at once, then has the account service confirm or
 * replace them. A load publishes the local copy and starts revalidate, which fetches and verifies
 * off the main actor and returns to publish the result. The two are tied by operationID_: a load
 * that goes ahead writes a new token, a reset clears it, and an answer that carries another token
 * is dropped. A required update is remembered in the display state, which the next load reads to
 * ask for the documents without an entity tag.
 */
#include "store/account/account_legal_documents.hpp"

#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

AccountLegalDocumentsController::AccountLegalDocumentsController(StoreContext& context, Neighbours& neighbours,
                                                                 std::shared_ptr<const AccountLegalDocumentStore> store)
    : StoreController(context), neighbours_(neighbours), store_(std::move(store)) {}

// Clears the flag, the token and the task together, so a token is held only while a load is under
// way. The running coroutine has its own task handle, so it can call this on itself.
void AccountLegalDocumentsController::endLoad() {
  isAccountLegalDocumentsLoading.set(false);
  operationID_.reset();
  task_.reset();
}

void AccountLegalDocumentsController::loadAccountLegalDocuments(bool forceRefresh) {
  const std::string serverURL(text::trim(neighbours_.accountServerURL()));
  // A load that failed with nothing to show leaves the documents empty, so an unforced call tries
  // again. Once documents are shown, only a forced call gets past here.
  if (!forceRefresh && (isAccountLegalDocumentsLoading() || accountLegalDocuments())) return;
  // Taken before the local copy below marks the documents an offline copy again.
  const bool reviewRequired =
      accountLegalDocumentDisplayState() == AccountLegalDocumentDisplayState::updatedReviewRequired;
  // Only a forced load can find a check still running here. The new token below also shuts out an
  // answer that the cancellation comes too late to stop.
  if (task_) task_->cancel();
  const std::string operationID = makeUUID();
  operationID_ = operationID;
  accountLegalDocumentsMessage.set(std::nullopt);

  std::shared_ptr<AccountClient> client;
  std::optional<std::string> origin;
  if (!serverURL.empty()) {
    client = neighbours_.accountLegalDocumentsClient(serverURL);
    // A refused URL still serves as the origin for the local lookup, in its trimmed form. With an
    // empty URL the origin stays unset.
    origin = client ? client->normalizedServerURL() : serverURL;
  }

  std::optional<std::string> entityTag;
  // When the store has no snapshot but documents are already shown, both they and their state stay
  // as they are, and the request goes out without an entity tag.
  if (auto snapshot = store_->loadAvailableSnapshot(origin)) {
    accountLegalDocuments.set(std::move(snapshot->documents));
    accountLegalDocumentDisplayState.set(AccountLegalDocumentDisplayState::offlineCopy);
    entityTag = std::move(snapshot->entityTag);
  } else if (!accountLegalDocuments()) {
    accountLegalDocumentsMessage.set(unavailableMessage);
    accountLegalDocumentDisplayState.set(std::nullopt);
  }

  // Without a client nothing can be verified, so the load ends here. If there are no documents
  // either, the unavailable message set above stays.
  if (!client) {
    endLoad();
    if (accountLegalDocuments()) {
      accountLegalDocumentsMessage.set(verificationRequiredMessage);
      accountLegalDocumentDisplayState.set(AccountLegalDocumentDisplayState::offlineCopy);
    }
    return;
  }
  isAccountLegalDocumentsLoading.set(true);
  auto weak = weakSelf(this);
  task_ = tasks_.start([weak, client, entityTag, operationID, reviewRequired](TaskHandle task) {
    // Leaving out the tag makes the request unconditional, so the service has to send the
    // documents rather than answer that they are unchanged.
    return revalidate(weak, std::move(task), client, reviewRequired ? std::nullopt : entityTag, operationID);
  });
}

Async<void> AccountLegalDocumentsController::revalidate(std::weak_ptr<AccountLegalDocumentsController> weak,
                                                        TaskHandle task, std::shared_ptr<AccountClient> client,
                                                        std::optional<std::string> entityTag,
                                                        std::string operationID) {
  auto self = weak.lock();
  if (!self) co_return;
  // A required update always fetches the whole pair.
  if (self->accountLegalDocumentDisplayState() == AccountLegalDocumentDisplayState::updatedReviewRequired) {
    entityTag.reset();
  }
  auto store = self->store_;
  // Dropped before the wait so that a slow request does not keep the controller alive. The work
  // below uses only the client, store and tag it captured.
  self.reset();
  using Outcome = std::expected<AccountLegalDocumentSnapshot, std::optional<AccountCallError>>;
  OffMainAwaiter<Outcome> revalidated(task->actor(), task->stopToken(),
                                      [client, store, entityTag](std::stop_token stop) -> Outcome {
                                        auto fetched = client->legalDocuments(entityTag, stop);
                                        if (!fetched) return std::unexpected(std::move(fetched).error());
                                        const std::string& origin = client->normalizedServerURL();
                                        const auto* same =
                                            std::get_if<AccountLegalDocumentsFetchResult::NotModified>(&fetched->value);
                                        const auto* changed =
                                            std::get_if<AccountLegalDocumentsFetchResult::Modified>(&fetched->value);
                                        // An unchanged answer carries no documents, so the store
                                        // confirms the copy it holds for this origin. Any other
                                        // answer is taken as Modified, and its documents go
                                        // through the store before they are shown.
                                        auto verified =
                                            same ? store->confirmNotModified(origin, same->entityTag)
                                                 : store->synchronize(changed->documents, origin, changed->entityTag);
                                        // An empty error means the store turned the answer down.
                                        // It is never taken for a cancellation below and ends like
                                        // a failed request.
                                        if (!verified) return std::unexpected(std::nullopt);
                                        return std::move(*verified);
                                      });
  auto outcome = co_await revalidated;
  self = weak.lock();
  // A newer load or a reset has changed the token by now, and the published state belongs to that
  // call. Returning without endLoad keeps its flag and task intact.
  if (!self || self->operationID_ != operationID) co_return;
  if (!outcome) {
    if (outcome.error() && isCancellation(*outcome.error())) co_return;
    // A failed check does not take away documents that are already on show; they only go back to
    // being an offline copy.
    if (self->accountLegalDocuments()) {
      self->accountLegalDocumentsMessage.set(verificationRequiredMessage);
      self->accountLegalDocumentDisplayState.set(AccountLegalDocumentDisplayState::offlineCopy);
    } else {
      self->accountLegalDocumentsMessage.set(loadFailedMessage);
      self->accountLegalDocumentDisplayState.set(std::nullopt);
    }
    self->endLoad();
    co_return;
  }
  // Compared before the move below overwrites the old value. With nothing shown before, a first
  // download counts as current, not as changed. If documents were shown and the new ones differ, a
  // revision of 0 becomes 1.
  const bool changed = self->accountLegalDocuments() && *self->accountLegalDocuments() != outcome->documents;
  self->accountLegalDocuments.set(std::move(outcome->documents));
  if (changed) {
    self->accountLegalAcknowledgementRevision.set(self->accountLegalAcknowledgementRevision() + 1);
    self->accountLegalDocumentDisplayState.set(AccountLegalDocumentDisplayState::updatedReviewRequired);
  } else {
    self->accountLegalDocumentDisplayState.set(AccountLegalDocumentDisplayState::current);
  }
  self->accountLegalDocumentsMessage.set(std::nullopt);
  self->endLoad();
}

// Clearing the token as well as cancelling matters: an answer already on its way back then fails
// the token comparison in revalidate and cannot bring the old documents back.
void AccountLegalDocumentsController::resetAccountLegalDocuments() {
  if (task_) task_->cancel();
  task_.reset();
  operationID_.reset();
  accountLegalDocuments.set(std::nullopt);
  accountLegalDocumentDisplayState.set(std::nullopt);
  isAccountLegalDocumentsLoading.set(false);
  accountLegalDocumentsMessage.set(std::nullopt);
}

// Fetches nothing itself. With documents on show, the new ones arrive only through a forced load,
// which finds this state and drops the entity tag.
void AccountLegalDocumentsController::requireAccountLegalDocumentsUpdate() {
  accountLegalAcknowledgementRevision.set(accountLegalAcknowledgementRevision() + 1);
  accountLegalDocumentDisplayState.set(AccountLegalDocumentDisplayState::updatedReviewRequired);
  accountLegalDocumentsMessage.set(reviewRequiredMessage);
}

}  // namespace velmora::mac
