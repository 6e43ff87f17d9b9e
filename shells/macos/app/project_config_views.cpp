// The configuration area's pickers, port and company editors and the Minimal UI Theme switch.

#include "project_config_views.hpp"

#include <QAccessible>
#include <QCheckBox>
#include <QEvent>
#include <QFocusEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <map>

#include "overview_controls.hpp"
#include "plain_label.hpp"
#include "platform/app_bundle.hpp"
#include "project_config_object_names.hpp"
#include "project_config_sheets.hpp"
#include "projects_help_icon.hpp"
#include "shell/about_panel.hpp"
#include "system_colors.hpp"

namespace velmora::mac {

namespace {

namespace C = ProjectConfigObjectNames;
namespace P = OverviewAppearancePalette;

// Model strings are read as UTF-8 here, and toStdString in the edit handlers turns typed text back
// into UTF-8, so names outside ASCII survive the round trip.
QString cfgText(const std::string& text) { return QString::fromStdString(text); }

QLabel* cfgLabel(const QString& text, bool secondary, qreal scale = 1.0) {
  return scaledPlainLabel(text, scale, secondary, std::nullopt);
}

// Lays the widgets out from the left at their own widths, with the stretch at the end taking the
// spare room. The layout makes them children of the holder, but the holder has no parent yet, so
// the caller must put it into a layout or delete it.
QWidget* cfgRow(std::initializer_list<QWidget*> widgets, int spacing) {
  auto* holder = new QWidget;
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(spacing);
  for (auto* w : widgets) line->addWidget(w, 0, Qt::AlignVCenter);
  line->addStretch(1);
  return holder;
}

// Tells assistive clients that a value changed. The event may live on the stack because
// updateAccessibility is done with it when it returns. Call this after the new accessible value is
// set, since a client may read it back at once.
void postValueChanged(QWidget* widget, const QString& value) {
  QAccessibleValueChangeEvent event(widget, value);
  QAccessible::updateAccessibility(&event);
}

// A picker, or its "No …" text when there is nothing to choose.
QWidget* configurationPicker(const IDEConfigurationPickerTexts& texts, const std::vector<std::string>& options,
                             const std::string& selected, bool enabled, const std::string& objectName,
                             const std::string& emptyObjectName, std::function<void(const std::string&)> select) {
  // The callback is moved into the description, so it must not be used here afterwards. An empty
  // result means there is no menu to show, and the text label below stands in for the button.
  auto description = configurationPickerMenu(texts, options, selected, enabled, std::move(select));
  if (!description) {
    auto* none = cfgLabel(cfgText(texts.emptyText), true, 0.85);
    none->setObjectName(cfgText(emptyObjectName));
    none->setFixedWidth(texts.emptyWidth);
    none->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The four texts go in the order tool tip, accessible label, accessible value, accessible
    // help. The explanation is given as both tip and label, so a screen reader hears the reason
    // and not just the short text.
    setControlTexts(none, {texts.emptyHelp, texts.emptyHelp, "", ""});
    return none;
  }
  auto* button = new IDEConfigurationPopUpButton;
  button->setObjectName(cfgText(objectName));
  // The first update fills the items and sets the width before the button enters a layout, so its
  // first size hint already counts.
  button->update(std::move(*description));
  return button;
}

// The titled cell of one picker: the title never truncated, then the picker.
QWidget* pickerCell(const QString& title, QWidget* content) {
  auto* cell = new QWidget;
  auto* line = new QHBoxLayout(cell);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(12);
  auto* label = cfgLabel(title, true, 0.92);
  // The fixed horizontal policy holds the title at its size hint. With a policy that may shrink, a
  // narrow row would cut the title.
  label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  line->addWidget(label);
  // This comes on top of the layout's own spacing: 12 + 8 leaves 20 pixels between title and
  // picker.
  line->addSpacing(8);
  line->addWidget(content);
  line->addStretch(1);
  return cell;
}

QWidget* verticalDivider() {
  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::VLine);
  divider->setFixedHeight(24);
  divider->setAccessibleName("");
  return divider;
}

}  // namespace

// ---- The pop-up button -------------------------------------------------------------------------

