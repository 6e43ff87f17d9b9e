/*
 * Adapts the app store to the AuthViewStoreLink interface used by the signed-out screens. State
 * flows out through read() and passwordRecovery(), which build a new snapshot on each call, and
 * user actions flow in through perform() and the separate passkey and recovery methods. The
 * adapter caches nothing, so a caller sees a change only by reading again.
 */
#include "account/store_auth_link.hpp"

#include "store/account/account_controller.hpp"
#include "store/account/passkey_authorization_coordinator.hpp"
#include "store/account/account_legal_documents.hpp"

namespace velmora::mac {

namespace {

class StoreAuthLink final : public AuthViewStoreLink {
 public:
  // Only a reference is kept, so the store must outlive every shared copy of this link.
  explicit StoreAuthLink(AppStore& store) : store_(store) {}

  // Combines the session, the legal documents and the store's own state into one value. The result
  // does not follow later changes of the store's auth state or busy flags.
  AuthStoreView read() const override {
    const auto& account = store_.accountSession();
    AuthStoreView view;
    view.state = store_.accountAuthState();
    view.isAccountAuthBusy = account.isAccountAuthBusy();
    view.isPasskeyOperationBusy = account.isPasskeyOperationBusy();
    view.accountServerURL = store_.accountServerURL();
    view.pendingLoginMessage = account.pendingLoginMessage();
    view.legalDocuments = store_.accountLegal().accountLegalDocuments();
    view.legalDisplayState = store_.accountLegal().accountLegalDocumentDisplayState();
    view.isLegalDocumentsLoading = store_.accountLegal().isAccountLegalDocumentsLoading();
    view.legalDocumentsMessage = store_.accountLegal().accountLegalDocumentsMessage();
    view.legalAcknowledgementRevision = static_cast<std::uint64_t>(store_.accountLegal().accountLegalAcknowledgementRevision());
    view.isRegistrationContinuationWaiting = account.isRegistrationContinuationWaiting();
    view.registrationContinuationMessage = account.registrationContinuationMessage();
    view.registrationContinuationEmail = account.registrationContinuationEmail();
    return view;
  }

  // Each kind uses only some of the call's fields; for example, resendPendingLoginEmailCode reads
  // none and returnToSignInFromPendingLogin reads just the email.
  void perform(const AuthStoreCall& call) override {
    auto& account = store_.accountSession();
    using K = AuthStoreCall::Kind;
    switch (call.kind) {
      case K::loginAccount: account.loginAccount(call.serverURL, call.email, call.password); break;
      case K::clearAccountAuthMessage: account.clearAccountAuthMessage(); break;
      case K::decidePendingLoginByEmail: account.decidePendingLoginByEmail(call.code, true); break;
      case K::resendPendingLoginEmailCode: account.resendPendingLoginEmailCode(); break;
      case K::returnToSignInFromPendingLogin: account.returnToSignInFromPendingLogin(call.email); break;
      case K::cancelPasskeySignIn: account.cancelPasskeySignIn(); break;
      case K::loadAccountLegalDocuments: store_.accountLegal().loadAccountLegalDocuments(call.forceRefresh); break;
      // The legal acknowledgement is optional in the call and is dereferenced only after this
      // check; without it no registration is started.
      case K::registerAccount:
        // The form asks only once its documents are acknowledged.
        if (call.legal)
          account.registerAccount(call.serverURL, call.email, call.password, call.firstName, call.lastName, *call.legal);
        break;
      case K::resendRegistrationActivation:
        account.resendRegistrationActivation(call.serverURL, call.email, call.password);
        break;
      // The bool result is dropped on this path. A caller that needs it uses the method of the
      // same name below.
      case K::cancelRegistrationContinuationForManualSignIn: account.cancelRegistrationContinuationForManualSignIn(); break;
      // Passkey sign-in has its own call with its progress and outcome.
      case K::signInWithPasskey: break;
    }
  }

  // Separate from perform() because it carries two callbacks, which are moved on to the session.
  // The interactive flag selects between the interactive and automatic modes.
  void signInWithPasskey(const std::string& email, bool interactive, std::function<void()> ready,
                         std::function<void(PasskeySignInOutcome)> done) override {
    store_.accountSession().signInWithPasskey(
        email, interactive ? PasskeySignInInteraction::interactive : PasskeySignInInteraction::automatic,
        std::move(ready), std::move(done));
  }

  void setPasskeyPresentationAnchor(std::weak_ptr<PasskeyPresentationAnchor> anchor) override {
    // The authorizer is held under a more general type. If it is null or of another kind the cast
    // yields null and the anchor is ignored.
    if (auto coordinator = std::dynamic_pointer_cast<PasskeyAuthorizationCoordinator>(
            store_.accountSession().dependencies().passkeyAuthorizer))
      coordinator->setPreferredPresentationAnchor(std::move(anchor));
  }

  bool cancelRegistrationContinuationForManualSignIn() override {
    return store_.accountSession().cancelRegistrationContinuationForManualSignIn();
  }

  PasswordRecoveryStoreView passwordRecovery() const override {
    const auto& account = store_.accountSession();
    // Filled by position, so the operation state must stay first and the message second, matching
    // the fields of PasswordRecoveryStoreView.
    return {account.passwordRecoveryOperationState(), account.passwordRecoveryMessage()};
  }
  void resetPasswordRecoveryFlow() override { store_.accountSession().resetPasswordRecoveryFlow(); }
  void requestPasswordRecovery(const std::string& email) override {
    store_.accountSession().requestPasswordRecovery(email);
  }

 private:
  AppStore& store_;
};

}  // namespace

// The concrete class is local to this source, so other code obtains it here and sees only the
// interface.
std::shared_ptr<AuthViewStoreLink> makeStoreAuthLink(AppStore& store) { return std::make_shared<StoreAuthLink>(store); }

}  // namespace velmora::mac
