// The hero and its photo control: the avatar under a keyboard-reachable menu, the menu's Add or
// Change and Remove, the file choice and the removal's confirmation.

#include "profile/account_profile_settings_view.hpp"

#include <QFileDialog>
#include <QMenu>
#include <QToolButton>

#include "profile/profile_components.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

}  // namespace

// Draws the profile hero and runs the photo actions behind its avatar. buildPhotoControl() must
// come before refreshHero(), which uses the avatar, the button and its menu without checks. A menu
// action leads to chooseProfilePhoto() or requestPhotoRemoval(), and both take the account's photo
// identity before any dialog opens. That identity travels with the request to the store, so an
// answer given late is tied to the account it was asked for.
QWidget* AccountProfileSettingsView::buildPhotoControl() {
  // The hero's photo control: the avatar under a menu button reachable by keyboard.
  auto* photo = new QWidget;
  photo->setFixedSize(66, 66);
  avatar_ = new ProfileAvatarView(62, 22, true, photo);
  // Created after the avatar under the same parent, so it is stacked above it and receives the
  // clicks. The avatar shows through because the style sheet makes the button transparent.
  photoMenu_ = new QToolButton(photo);
  photoMenu_->setObjectName("profile-photo-menu");
  photoMenu_->setGeometry(0, 0, 66, 66);
  // The button has no action of its own, so a press opens the menu at once.
  photoMenu_->setPopupMode(QToolButton::InstantPopup);
  photoMenu_->setAutoRaise(true);
  // The focus ring's radius of 33 is half of the 66 pixel side, which turns the square button's
  // border into a circle around the avatar.
  photoMenu_->setStyleSheet("QToolButton { background: transparent; border: none; }"
                            " QToolButton::menu-indicator { image: none; }"
                            " QToolButton:focus { border: 2px solid palette(highlight); border-radius: 33px; }");
  photoMenu_->setFocusPolicy(Qt::StrongFocus);
  // Parented to the button because setMenu() does not take ownership; the menu is then deleted
  // along with it.
  auto* menu = new QMenu("Profile photo", photoMenu_);
  menu->setObjectName("profile-photo-menu-items");
  photoMenu_->setMenu(menu);
  return photo;
}

void AccountProfileSettingsView::refreshHero() {
  const auto user = resolvedUser();
  // The name falls back from the display name to the email, and to "Account" when no user is
  // resolved.
  std::string name = "Account";
  if (user && user->displayName) name = *user->displayName;
  else if (user) name = user->email;
  const auto& details = store_.accountProfileSettings().accountProfileDetails();
  // While details are not loaded, the email counts as not verified.
  hero_->set(name, user ? user->email : "", details && details->profile.currentEmailVerified,
             store_.accountProfileSettings().accountProfilePhotoPreparationError());
  const auto& photo = store_.accountProfileSettings().accountProfilePhotoImage();
  avatar_->set(user, photo ? std::optional(photo->data) : std::nullopt);

  // The photo menu: Add, or Change then Remove; nothing while no photo can be managed.
  const auto state = store_.accountProfileSettings().accountProfileOperationState();
  const bool preparing = store_.accountProfileSettings().isAccountProfilePhotoPreparing();
  const bool loading = store_.accountProfileSettings().isAccountProfilePhotoLoading();
  const bool busy = photoActionsBusy();
  // Covers photo work only and feeds just the accessibility value. The wider busy flag decides
  // whether the menu is enabled, so the menu can be disabled while no progress is announced.
  const bool progress = preparing || loading || state == AccountProfileOperationState::uploadingPhoto ||
                        state == AccountProfileOperationState::deletingPhoto;
  const bool available = user && user->supportsProfilePhoto && store_.accountProfileSettings().accountProfilePhotoIdentity();
  const bool hasPhoto = store_.accountProfileSettings().hasAccountProfilePhoto();
  // The operation state wins over the preparing flag: with both uploadingPhoto and preparing set,
  // the label reads "Uploading profile photo". The loading text is what remains when none of the
  // other cases applies, and it is used only if progress is true.
  std::string progressLabel = "Loading profile photo";
  if (state == AccountProfileOperationState::uploadingPhoto) progressLabel = "Uploading profile photo";
  else if (state == AccountProfileOperationState::deletingPhoto) progressLabel = "Removing profile photo";
  else if (preparing) progressLabel = "Preparing profile photo";
  photoMenu_->setVisible(available);
  photoMenu_->setEnabled(available && !busy);
  photoMenu_->setAccessibleName(hasPhoto ? "Profile photo" : "Profile avatar");
  photoMenu_->setAccessibleDescription(hasPhoto ? "Change or remove profile photo" : "Add profile photo");
  photoMenu_->setProperty("accessibilityValue", progress ? qs(progressLabel) : QString());
  auto* menu = photoMenu_->menu();
  const QString shape = hasPhoto ? "change" : "add";
  // On the first refresh the property is unset and reads as an empty string, so the menu is always
  // filled once. After that the actions are recreated only when a photo appears or goes away, and
  // an ordinary refresh does not clear a menu the user has open.
  if (menu->property("shape").toString() != shape) {
    menu->clear();
    menu->setProperty("shape", shape);
    if (hasPhoto) {
      auto* change = menu->addAction("Change Photo…", this, [this] { chooseProfilePhoto(); });
      change->setObjectName("profile-photo-change");
      menu->addSeparator();
      auto* remove = menu->addAction("Remove Photo", this, [this] { requestPhotoRemoval(); });
      remove->setObjectName("profile-photo-remove");
    } else {
      auto* add = menu->addAction("Add Photo…", this, [this] { chooseProfilePhoto(); });
      add->setObjectName("profile-photo-add");
    }
  }
}