IDEConfigurationPopUpButton::IDEConfigurationPopUpButton(QWidget* parent) : QComboBox(parent) {
  // The font must be settled before the first update, because the menu texts are measured with it.
  // The factor applies to the current size, so 13 points become about 11.
  QFont small = font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  setFont(small);
  // With both directions fixed, layouts take exactly what sizeHint returns, and the width worked
  // out by the coordinator is neither stretched nor squeezed.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setSizeAdjustPolicy(QComboBox::AdjustToContentsOnFirstShow);
  // The activated signal comes from a user's choice and not from setCurrentIndex, so showing a new
  // selection in apply does not look like a pick. It also fires when the item already shown is
  // chosen again.
  connect(this, &QComboBox::activated, this, [this](int index) { chosen(index); });
}

// The width comes from the menu state and not from the combo's contents. The height is the native
// one, with 22 as the fallback when the base class reports none.
QSize IDEConfigurationPopUpButton::sizeHint() const {
  const int height = QComboBox::sizeHint().height();
  return {static_cast<int>(state_.preferredControlWidth), height > 0 ? height : 22};
}

// Takes a new description, lets the coordinator bring state_ up to date and report what changed,
// and draws the result through apply. The description is kept because chosen replays it to undo a
// selection the combo box made by itself. This hides QWidget::update, so a plain repaint has to be
// asked for through the base class.
void IDEConfigurationPopUpButton::update(IDEConfigurationMenu description) {
  description_ = std::move(description);
  const QFontMetricsF metrics(font());
  const auto effects = coordinator_.update(
      description_, state_, [&](const std::string& text) { return metrics.horizontalAdvance(cfgText(text)); });
  apply(effects);
}

// Draws state_, which must already be updated. The items are replaced only when the menu was
// rebuilt, while enabling, selection and texts are written each time. This lets a replay of an
// unchanged description still put the combo's index back.
void IDEConfigurationPopUpButton::apply(const ConfigurationMenuUpdate& effects) {
  // While this is set, chosen returns at once, so nothing signalled during the redraw is forwarded
  // as a user's choice.
  applying_ = true;
  if (effects.rebuiltMenu) {
    // An open popup would be showing the rows that are about to be removed, so it is closed first.
    hidePopup();
    clear();
    for (const auto& item : state_.items)
      addItem(cfgText(item.title), item.representedObject ? QVariant(cfgText(*item.representedObject)) : QVariant());
    ++menuBuilds_;
  }
  // QComboBox has no call to disable a single item, so this goes through its default standard item
  // model. A model of another type is left alone, and the row count bounds the loop.
  if (auto* items = qobject_cast<QStandardItemModel*>(model()))
    for (int i = 0; i < static_cast<int>(state_.items.size()) && i < items->rowCount(); ++i)
      items->item(i)->setEnabled(state_.items[static_cast<std::size_t>(i)].isEnabled);
  // Needed after each rebuild, because the first item added to an empty combo box becomes current
  // by itself. Without a selected item, -1 leaves the box showing none.
  setCurrentIndex(state_.selectedIndex ? static_cast<int>(*state_.selectedIndex) : -1);
  setEnabled(state_.isEnabled);
  setControlTexts(this, {state_.toolTip, state_.accessibilityLabel, state_.accessibilityValue, state_.accessibilityHelp});
  // Layouts hold on to the old size hint until they are told that it changed.
  if (effects.widthChanged) updateGeometry();
  // Sent after setControlTexts, so a client that answers the event by asking for the value gets
  // the new one.
  if (effects.valueChanged) postValueChanged(this, cfgText(state_.accessibilityValue));
  applying_ = false;
}

// Passes a user's pick to the coordinator, which reports whether it was forwarded. A negative
// index means no item. The accessible value is rewritten only for a forwarded pick; the combo
// itself is corrected on the next turn of the event loop.
void IDEConfigurationPopUpButton::chosen(int index) {
  if (applying_) return;
  const bool forwarded =
      coordinator_.selectMenuItem(state_, index < 0 ? std::nullopt : std::optional<std::size_t>(index));
  if (forwarded) setAccessibleValue(this, cfgText(state_.accessibilityValue));
  // The combo box moved its own index; a choice the store refused or ignored brings no refresh,
  // so the description's value is shown again unless a refresh replaces it first.
  QTimer::singleShot(0, this, [self = QPointer(this)] {
    // The pick may lead to a page refresh that deletes this button, hence the guarded pointer.
    // Since update takes its argument by value, description_ is copied before the copy is moved
    // back into it.
    if (self) self->update(self->description_);
  });
}

