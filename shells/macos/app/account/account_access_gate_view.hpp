#pragma once
// The full-window gate shown instead of the workspace while the signed-in account has not been
// granted access: activation pending or just confirmed, the current legal documents to review,
// or no usable access state. It runs no timer; the store re-checks access on its own.

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>

#include "account/account_access_gate.hpp"
#include "account/legal_records.hpp"

class QVBoxLayout;

namespace velmora::mac {

class AccountLegalAcknowledgementRow;

// What the gate reads of the store.
struct AccountAccessGateStoreView {
  bool isAccountAuthBusy = false;
  bool isAccountAccessBusy = false;
  std::optional<std::string> accountAccessMessage;
  std::optional<AccountLegalDocumentsResponse> legalDocuments;
  std::optional<AccountLegalDocumentDisplayState> legalDisplayState;
  bool isLegalDocumentsLoading = false;
  std::optional<std::string> legalDocumentsMessage;
  std::uint64_t legalAcknowledgementRevision = 0;
};

struct AccountAccessGateActions {
  std::function<void()> logout;
  std::function<void()> resendActivation;
  std::function<void()> refreshAccess;
  std::function<void()> continueAfterActivation;
  std::function<void(bool forceRefresh)> loadLegalDocuments;
  std::function<void(const AccountLegalReviewAcknowledgement&)> acknowledge;
};

class AccountAccessGateView final : public QWidget {
 public:
  AccountAccessGateView(AccountAccessGate gate, AccountAccessGateActions actions, QWidget* parent = nullptr);
  // A new gate value for the same screen (a phase or document version change).
  void setGate(AccountAccessGate gate);
  void update(const AccountAccessGateStoreView& store);
  bool legalDocumentsAcknowledged() const { return acknowledged_; }

 private:
  void rebuild();
  AccountAccessGate gate_;
  AccountAccessGateActions actions_;
  AccountAccessGateStoreView store_;
  bool acknowledged_ = false;
  std::optional<std::string> identity_;
  QWidget* card_;
  QVBoxLayout* cardLayout_;
  QWidget* phase_ = nullptr;
  QLabel* information_;
  QWidget* bottom_;
  QPushButton* signOut_ = nullptr;
  QWidget* bottomProgress_ = nullptr;
  std::vector<QPushButton*> buttons_;
  AccountLegalAcknowledgementRow* legalRow_ = nullptr;
  QWidget* legalStatus_ = nullptr;
  QPushButton* legalContinue_ = nullptr;
  QWidget* legalProgress_ = nullptr;
};

}  // namespace velmora::mac
