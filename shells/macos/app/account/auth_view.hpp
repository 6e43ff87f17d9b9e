#pragma once
// The e-mail-first sign-in and account-creation screen: the card with its header, the e-mail,
// password, registration and accepted-registration steps, the pending sign-in approval with the
// six-box code, the feedback line, the primary and secondary actions and the mode switch. The
// rules live in `AuthScreen`; this view draws them and reaches the store only through its link.

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "account/account_screen_style.hpp"
#include "account/auth_screen.hpp"
#include "store/account/passkey_authorization_coordinator.hpp"
#include "store/neighbour_services.hpp"

class QVBoxLayout;
class QScrollArea;

namespace velmora::mac {

class AccountLegalAcknowledgementRow;
class PasswordRecoveryView;
class PasswordVisibilityField;
class PendingLoginCodeInput;

// The store's password recovery as its sheet reads it.
struct PasswordRecoveryStoreView {
  AccountPasswordRecoveryOperationState state = AccountPasswordRecoveryOperationState::idle;
  std::optional<std::string> message;
};

// How the sign-in screen reaches the store: what it reads, and the operations it starts.
class AuthViewStoreLink {
 public:
  virtual ~AuthViewStoreLink() = default;
  virtual AuthStoreView read() const = 0;
  // Every call but the passkey sign-in and the continuation cancel.
  virtual void perform(const AuthStoreCall& call) = 0;
  // Runs the store's passkey sign-in; `ready` when the request is about to be shown, `done` once.
  virtual void signInWithPasskey(const std::string& email, bool interactive, std::function<void()> ready,
                                 std::function<void(PasskeySignInOutcome)> done) = 0;
  virtual bool cancelRegistrationContinuationForManualSignIn() = 0;
  // The window a passkey request is presented on (held weakly by the store's coordinator).
  virtual void setPasskeyPresentationAnchor(std::weak_ptr<PasskeyPresentationAnchor>) {}
  virtual PasswordRecoveryStoreView passwordRecovery() const = 0;
  virtual void resetPasswordRecoveryFlow() = 0;
  virtual void requestPasswordRecovery(const std::string& email) = 0;
};

class AuthView final : public QWidget {
 public:
  AuthView(std::shared_ptr<AuthViewStoreLink> link, AuthenticationFlowState flow, QWidget* parent = nullptr);
  ~AuthView() override;
  // The store changed.
  void refresh();
  void setSettings(AccountScreenSettings settings);
  const AuthScreen& screen() const { return screen_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  enum class Content { identifier, password, registration, accepted, pending, none };
  Content contentFor(const AuthStoreView& store) const;
  void rebuild(const AuthStoreView& store);
  void update(const AuthStoreView& store);
  void run(AuthEffects effects);
  void startPasskey(const AuthStoreCall& call);
  void deferFocus(AuthField field);
  void applyFocus();
  std::string livePassword() const;
  std::string liveConfirmation() const;
  QLineEdit* secureField(const QString& identifier, const QString& placeholder, const QString& hint,
                         bool revealed, std::string* text);
  QWidget* labeledField(const QString& title, QWidget* content, QLabel** error, const QString& errorIdentifier);
  // The labelled e-mail field with its error line; `edited` is the screen's rule for a typed address.
  QWidget* emailField(const QString& description, AuthEffects (AuthScreen::*edited)(const std::string&));
  // The account password with its show/hide button; `hint` is what the step asks for.
  PasswordVisibilityField* accountPasswordField(const QString& hint);
  // Each step's widgets, built when the step changes and updated on every refresh.
  QWidget* buildIdentifier();
  QWidget* buildPassword();
  void addFormActions(QVBoxLayout* column);
  void updateCredentialFields(const AuthStoreView& store, bool busy);
  void updateFormActions(const AuthStoreView& store, bool busy);
  QWidget* buildRegistration();
  QWidget* buildAccepted();
  void addAcceptedAction(QVBoxLayout* column);
  void updateRegistration(const AuthStoreView& store, bool busy);
  void updateAccepted(const AuthStoreView& store);
  QWidget* buildPending(const AccountPendingLogin& login);
  void updatePending(const AccountPendingLogin& login, const AuthStoreView& store, bool busy);
  void announce(const QString& text);
  // The recovery sheet for the typed address; one at a time.
  void presentPasswordRecovery();

  std::shared_ptr<AuthViewStoreLink> link_;
  AuthScreen screen_;
  AccountScreenSettings settings_;
  std::optional<Content> content_;
  // What the last refresh saw, to run the change handlers.
  std::optional<bool> lastAccountBusy_;
  std::optional<bool> lastBusy_;
  std::optional<std::string> lastPendingID_;
  std::optional<std::string> lastPendingExpiry_;
  std::optional<AccountLegalDocumentsResponse> lastDocuments_;
  std::uint64_t lastRevision_ = 0;
  std::optional<std::string> lastAnnounced_;
  std::string lastServerURL_;
  std::uint64_t passkeyGeneration_ = 0;
  bool refreshing_ = false;
  bool fitting_ = false;

  AuthAtmosphericBackground* background_;
  QScrollArea* scroll_;
  QWidget* holder_;
  // The scrolled content as tall as its wrapped texts need at the current width.
  void fitContent();
  AccountCardSurface* card_;
  QLabel* icon_;
  QLabel* title_;
  QLabel* subtitle_;
  QWidget* body_ = nullptr;
  QVBoxLayout* cardLayout_;
  // The current step's widgets (absent where the step has none).
  QPointer<QLineEdit> email_;
  QPointer<QLabel> emailError_;
  QPointer<PasswordVisibilityField> passwordField_;
  QPointer<QLabel> passwordError_;
  QPointer<PasswordVisibilityField> confirmField_;
  QPointer<QLabel> mismatch_;
  QPointer<QLineEdit> firstName_;
  QPointer<QLineEdit> lastName_;
  QPointer<AccountLegalAcknowledgementRow> legalRow_;
  QPointer<QWidget> legalStatus_;
  QPointer<QLabel> accountEmail_;
  QPointer<QPushButton> change_;
  QPointer<QWidget> feedbackRow_;
  QPointer<QLabel> feedbackSymbol_;
  QPointer<QLabel> feedback_;
  QPointer<QPushButton> primary_;
  QPointer<QPushButton> resendActivation_;
  QPointer<QPushButton> forgotPassword_;
  QPointer<PasswordRecoveryView> recovery_;
  QPointer<QPushButton> modeSwitch_;
  QPointer<QLabel> modePrompt_;
  QPointer<QLabel> modeAction_;
  QPointer<QPushButton> goToSignIn_;
  QPointer<QLabel> acceptedEmail_;
  QPointer<QLabel> acceptedNextStep_;
  QPointer<QWidget> acceptedWaiting_;
  QPointer<PendingLoginCodeInput> code_;
  QPointer<QLabel> pendingExpiry_;
  QPointer<QPushButton> pendingResend_;
  QPointer<QLabel> pendingLimit_;
  QPointer<QLabel> pendingMessage_;
  QPointer<QPushButton> pendingBack_;
  QPointer<QPushButton> pendingApprove_;
  QPointer<QPushButton> pendingPasskey_;
  QPointer<QWidget> pendingProgress_;
  QPointer<QWidget> primaryProgress_;
  QTimer pendingClock_;
  std::shared_ptr<PasskeyPresentationAnchor> anchor_;
};

}  // namespace velmora::mac