// ---- The port editor ------------------------------------------------------------------------------

IDEApplicationPortEditor::IDEApplicationPortEditor(const std::string& projectID, const std::string& applicationName,
                                                   std::uint16_t confirmedPort,
                                                   std::function<void(std::uint16_t)> setPort, QWidget* parent)
    : QWidget(parent), model_(projectID + std::string(1, '\0') + applicationName, confirmedPort),
      setPort_(std::move(setPort)) {
  // The model's key, built above, joins the project ID and the Application name with a NUL byte,
  // so "ab" with "c" and "a" with "bc" give different keys. The byte is made with std::string(1,
  // '\0') because appending the literal "\0" would add nothing.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* line = new QHBoxLayout;
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(7);
  column->addLayout(line);
  error_ = new QLabel;
  error_->setObjectName(C::portError);
  error_->setWordWrap(true);
  {
    QFont caption = error_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    error_->setFont(caption);
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, systemColor(SystemColor::red, red));
    error_->setPalette(red);
  }
  error_->hide();
  column->addWidget(error_);
  field_ = new QLineEdit;
  field_->setObjectName(cfgText(C::portField + projectID));
  field_->setPlaceholderText("Port");
  field_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  field_->setFixedWidth(64);
  // Leaving the field has to commit as Return does, and eventFilter sees that as the field's
  // FocusOut.
  field_->installEventFilter(this);
  line->addWidget(field_);
  spinner_ = new OverviewGlyph("", 10);
  spinner_->setObjectName(cfgText(C::portSaving + projectID));
  spinner_->setFixedSize(16, 16);
  spinner_->setAccessibleName("Saving port");
  line->addWidget(spinner_);
  // A fixed place in the line for the warning icon, which render creates and removes as the
  // validation message comes and goes.
  warningHolder_ = new QWidget;
  auto* warningLine = new QHBoxLayout(warningHolder_);
  warningLine->setContentsMargins(0, 0, 0, 0);
  line->addWidget(warningHolder_);
  // The textEdited signal is for typing and not for setText, so the setText in render cannot start
  // a loop. Rendering after each keystroke keeps the error text in step with the draft.
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    model_.setPortText(text.toStdString());
    render();
  });
  connect(field_, &QLineEdit::returnPressed, this, [this] { commit(); });
  // Fills the field from the model's draft and hides the spinner before the editor is first shown.
  render();
}

IDEApplicationPortEditor::~IDEApplicationPortEditor() {
  // Going away while focused commits, as leaving the field does.
  if (field_->hasFocus()) {
    // The children are still alive here, since the base class deletes them after this body, so the
    // field could be asked for its focus. The port goes straight to the callback without a render,
    // as the widgets are about to go.
    if (auto port = model_.commitDraft(); port && setPort_) setPort_(*port);
  }
}

// Brings in the store's current values. Whether the field has focus is passed along because the
// model cannot see it, and a refresh can arrive while the user is typing.
void IDEApplicationPortEditor::setInputs(std::uint16_t confirmedPort, bool isEnabled, bool isSaving) {
  model_.setInputs(confirmedPort, isEnabled, isSaving, field_->hasFocus());
  render();
}

// Commits and then hands on the base result, so the field still handles its own loss of focus.
bool IDEApplicationPortEditor::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && event->type() == QEvent::FocusOut) commit();
  return QWidget::eventFilter(watched, event);
}

// Shared by Return and by leaving the field. A port comes back only when there is one to send;
// otherwise render just shows the model's state, such as a validation message. The callback runs
// last, so nothing in this object is touched after it returns.
void IDEApplicationPortEditor::commit() {
  const auto port = model_.commitDraft();
  render();
  if (port && setPort_) setPort_(*port);
}