// Shared by the menu's enabled state and by the actions themselves, which check it again when they
// start.
bool AccountProfileSettingsView::photoActionsBusy() const {
  // The operation's busy state counts a photo still being prepared.
  return store_.accountProfileSettings().isAccountProfilePhotoLoading() ||
         store_.accountProfileSettings().isAccountProfileOperationBusy();
}

void AccountProfileSettingsView::chooseProfilePhoto() {
  if (photoActionsBusy()) return;
  // Taken before the file dialog, because exec() runs its own event loop and the account can
  // change while the dialog is open. choosePhotoFile() compares it with the identity current at
  // that later moment.
  const auto identity = store_.accountProfileSettings().currentAccountProfilePhotoIdentityForAction();
  if (!identity) return;
  QFileDialog dialog(this, "Choose Profile Photo");
  dialog.setObjectName("profile-photo-open-panel");
  dialog.setLabelText(QFileDialog::Accept, "Choose");
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilter("Images (*.png *.jpg *.jpeg *.heic *.gif *.bmp *.tif *.tiff *.webp)");
  dialog.setToolTip("Choose an image. Velmora will resize it and remove metadata.");
  // Cancelling ends here, and the check for an empty selection protects the front() call below.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  choosePhotoFile(dialog.selectedFiles().front().toStdString(), *identity);
}

// Both a missing current identity and a different one drop the file. On a match the store receives
// the same identity that was compared.
void AccountProfileSettingsView::choosePhotoFile(const std::string& path, const AccountProfilePhotoIdentity& identity) {
  // Signed out, another account or a new session meanwhile: nothing happens.
  const auto now = store_.accountProfileSettings().currentAccountProfilePhotoIdentityForAction();
  if (!now || *now != identity) return;
  store_.accountProfileSettings().prepareAndUpdateAccountProfilePhoto(std::filesystem::path(path), identity);
}

void AccountProfileSettingsView::requestPhotoRemoval() {
  if (photoActionsBusy() || !store_.accountProfileSettings().hasAccountProfilePhoto()) return;
  const auto identity = store_.accountProfileSettings().currentAccountProfilePhotoIdentityForAction();
  if (!identity) return;
  // Held in a member while the confirmation is open, so the deletion uses the identity from when
  // the question was asked, not whichever is current at the answer. Both callbacks reset it, so no
  // later removal can pick up an old one.
  photoRemovalIdentity_ = identity;
  confirm("profile-photo-removal-confirmation", "Remove your profile photo?",
          "Your initials will be shown on every signed-in device.", "Remove Photo",
          [this] {
            // Once the identity has been reset, a further call of this callback does nothing.
            if (photoRemovalIdentity_) store_.accountProfileSettings().deleteAccountProfilePhoto(*photoRemovalIdentity_);
            photoRemovalIdentity_.reset();
          },
          [this] { photoRemovalIdentity_.reset(); });
}

}  // namespace velmora::mac
