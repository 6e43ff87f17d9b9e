/*
 * Builds and paints the widgets that make up the profile pages. A rounded, translucent surface is
 * the base of the sections, the inline error and the identity hero, which add their content to its
 * column. Callers push state in through setters, and the widgets repaint or change their labels
 * from it. Colours come from the palette or the system colours; buttons merely carry properties,
 * and get their look once the text from profileStyleSheet is set on an ancestor or the
 * application.
 */
#include "profile/profile_components.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QTimeZone>

#include "overview_controls.hpp"
#include "pages.hpp"
#include "support/unicode.hpp"
#include "system_colors.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

namespace P = OverviewAppearancePalette;

// The base font must be sized in points, since pointSizeF is -1 for a font sized in pixels. A 12
// pt base at 1.25 gives 15 pt.
QFont scaled(const QFont& base, qreal scale, QFont::Weight weight) {
  QFont font = base;
  font.setPointSizeF(base.pointSizeF() * scale);
  font.setWeight(weight);
  return font;
}

// Sets both text roles so that labels and buttons can share it. The colour is fixed on this widget
// and stays when the application palette changes later.
void setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::ButtonText, color);
  widget->setPalette(palette);
}

}  // namespace

QString profileText(const std::string& text) { return QString::fromStdString(text); }

QColor profileAccentColor(const QPalette& palette) { return palette.color(QPalette::Highlight); }

// Lightness runs from 0 to 255, so a window colour in the lower half counts as dark.
bool profileIsDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

// ---- Surfaces ---------------------------------------------------------------------------------------

ProfileGlassSurface::ProfileGlassSurface(int cornerRadius, int padding, std::optional<QColor> borderTint,
                                         QWidget* parent)
    : QFrame(parent), cornerRadius_(cornerRadius), borderTint_(borderTint), column_(new QVBoxLayout(this)) {
  column_->setContentsMargins(padding, padding, padding, padding);
  column_->setSpacing(0);
  // Takes the width it is offered, while its height follows the content.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ProfileGlassSurface::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  const bool dark = profileIsDark(pal);
  QPainterPath shape;
  // The half-pixel inset centres the thin edge stroke inside the widget: a 200 by 80 surface gets
  // an outline from 0.5 to 199.5 across, so the stroke is not cut off at the border.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius_, cornerRadius_);
  // The opaque fallback of the glass: the control background lifted a little from the window.
  QColor fill = systemColor(SystemColor::controlBackground, pal);
  // Replaces the colour's own alpha; more of the background shows through in dark mode.
  fill.setAlphaF(dark ? 0.72 : 0.82);
  painter.fillPath(shape, fill);
  QColor edge = P::separator(pal);
  edge.setAlphaF(0.5);
  painter.setPen(QPen(edge, 0.75));
  painter.drawPath(shape);
  if (borderTint_) {
    QColor tint = *borderTint_;
    // The caller's alpha is overwritten, so just the hue of borderTint matters.
    tint.setAlphaF(0.3);
    QPainterPath inner;
    // Half a pixel further in than the outer shape, with a radius smaller by the same half, so the
    // two curves stay concentric.
    inner.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), cornerRadius_ - 0.5, cornerRadius_ - 0.5);
    painter.setPen(QPen(tint, 1));
    painter.drawPath(inner);
  }
}

ProfileLiquidBackground::ProfileLiquidBackground(QWidget* parent) : QWidget(parent) {
  // Lets clicks pass to whatever lies beneath the backdrop.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ProfileLiquidBackground::setReducesTransparency(bool reduces) {
  reducesTransparency_ = reduces;
  update();
}