void IDEApplicationPortEditor::render() {
  const auto text = cfgText(model_.draftPort());
  // Setting the text moves the cursor to the end and clears the undo history. When a digit is
  // typed in the middle of 8080, the draft already equals the field, and this check leaves the
  // cursor where it is.
  if (field_->text() != text) field_->setText(text);
  field_->setEnabled(model_.isFieldEnabled());
  // A field that cannot be edited says why.
  const std::string reason = model_.isSaving()    ? "Saving port"
                             : model_.isEnabled() ? ""
                                                  : "Stop the selected server before changing its port";
  setControlTexts(field_, {reason, "Application port", model_.draftPort(), ""});
  spinner_->setVisible(model_.isSaving());
  spinner_->setLoading(model_.isSaving());
  const auto& message = model_.validationMessage();
  // During a save the message is held back from the label, the description and the icon alike, and
  // it returns afterwards if the model still has it.
  const bool showsError = message && !model_.isSaving();
  error_->setText(showsError ? cfgText(*message) : QString());
  error_->setVisible(showsError);
  field_->setAccessibleDescription(showsError ? cfgText(*message) : QString());
  if (warning_ && (!message || model_.isSaving())) {
    // Deletion waits for the event loop, because render can run inside event handling. Clearing
    // the pointer at once lets a later render make a new icon.
    warning_->deleteLater();
    warning_ = nullptr;
  }
  if (message && !model_.isSaving() && !warning_) {
    ProjectsHoverHelpIcon::Content content;
    content.text = *message;
    content.accessibilityLabel = *message;
    content.accessibilityIdentifier = C::portWarning;
    content.systemImage = "exclamationmark.triangle.fill";
    content.foregroundColor = systemColor(SystemColor::red, palette());
    warning_ = new ProjectsHoverHelpIcon(content);
    warning_->setObjectName(C::portWarning);
    warningHolder_->layout()->addWidget(warning_);
  }
}

// ---- The company editor -----------------------------------------------------------------------------

TelegramInsuranceCompanyStickerIcon::TelegramInsuranceCompanyStickerIcon(std::string resourceName, QWidget* parent)
    : QWidget(parent), resourceName_(std::move(resourceName)) {
  setFixedSize(16, 16);
  setAccessibleName("");
}

QPixmap TelegramInsuranceCompanyStickerIcon::image(const std::string& resourceName) {
  // The app's own bundle does not change while it runs: each sticker is looked up and decoded once,
  // not for every menu a project's page builds.
  static const AppBundle bundle = AppBundle::main();
  static std::map<std::string, QPixmap> loaded;
  auto it = loaded.find(resourceName);
  // A failed lookup is stored as a null pixmap too, so a missing sticker is not searched for
  // again. The map has no lock and relies on being used from the GUI thread, where QPixmap belongs
  // anyway.
  if (it == loaded.end()) it = loaded.emplace(resourceName, image(resourceName, bundle)).first;
  return it->second;
}

// The uncached lookup in a given bundle. A resource that is not found and one that cannot be
// decoded both give a null pixmap, which paintEvent leaves undrawn.
QPixmap TelegramInsuranceCompanyStickerIcon::image(const std::string& resourceName, const AppBundle& bundle) {
  const auto url = VelmoraAppResourceLocator::url(bundle, resourceName, "png", "TelegramInsuranceCompanyStickers");
  if (!url) return {};
  QPixmap pixmap;
  if (!pixmap.load(cfgText(*url))) return {};
  return pixmap;
}

void TelegramInsuranceCompanyStickerIcon::paintEvent(QPaintEvent*) {
  const QPixmap sticker = image(resourceName_);
  if (sticker.isNull()) return;  // a clear area
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // Fits the sticker into the widget with its proportions kept, then centres it: a 64 by 32 image
  // becomes 16 by 8 and is drawn at (0, 4).
  const QSize fitted = sticker.size().scaled(size(), Qt::KeepAspectRatio);
  p.drawPixmap(QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted), sticker);
}

