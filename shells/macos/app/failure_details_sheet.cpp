/*
 * Builds the dialog that shows one server action alert as a header with chips, a scrolling column
 * of cards and a footer with copy and close buttons. The constructor does all the work: it takes
 * the details from the alert once, lays them out through three small label and card helpers, and
 * does not follow later changes to the alert. The store is used in two ways afterwards: the
 * low-memory checkbox writes its setting there, and closing the dialog removes the alert it was
 * opened for. Both handlers hold the store by reference, so it must outlive the dialog.
 */
#include "failure_details_sheet.hpp"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include "server_settings/server_start_memory_preference.hpp"
#include "shell/failure_details.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

// The label is created without a parent; the layout it is added to gives it one, and so an owner.
// An empty style leaves the inherited look untouched.
QLabel* sheetText(const QString& value, const QString& objectName, const QString& style = {}) {
  auto* label = new QLabel(value);
  label->setObjectName(objectName);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (!style.isEmpty()) label->setStyleSheet(style);
  return label;
}

// The style is bound to the object name because QLabel is itself a QFrame: a bare QFrame rule
// would draw a border and background around each label in the card too. Callers add their content
// through layout(), which is the column made here.
QFrame* card(const QString& objectName) {
  auto* frame = new QFrame;
  frame->setObjectName(objectName);
  frame->setStyleSheet("QFrame#" + objectName +
                       " { background: palette(alternate-base); border: 1px solid rgba(127,127,127,0.15); "
                       "border-radius: 10px; }");
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(14, 14, 14, 14);
  return frame;
}

QLabel* chip(const QString& value, const QString& objectName, const QString& colours) {
  auto* label = new QLabel(value);
  label->setObjectName(objectName);
  label->setStyleSheet("border-radius: 9px; padding: 4px 9px; font-size: 11px; " + colours);
  return label;
}

const QString kHeadline = "font-weight: 600;";

}  // namespace

