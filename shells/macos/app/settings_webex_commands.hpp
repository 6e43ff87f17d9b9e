#pragma once
// The Webex group's reference card of the bot's text commands, one row each with a copy button.
// A press copies the command through the page's action, shows a check mark until 2 s after the
// last press, and tells assistive technology that the command was copied.

#include <QLabel>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <string>

#include "settings/settings_presentation.hpp"

namespace velmora::mac {

class WebexCommandCopyButton final : public QToolButton {
 public:
  WebexCommandCopyButton(NotificationsSettingsPresentation::WebexCommandReference command,
                         std::function<void(const std::string&)> copyCommand, QLabel* announcement,
                         QWidget* parent = nullptr);
  bool isCopied() const { return copied_; }

 private:
  void copyDisplayedCommand();
  void show(bool copied);

  NotificationsSettingsPresentation::WebexCommandReference command_;
  std::function<void(const std::string&)> copyCommand_;
  QLabel* announcement_;
  QTimer reset_;
  bool copied_ = false;
};

// The card; `copyCommand` puts a command's text on the clipboard.
QWidget* makeWebexCommandList(std::function<void(const std::string&)> copyCommand);

}  // namespace velmora::mac
