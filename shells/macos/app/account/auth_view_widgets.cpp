/*
 * Builds the labelled, styled inputs that the sign-in steps are put together from and ties them to
 * the state in screen_. An input starts from the stored value, and the user's edits go back
 * through the screen's handlers. The password input is made by a factory, so that a line can be
 * built for the hidden or the revealed state from the same stored text. The email and password
 * builders also keep pointers to what they made, and later updates work through those.
 */
#include "account/auth_view_widgets.hpp"

#include <QPainter>
#include <QVBoxLayout>

#include "account/account_screen_style.hpp"
#include "account/auth_view.hpp"
#include "password_visibility_field.hpp"

namespace velmora::mac {

namespace auth_widgets {

// The pixmap has 14 by 14 logical units: at scale 2 it holds 28 by 28 pixels. The ratio is set
// before the painter is opened, so the coordinates below stay in the 14-unit space at any scale.
QPixmap feedbackSymbol(bool envelope, qreal scale) {
  QPixmap pixmap(QSize(14, 14) * scale);
  pixmap.setDevicePixelRatio(scale);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  if (envelope) {
    p.setPen(QPen(accountAccentColor(), 1.3));
    p.drawRoundedRect(QRectF(1, 3, 12, 9), 1.5, 1.5);
    p.drawPolyline(QPolygonF({QPointF(1.5, 3.5), QPointF(7, 8), QPointF(12.5, 3.5)}));
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 59, 48));
    p.drawEllipse(QRectF(0.5, 0.5, 13, 13));
    // The round cap matters for the drawPoint below, which becomes a round dot as wide as the pen.
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(7, 3.8), QPointF(7, 8));
    p.drawPoint(QPointF(7, 10.6));
  }
  return pixmap;
}

QLabel* errorLabel(const QString& identifier, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(identifier);
  label->setWordWrap(true);
  QPalette red = label->palette();
  red.setColor(QPalette::WindowText, QColor(255, 59, 48));
  label->setPalette(red);
  label->hide();
  return label;
}

// Accepts a null label, so callers need not know whether the current step has one. Without a
// message the label is hidden but keeps its old text; a repeated message is not set again.
void showMessage(QLabel* label, const std::optional<std::string>& message) {
  if (!label) return;
  label->setVisible(message.has_value());
  if (message && label->text() != qs(*message)) {
    label->setText(qs(*message));
    label->setAccessibleName(label->text());
  }
}

// The secure fields keep their typed text out of every accessible text.
void makeSecure(QLineEdit* field, bool revealed) {
  field->setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
  // The hints stay on when the text is revealed, so input methods go on treating it as sensitive
  // and offer no predictions.
  field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
}

}  // namespace auth_widgets

using namespace auth_widgets;

// Only reads the string behind text, to fill the new line; storing later edits is left to the
// caller, who connects the signal.
QLineEdit* AuthView::secureField(const QString& identifier, const QString& placeholder, const QString& hint,
                                 bool revealed, std::string* text) {
  auto* field = new QLineEdit;
  field->setObjectName(identifier);
  field->setPlaceholderText(placeholder);
  field->setAccessibleName(placeholder);
  field->setAccessibleDescription(hint);
  styleAccountTextField(field);
  // The echo mode is set before the text goes in, so a stored password is not put into a line that
  // still shows it.
  makeSecure(field, revealed);
  field->setText(qs(*text));
  field->installEventFilter(this);
  return field;
}

// With a non-null error, a hidden error line is added under the content and handed back through
// the pointer; with null, errorIdentifier is not used. The layout moves content under the returned
// box, which then owns it.
QWidget* AuthView::labeledField(const QString& title, QWidget* content, QLabel** error,
                                const QString& errorIdentifier) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* label = new QLabel(title, box);
  QFont medium = label->font();
  medium.setWeight(QFont::Medium);
  label->setFont(medium);
  column->addWidget(label);
  column->addWidget(content);
  if (error) {
    *error = errorLabel(errorIdentifier, box);
    column->addWidget(*error);
  }
  return box;
}

// The member pointer chooses which setter receives the edits, and its effects are run at once.
// Setting email_ and emailError_ here lets one update method serve both forms that have an email
// line.
QWidget* AuthView::emailField(const QString& description, AuthEffects (AuthScreen::*edited)(const std::string&)) {
  auto* email = new QLineEdit;
  email->setObjectName("auth-email");
  email->setPlaceholderText("name@example.com");
  email->setAccessibleName("Email");
  email->setAccessibleDescription(description);
  styleAccountTextField(email);
  email->setText(qs(screen_.flow.email()));
  email->installEventFilter(this);
  QObject::connect(email, &QLineEdit::textEdited, this,
                   [this, edited](const QString& text) { run((screen_.*edited)(text.toStdString())); });
  email_ = email;
  QLabel* error = nullptr;
  auto* field = labeledField("Email", email, &error, "auth-email-error");
  emailError_ = error;
  return field;
}

// Makes the password field for both the sign-in and the registration step. The factory keeps its
// own copy of hint, since it can be called again after this method has returned.
PasswordVisibilityField* AuthView::accountPasswordField(const QString& hint) {
  auto* field = new PasswordVisibilityField(
      "auth-password-visibility-toggle",
      [this, hint](bool revealed) -> QWidget* {
        auto* line = secureField("auth-password", "Password", hint, revealed, &screen_.passwordInput);
        QObject::connect(line, &QLineEdit::textEdited, this,
                         [this](const QString& text) { run(screen_.handlePasswordChange(text.toStdString())); });
        return line;
      },
      [this](bool) {
        // The visible text goes through the same handler as a typed change before focus is asked
        // for, so the stored password matches the field after a toggle.
        run(screen_.handlePasswordChange(livePassword()));
        deferFocus(AuthField::password);
      });
  passwordField_ = field;
  return field;
}

}  // namespace velmora::mac