FailureDetailsSheet::FailureDetailsSheet(AppStore& store, const ServerActionSafetyAlert& alert, QWidget* parent)
    : QDialog(parent), alertID_(alert.id) {
  namespace P = CommandFailureDetailsPresentation;
  // All wording below comes from these details; the alert itself supplies just its id and the flag
  // for the memory card.
  const auto details = P::effectiveDetails(alert);
  setObjectName("failure-details-sheet");
  setWindowTitle(qs(details.title));
  setMinimumSize(720, 520);
  setMaximumWidth(960);
  resize(820, 640);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(18);

  auto* header = new QHBoxLayout;
  header->setSpacing(14);
  auto* badge = new QLabel("⚠");
  badge->setFixedSize(42, 42);
  badge->setAlignment(Qt::AlignCenter);
  // The 21 px radius is half the fixed 42 px side, which makes the badge a circle.
  badge->setStyleSheet(
      "background: rgba(255,59,48,0.12); color: rgb(255,59,48); border-radius: 21px; font-size: 19px;");
  header->addWidget(badge);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(5);
  titles->addWidget(sheetText(qs(details.title), "failure-title", "font-size: 22px; font-weight: 700;"));
  auto* chips = new QHBoxLayout;
  chips->setSpacing(8);
  if (const auto exit = P::exitChip(details))
    chips->addWidget(chip(qs(*exit), "failure-exit", "color: rgb(255,59,48); background: rgba(255,59,48,0.10);"));
  chips->addWidget(chip(qs(P::lineCountChip(details)), "failure-line-count",
                        "color: palette(placeholder-text); background: rgba(127,127,127,0.15);"));
  chips->addStretch(1);
  titles->addLayout(chips);
  // The titles take the row's width: squeezed to their least width a title wrapped word by word.
  header->addLayout(titles, 1);
  column->addLayout(header);

  auto* cards = new QWidget;
  auto* list = new QVBoxLayout(cards);
  list->setContentsMargins(0, 0, 2, 0);
  list->setSpacing(14);
  auto* summary = card("failure-summary");
  summary->layout()->addWidget(sheetText("Summary", "failure-summary-title", kHeadline));
  summary->layout()->addWidget(sheetText(qs(details.summary), "failure-summary-text"));
  list->addWidget(summary);
  if (alert.showsServerStartMemoryToggle) {
    auto* memory = card("failure-memory");
    memory->layout()->addWidget(
        sheetText(qs(P::memorySettingPath), "failure-memory-path", "color: palette(placeholder-text);"));
    auto* toggle = new QCheckBox(qs(P::memorySwitchTitle));
    toggle->setObjectName("failure-block-server-start-on-low-memory");
    // Set before the signal is connected, so showing the current value does not write it back to
    // the store and the preferences.
    toggle->setChecked(store.blockServerStartOnLowMemory());
    QObject::connect(toggle, &QCheckBox::toggled, [&store](bool on) {
      // The store value changes first for the running app, then the same value is persisted to its
      // user defaults.
      store.blockServerStartOnLowMemory.set(on);
      ServerStartMemoryPreference::persist(on, store.userDefaults());
    });
    memory->layout()->addWidget(toggle);
    memory->layout()->addWidget(
        sheetText(qs(P::memorySwitchNote), "failure-memory-note", "color: palette(placeholder-text);"));
    list->addWidget(memory);
  }
  // With no highlights the whole card is left out, rather than showing a heading with nothing
  // under it.
  if (!details.highlights.empty()) {
    auto* highlights = card("failure-highlights");
    highlights->layout()->addWidget(sheetText("Highlights", "failure-highlights-title", kHeadline));
    for (const auto& line : details.highlights)
      highlights->layout()->addWidget(sheetText("● " + qs(line), "failure-highlight"));
    list->addWidget(highlights);
  }
  auto* output = card("failure-output");
  output->layout()->addWidget(sheetText("Retained Output", "failure-output-title", kHeadline));
  auto* box = new QPlainTextEdit(qs(details.fullOutput));
  box->setObjectName("failure-output-text");
  box->setReadOnly(true);
  // Long output lines keep their shape and scroll sideways. With its height held between 220 and
  // 360 px, long output scrolls inside the box instead of stretching the card column.
  box->setLineWrapMode(QPlainTextEdit::NoWrap);
  box->setStyleSheet("font-family: monospace; font-size: 11px;");
  box->setMinimumHeight(220);
  box->setMaximumHeight(360);
  output->layout()->addWidget(box);
  list->addWidget(output);
  // Takes up spare height so that the cards stay at the top at their natural size.
  list->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(cards);
  column->addWidget(scroll, 1);

  auto* footer = new QHBoxLayout;
  footer->setSpacing(10);
  auto* copy = new QPushButton("Copy Details");
  copy->setObjectName("failure-copy-details");
  copy->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
  // Copied into the handler by value, since the details are local and gone once the constructor
  // returns.
  const auto copyText = details.copyText();
  QObject::connect(copy, &QPushButton::clicked, [copyText] {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(qs(copyText));
  });
  footer->addWidget(copy);
  footer->addStretch(1);
  auto* close = new QPushButton("Close");
  close->setObjectName("failure-close");
  close->setDefault(true);
  QObject::connect(close, &QPushButton::clicked, this, &QDialog::accept);
  footer->addWidget(close);
  column->addLayout(footer);
  // Closing the sheet in any way clears the alert.
  QObject::connect(this, &QDialog::finished, [&store, id = alertID_] {
    const auto& current = store.serverActionSafetyAlert();
    // The id is compared at closing time because the store may hold another alert by then: if the
    // sheet was opened for A and B has replaced it, closing the sheet leaves B in place.
    if (current && current->id == id) store.serverActionSafetyAlert.set(std::nullopt);
  });
}

}  // namespace velmora::mac