void ProfileLiquidBackground::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPalette& pal = palette();
  // The gradient colours are translucent, so an opaque base has to go down first. With reduced
  // transparency this base is the whole background.
  painter.fillRect(rect(), systemColor(SystemColor::windowBackground, pal));
  if (reducesTransparency_) return;
  const bool dark = profileIsDark(pal);
  // Runs from corner to corner, accent to neutral to a weaker accent. The alphas are higher in
  // dark mode, where a faint tint is harder to see.
  QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
  QColor first = profileAccentColor(pal);
  first.setAlphaF(dark ? 0.16 : 0.10);
  QColor middle = systemColor(SystemColor::controlBackground, pal);
  middle.setAlphaF(0.35);
  QColor last = profileAccentColor(pal);
  last.setAlphaF(dark ? 0.10 : 0.06);
  gradient.setColorAt(0, first);
  gradient.setColorAt(0.5, middle);
  gradient.setColorAt(1, last);
  painter.fillRect(rect(), gradient);
}

// ---- Section, field, error --------------------------------------------------------------------------

ProfileSettingsSection::ProfileSettingsSection(const std::string& title, const std::optional<std::string>& subtitle,
                                               const QColor& subtitleColor, const std::string& systemImage,
                                               QWidget* parent)
    : ProfileGlassSurface(18, 17, std::nullopt, parent) {
  // Overrides the surface's zero spacing to separate the header from the content.
  column()->setSpacing(14);
  auto* headerHolder = new QWidget;
  // Kept as a member so that setHeaderAccessory can append to this row after construction.
  header_ = new QHBoxLayout(headerHolder);
  header_->setContentsMargins(0, 0, 0, 0);
  header_->setSpacing(10);
  auto* symbol = new QLabel(symbolGlyph(systemImage));
  symbol->setFixedSize(24, 24);
  symbol->setAlignment(Qt::AlignCenter);
  symbol->setFont(scaled(symbol->font(), 1.25, QFont::DemiBold));
  setTextColor(symbol, profileAccentColor(symbol->palette()));
  symbol->setAccessibleName({});
  header_->addWidget(symbol, 0, Qt::AlignVCenter);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* heading = new QLabel(profileText(title));
  heading->setFont(scaled(heading->font(), 1.0, QFont::DemiBold));
  heading->setAccessibleName(profileText(title));
  heading->setAccessibleDescription(QStringLiteral("heading"));
  titles->addWidget(heading);
  subtitle_ = new QLabel;
  subtitle_->setWordWrap(true);
  subtitle_->setFont(scaled(subtitle_->font(), 0.85, QFont::Normal));
  setTextColor(subtitle_, subtitleColor);
  titles->addWidget(subtitle_);
  header_->addLayout(titles, 1);
  column()->addWidget(headerHolder);
  content_ = new QVBoxLayout;
  content_->setSpacing(10);
  column()->addLayout(content_);
  // Comes last, once the layouts have given the label a parent: showing a widget without one would
  // open it as a window of its own.
  setSubtitle(subtitle);
}

// The titles take all the stretch, so the accessory lands at the trailing edge. A second call adds
// another widget beside the first; it does not replace it.
void ProfileSettingsSection::setHeaderAccessory(QWidget* accessory) { header_->addWidget(accessory, 0, Qt::AlignVCenter); }

void ProfileSettingsSection::setSubtitle(const std::optional<std::string>& subtitle) {
  // An empty subtitle counts as none, so the hidden label leaves no blank line under the title.
  const bool shown = subtitle && !subtitle->empty();
  subtitle_->setText(shown ? profileText(*subtitle) : QString());
  subtitle_->setVisible(shown);
}

ProfileLabeledField::ProfileLabeledField(const std::string& title, QWidget* content,
                                         const std::optional<std::string>& errorAccessibilityIdentifier,
                                         QWidget* parent)
    : QWidget(parent), title_(title) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(5);
  auto* heading = new QLabel(profileText(title));
  heading->setFont(scaled(heading->font(), 0.85, QFont::Normal));
  setTextColor(heading, P::secondaryLabel(heading->palette()));
  column->addWidget(heading);
  // The layout makes this field the parent of content, which from then on is deleted with it.
  column->addWidget(content);
  error_ = new QLabel;
  error_->setWordWrap(true);
  error_->setFont(scaled(error_->font(), 0.85, QFont::Normal));
  setTextColor(error_, systemColor(SystemColor::red, error_->palette()));
  if (errorAccessibilityIdentifier) error_->setObjectName(profileText(*errorAccessibilityIdentifier));
  // An explicit hide lasts when the parent is shown later, so the field opens without a gap for
  // the error.
  error_->hide();
  column->addWidget(error_);
}