IDEProjectCompanyNameEditor::IDEProjectCompanyNameEditor(const IdeDiscoveryEntry& entry,
                                                         std::function<void(const std::string&)> setCompanyName,
                                                         QWidget* parent)
    : QWidget(parent), entry_(entry), model_(entry.id(), entry.fields().companyName),
      setCompanyName_(std::move(setCompanyName)) {
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  menuButton_ = new QToolButton;
  menuButton_->setObjectName(cfgText(C::companyPicker + entry.id()));
  menuButton_->setPopupMode(QToolButton::InstantPopup);
  menuButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  menuButton_->setAutoRaise(true);
  auto* menu = new QMenu(menuButton_);
  for (const auto& preset : TelegramInsuranceCompanyCatalog::presets()) {
    auto* action = menu->addAction(QIcon(TelegramInsuranceCompanyStickerIcon::image(preset.stickerAssetName)),
                                   cfgText(preset.displayName));
    // The ID is copied into the handler, because the loop's reference is gone by the time the item
    // is chosen. A preset is sent to the callback at once, while "Other" waits for its text to be
    // committed.
    connect(action, &QAction::triggered, this, [this, id = preset.id] {
      if (auto name = model_.selectPreset(id); name && setCompanyName_) setCompanyName_(*name);
      render();
    });
  }
  menu->addSeparator();
  auto* other = menu->addAction("\u270E Other");
  connect(other, &QAction::triggered, this, [this] {
    model_.selectOther();
    // Rendering first makes the field visible, so it is on screen when it receives the focus.
    render();
    otherField_->setFocus(Qt::OtherFocusReason);
  });
  menuButton_->setMenu(menu);
  line->addWidget(menuButton_);
  otherHolder_ = new QWidget;
  otherHolder_->setFixedSize(180, 24);
  auto* otherLine = new QHBoxLayout(otherHolder_);
  otherLine->setContentsMargins(8, 0, 8, 0);
  otherLine->setSpacing(5);
  otherLine->addWidget(cfgLabel("\u270E", true, 0.8));
  otherField_ = new QLineEdit;
  otherField_->setObjectName(cfgText(C::companyOther + entry.id()));
  otherField_->setPlaceholderText("Company name");
  otherField_->setFrame(false);
  otherField_->installEventFilter(this);
  otherLine->addWidget(otherField_);
  line->addWidget(otherHolder_);
  // Typing only updates the draft. There is no render here, so the button's title stays as it was
  // until the next commit or menu choice.
  connect(otherField_, &QLineEdit::textEdited, this, [this](const QString& text) {
    model_.setCompanyText(text.toStdString());
  });
  connect(otherField_, &QLineEdit::returnPressed, this, [this] { commitOther(); });
  const auto label = "Company name for " + entry.displayName();
  setControlTexts(this, {"Used to style Telegram server lifecycle alerts.", label, "", ""});
  render();
}

IDEProjectCompanyNameEditor::~IDEProjectCompanyNameEditor() {
  // Unlike the port editor, this commits whenever the "Other" field is shown, with or without
  // focus, so typed text is not lost when the page is rebuilt.
  if (model_.showsOtherField()) {
    if (auto name = model_.commitOtherCompany(); name && setCompanyName_) setCompanyName_(*name);
  }
}

bool IDEProjectCompanyNameEditor::eventFilter(QObject* watched, QEvent* event) {
  if (watched == otherField_ && event->type() == QEvent::FocusOut) {
    auto* focus = static_cast<QFocusEvent*>(event);
    // The menu opening takes the focus for a moment; that is no leaving.
    if (focus->reason() != Qt::PopupFocusReason && model_.showsOtherField()) commitOther();
  }
  return QWidget::eventFilter(watched, event);
}

// Follows the order of the port editor's commit: the model decides, the widgets are redrawn, and
// the callback comes last and only with a name to send.
void IDEProjectCompanyNameEditor::commitOther() {
  const auto name = model_.commitOtherCompany();
  render();
  if (name && setCompanyName_) setCompanyName_(*name);
}

// Draws the menu button and the "Other" field from the model. Each icon case sets or clears the
// icon itself, since the one from the previous render would otherwise remain.
void IDEProjectCompanyNameEditor::render() {
  using Icon = IDEProjectCompanyNameEditorModel::MenuIcon;
  const auto title = cfgText(model_.menuTitle());
  menuButton_->setText(title);
  switch (model_.menuIcon()) {
    case Icon::none:
      menuButton_->setIcon({});
      break;
    case Icon::pencil:
      // The pencil is a character in front of the title and not an icon, so this replaces the
      // plain title set above.
      menuButton_->setText("\u270E " + title);
      menuButton_->setIcon({});
      break;
    case Icon::sticker:
      menuButton_->setIcon(QIcon(TelegramInsuranceCompanyStickerIcon::image(model_.menuStickerName())));
      break;
  }
  const auto label = "Company name for " + entry_.displayName();
  setControlTexts(menuButton_, {"Used to style Telegram server lifecycle alerts.", label, model_.menuTitle(), ""});
  otherHolder_->setVisible(model_.showsOtherField());
  const auto text = cfgText(model_.companyText());
  // As in the port editor, equal text is not set again, which keeps the cursor in place.
  if (otherField_->text() != text) otherField_->setText(text);
}

