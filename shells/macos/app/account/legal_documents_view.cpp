/*
 * Shows the legal documents and collects the user's agreement to them. The acknowledgement row
 * takes its state through update, reports ticks through its callback and opens a sheet when a
 * document link is pressed. The sheet parses the document's Markdown into blocks, and the browser
 * view inserts those as formatted text. Links in the text and the online link both go through one
 * target check before the system opens them. A row has no sentence until its first update or a
 * resize that changes its line count.
 */
#include "account/legal_documents_view.hpp"

#include <QAccessible>
#include <QFontMetrics>
#include <algorithm>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextList>
#include <QUrl>
#include <QVBoxLayout>

#include "account/account_screen_style.hpp"
#include "overview_controls.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace P = OverviewAppearancePalette;

// Copies the text without the white space around it. If nothing is left it returns false and the
// clipboard keeps its contents, which lets the sheet skip its confirmation.
bool copyLegalDocumentToClipboard(const std::string& text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return false;
  // A string_view need not end in a null character, so the length is passed along with the data.
  QApplication::clipboard()->setText(QString::fromUtf8(trimmed.data(), static_cast<qsizetype>(trimmed.size())));
  return true;
}

// Returns false both when the target fails the check and when the system could not open it. Links
// to be opened from a document must go through here, because the view's own link handling is
// switched off.
bool openLegalLink(const QString& target) {
  if (!AccountLegalDocumentMetadata::isSafeMarkdownLinkTarget(target.toStdString())) return false;
  return QDesktopServices::openUrl(QUrl(target));
}

namespace {

QLabel* secondaryLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QPalette palette = label->palette();
  // The colour is derived from the parent's palette where there is one, and otherwise from the
  // label's own.
  palette.setColor(QPalette::WindowText, P::secondaryLabel(parent ? parent->palette() : label->palette()));
  label->setPalette(palette);
  return label;
}

}  // namespace

// Sets up the fixed parts only. The sentence depends on the documents and the scope, which arrive
// with update, so the constructor just leaves an empty holder for it beside the checkbox.
AccountLegalAcknowledgementRow::AccountLegalAcknowledgementRow(AccountLegalAcknowledgementIdentifiers identifiers,
                                                               std::function<void(bool)> onAcknowledgedChange,
                                                               QWidget* parent)
    : QWidget(parent), ids_(std::move(identifiers)), onChange_(std::move(onAcknowledgedChange)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(7);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  checkbox_ = new QCheckBox(this);
  checkbox_->setObjectName(ids_.checkbox);
  checkbox_->setMinimumSize(24, 24);
  row->addWidget(checkbox_, 0, Qt::AlignTop);
  sentenceHolder_ = new QVBoxLayout;
  sentenceHolder_->setContentsMargins(0, 3, 0, 0);
  row->addLayout(sentenceHolder_, 1);
  column->addLayout(row);
  validation_ = new QLabel(this);
  validation_->setObjectName(ids_.validation);
  validation_->setWordWrap(true);
  QPalette red = validation_->palette();
  red.setColor(QPalette::WindowText, QColor(255, 59, 48));
  validation_->setPalette(red);
  validation_->hide();
  column->addWidget(validation_);
  // toggled also fires when code changes the box, not only when the user does. That is why update
  // blocks the signal around its setChecked.
  QObject::connect(checkbox_, &QCheckBox::toggled, this, [this](bool on) {
    if (onChange_) onChange_(on);
  });
}

// Without a document the title becomes plain text, so there is nothing to press that could not be
// opened. With one it becomes a button that opens the sheet.
QWidget* AccountLegalAcknowledgementRow::link(const QString& title,
                                              const std::optional<AccountLegalDocumentMetadata>& document,
                                              const QString& identifier) {
  if (!document) return secondaryLabel(title, this);
  auto* button = new QPushButton(title, this);
  button->setObjectName(identifier);
  styleAccountLinkButton(button);
  button->setToolTip("Review " + title + " in Velmora");
  // The handler holds its own copy of the document, so it does not depend on documents_, which a
  // later update may replace.
  QObject::connect(button, &QPushButton::clicked, this, [this, document = *document] {
    auto* sheet = new AccountLegalDocumentSheet(document, window());
    // open() returns at once and no pointer to the sheet is kept, so the sheet has to delete
    // itself when it closes.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
  });
  return button;
}

