// The heap limit and VM arguments sheets.

#include "project_config_sheets.hpp"

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "overview_controls.hpp"
#include "plain_label.hpp"
#include "project_config_object_names.hpp"
#include "system_colors.hpp"

namespace velmora::mac {

namespace {

namespace C = ProjectConfigObjectNames;
namespace P = OverviewAppearancePalette;

QString sheetText(const std::string& text) { return QString::fromStdString(text); }

// Red wins when both colour flags are set. The colour goes into the label's own palette, so it is
// fixed when the label is made. Wrapping is on by default; a caller that needs a single line turns
// it off afterwards.
QLabel* sheetLabel(const QString& text, const char* objectName, qreal scale, bool secondary, bool red = false,
                   QFont::Weight weight = QFont::Normal) {
  auto* label = scaledPlainLabel(text, scale, false, weight);
  label->setObjectName(objectName);
  label->setWordWrap(true);
  QPalette pal = label->palette();
  if (red)
    pal.setColor(QPalette::WindowText, systemColor(SystemColor::red, pal));
  else if (secondary)
    pal.setColor(QPalette::WindowText, P::secondaryLabel(pal));
  label->setPalette(pal);
  return label;
}

QString subtitle(const ApplicationSheetInputs& inputs) {
  return sheetText(inputs.projectName + " \u00B7 " + inputs.applicationName);
}

// The store's save of each sheet's request: the heap limit as an edit of the arguments it keeps,
// the VM arguments as the whole new list.
Async<IDEEngineSettingsController::VMArgumentsResult> saveSheetRequest(
    const ApplicationSheetInputs& inputs, TaskHandle task, IDEApplicationMemoryLimitSheetModel::SaveRequest request) {
  return inputs.store->ideEngineSettings().saveApplicationVMArguments(
      std::move(task), "", std::move(request.revision), std::move(request.edit), inputs.entry, inputs.configPath);
}

// Overloading on the request type lets saveBody be written once for both models: the compiler
// picks the call from Model::SaveRequest.
Async<IDEEngineSettingsController::VMArgumentsResult> saveSheetRequest(
    const ApplicationSheetInputs& inputs, TaskHandle task, IDEApplicationVMArgumentsSheetModel::SaveRequest request) {
  return inputs.store->ideEngineSettings().saveApplicationVMArguments(std::move(task), std::move(request.vmArguments),
                                                                      std::move(request.revision), std::nullopt,
                                                                      inputs.entry, inputs.configPath);
}

// Two variants are nested here: the failure must hold an engine call error, and that error must in
// turn hold a cancellation. Any other failure gives false and is shown as an error.
bool isCancellation(const IDEApplicationVMArgumentsFailure& failure) {
  const auto* call = std::get_if<EngineCallError>(&failure);
  return call && std::holds_alternative<CancellationError>(*call);
}

}  // namespace

// ---- The shared lifecycle ------------------------------------------------------------------------

template <class Model>
ApplicationConfigSheet<Model>::ApplicationConfigSheet(ApplicationSheetInputs inputs, QWidget* parent,
                                                      const char* objectName)
    : SaveGuardedSheet(parent, objectName), inputs_(std::move(inputs)) {}

template <class Model>
ApplicationConfigSheet<Model>::~ApplicationConfigSheet() {
  // Only the load is cancelled, since nothing is left to show its result; a running save has no
  // handle kept here. The pointer is null if the sheet was never shown.
  if (loadTask_) loadTask_->cancel();
}

template <class Model>
void ApplicationConfigSheet<Model>::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A dialog can be shown more than once. The handle is kept after the load ends, so a later show
  // neither loads again nor overwrites what the user has typed.
  if (loadTask_) return;
  model_.beginLoad();
  render();
  // The task gets a QPointer, not `this`, because the sheet may be destroyed before the task runs
  // or while it waits.
  loadTask_ = startTask(inputs_.store->actor(), [self = QPointer(this)](TaskHandle task) {
    return loadBody(self, std::move(task));
  });
}

