#pragma once
// The small builders the sign-in screen's steps share: texts, error lines, the feedback symbol and
// the secure-field settings. Internal to the sign-in screen's sources.

#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <optional>
#include <string>
#include "qt_text.hpp"

namespace velmora::mac::auth_widgets {

// An envelope for a registration's status, an exclamation mark in a circle for an error.
QPixmap feedbackSymbol(bool envelope, qreal scale);
// Hidden until it has a message.
QLabel* errorLabel(const QString& identifier, QWidget* parent);
void showMessage(QLabel* label, const std::optional<std::string>& message);
void makeSecure(QLineEdit* field, bool revealed);

}  // namespace velmora::mac::auth_widgets