// ---- The area ---------------------------------------------------------------------------------------

QWidget* makeApplicationConfiguration(AppStore& store, const ProjectsDetailModel& m) {
  // Builds a new, parentless widget from one snapshot, and the caller takes it over. These
  // references are good only during the call, so the handlers below copy the entry and the config
  // path.
  const auto& entry = m.group.ide;
  const auto& f = m.configuration;
  // The handlers copy this pointer and use it long after this function has returned, so the store
  // must outlive the widgets.
  AppStore* s = &store;
  auto* area = new QWidget;
  area->setObjectName(cfgText("projects-settings-" + entry.id()));
  auto* column = new QVBoxLayout(area);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(5);

  // Settings header: the Application picker and, with a configured port, the port editor.
  if (!f.applicationOptions.empty()) {
    auto* application = configurationPicker(
        applicationPickerTexts(), f.applicationOptions, f.selectedApplicationName, f.canChangeApplication,
        C::applicationPicker + entry.id(), C::noApplications + entry.id(),
        [s, entry](const std::string& name) { s->idePreferences().setSelectedApplicationName(name, entry); });
    std::vector<QWidget*> header{application};
    // Without a confirmed port there is nothing to edit, and the header holds the picker alone.
    if (f.confirmedPort) {
      auto* portLabel = cfgLabel("\u25CE", true);
      portLabel->setToolTip("Port");
      portLabel->setAccessibleName("Port");
      auto* editor = new IDEApplicationPortEditor(entry.id(), f.selectedApplicationName, *f.confirmedPort,
                                                  [s, entry, config = f.configPath](std::uint16_t port) {
                                                    s->ideEngineSettings().setApplicationPort(port, entry, config);
                                                  });
      // The constructor takes only the port; whether it may be changed and whether a save is
      // running arrive here, before the editor is shown.
      editor->setInputs(*f.confirmedPort, f.canChangePort, f.isPortSaving);
      header.push_back(cfgRow({portLabel, editor}, 8));
    }
    auto* line = new QWidget;
    auto* headerLine = new QHBoxLayout(line);
    headerLine->setContentsMargins(0, 0, 0, 0);
    headerLine->setSpacing(12);
    for (auto* w : header) headerLine->addWidget(w, 0, Qt::AlignVCenter);
    headerLine->addStretch(1);
    column->addWidget(line);

    // Environment row: the picker, a divider and the two sheets' buttons.
    auto* environment =
        configurationPicker(environmentPickerTexts(), f.environmentOptions, f.selectedEnvironmentName,
                            f.canChangeEnvironment, C::environmentPicker + entry.id(), C::noEnvironments + entry.id(),
                            [s, entry, config = f.configPath](const std::string& name) {
                              s->ideEngineSettings().setSelectedEnvironmentName(name, entry, config);
                            });
    // The fields are filled by position: store, entry, project name, Application name, config
    // path. The last three are all strings, so swapping them would still compile.
    const ApplicationSheetInputs inputs{s, entry, entry.displayName(), f.selectedApplicationName, f.configPath};
    auto* memory = new QPushButton("Memory limit");
    memory->setObjectName(cfgText(C::memoryLimitButton + entry.id()));
    auto* vm = new QPushButton("VM args");
    vm->setObjectName(cfgText(C::vmArgumentsButton + entry.id()));
    // One flag governs both buttons, the memory limit as well as the VM arguments, and they share
    // the reason shown while disabled.
    const std::string reason = f.canEditVMArguments ? "" : "Wait until the server and the current change finish.";
    for (auto* button : {memory, vm}) {
      button->setEnabled(f.canEditVMArguments);
      button->setToolTip(cfgText(reason));
    }
    // The button is both the parent handed to the sheet, which places it over the right window,
    // and the context of the connection, which ends when the button is deleted. The inputs are
    // copied, so the sheet works on the Application that was shown when the page was built.
    QObject::connect(memory, &QPushButton::clicked, memory, [inputs, memory] { presentMemoryLimitSheet(inputs, memory); });
    QObject::connect(vm, &QPushButton::clicked, vm, [inputs, vm] { presentVMArgumentsSheet(inputs, vm); });
    auto* row = new QWidget;
    auto* envLine = new QHBoxLayout(row);
    // The top margin adds to the column's spacing: 5 + 5 puts 10 pixels between the header and
    // this row.
    envLine->setContentsMargins(0, 5, 0, 0);
    envLine->setSpacing(12);
    // The stretch gives the cell all the spare width, which keeps the divider and the two buttons
    // at the right edge.
    envLine->addWidget(pickerCell("Environment", environment), 1);
    envLine->addWidget(verticalDivider());
    envLine->addWidget(memory);
    envLine->addWidget(vm);
    column->addWidget(row);
  } else {
    // The port, the environment and both sheets belong to a selected Application, so one line of
    // text replaces them all. The company line below is built in either case.
    auto* none = cfgLabel("No server Application discovered", true, 0.92);
    none->setObjectName(cfgText(C::noServerApplication + entry.id()));
    column->addWidget(none);
  }

  // The company line.
  auto* company = new IDEProjectCompanyNameEditor(
      entry, [s, entry](const std::string& name) { s->idePreferences().setCompanyName(name, entry); });
  ProjectsHoverHelpIcon::Content info;
  info.text = "Used to style Telegram server lifecycle alerts.";
  info.popoverTitle = "Company information";
  info.accessibilityLabel = "Company information";
  info.accessibilityIdentifier = C::companyInfo;
  info.systemImage = "info.circle";
  info.foregroundColor = P::secondaryLabel(area->palette());
  auto* icon = new ProjectsHoverHelpIcon(info);
  icon->setObjectName(C::companyInfo);
  column->addWidget(cfgRow({cfgLabel("Company", true, 0.92), company, icon}, 8));
  return area;
}