// Replaces the whole sentence with one for the current documents, scope and line count. Callers
// store those three first and then call this.
void AccountLegalAcknowledgementRow::rebuildSentence() {
  if (sentence_) {
    // Later: a layout pass may still be placing the old sentence.
    sentenceHolder_->removeWidget(sentence_);
    // Deletion waits for the event loop, so the old sentence is hidden now; otherwise it could
    // show together with the new one.
    sentence_->hide();
    sentence_->deleteLater();
  }
  sentence_ = new QWidget(this);
  auto* line = new QHBoxLayout(sentence_);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(4);
  // A document link is offered only for a document the response holds at that link.
  std::optional<AccountLegalDocumentMetadata> terms;
  std::optional<AccountLegalDocumentMetadata> privacy;
  // Without a response both stay empty, and link then produces plain text for them.
  if (documents_) {
    terms = documents_->termsOfUse();
    privacy = documents_->privacyPolicy();
  }
  // Puts the full stop in a pair without spacing, so it touches the link instead of standing 4
  // pixels away like the next word.
  const auto withPeriod = [&](QWidget* linkWidget) {
    auto* pair = new QWidget(sentence_);
    auto* h = new QHBoxLayout(pair);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    h->addWidget(linkWidget);
    h->addWidget(new QLabel(".", pair));
    return pair;
  };
  // An empty scope_ is treated as covering both documents.
  switch (scope_.value_or(AccountLegalAcknowledgementScope::termsAndPrivacy)) {
    case AccountLegalAcknowledgementScope::termsAndPrivacy: {
      // One line, two, or four: the first that fits the width (see fittingLines).
      auto* lines = new QVBoxLayout;
      lines->setSpacing(3);
      const auto row = [&] {
        auto* r = new QHBoxLayout;
        r->setSpacing(4);
        lines->addLayout(r);
        return r;
      };
      auto* current = row();
      current->addWidget(new QLabel("I agree to the", sentence_));
      if (lines_ == 4) current = row();
      current->addWidget(link("Terms of Use", terms, ids_.termsLink));
      if (lines_ == 1) {
        current->addWidget(new QLabel("and acknowledge the", sentence_));
      } else {
        current->addWidget(new QLabel("and", sentence_));
        current = row();
        current->addWidget(new QLabel("acknowledge the", sentence_));
        if (lines_ == 4) current = row();
      }
      current->addWidget(withPeriod(link("Privacy Policy", privacy, ids_.privacyLink)));
      // A stretch at the end of each line keeps the words together at the left instead of
      // spreading them over the width.
      for (int i = 0; i < lines->count(); ++i)
        if (auto* r = qobject_cast<QHBoxLayout*>(lines->itemAt(i)->layout())) r->addStretch(1);
      // Only now do the lines belong to a widget. Attaching them moves the link widgets, which
      // were created as children of the row, under sentence_, so they are deleted with it at the
      // next rebuild.
      line->addLayout(lines);
      break;
    }
    case AccountLegalAcknowledgementScope::termsOnly:
      line->addWidget(new QLabel("I agree to the", sentence_));
      line->addWidget(withPeriod(link("Terms of Use", terms, ids_.termsLink)));
      break;
    case AccountLegalAcknowledgementScope::privacyOnly:
      line->addWidget(new QLabel("I acknowledge the", sentence_));
      line->addWidget(withPeriod(link("Privacy Policy", privacy, ids_.privacyLink)));
      break;
  }
  line->addStretch(1);
  sentenceHolder_->addWidget(sentence_);
}

