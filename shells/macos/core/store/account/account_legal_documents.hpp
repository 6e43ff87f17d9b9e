#pragma once
// The Terms of Use and Privacy Policy as the sign-in screens show them: the verified local copy
// first (shipped with the app, or the one the account service last confirmed), then a conditional
// request to the service that confirms it or replaces it. Publishes the documents, where they
// stand (offline copy, current, or changed since shown), whether a check runs, a status text, and
// a counter that grows whenever the documents the user must acknowledge change. Main actor; one
// revalidation at a time, whose answer lands only while its token is current.

#include <memory>
#include <optional>
#include <string>

#include "account/legal_document_store.hpp"
#include "account/legal_records.hpp"
#include "account_client/account_client.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class AccountLegalDocumentsController final : public StoreController {
 public:
  static constexpr const char* unavailableMessage = "Terms and Privacy are unavailable in this installation.";
  static constexpr const char* verificationRequiredMessage = "Online verification required";
  static constexpr const char* loadFailedMessage =
      "Terms and Privacy could not be loaded. Check your connection and try again.";
  static constexpr const char* reviewRequiredMessage = "Updated \u2014 review required";

  // What the legal documents need of the account.
  class Neighbours {
   public:
    virtual const std::string& accountServerURL() const = 0;
    // The account client for `serverURL` as the origin policy allows it; null when it is refused.
    virtual std::shared_ptr<AccountClient> accountLegalDocumentsClient(const std::string& serverURL) const = 0;

   protected:
    ~Neighbours() = default;
  };

  AccountLegalDocumentsController(StoreContext& context, Neighbours& neighbours,
                                  std::shared_ptr<const AccountLegalDocumentStore> store);

  Published<std::optional<AccountLegalDocumentsResponse>> accountLegalDocuments{context_.changes(), std::nullopt};
  Published<std::optional<AccountLegalDocumentDisplayState>> accountLegalDocumentDisplayState{context_.changes(),
                                                                                              std::nullopt};
  Published<bool> isAccountLegalDocumentsLoading{context_.changes(), false};
  Published<std::optional<std::string>> accountLegalDocumentsMessage{context_.changes(), std::nullopt};
  Published<int> accountLegalAcknowledgementRevision{context_.changes(), 0};

  // Unless forced, nothing while a check runs or documents are shown.
  void loadAccountLegalDocuments(bool forceRefresh);
  // Forgets the documents (the account server changed); the counter stays.
  void resetAccountLegalDocuments();
  // The service said the documents changed since the user accepted them.
  void requireAccountLegalDocumentsUpdate();

  const AccountLegalDocumentStore& accountLegalDocumentStore() const { return *store_; }
  const std::optional<std::string>& accountLegalDocumentsOperationID() const { return operationID_; }

 private:
  static Async<void> revalidate(std::weak_ptr<AccountLegalDocumentsController> weak, TaskHandle task,
                                std::shared_ptr<AccountClient> client, std::optional<std::string> entityTag,
                                std::string operationID);
  void endLoad();

  Neighbours& neighbours_;
  std::shared_ptr<const AccountLegalDocumentStore> store_;
  TaskHandle task_;
  std::optional<std::string> operationID_;
};

}  // namespace velmora::mac