QWidget* makeMinimalUIThemeSwitch(AppStore& store, const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  const auto& f = m.configuration;
  MinimalUIThemeController* s = &store.minimalUITheme();
  // The presentation is worked out once from the snapshot, and the click handler keeps a copy, so
  // a click is judged by the same state that the switch displays.
  const auto p = MinimalUIThemeSwitchPresentation::resolve(entry.displayName(), f.minimalUIThemeEnabled,
                                                           f.minimalUIThemeState, f.isMinimalUIThemeUpdating,
                                                           f.minimalUIThemeMessage, f.isMinimalUIThemeInteractive);
  auto* spinner = new OverviewGlyph("", 9);
  spinner->setObjectName(cfgText(C::minimalUIThemeSpinner + entry.id()));
  spinner->setFixedSize(14, 14);
  spinner->setLoading(p.showsIndicator);
  spinner->setVisible(p.showsIndicator);
  auto* box = new QCheckBox;
  box->setObjectName(cfgText(C::minimalUITheme + entry.id()));
  // Set before the signal is connected; otherwise building an already enabled switch would count
  // as a click and ask for a write.
  box->setChecked(f.minimalUIThemeEnabled);
  box->setEnabled(p.isSwitchEnabled);
  setControlTexts(box, {p.helpText, "Minimal UI Theme", p.accessibilityValue,
                        "Applies a compact local PolicyCenter interface and rebuilds Web Resources only when needed."});
  QObject::connect(box, &QCheckBox::toggled, box,
                   [s, entry, p, shown = f.minimalUIThemeEnabled, dryRun = m.dryRun, box](bool on) {
                     // For example, with the theme off, a click arrives with on true and shown
                     // false. If the write is accepted, the request goes out with the snapshot's
                     // dryRun flag, and the box still returns to off until a refresh builds it
                     // anew.
                     if (p.acceptsWrite(on, shown)) {
                       s->setMinimalUIThemeEnabled(on, entry, dryRun);
                     }
                     // The switch shows the store's value until a refresh changes it.
                     QSignalBlocker block(box);
                     // Without the blocker, putting the box back would emit toggled and enter this
                     // handler a second time, now with on equal to shown.
                     box->setChecked(shown);
                   });
  auto* holder = cfgRow({spinner, box}, 8);
  // Repeated on the row, so the help also appears over the spinner and the space around the box.
  holder->setToolTip(cfgText(p.helpText));
  return holder;
}

}  // namespace velmora::mac