// Chooses the fewest lines that fit beside the checkbox. Suppose 286 pixels are available and the
// words measure 80, 75, 130 and 80: one line needs 365 plus 12 for gaps, 377 in all, which is too
// wide. If "and" takes 25 and "acknowledge the" 100, two lines need the larger of 188 and 184, so
// the result is 2. Four is the fallback and is not measured. Sentences about a single document use
// one line.
int AccountLegalAcknowledgementRow::fittingLines() const {
  if (scope_ != AccountLegalAcknowledgementScope::termsAndPrivacy) return 1;
  const QFontMetrics metrics(font());
  const auto w = [&](const char* text) { return metrics.horizontalAdvance(QString(text)); };
  // The 10 is the spacing of the row between checkbox and sentence, and has to change together
  // with it.
  const int available = width() - checkbox_->width() - 10;
  // Four pieces on one line have three gaps of 4 pixels; the two-line case below counts two gaps
  // and one in the same way.
  const int one = w("I agree to the") + w("Terms of Use") + w("and acknowledge the") + w("Privacy Policy.") + 3 * 4;
  if (one <= available) return 1;
  const int two = std::max(w("I agree to the") + w("Terms of Use") + w("and") + 2 * 4,
                           w("acknowledge the") + w("Privacy Policy.") + 4);
  return two <= available ? 2 : 4;
}

// A new width can call for another line count, so the sentence is checked again after each resize.
void AccountLegalAcknowledgementRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // After this resize is laid out: children are not replaced in the middle of a layout pass.
  QTimer::singleShot(0, this, [this] {
    // Several resizes in a row queue several checks. The first one that finds a new count
    // rebuilds, and the others then see equal counts and do nothing. With this as the timer's
    // context, a pending check is dropped if the row is destroyed.
    if (const int fitting = fittingLines(); fitting != lines_) {
      lines_ = fitting;
      rebuildSentence();
    }
  });
}

// Applies the caller's state to the row. The caller stays the owner of the tick and the validation
// message; the row remembers only the documents and the scope, to notice when they change.
void AccountLegalAcknowledgementRow::update(bool acknowledged,
                                            const std::optional<AccountLegalDocumentsResponse>& documents,
                                            bool isEnabled, AccountLegalAcknowledgementScope scope,
                                            const std::optional<std::string>& validationMessage) {
  // Rebuilding replaces the link buttons, so it happens only for the first sentence or a real
  // change. An ordinary refresh leaves a focused link alone.
  if (!sentence_ || documents != documents_ || scope_ != scope) {
    documents_ = documents;
    scope_ = scope;
    rebuildSentence();
  }
  checkbox_->setAccessibleName(QString::fromStdString(accountLegalAcknowledgementSentence(scope)));
  {
    // Without the blocker, setChecked would raise toggled and call onChange_ as if the user had
    // clicked; the registration form would then start another update from inside this one.
    const QSignalBlocker quiet(checkbox_);
    checkbox_->setChecked(acknowledged);
  }
  // Nobody can agree to documents that have not arrived, so the box stays disabled without them
  // even if the caller enables the row.
  checkbox_->setEnabled(isEnabled && documents.has_value());
  validation_->setVisible(validationMessage.has_value());
  if (validationMessage) {
    validation_->setText(QString::fromStdString(*validationMessage));
    validation_->setAccessibleName(validation_->text());
  }
}

// With both ways of opening links off, the browser does not navigate by itself and only emits
// anchorClicked. That signal leads to openLegalLink, where the target is checked.
AccountLegalMarkdownDocumentView::AccountLegalMarkdownDocumentView(QWidget* parent) : QTextBrowser(parent) {
  setObjectName("account-legal-document-content");
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setFrameShape(QFrame::NoFrame);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse |
                          Qt::LinksAccessibleByKeyboard);
  document()->setDocumentMargin(24);
  QObject::connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) { openLegalLink(url.toString()); });
}

namespace {

void insertRuns(QTextCursor& cursor, const std::string& inlineText, const QTextCharFormat& base) {
  for (const auto& run : accountLegalInlineRuns(inlineText)) {
    // Each run starts again from the base format, so bold or a link does not carry over into the
    // next run. The flags are independent and can combine, such as bold and italic in one run.
    QTextCharFormat format = base;
    if (run.strong) format.setFontWeight(QFont::Bold);
    if (run.emphasis) format.setFontItalic(true);
    if (run.strikethrough) format.setFontStrikeOut(true);
    if (run.code) format.setFontFamilies({"monospace"});
    if (run.link) {
      format.setAnchor(true);
      format.setAnchorHref(QString::fromStdString(*run.link));
      format.setForeground(accountAccentColor());
      format.setFontUnderline(true);
    }
    // Inserted as text: nothing in a body is ever read as markup.
    cursor.insertText(QString::fromStdString(run.text), format);
  }
}

}  // namespace

