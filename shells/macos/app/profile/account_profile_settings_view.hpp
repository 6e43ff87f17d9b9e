#pragma once
// The signed-in user's "Profile & Security" sheet: the header with Support and Close, the identity
// hero with the photo menu, the Account and Security panes, every confirmation of the sheet and the
// nested support form. It reads the store's published account state and calls the store's account
// operations; its own state is the forms, the session filter and what the dialogs confirm.

#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <optional>
#include <string>

#include "account/credential_change_form.hpp"
#include "account_profile/login_security_presentation.hpp"
#include "account/personal_information_form.hpp"
#include "profile/account_support_view.hpp"
#include "store/app_store.hpp"

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace velmora::mac {

class PasswordVisibilityField;
class ProfileAvatarView;
class ProfileIdentityHero;
class ProfileInlineError;
class ProfileLabeledField;
class ProfileRowList;
class ProfileSettingsSection;

enum class AccountProfilePane { account, security };

class AccountProfileSettingsView final : public QDialog {
 public:
  AccountProfileSettingsView(AppStore& store, QWidget* parent);
  ~AccountProfileSettingsView() override;

  // Re-reads the store; the window calls it on every change.
  void refresh();
  AccountProfilePane selectedPane() const { return selectedPane_; }
  void selectPane(AccountProfilePane pane);
  const PersonalInformationForm& personalInformation() const { return personal_; }
  AccountProfileBodyPresentation bodyPresentation() const;
  std::optional<AccountUser> resolvedUser() const;
  std::vector<AccountSecurityRequest> pendingRequests() const;
  // The key of the pending-request refresh: the pane and the pending ids.
  std::string pendingSecurityRequestRefreshIdentity() const;
  AccountSupportView* supportView() const { return support_; }
  // The photo choice after the file dialog, for the caller that asked (tests pass a file).
  void choosePhotoFile(const std::string& path, const AccountProfilePhotoIdentity& identity);

 protected:
  void done(int result) override;

 private:
  // The frame, the shared cards and the refresh of every section.
  void buildHeader(QVBoxLayout* root);
  QWidget* makeLoadingCard();
  QWidget* makeFailureCard();
  // The three loads the sheet starts on opening and on Retry.
  void loadAccountState();
  // The user of the loaded details, none before they load.
  std::optional<AccountUser> detailsUser() const;
  void refreshPaneButtons();
  void refreshBody();
  void refreshPendingRefreshLoop();
  void confirm(const QString& objectName, const QString& title, const QString& message, const QString& action,
               std::function<void()> run, std::function<void()> cancel = {}, bool enabled = true);
  void presentSupport();
  // The hero's photo.
  QWidget* buildPhotoControl();
  bool photoActionsBusy() const;
  void refreshHero();
  void chooseProfilePhoto();
  void requestPhotoRemoval();
  // The Account pane.
  QWidget* buildAccountPane();
  void refreshPersonalInformation();
  // The Security pane: each section built once, then refreshed.
  QWidget* buildSecurityPane();
  QWidget* buildPendingSection();
  void refreshPending();
  QWidget* buildCredentialRow();
  QWidget* makePasswordInput(const std::string& title, std::string CredentialChangeForm::* value,
                             const std::string& accessibilityLabel, const std::string& identifier,
                             std::optional<ProfileCredentialField> tracked);
  void focusChanged(QWidget* now);
  void refreshCredentials();
  QWidget* buildPasskeysSection();
  void refreshPasskeys();
  QWidget* buildAlertsSection();
  void refreshAlerts();
  QWidget* buildSessionsSection();
  void refreshSessions();
  QWidget* buildEventsSection();
  void refreshEvents();

  AppStore& store_;
  PersonalInformationForm personal_;
  CredentialChangeForm credentials_;
  AccountLoginSecurityPresentation::SessionFilter sessionFilter_ =
      AccountLoginSecurityPresentation::SessionFilter::active;
  AccountProfilePane selectedPane_ = AccountProfilePane::account;
  std::optional<AccountProfilePhotoIdentity> photoRemovalIdentity_;
  std::optional<AccountProfilePhotoIdentity> lastPhotoIdentity_;
  std::optional<AccountUser> lastDetailsUser_;
  std::string passkeyCurrentPassword_;

  ProfileIdentityHero* hero_ = nullptr;
  ProfileAvatarView* avatar_ = nullptr;
  QToolButton* photoMenu_ = nullptr;
  QWidget* busyIndicator_ = nullptr;
  QPushButton* supportButton_ = nullptr;
  QPushButton* accountPaneButton_ = nullptr;
  QPushButton* securityPaneButton_ = nullptr;
  ProfileInlineError* inlineError_ = nullptr;
  QStackedWidget* panes_ = nullptr;
  // Account pane.
  QWidget* accountLoading_ = nullptr;
  QWidget* accountFailure_ = nullptr;
  QWidget* personalSection_ = nullptr;
  QLineEdit* firstName_ = nullptr;
  QLineEdit* lastName_ = nullptr;
  QLineEdit* displayName_ = nullptr;
  QPushButton* saveChanges_ = nullptr;
  QPushButton* logout_ = nullptr;
  std::vector<QPushButton*> retryButtons_;
  // Security pane, none until first selected.
  QWidget* securityPane_ = nullptr;
  QWidget* securityLoading_ = nullptr;
  QWidget* securityFailure_ = nullptr;
  ProfileSettingsSection* pendingSection_ = nullptr;
  QLabel* pendingBadge_ = nullptr;
  ProfileRowList* pendingList_ = nullptr;
  QWidget* credentialRow_ = nullptr;
  QLineEdit* newEmail_ = nullptr;
  ProfileLabeledField* newEmailField_ = nullptr;
  ProfileLabeledField* newPasswordField_ = nullptr;
  ProfileLabeledField* confirmPasswordField_ = nullptr;
  QPushButton* requestEmailChange_ = nullptr;
  QPushButton* requestPasswordChange_ = nullptr;
  // The password inputs over the form's values; the tracked ones report their focus to it.
  struct PasswordInput {
    PasswordVisibilityField* field;
    std::string CredentialChangeForm::* value;
    std::optional<ProfileCredentialField> tracked;
  };
  std::vector<PasswordInput> passwordInputs_;
  QWidget* servicesRow_ = nullptr;
  ProfileSettingsSection* passkeysSection_ = nullptr;
  ProfileRowList* passkeyList_ = nullptr;
  QLabel* passkeyError_ = nullptr;
  QPushButton* addPasskey_ = nullptr;
  QWidget* passkeyPasswordInput_ = nullptr;
  ProfileSettingsSection* alertsSection_ = nullptr;
  ProfileRowList* alertRows_ = nullptr;
  ProfileSettingsSection* sessionsSection_ = nullptr;
  ProfileRowList* sessionList_ = nullptr;
  QToolButton* sessionFilterMenu_ = nullptr;
  QPushButton* sessionsRefresh_ = nullptr;
  ProfileSettingsSection* eventsSection_ = nullptr;
  ProfileRowList* eventList_ = nullptr;

  QTimer pendingRefreshTimer_;
  std::string pendingRefreshIdentity_;
  QPointer<QMessageBox> dialog_;
  QPointer<AccountSupportView> support_;
  bool closing_ = false;
};

}  // namespace velmora::mac