void ProfileLabeledField::setErrorMessage(const std::optional<std::string>& message) {
  // Only an absent message hides the error; an empty string still shows the symbol.
  if (!message) {
    error_->hide();
    error_->clear();
    return;
  }
  error_->setText(symbolGlyph("exclamationmark.circle.fill") + QStringLiteral("  ") + profileText(*message));
  // Names the field and leaves out the symbol: title "Email" with message "Required" is read as
  // "Email error: Required".
  error_->setAccessibleName(profileText(title_ + " error: " + *message));
  error_->show();
}

// The border tint comes from a default palette because the widget's own does not exist while its
// base is being constructed.
ProfileInlineError::ProfileInlineError(QWidget* parent)
    : ProfileGlassSurface(14, 12, systemColor(SystemColor::red, QPalette()), parent) {
  setObjectName("profile-inline-error");
  label_ = new QLabel;
  label_->setWordWrap(true);
  column()->addWidget(label_);
}

// Changes text and accessible names only; showing or hiding the surface is left to the caller. The
// surface and its label get the same name, without the symbol.
void ProfileInlineError::setMessage(const std::string& message) {
  label_->setText(symbolGlyph("exclamationmark.triangle.fill") + QStringLiteral("  ") + profileText(message));
  setAccessibleName(profileText("Profile error: " + message));
  label_->setAccessibleName(accessibleName());
}

// ---- Avatar and hero --------------------------------------------------------------------------------

ProfileAvatarView::ProfileAvatarView(int size, int fontSize, bool showsOutline, QWidget* parent)
    : QWidget(parent), size_(size), fontSize_(fontSize), showsOutline_(showsOutline) {
  setFixedSize(size, size);
  setAccessibleName({});
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Gives paintEvent the letter "A" to draw until set() supplies a user.
  initials_ = initials(std::nullopt);
}

// Picks the trimmed display name, then the email, and "A" when there is no user. Two or more words
// give the first letters of the first two, so "Jo Ann Doe" becomes "JA"; a single word gives its
// first two characters, so "Sam" becomes "SA". An empty name and email leave the initials empty.
QString ProfileAvatarView::initials(const std::optional<AccountUser>& user) {
  std::string name = "A";
  if (user) {
    // The view points into the user's own display name, which outlives it here; the chosen text is
    // then copied into name.
    const std::string_view trimmed = user->displayName ? text::trim(*user->displayName) : std::string_view();
    name = trimmed.empty() ? user->email : std::string(trimmed);
  }
  const auto words = text::split_white_space(name);
  std::string letters;
  if (words.size() < 2) letters = unicode::characterPrefix(name, 2);
  else letters = unicode::characterPrefix(words[0], 1) + unicode::characterPrefix(words[1], 1);
  return QString::fromStdString(letters).toUpper();
}

void ProfileAvatarView::set(const std::optional<AccountUser>& user, const std::optional<std::string>& imageBytes) {
  initials_ = initials(user);
  // Compares the contents, so passing the same photo again costs no decode. The bytes are recorded
  // before decoding, so data that fails to decode is not retried on every call; image_ then stays
  // null and the initials are drawn.
  if (imageBytes != imageBytes_) {
    imageBytes_ = imageBytes;
    image_ = QImage();
    // The store keeps bytes it already bounded; decode them once a change.
    if (imageBytes) image_.loadFromData(reinterpret_cast<const uchar*>(imageBytes->data()),
                                        static_cast<int>(imageBytes->size()));
  }
  update();
}

