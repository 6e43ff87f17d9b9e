#pragma once
// The building blocks of the profile and support sheets: the painted glass surface and liquid
// background, the section card, the labelled field with its inline validation line, the inline
// error, the identity hero, the round avatar with its initials, the button looks, and the small
// rows, badges, fields, dates and rebuilt lists the sheets' cards are made of. Each holds only what
// it is given.

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <initializer_list>
#include <optional>
#include <string>

#include "account/account_user.hpp"
#include "preferences/user_facing_date_time.hpp"

class QLineEdit;

namespace velmora::mac {

QString profileText(const std::string& text);
QColor profileAccentColor(const QPalette& palette);
bool profileIsDark(const QPalette& palette);

// A rounded translucent surface; with a tint, a 1-point outline inside its edge.
class ProfileGlassSurface : public QFrame {
 public:
  ProfileGlassSurface(int cornerRadius, int padding, std::optional<QColor> borderTint = std::nullopt,
                      QWidget* parent = nullptr);
  QVBoxLayout* column() const { return column_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int cornerRadius_;
  std::optional<QColor> borderTint_;
  QVBoxLayout* column_;
};

// The sheets' background: the window colour under an accent gradient (plain with reduced
// transparency).
class ProfileLiquidBackground final : public QWidget {
 public:
  explicit ProfileLiquidBackground(QWidget* parent = nullptr);
  void setReducesTransparency(bool reduces);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool reducesTransparency_ = false;
};

// A card: the symbol, the title (a header for assistive technology), the subtitle when not empty,
// an accessory at the end of the header row, then the content.
class ProfileSettingsSection final : public ProfileGlassSurface {
 public:
  ProfileSettingsSection(const std::string& title, const std::optional<std::string>& subtitle,
                         const QColor& subtitleColor, const std::string& systemImage, QWidget* parent = nullptr);
  void setHeaderAccessory(QWidget* accessory);
  void setSubtitle(const std::optional<std::string>& subtitle);
  QVBoxLayout* content() const { return content_; }

 private:
  QHBoxLayout* header_;
  QLabel* subtitle_;
  QVBoxLayout* content_;
};

// The title over the content and, when there is one, the validation message under it.
class ProfileLabeledField final : public QWidget {
 public:
  ProfileLabeledField(const std::string& title, QWidget* content,
                      const std::optional<std::string>& errorAccessibilityIdentifier = std::nullopt,
                      QWidget* parent = nullptr);
  void setErrorMessage(const std::optional<std::string>& message);
  QLabel* errorLabel() const { return error_; }

 private:
  std::string title_;
  QLabel* error_;
};

// The store's error sentence above the pane, in a red-outlined surface.
class ProfileInlineError final : public ProfileGlassSurface {
 public:
  explicit ProfileInlineError(QWidget* parent = nullptr);
  void setMessage(const std::string& message);

 private:
  QLabel* label_;
};

// The round avatar: the photo, or the initials on an accent gradient.
class ProfileAvatarView final : public QWidget {
 public:
  ProfileAvatarView(int size, int fontSize, bool showsOutline, QWidget* parent = nullptr);
  void set(const std::optional<AccountUser>& user, const std::optional<std::string>& imageBytes);
  const QString& initials() const { return initials_; }
  bool showsImage() const { return !image_.isNull(); }
  QSize sizeHint() const override { return {size_, size_}; }
  // Two letters of the display name or the e-mail address, upper-cased; "A" without a user.
  static QString initials(const std::optional<AccountUser>& user);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int size_;
  int fontSize_;
  bool showsOutline_;
  QString initials_;
  QImage image_;
  std::optional<std::string> imageBytes_;
};

// The hero: the photo control, the name, the e-mail shortened in the middle, the photo error, and
// the "Verified" badge.
class ProfileIdentityHero final : public ProfileGlassSurface {
 public:
  explicit ProfileIdentityHero(QWidget* photoControl, QWidget* parent = nullptr);
  void set(const std::string& displayName, const std::string& email, bool isVerified,
           const std::optional<std::string>& photoPreparationError);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elideEmail();
  QLabel* name_;
  QLabel* email_;
  QLabel* error_;
  QLabel* verified_;
  QString fullEmail_;
};

enum class ProfileButtonLook { prominent, glass, destructive, compact };
// A button in one of the sheets' looks; `circular` for the symbol-only compact buttons.
QPushButton* makeProfileButton(const std::string& title, const std::string& systemImage, ProfileButtonLook look,
                               const std::string& identifier, bool circular = false);
// The buttons' looks for a whole sheet, in its palette (one style sheet, parsed once).
QString profileStyleSheet(const QPalette& palette);
// A plain caption-size text in the secondary colour.
QLabel* makeProfileCaption(const std::string& text, const std::string& identifier = "");
// A small rounded label in `color` on a faint tint of it.
QLabel* makeProfileBadge(const std::string& text, const QColor& color, const std::string& identifier = "");
QLineEdit* makeProfileTextField(const std::string& placeholder, const std::string& accessibilityLabel,
                                const std::string& identifier);
// The widgets side by side, top-aligned; `stretchFirst` pushes them to the end.
QWidget* profileRow(std::initializer_list<QWidget*> widgets, int spacing, bool stretchFirst = false);
// A column of rows rebuilt only when what they show changed: the caller names that by a key.
class ProfileRowList final : public QWidget {
 public:
  explicit ProfileRowList(int spacing = -1, QWidget* parent = nullptr);
  // False while `key` is what the rows show; otherwise empties them for the caller to add anew.
  bool replaceRows(std::string key);
  QVBoxLayout* rows() const { return rows_; }

 private:
  QVBoxLayout* rows_;
  std::string shownKey_;
};
// A date of the account service in the user's locale and time zone; "Date unavailable" otherwise.
std::string profileUserDate(const std::string& rfc3339, UserFacingDateTimeFormatter::Style style);

}  // namespace velmora::mac