// Replaces the content with the given blocks. A cleared document still holds one empty block, so
// the first text block formats that one and later ones insert their own; inserting from the start
// would leave an empty line at the top.
void AccountLegalMarkdownDocumentView::setBlocks(const std::vector<AccountLegalMarkdownBlock>& blocks) {
  auto* doc = document();
  doc->clear();
  QTextCursor cursor(doc);
  // One edit: the document is laid out once at the end, not after every run.
  cursor.beginEditBlock();
  const QFont body = font();
  QTextCharFormat bodyFormat;
  bodyFormat.setFont(body);
  bool first = true;
  for (const auto& block : blocks) {
    QTextBlockFormat blockFormat;
    // Adds 4 * 1.33, or 5.32, units of distance between lines. All three kinds of block start from
    // this format.
    blockFormat.setLineHeight(4 * 1.33, QTextBlockFormat::LineDistanceHeight);
    using K = AccountLegalMarkdownBlock::Kind;
    if (block.kind == K::heading) {
      QTextCharFormat heading = bodyFormat;
      heading.setFontWeight(QFont::DemiBold);
      // With a 13-point body, level 1 gives 20.8 points, level 2 gives 17.55 and deeper levels
      // give 14.95.
      heading.setFontPointSize(body.pointSizeF() * (block.level == 1 ? 1.6 : block.level == 2 ? 1.35 : 1.15));
      // The 13 is the same gap that paragraphs get, and headings add to it: 23 above levels 1 and
      // 2, 19 above deeper ones, and 0 at the top of the document.
      blockFormat.setTopMargin(first ? 0 : (block.level <= 2 ? 10 : 6) + 13);
      if (first) cursor.setBlockFormat(blockFormat);
      else cursor.insertBlock(blockFormat);
      insertRuns(cursor, block.text, heading);
    } else if (block.kind == K::paragraph) {
      blockFormat.setTopMargin(first ? 0 : 13);
      if (first) cursor.setBlockFormat(blockFormat);
      else cursor.insertBlock(blockFormat);
      insertRuns(cursor, block.text, bodyFormat);
    } else {
      QTextListFormat list;
      list.setStyle(QTextListFormat::ListDisc);
      list.setIndent(1);
      // Stays null until the first item has created the list, and so also tells the first item
      // from the later ones.
      QTextList* items = nullptr;
      for (const auto& item : block.items) {
        QTextBlockFormat itemFormat = blockFormat;
        // The first item keeps the paragraph gap of 13, or 0 at the top of the document; later
        // items are 8 apart.
        itemFormat.setTopMargin(!items ? (first ? 0 : 13) : 8);
        // first stays true for the whole of an opening list, so items is tested as well. Otherwise
        // the second item would reformat the first one's block instead of getting its own.
        if (first && !items) cursor.setBlockFormat(itemFormat);
        else cursor.insertBlock(itemFormat);
        // A block made from a fresh format belongs to no list until it is added.
        if (!items) items = cursor.createList(list);
        else items->add(cursor.block());
        insertRuns(cursor, item, bodyFormat);
      }
    }
    first = false;
  }
  cursor.endEditBlock();
}