void ProfileAvatarView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath circle;
  circle.addEllipse(QRectF(0, 0, size_, size_));
  // The clip rounds both the gradient and the photo, which are drawn as plain squares.
  painter.setClipPath(circle);
  const QColor accent = profileAccentColor(palette());
  QLinearGradient gradient(0, 0, size_, size_);
  QColor faded = accent;
  faded.setAlphaF(0.62);
  gradient.setColorAt(0, accent);
  gradient.setColorAt(1, faded);
  // Painted even when there is a photo, so its transparent areas show the accent colour.
  painter.fillRect(rect(), gradient);
  if (!image_.isNull()) {
    // Scaled to fill the square, centred.
    const QImage filled = image_.scaled(size_ * devicePixelRatioF(), size_ * devicePixelRatioF(),
                                        Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // Works in device pixels to stay sharp on dense screens. A 40-point avatar at ratio 2 needs 80
    // pixels: a 1024 by 512 photo is scaled to 160 by 80, and the source square starts at x = 40,
    // cutting 40 pixels from each side.
    const QRectF source((filled.width() - size_ * devicePixelRatioF()) / 2,
                        (filled.height() - size_ * devicePixelRatioF()) / 2, size_ * devicePixelRatioF(),
                        size_ * devicePixelRatioF());
    painter.drawImage(QRectF(0, 0, size_, size_), filled, source);
  } else {
    QFont font = this->font();
    // A fontSize of 0 or less means derive it from the avatar: size 40 gives 14 pixels, while size
    // 24 would give 8 and is raised to 11.
    font.setPixelSize(fontSize_ > 0 ? fontSize_ : std::max(11, static_cast<int>(size_ * 0.35)));
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter, initials_);
  }
  if (showsOutline_) {
    // The clip is lifted so that it cannot roughen the outline's outer edge; the half-pixel inset
    // keeps the line within the widget.
    painter.setClipping(false);
    painter.setPen(QPen(QColor(255, 255, 255, 71), 1));
    painter.drawEllipse(QRectF(0.5, 0.5, size_ - 1, size_ - 1));
  }
}

ProfileIdentityHero::ProfileIdentityHero(QWidget* photoControl, QWidget* parent)
    : ProfileGlassSurface(20, 18, std::nullopt, parent) {
  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  // The layout reparents the photo control, so the hero owns it from here on.
  row->addWidget(photoControl, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  name_ = new QLabel;
  name_->setObjectName("profile-hero-name");
  name_->setFont(scaled(name_->font(), 1.35, QFont::DemiBold));
  texts->addWidget(name_);
  email_ = new QLabel;
  email_->setObjectName("profile-hero-email");
  setTextColor(email_, P::secondaryLabel(email_->palette()));
  email_->setMinimumWidth(40);
  // Ignoring the size hint stops a long address from widening the hero. It also keeps the
  // shortened text from influencing the width it was shortened to fit.
  email_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  texts->addWidget(email_);
  error_ = new QLabel;
  error_->setObjectName("profile-photo-preparation-error");
  error_->setWordWrap(true);
  error_->setFont(scaled(error_->font(), 0.85, QFont::Normal));
  setTextColor(error_, systemColor(SystemColor::red, error_->palette()));
  texts->addWidget(error_);
  row->addLayout(texts, 1);
  verified_ = new QLabel(symbolGlyph("checkmark.seal.fill") + QStringLiteral(" Verified"));
  verified_->setObjectName("profile-verified");
  verified_->setFont(scaled(verified_->font(), 0.85, QFont::DemiBold));
  const QColor green = systemColor(SystemColor::green, verified_->palette());
  verified_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,0.10); border-radius: 12px;"
                                          " padding: 6px 10px; }")
                               .arg(green.name())
                               .arg(green.red())
                               .arg(green.green())
                               .arg(green.blue()));
  row->addWidget(verified_, 0, Qt::AlignVCenter);
  column()->addLayout(row);
}

void ProfileIdentityHero::set(const std::string& displayName, const std::string& email, bool isVerified,
                              const std::optional<std::string>& photoPreparationError) {
  name_->setText(profileText(displayName));
  // The full address is kept apart because the label holds the shortened form. It feeds every
  // later shortening and the accessible name, so a screen reader gets the whole address.
  fullEmail_ = profileText(email);
  email_->setAccessibleName(fullEmail_);
  elideEmail();
  error_->setVisible(photoPreparationError.has_value());
  error_->setText(photoPreparationError ? profileText(*photoPreparationError) : QString());
  verified_->setVisible(isVerified);
}