template <class Model>
Async<void> ApplicationConfigSheet<Model>::loadBody(QPointer<ApplicationConfigSheet> self, TaskHandle task) {
  if (!self) co_return;
  // Copied into the coroutine's frame: the sheet, and its inputs_ with it, may be gone while the
  // call below is awaited.
  auto inputs = self->inputs_;
  auto result =
      co_await inputs.store->ideEngineSettings().inspectApplicationVMArguments(task, inputs.entry, inputs.configPath);
  // Both checks are needed after the wait: the sheet may have been destroyed, or the load
  // cancelled while it still exists. Either way the result is dropped and the model left as it is.
  if (!self || task->isCancelled()) co_return;
  if (result)
    self->model_.finishLoad(std::move(*result));
  else
    self->model_.failLoad(applicationVMArgumentsFailureText(result.error()));
  self->render();
}

template <class Model>
void ApplicationConfigSheet<Model>::save() {
  // The Save button and Return in the GB field both lead here, so the model, not the button's
  // enabled state, decides whether there is something to save. Without a request nothing starts.
  auto request = model_.beginSave();
  if (!request) return;
  render();
  // Not cancelled by the sheet: the save ends in the engine whatever the sheet does.
  (void)startTask(inputs_.store->actor(), [self = QPointer(this), inputs = inputs_, request = *request](TaskHandle task) {
    // Inputs and request go by value into the coroutine's parameters, so they outlive both this
    // lambda and the sheet.
    return saveBody(self, inputs, request, std::move(task));
  });
}

template <class Model>
Async<void> ApplicationConfigSheet<Model>::saveBody(QPointer<ApplicationConfigSheet> self,
                                                    ApplicationSheetInputs inputs,
                                                    typename Model::SaveRequest request, TaskHandle task) {
  auto result = co_await saveSheetRequest(inputs, task, std::move(request));
  // With the sheet gone, only the display of the outcome is skipped; the save call has already
  // finished.
  if (!self) co_return;
  if (result) {
    self->model_.finishSave(std::move(*result));
    self->render();
    self->accept();
    // Success must end here: the result has been moved from, and the code below reads an error
    // that a successful result does not hold.
    co_return;
  }
  // A model that can drop a cancelled save shows nothing for it; the other shows the cancellation.
  if constexpr (requires(Model& model) { model.cancelSave(); }) {
    // The `requires` test is settled at compile time for each model, so one without cancelSave
    // still compiles and sends a cancellation on to failSave as text.
    if (isCancellation(result.error())) {
      self->model_.cancelSave();
      self->render();
      co_return;
    }
  }
  self->model_.failSave(applicationVMArgumentsFailureText(result.error()));
  self->render();
}

// Each constructor must call this before its first render, because renderCancelAndSave uses both
// buttons without a null check.
template <class Model>
void ApplicationConfigSheet<Model>::addCancelAndSave(QBoxLayout* footer, const char* cancelName,
                                                     const char* saveName) {
  cancel_ = new QPushButton("Cancel");
  cancel_->setObjectName(cancelName);
  save_ = new QPushButton("Save");
  save_->setObjectName(saveName);
  save_->setDefault(true);
  footer->addWidget(cancel_);
  footer->addWidget(save_);
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
}

template <class Model>
void ApplicationConfigSheet<Model>::renderCancelAndSave() {
  cancel_->setEnabled(!model_.isSaving());
  save_->setEnabled(model_.canSave());
}

// The template's members are defined in this source file, so each model used elsewhere needs an
// instantiation here; a sheet for a third model would not link without its own line.
template class ApplicationConfigSheet<IDEApplicationMemoryLimitSheetModel>;
template class ApplicationConfigSheet<IDEApplicationVMArgumentsSheetModel>;

// ---- The heap limit ------------------------------------------------------------------------------