// The argument is moved into document_, so everything below reads the member and not the emptied
// parameter.
AccountLegalDocumentSheet::AccountLegalDocumentSheet(AccountLegalDocumentMetadata document, QWidget* parent)
    : QDialog(parent), document_(std::move(document)) {
  setObjectName("account-legal-document-sheet");
  setWindowTitle(QString::fromStdString(document_.title()));
  setFixedSize(680, 640);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(20, 20, 20, 20);
  header->setSpacing(14);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  title_ = new QLabel(this);
  QFont titleFont = title_->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  version_ = secondaryLabel(QString(), this);
  titles->addWidget(title_);
  titles->addWidget(version_);
  header->addLayout(titles);
  header->addStretch(1);
  copy_ = new QPushButton(this);
  copy_->setObjectName("account-legal-document-copy");
  copy_->setFlat(true);
  copy_->setFixedSize(64, 28);
  auto* close = new QPushButton("\u2715", this);
  close->setObjectName("account-legal-document-close");
  close->setAccessibleName("Close");
  close->setFlat(true);
  close->setFixedSize(28, 28);
  header->addWidget(copy_);
  header->addWidget(close);
  column->addLayout(header);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setStyleSheet("color: rgba(127,127,127,0.35);");
  column->addWidget(divider);
  content_ = new AccountLegalMarkdownDocumentView(this);
  column->addWidget(content_, 1);
  auto* divider2 = new QFrame(this);
  divider2->setFrameShape(QFrame::HLine);
  divider2->setFrameShadow(QFrame::Plain);
  divider2->setStyleSheet("color: rgba(127,127,127,0.35);");
  column->addWidget(divider2);
  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(16, 16, 16, 16);
  auto* online = new QPushButton("View online", this);
  online->setObjectName("account-legal-document-view-online");
  styleAccountLinkButton(online);
  auto* done = new QPushButton("Done", this);
  done->setObjectName("account-legal-document-done");
  done->setDefault(true);
  footer->addWidget(online);
  footer->addStretch(1);
  footer->addWidget(done);
  column->addLayout(footer);
  // One shot of two seconds: the button shows the tick for that long and then returns to "Copy".
  resetCopied_.setSingleShot(true);
  resetCopied_.setInterval(2000);
  QObject::connect(&resetCopied_, &QTimer::timeout, this, [this] { showCopied(false); });
  QObject::connect(copy_, &QPushButton::clicked, this, [this] { copyDocument(); });
  // Close ends the dialog as rejected and Done as accepted, so a caller that looks at the result
  // can tell them apart.
  QObject::connect(close, &QPushButton::clicked, this, &QDialog::reject);
  QObject::connect(done, &QPushButton::clicked, this, &QDialog::accept);
  QObject::connect(online, &QPushButton::clicked, this,
                   [this] { openLegalLink(QString::fromStdString(document_.url().absoluteString)); });
  // Fills in the title, version and text through the same path as a later change. The document
  // equals itself here, so nothing counts as changed.
  setDocument(document_);
}

void AccountLegalDocumentSheet::setDocument(const AccountLegalDocumentMetadata& document) {
  // Compared before the assignment below, after which the two would be equal in every case.
  const bool changed = !(document == document_);
  document_ = document;
  title_->setText(QString::fromStdString(document_.title()));
  version_->setText("Version " + QString::fromStdString(document_.version()));
  content_->setBlocks(AccountLegalMarkdownParser::parse(document_.bodyMarkdown()));
  // A running timer belongs to the copy of the previous document, so it is stopped along with that
  // state.
  if (changed) resetCopied_.stop();
  // Needed even for an equal document, because this call also gives the copy button its first text
  // and tooltip.
  showCopied(false);
}

// Shows either the tick or the word "Copy". A tick says little when read aloud, so the accessible
// name takes the tooltip, which also names the document.
void AccountLegalDocumentSheet::showCopied(bool copied) {
  const QString title = QString::fromStdString(document_.title());
  copy_->setText(copied ? "\u2713" : "Copy");
  copy_->setToolTip(copied ? title + " copied" : "Copy " + title);
  copy_->setAccessibleName(copy_->toolTip());
}

// Copies the Markdown source, not the formatted text. For a blank document nothing was copied, so
// it returns before showing any confirmation.
void AccountLegalDocumentSheet::copyDocument() {
  if (!copyLegalDocumentToClipboard(document_.bodyMarkdown())) return;
  showCopied(true);
  resetCopied_.start();  // a copy while copied restarts the two seconds
  // Raised after showCopied, so assistive technology that reacts to the alert finds the button's
  // new name.
  QAccessibleEvent announcement(copy_, QAccessible::Alert);
  QAccessible::updateAccessibility(&announcement);
}

}  // namespace velmora::mac