void ProfileIdentityHero::resizeEvent(QResizeEvent* event) {
  ProfileGlassSurface::resizeEvent(event);
  // Shortens again from fullEmail_, so a wider hero can bring back characters that a narrower one
  // had cut.
  elideEmail();
}

void ProfileIdentityHero::elideEmail() {
  // One line, shortened in the middle: the start and the domain stay readable.
  email_->setText(email_->fontMetrics().elidedText(fullEmail_, Qt::ElideMiddle, std::max(40, email_->width())));
}

// ---- Buttons ----------------------------------------------------------------------------------------

QPushButton* makeProfileButton(const std::string& title, const std::string& systemImage, ProfileButtonLook look,
                               const std::string& identifier, bool circular) {
  QString label = systemImage.empty() ? QString() : symbolGlyph(systemImage);
  // A circular button shows the symbol alone; its title survives as the accessible name below.
  // Otherwise two spaces separate symbol and title, and are left out when there is no symbol.
  if (!title.empty() && !circular) label += (label.isEmpty() ? QString() : QStringLiteral("  ")) + profileText(title);
  auto* button = new QPushButton(label);
  if (!identifier.empty()) button->setObjectName(profileText(identifier));
  if (!title.empty()) button->setAccessibleName(profileText(title));
  // The look comes from the sheet's one style sheet (profileStyleSheet), read by property.
  static const char* const looks[] = {"prominent", "glass", "destructive", "compact"};
  // Indexed by the enum's value, so the order of the words must follow ProfileButtonLook. A new
  // look needs a word here and matching rules in profileStyleSheet.
  button->setProperty("profileLook", looks[static_cast<int>(look)]);
  if (circular) {
    // The style sheet has a circle rule for the compact look only; its 17 px radius is half of the
    // 34 set here, so changing one means changing the other.
    button->setProperty("profileShape", "circle");
    button->setFixedSize(34, 34);
  }
  return button;
}

// The colours are baked into the text, so a palette change takes effect only when the sheet is
// built and set again.
QString profileStyleSheet(const QPalette& pal) {
  const QColor accent = profileAccentColor(pal);
  const QColor red = systemColor(SystemColor::red, pal);
  // A bare triple, so each rule can add its own alpha: 0.08 for a fill, 0.18 for a border, 0.35
  // for disabled text.
  const QString ink = profileIsDark(pal) ? QStringLiteral("255,255,255") : QStringLiteral("0,0,0");
  const QString rgb = QStringLiteral("%1,%2,%3");
  const QString accentRGB = rgb.arg(accent.red()).arg(accent.green()).arg(accent.blue());
  const QString redRGB = rgb.arg(red.red()).arg(red.green()).arg(red.blue());
  // One arg call with all five strings fills the placeholders in a single pass, so a number can
  // recur and inserted text is never searched for placeholders. The selectors match the property
  // values that makeProfileButton sets.
  return QStringLiteral(
             "QPushButton[profileLook=\"prominent\"] { background: %1; color: white; border: none; border-radius: 8px;"
             " padding: 5px 14px; font-weight: 600; }"
             " QPushButton[profileLook=\"prominent\"]:disabled { background: rgba(%2,0.35); color: rgba(255,255,255,0.7); }"
             " QPushButton[profileLook=\"glass\"] { background: rgba(%3,0.08); border: 1px solid rgba(%3,0.18);"
             " border-radius: 8px; padding: 4px 12px; }"
             " QPushButton[profileLook=\"glass\"]:disabled { color: rgba(%3,0.35); }"
             " QPushButton[profileLook=\"destructive\"] { background: rgba(%4,0.14); color: %5; border: none;"
             " border-radius: 15px; padding: 6px 12px; font-weight: 600; }"
             " QPushButton[profileLook=\"destructive\"]:disabled { color: rgba(%4,0.45); }"
             " QPushButton[profileLook=\"compact\"] { background: rgba(%3,0.07); border: 1px solid rgba(%3,0.14);"
             " border-radius: 15px; padding: 6px 12px; font-weight: 600; }"
             " QPushButton[profileLook=\"compact\"][profileShape=\"circle\"] { border-radius: 17px; padding: 0; }"
             " QPushButton[profileLook=\"compact\"]:disabled { color: rgba(%3,0.35); }")
      .arg(accent.name(), accentRGB, ink, redRGB, red.name());
}