IDEApplicationMemoryLimitEditor::IDEApplicationMemoryLimitEditor(ApplicationSheetInputs inputs, QWidget* parent)
    : ApplicationConfigSheet(std::move(inputs), parent, C::memorySheet) {
  setWindowTitle("Memory limit");
  setFixedWidth(490);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(22, 22, 22, 22);
  column->setSpacing(16);
  column->addWidget(sheetLabel("Memory limit", "instance-memory-title", 1.4, false, false, QFont::DemiBold));
  // Reads the base's inputs_, because the parameter was moved from when the base was constructed.
  column->addWidget(sheetLabel(subtitle(inputs_), "instance-memory-subtitle", 0.92, true));
  loading_ = sheetLabel("Loading memory limit\u2026", C::memoryLoading, 1.0, true);
  column->addWidget(loading_);
  // Everything that depends on loaded values sits in one widget, so render hides or shows it in
  // one step.
  body_ = new QWidget;
  auto* body = new QVBoxLayout(body_);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(16);
  custom_ = new QCheckBox("Custom server heap limit");
  custom_->setObjectName(C::memoryCustom);
  body->addWidget(custom_);
  auto* fieldRow = new QHBoxLayout;
  fieldRow->setSpacing(8);
  gb_ = new QLineEdit;
  gb_->setObjectName(C::memoryGB);
  gb_->setPlaceholderText("e.g. 86.5");
  gb_->setFixedWidth(150);
  gb_->setAccessibleName("Maximum server heap in GB");
  fieldRow->addWidget(gb_);
  fieldRow->addWidget(sheetLabel("GB", "instance-memory-unit", 1.0, true));
  mb_ = sheetLabel("", C::memoryMB, 1.0, true);
  mb_->setWordWrap(false);
  fieldRow->addWidget(mb_);
  fieldRow->addStretch(1);
  body->addLayout(fieldRow);
  explanation_ = sheetLabel("", "instance-memory-explanation", 0.92, true);
  body->addWidget(explanation_);
  body->addWidget(sheetLabel("Applies on the next Velmora Start or Restart. Compiler memory is unchanged.",
                             "instance-memory-note", 0.85, true));
  hint_ = sheetLabel("", C::memoryHint, 0.85, false, true);
  body->addWidget(hint_);
  column->addWidget(body_);
  error_ = sheetLabel("", C::memoryError, 0.85, false, true);
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(error_);
  auto* footer = new QHBoxLayout;
  saving_ = new OverviewGlyph("", 9);
  saving_->setFixedSize(16, 16);
  saving_->setAccessibleName("Saving memory limit");
  footer->addWidget(saving_);
  footer->addStretch(1);
  addCancelAndSave(footer, C::memoryCancel, C::memorySave);
  column->addLayout(footer);
  // Fires for the user's clicks only, since render blocks the box's signals while it sets the
  // state.
  connect(custom_, &QCheckBox::toggled, this, [this](bool on) {
    model_.setCustomLimit(on);
    render();
  });
  // textEdited, unlike textChanged, is not emitted by setText, so render can write the field
  // without coming back here.
  connect(gb_, &QLineEdit::textEdited, this, [this](const QString& text) {
    model_.setDraft(text.toStdString());
    render();
  });
  connect(gb_, &QLineEdit::returnPressed, this, [this] { save(); });
  // Comes last because render touches every widget member created above.
  render();
}

// Copies the model's whole state into the widgets and decides nothing itself. Handlers change the
// model first and then call this, so a new model value needs a line here to become visible.
void IDEApplicationMemoryLimitEditor::render() {
  const bool loading = model_.isLoading();
  loading_->setVisible(loading);
  body_->setVisible(!loading);
  {
    // Without the blocker, setChecked would emit toggled, which would write to the model and call
    // render again from inside render.
    const QSignalBlocker block(custom_);
    custom_->setChecked(model_.customLimit());
  }
  custom_->setEnabled(model_.isSwitchEnabled());
  // Written only when different, because setText moves the cursor to the end: typing in the middle
  // of "86.5" would otherwise lose its place at each key.
  if (gb_->text().toStdString() != model_.draft()) gb_->setText(sheetText(model_.draft()));
  gb_->setEnabled(model_.isFieldEnabled());
  const auto mb = model_.megabytesText();
  mb_->setText(sheetText(mb.value_or("")));
  mb_->setVisible(mb.has_value());
  explanation_->setText(sheetText(model_.explanation()));
  const auto hint = model_.parseHint();
  hint_->setText(sheetText(hint.value_or("")));
  hint_->setVisible(hint.has_value());
  const auto error = model_.errorLine();
  error_->setText(sheetText(error.value_or("")));
  error_->setVisible(error.has_value());
  saving_->setVisible(model_.isSaving());
  saving_->setLoading(model_.isSaving());
  renderCancelAndSave();
  setControlTexts(save_, {model_.canSave() ? "" : "Change the limit to save it.", "Save", "", ""});
  // Lines that appear or disappear change the height needed; the width stays at the fixed 490.
  adjustSize();
}

// ---- The VM arguments ------------------------------------------------------------------------------

