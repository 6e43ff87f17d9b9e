#pragma once
// The settings window's building blocks: the scrolling page with its title, the rounded group,
// the toggle row (with its information icon), the switch it carries, the inline feedback line, the
// row divider, the channel logos and the secondary action button. Each holds only what it is given.

#include <QAbstractButton>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

namespace velmora::mac {

// A switch drawn as the system draws one: a capsule whose knob sits right when on.
class SettingsSwitch final : public QCheckBox {
 public:
  explicit SettingsSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {38, 22}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// A scrolling page: the title, then `content`, at most 700 wide.
QWidget* makeSettingsPage(const std::string& title, const std::string& identifier, QWidget* content);

// A rounded group; with a title it starts with the title and a divider.
class SettingsGroup final : public QFrame {
 public:
  explicit SettingsGroup(const std::optional<std::string>& title = std::nullopt, QWidget* parent = nullptr);
  void add(QWidget* widget) { column_->addWidget(widget); }
  void addDivider();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* column_;
};

// The row's information text behind an "info.circle" icon, shown while the pointer rests on it.
class SettingsInformationIcon final : public QLabel {
 public:
  SettingsInformationIcon(const std::string& text, const std::string& accessibilityLabel,
                          const std::string& identifier, QWidget* parent = nullptr);
};

struct SettingsToggleRowSpec {
  std::string title;
  std::optional<std::string> supportingText;
  std::optional<std::string> informationText;
  std::string informationAccessibilityLabel;
  bool isOn = false;
  bool isEnabled = true;
  bool isBusy = false;
  std::string identifier;
  std::function<void(bool)> setOn;
  std::optional<std::string> accessibilityHelp = std::nullopt;
  // A status badge in the accent tone after the title.
  std::optional<std::string> badge = std::nullopt;
};
QWidget* makeSettingsToggleRow(const SettingsToggleRowSpec& spec);

enum class SettingsTone { secondary, green, orange, red, accent };
QColor settingsToneColor(SettingsTone tone, const QPalette& palette);

// A small capsule label: the text in the tone's colour on the tone at 12 % opacity.
class SettingsStatusBadge final : public QLabel {
 public:
  SettingsStatusBadge(const std::string& text, SettingsTone tone, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SettingsTone tone_;
};

// The message in `tone`, with the actions (may be null) after it or, when narrow, below it.
QWidget* makeSettingsInlineFeedback(const std::string& message, SettingsTone tone, QWidget* actions);

QWidget* makeSettingsRowDivider();

enum class SettingsChannelLogo { systemNotifications, telegram, webex, teams };
// The channel's logo in a 34 by 34 frame.
QWidget* makeSettingsChannelLogo(SettingsChannelLogo logo);

// A secondary action button: a bordered button with the symbol's glyph before the title.
QPushButton* makeSettingsSecondaryButton(const std::string& title, const std::string& systemImage,
                                         const std::string& identifier, std::function<void()> action);

// A header text: the headline font, marked for assistive technology as a header.
QLabel* makeSettingsHeadline(const std::string& text, const std::string& identifier = "");

}  // namespace velmora::mac