QLabel* makeProfileCaption(const std::string& text, const std::string& identifier) {
  auto* label = new QLabel(profileText(text));
  if (!identifier.empty()) label->setObjectName(profileText(identifier));
  label->setWordWrap(true);
  label->setFont(scaled(label->font(), 0.85, QFont::Normal));
  setTextColor(label, P::secondaryLabel(label->palette()));
  return label;
}

QLabel* makeProfileBadge(const std::string& text, const QColor& color, const std::string& identifier) {
  auto* label = new QLabel(profileText(text));
  if (!identifier.empty()) label->setObjectName(profileText(identifier));
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.8);
  font.setWeight(QFont::DemiBold);
  label->setFont(font);
  // name() drops any alpha, so the text is opaque even for a translucent colour; the background
  // uses the same colour at 0.11.
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,0.11); border-radius: 8px;"
                                      " padding: 2px 7px; }")
                           .arg(color.name())
                           .arg(color.red())
                           .arg(color.green())
                           .arg(color.blue()));
  return label;
}

QLineEdit* makeProfileTextField(const std::string& placeholder, const std::string& accessibilityLabel,
                                const std::string& identifier) {
  auto* field = new QLineEdit;
  field->setPlaceholderText(profileText(placeholder));
  // Set separately because the placeholder disappears once the user types.
  field->setAccessibleName(profileText(accessibilityLabel));
  field->setObjectName(profileText(identifier));
  return field;
}

// ---- Rows and dates ---------------------------------------------------------------------------------

QWidget* profileRow(std::initializer_list<QWidget*> widgets, int spacing, bool stretchFirst) {
  // Returned without a parent, so the caller must place it in a layout or own it. The widgets
  // passed in become its children.
  auto* holder = new QWidget;
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(spacing);
  // The leading stretch absorbs the spare width and pushes the widgets to the trailing edge.
  if (stretchFirst) line->addStretch(1);
  for (auto* widget : widgets) line->addWidget(widget, 0, Qt::AlignTop);
  return holder;
}

ProfileRowList::ProfileRowList(int spacing, QWidget* parent) : QWidget(parent), rows_(new QVBoxLayout(this)) {
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(spacing);
}

// The key stands for the content of the rows. If it equals the last one, the rows stay and the
// result is false; otherwise the list is emptied and true tells the caller to add the new rows. A
// key must therefore cover everything the rows display, or a change will not appear.
bool ProfileRowList::replaceRows(std::string key) {
  if (key == shownKey_) return false;
  shownKey_ = std::move(key);
  // takeAt returns null once the layout is empty, which ends the loop.
  while (auto* item = rows_->takeAt(0)) {
    // Out of the tree at once (a lookup never finds a stale row); deleted once its events are done.
    if (auto* widget = item->widget()) {
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    // takeAt hands over the layout item, and deleting it does not delete its widget, so the two
    // are released separately. Rows should be widgets: the children of a nested layout would
    // remain on the list.
    delete item;
  }
  return true;
}

std::string profileUserDate(const std::string& rfc3339, UserFacingDateTimeFormatter::Style style) {
  // Locale and time zone are read on each call, so a changed system setting shows the next time a
  // date is formatted. When the formatter gives no text, a fixed phrase takes its place.
  const auto text = UserFacingDateTimeFormatter::string(rfc3339, style, QLocale::system().name().toStdString(),
                                                        QTimeZone::systemTimeZoneId().toStdString());
  return text.value_or("Date unavailable");
}

}  // namespace velmora::mac