IDEApplicationVMArgumentsEditor::IDEApplicationVMArgumentsEditor(ApplicationSheetInputs inputs, QWidget* parent)
    : ApplicationConfigSheet(std::move(inputs), parent, C::vmSheet) {
  setWindowTitle("VM arguments");
  setFixedSize(660, 430);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(22, 22, 22, 22);
  column->setSpacing(16);
  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(3);
  titles->addWidget(sheetLabel("VM arguments", "projects-vm-arguments-title", 1.4, false, false, QFont::DemiBold));
  titles->addWidget(sheetLabel(subtitle(inputs_), "projects-vm-arguments-subtitle", 0.92, true));
  header->addLayout(titles);
  header->addStretch(1);
  progress_ = new OverviewGlyph("", 9);
  progress_->setFixedSize(16, 16);
  header->addWidget(progress_, 0, Qt::AlignTop);
  column->addLayout(header);
  column->addWidget(sheetLabel("Changes apply on the next Start or Restart. The running server is unchanged.",
                               "projects-vm-arguments-note", 0.85, true));
  loading_ = sheetLabel("Loading VM arguments\u2026", C::vmLoading, 0.92, true);
  loading_->setAlignment(Qt::AlignCenter);
  // The loading text and the editor both have stretch 1 and only one is visible at a time, so each
  // fills the same space and the fixed-size sheet does not shift.
  column->addWidget(loading_, 1);
  editor_ = new QPlainTextEdit;
  editor_->setObjectName(C::vmEditor);
  editor_->setAccessibleName("VM arguments");
  editor_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
  column->addWidget(editor_, 1);
  footer_ = new QWidget;
  auto* footer = new QHBoxLayout(footer_);
  footer->setContentsMargins(0, 0, 0, 0);
  footer->setSpacing(8);
  message_ = sheetLabel("", C::vmMessage, 0.85, false, true);
  // Caps the message at two lines plus 2 pixels: a line spacing of 15 gives 32. Render puts the
  // full text in the tooltip for when it is cut off.
  message_->setMaximumHeight(message_->fontMetrics().lineSpacing() * 2 + 2);
  footer->addWidget(message_, 1);
  footer->addSpacing(12);
  addCancelAndSave(footer, C::vmCancel, C::vmSave);
  column->addWidget(footer_);
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
    // QPlainTextEdit emits textChanged for setPlainText too, so this flag keeps render's own write
    // from returning to the model as a user edit.
    if (settingText_) return;
    model_.setDraft(editor_->toPlainText().toStdString());
    render();
  });
  render();
}

void IDEApplicationVMArgumentsEditor::render() {
  const bool loading = model_.isLoading();
  loading_->setVisible(loading);
  editor_->setVisible(!loading);
  footer_->setVisible(!loading);
  // After a keystroke the draft already equals the text and the editor is left alone; setPlainText
  // would reset the cursor and the undo history. It runs when the model brings text of its own,
  // such as a loaded list.
  if (editor_->toPlainText().toStdString() != model_.draft()) {
    settingText_ = true;
    editor_->setPlainText(sheetText(model_.draft()));
    settingText_ = false;
  }
  editor_->setReadOnly(!model_.isEditorEnabled());
  editor_->setEnabled(model_.isEditorEnabled());
  const auto message = model_.footerMessage();
  // With no message the label is emptied, not hidden: its stretch is what keeps Cancel and Save at
  // the end of the footer.
  message_->setText(message ? "\u26A0 " + sheetText(*message) : QString());
  message_->setToolTip(sheetText(message.value_or("")));
  // One optional label drives the glyph's visibility, its animation and its accessible name, so
  // the three cannot disagree.
  const auto progress = model_.progressLabel();
  progress_->setVisible(progress.has_value());
  progress_->setLoading(progress.has_value());
  progress_->setAccessibleName(sheetText(progress.value_or("")));
  renderCancelAndSave();
}

IDEApplicationMemoryLimitEditor* presentMemoryLimitSheet(ApplicationSheetInputs inputs, QWidget* parent) {
  return openSheetOver<IDEApplicationMemoryLimitEditor>(parent, std::move(inputs));
}

IDEApplicationVMArgumentsEditor* presentVMArgumentsSheet(ApplicationSheetInputs inputs, QWidget* parent) {
  return openSheetOver<IDEApplicationVMArgumentsEditor>(parent, std::move(inputs));
}

}  // namespace velmora::mac
