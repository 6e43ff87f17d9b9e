/*
 * Runs the modal support sheet: it collects a subject, a message and files, sends them for the
 * account that was current when the sheet was created, then shows an acknowledgement. Edits,
 * finished file reads and send outcomes change member fields, and refreshState derives the widgets
 * from them. Files are read on a detached thread and return through a queued call; the send is a
 * coroutine started on the store's actor. A late result must match a token, filePreparationID_ or
 * sendGeneration_, before it touches the sheet. An account mismatch, checked on refresh and before
 * sending, cancels the work, wipes the draft and closes the sheet.
 */
#include "profile/account_support_view.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <thread>

#include "account/legal_records.hpp"
#include "account_client/account_redaction.hpp"
#include "overview_controls.hpp"
#include "pages.hpp"
#include "profile/support_attachment_platform.hpp"
#include "profile/profile_components.hpp"
#include "support/actor_task.hpp"
#include "support/uuid.hpp"
#include "system_colors.hpp"
#include "text/text.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

namespace P = OverviewAppearancePalette;

// Counts bytes after trimming, not characters, to agree with the byte limits the counters show:
// "é" counts as 2, and a field of blanks counts as 0.
std::size_t normalizedUTF8ByteCount(const std::string& text) { return text::trim(text).size(); }

// The fallback is a second, freshly made UUID in its original form, used when the first one has no
// canonical lowercase form, so the id is never missing.
std::string newRequestID() { return canonicalLowercaseUUID(makeUUID()).value_or(makeUUID()); }

// "512 B", "1.5 KiB", "50.0 MiB" in the user's locale.
QString binarySize(std::uint64_t bytes) {
  // The unit is picked before rounding: 1536 bytes give "1.5 KiB", while 1,048,575 bytes are still
  // just under one MiB and show as 1024.0 KiB. The locale decides the separators.
  const QLocale locale = QLocale::system();
  if (bytes < 1024) return locale.toString(static_cast<qulonglong>(bytes)) + " B";
  const double mib = static_cast<double>(bytes) / 1'048'576.0;
  if (mib >= 1) return locale.toString(mib, 'f', 1) + " MiB";
  return locale.toString(static_cast<double>(bytes) / 1024.0, 'f', 1) + " KiB";
}

// "PDF" for report.pdf; "FILE" without an extension.
QString fileKind(const std::string& filename) {
  // The extension includes its dot, so the empty case must be caught before substr(1).
  // "archive.tar.gz" gives "GZ"; "notes." leaves nothing after the dot and ".profile" counts as
  // having no extension, so both give "FILE".
  const std::string extension = std::filesystem::path(filename).extension().string();
  const std::string_view kind = text::trim(extension.empty() ? std::string_view() : std::string_view(extension).substr(1));
  return kind.empty() ? QStringLiteral("FILE") : qs(std::string(kind)).toUpper();
}

// Works on a copy of the widget's palette and sets it back, so the other colour roles stay as they
// were.
void colorText(QWidget* widget, const QColor& color) {
  QPalette pal = widget->palette();
  pal.setColor(QPalette::WindowText, color);
  widget->setPalette(pal);
}

}  // namespace

// The draft context is taken once, here, and the sheet stays bound to it: later checks compare the
// store's current account with this copy instead of adopting a new one. The widgets are built in
// full before the closing refreshState call, because that function uses nearly all of them without
// null checks.
AccountSupportView::AccountSupportView(AppStore& store, QWidget* parent)
    : QDialog(parent),
      store_(store),
      draftContext_(store.accountProfileSettings().currentAccountSupportDraftContext()),
      requestID_(newRequestID()) {
  setObjectName("support-sheet");
  setWindowTitle("Support");
  setModal(true);
  setFixedSize(580, 600);
  setStyleSheet(profileStyleSheet(palette()));
  // The background is not in the layout, so it gets its geometry by hand. That works because the
  // sheet has a fixed size; both sizes must be changed together. lower() keeps it beneath the
  // controls.
  auto* background = new ProfileLiquidBackground(this);
  background->setGeometry(0, 0, 580, 600);
  background->lower();
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* header = new QWidget;
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(14, 14, 14, 14);
  headerRow->setSpacing(12);
  auto* symbol = new QLabel(symbolGlyph("lifepreserver.fill"));
  symbol->setFixedSize(38, 38);
  symbol->setAlignment(Qt::AlignCenter);
  headerRow->addWidget(symbol);
  auto* title = new QLabel("Support");
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  headerRow->addWidget(title);
  headerRow->addStretch(1);
  auto* busy = new QProgressBar;
  // An empty range of 0 to 0 makes the bar run as an indeterminate indicator, as neither the send
  // nor the file read reports progress here.
  busy->setRange(0, 0);
  busy->setFixedSize(60, 6);
  busy->setTextVisible(false);
  busy->setObjectName("support-progress");
  busy_ = busy;
  headerRow->addWidget(busy);
  close_ = makeProfileButton("", "xmark", ProfileButtonLook::compact, "support-close", true);
  close_->setAccessibleName("Close support");
  connect(close_, &QPushButton::clicked, this, [this] { requestClose(); });
  headerRow->addWidget(close_);
  root->addWidget(header);

  body_ = new QStackedWidget;
  // The form.
  auto* form = new QWidget;
  auto* formColumn = new QVBoxLayout(form);
  formColumn->setContentsMargins(0, 0, 0, 0);
  formColumn->setSpacing(0);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Clears the scroll area, its viewport and the content widget, since an opaque one of them would
  // cover the sheet's background.
  scroll->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
  auto* fields = new QWidget;
  auto* fieldColumn = new QVBoxLayout(fields);
  fieldColumn->setContentsMargins(28, 14, 28, 14);
  fieldColumn->setSpacing(16);
  errorNotice_ = new QLabel;
  errorNotice_->setObjectName("support-error");
  errorNotice_->setWordWrap(true);
  const QColor red = systemColor(SystemColor::red, palette());
  errorNotice_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,0.08); border-radius: 12px;"
                                             " padding: 12px; }")
                                  .arg(red.name())
                                  .arg(red.red())
                                  .arg(red.green())
                                  .arg(red.blue()));
  errorNotice_->hide();
  fieldColumn->addWidget(errorNotice_);
  // Builds a titled field with a counter on the right. The counter is passed as a reference to the
  // member pointer, so the member is null or stale until group has run; that is why the object
  // names of the counters are set after the calls.
  auto group = [&](const std::string& name, QWidget* input, QLabel*& counter) {
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(7);
    auto* headerLine = new QHBoxLayout;
    auto* label = new QLabel(qs(name));
    QFont bold = label->font();
    bold.setWeight(QFont::DemiBold);
    label->setFont(bold);
    headerLine->addWidget(label);
    headerLine->addStretch(1);
    counter = new QLabel;
    headerLine->addWidget(counter);
    column->addLayout(headerLine);
    column->addWidget(input);
    fieldColumn->addWidget(holder);
  };
  subject_ = new QLineEdit;
  subject_->setObjectName("support-subject");
  subject_->setAccessibleName("Support subject");
  subject_->setMinimumHeight(32);
  // The slot ends in refreshState, which uses controls created further down, such as send_.
  // Filling in text during construction would therefore have to wait until all of them exist.
  connect(subject_, &QLineEdit::textChanged, this, [this] { draftEdited(); });
  group("Subject", subject_, subjectCount_);
  subjectCount_->setObjectName("support-subject-count");
  message_ = new QPlainTextEdit;
  message_->setObjectName("support-message");
  message_->setAccessibleName("Support message");
  message_->setMinimumHeight(150);
  // Tab leaves the editor for the next control instead of typing a tab character, so the form can
  // be walked by keyboard.
  message_->setTabChangesFocus(true);
  connect(message_, &QPlainTextEdit::textChanged, this, [this] { draftEdited(); });
  group("Message", message_, messageCount_);
  messageCount_->setObjectName("support-message-count");

  // Attachments.
  auto* noteRow = new QHBoxLayout;
  noteRow->setSpacing(12);
  auto* note = makeProfileCaption("50 MiB total.\nDo not upload passwords, keys, tokens, or other secrets.");
  note->setAlignment(Qt::AlignCenter);
  note->setMaximumWidth(340);
  noteRow->addStretch(1);
  noteRow->addWidget(note);
  noteRow->addStretch(1);
  attach_ = makeProfileButton("Attach Files…", "paperclip", ProfileButtonLook::compact, "support-attach-files");
  attach_->setMinimumHeight(40);
  connect(attach_, &QPushButton::clicked, this, [this] { chooseFiles(); });
  noteRow->addWidget(attach_);
  fieldColumn->addLayout(noteRow);
  gallery_ = new QWidget;
  gallery_->setObjectName("support-attachment-gallery");
  auto* galleryRow = new QHBoxLayout(gallery_);
  galleryRow->setContentsMargins(0, 0, 0, 0);
  galleryRow->setSpacing(10);
  // This stretch keeps the cards to the left and must stay the last item: rebuildGallery empties
  // the row down to one item and inserts the new cards before it.
  galleryRow->addStretch(1);
  gallery_->hide();
  fieldColumn->addWidget(gallery_);
  preparing_ = new QWidget;
  preparing_->setObjectName("support-preparing-files");
  auto* preparingRow = new QHBoxLayout(preparing_);
  preparingRow->setContentsMargins(0, 0, 0, 0);
  preparingRow->setSpacing(8);
  auto* spinner = new QProgressBar;
  spinner->setRange(0, 0);
  spinner->setFixedSize(40, 6);
  spinner->setTextVisible(false);
  preparingRow->addWidget(spinner);
  preparingRow->addWidget(makeProfileCaption("Reading selected files…"));
  preparingRow->addStretch(1);
  preparing_->hide();
  fieldColumn->addWidget(preparing_);
  fileNotice_ = new QLabel;
  fileNotice_->setObjectName("support-file-preparation-error");
  fileNotice_->setWordWrap(true);
  colorText(fileNotice_, red);
  fileNotice_->hide();
  fieldColumn->addWidget(fileNotice_);
  fieldColumn->addStretch(1);
  scroll->setWidget(fields);
  formColumn->addWidget(scroll, 1);

  // The maker's support privacy notice, on the website host the build sets.
  const QString privacyNoticeURL = qs("https://" + AccountLegalWebsite::host() + "/support/privacy/");
  // The address is escaped because it is placed inside a quoted HTML attribute of a rich-text
  // label.
  auto* disclosure = new QLabel(
      "Your message and selected files will be sent to Velmora Support.<br>Remove any personal, confidential, or "
      "secret information you do not want to share.<br><br>Support data is processed as described in the "
      "<a href=\"" + privacyNoticeURL.toHtmlEscaped() + "\">Support Privacy Notice</a>.");
  disclosure->setOpenExternalLinks(true);
  disclosure->setObjectName("support-disclosure");
  disclosure->setTextFormat(Qt::RichText);
  disclosure->setWordWrap(true);
  disclosure->setAlignment(Qt::AlignCenter);
  disclosure->setMaximumWidth(500);
  QFont small = disclosure->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  disclosure->setFont(small);
  colorText(disclosure, P::secondaryLabel(palette()));
  auto* disclosureRow = new QHBoxLayout;
  disclosureRow->setContentsMargins(28, 0, 28, 0);
  disclosureRow->addWidget(disclosure);
  formColumn->addLayout(disclosureRow);

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(14, 14, 14, 14);
  bar->setSpacing(10);
  cancel_ = makeProfileButton("Cancel", "", ProfileButtonLook::compact, "support-cancel");
  cancel_->setMinimumHeight(40);
  connect(cancel_, &QPushButton::clicked, this, [this] { requestClose(); });
  send_ = makeProfileButton("Send", "paperplane.fill", ProfileButtonLook::compact, "support-send");
  send_->setMinimumHeight(40);
  send_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
  connect(send_, &QPushButton::clicked, this, [this] { sendSupportRequest(); });
  bar->addWidget(cancel_);
  bar->addStretch(1);
  bar->addWidget(send_);
  formColumn->addLayout(bar);
  body_->addWidget(form);

  // The acknowledgement.
  auto* success = new QWidget;
  success->setObjectName("support-success");
  auto* successColumn = new QVBoxLayout(success);
  successColumn->setContentsMargins(30, 30, 30, 30);
  successColumn->setSpacing(18);
  successColumn->addStretch(1);
  auto* check = new QLabel(symbolGlyph("checkmark.circle.fill"));
  check->setAlignment(Qt::AlignCenter);
  QFont big = check->font();
  big.setPointSizeF(big.pointSizeF() * 4);
  check->setFont(big);
  colorText(check, systemColor(SystemColor::green, palette()));
  successColumn->addWidget(check);
  auto* sent = new QLabel("Support request sent");
  sent->setAlignment(Qt::AlignCenter);
  sent->setFont(titleFont);
  successColumn->addWidget(sent);
  successMessage_ = makeProfileCaption("", "support-success-message");
  successMessage_->setAlignment(Qt::AlignCenter);
  successColumn->addWidget(successMessage_);
  successReference_ = makeProfileCaption("", "support-reference");
  successReference_->setAlignment(Qt::AlignCenter);
  // Lets the user select the reference and copy it.
  successReference_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont mono("monospace");
  mono.setPointSizeF(small.pointSizeF());
  successReference_->setFont(mono);
  successColumn->addWidget(successReference_);
  auto* doneButton = makeProfileButton("Done", "", ProfileButtonLook::compact, "support-done");
  doneButton->setMinimumHeight(34);
  connect(doneButton, &QPushButton::clicked, this, [this] { accept(); });
  auto* doneRow = new QHBoxLayout;
  doneRow->addStretch(1);
  doneRow->addWidget(doneButton);
  doneRow->addStretch(1);
  successColumn->addLayout(doneRow);
  successColumn->addStretch(1);
  body_->addWidget(success);
  root->addWidget(body_, 1);

  // Without a context the sheet still opens, but canSend stays false and this message says why.
  // refresh does not close the sheet in that case, since there is no draft account to compare.
  if (!draftContext_) submissionError_ = "Your account session is unavailable. Close Support and sign in again.";
  refreshState();
}

// The reading thread is detached and cannot be joined, so it is asked to stop; its queued result
// then finds the QPointer empty and does nothing.
AccountSupportView::~AccountSupportView() { cancelFilePreparation(); }

// Compares server, user, session expiry and email, so the same user with a different session
// expiry or a changed email no longer matches. Only the profile's side is trimmed here; the
// context's values are compared as they stand. No sign-in, no context or no profile counts as a
// mismatch.
bool AccountSupportView::draftAccountMatchesCurrentProfile() const {
  if (!store_.accountAuthState().isAuthenticated() || !draftContext_) return false;
  const auto profile = store_.accountProfileSettings().accountProfile();
  if (!profile) return false;
  const auto& identity = draftContext_->identity;
  return text::trim(profile->serverURL) == identity.serverURL && profile->user.id == identity.userID &&
         profile->sessionExpiresAt == identity.sessionExpiresAt &&
         text::trim(profile->user.email) == draftContext_->email;
}

// Copies the attachments into a request and lets AccountSupportRequest::make judge the whole form.
// The reason for a refusal is dropped; sendSupportRequest calls make again to get it.
std::optional<AccountSupportRequest> AccountSupportView::normalizedRequest() const {
  std::vector<AccountSupportAttachment> files;
  files.reserve(attachments_.size());
  for (const auto& draft : attachments_) files.push_back(draft.attachment);
  auto request = AccountSupportRequest::make(subject_->text().toStdString(), message_->toPlainText().toStdString(),
                                             true, requestID_, std::move(files));
  if (!request) return std::nullopt;
  return std::move(*request);
}

// Adds up the bytes held in memory by the draft, which is what the file budget and the form
// validation work with, not sizes read from disk.
std::uint64_t AccountSupportView::attachmentBytes() const {
  std::uint64_t total = 0;
  for (const auto& draft : attachments_) total += draft.attachment.data().size();
  return total;
}

// Decides whether closing needs a confirmation. Text of blanks alone does not count, while a file
// read in progress does, even before it has delivered a file. Once a response has arrived there is
// nothing left to lose.
bool AccountSupportView::hasDraft() const {
  if (response_) return false;
  return !text::trim(subject_->text().toStdString()).empty() ||
         !text::trim(message_->toPlainText().toStdString()).empty() || !attachments_.empty() || isPreparingFiles_;
}

// Runs on each refreshState, thus on each keystroke, so it validates the texts and the byte total
// without copying file contents into a request. The account check is part of it: Send goes dead
// when the account no longer matches.
bool AccountSupportView::canSend() const {
  if (isSending_ || isPreparingFiles_ || !draftAccountMatchesCurrentProfile()) return false;
  return !AccountSupportRequest::validationError(subject_->text().toStdString(), message_->toPlainText().toStdString(),
                                                true, attachmentBytes());
}

// Reacts to store changes. The closing_ test stops a change that arrives during or after closing
// from closing the sheet a second time.
void AccountSupportView::refresh() {
  if (closing_) return;
  // The draft belongs to the account it was started for.
  if (draftContext_ && !draftAccountMatchesCurrentProfile()) {
    // The work is cancelled before the draft is wiped, so a late result cannot put files or an
    // error back. This also applies on the acknowledgement page, because the draft context
    // outlives the send.
    cancelPendingWork();
    clearSensitiveDraft();
    accept();
    return;
  }
  refreshState();
}

// Derives the visible state from the fields and changes none of them, so it can be called
// repeatedly. Code that changes a field and leaves the sheet open has to call it afterwards, or
// the controls show the old state.
void AccountSupportView::refreshState() {
  body_->setCurrentIndex(response_ ? 1 : 0);
  busy_->setVisible(isSending_ || isPreparingFiles_);
  busy_->setAccessibleName(isSending_ ? "Sending support request" : "Preparing files");
  close_->setEnabled(!isSending_);
  cancel_->setEnabled(!isSending_);
  subject_->setEnabled(!isSending_);
  message_->setEnabled(!isSending_);
  send_->setEnabled(canSend());
  send_->setText(symbolGlyph("paperplane.fill") + "  " + (isSending_ ? "Sending…" : "Send"));
  // An error that is present but empty is treated as no error, so the red box never appears
  // without words.
  const bool showsError = submissionError_ && !submissionError_->empty();
  errorNotice_->setVisible(showsError);
  if (showsError) {
    errorNotice_->setText(symbolGlyph("exclamationmark.triangle.fill") + "  " + qs(*submissionError_));
    errorNotice_->setAccessibleName(qs("Support error: " + *submissionError_));
  }
  // Text exactly at the limit is still in the normal colour; one byte more turns the counter red.
  // The count is taken after trimming, so trailing blanks do not use up the limit.
  auto counter = [this](QLabel* label, std::size_t count, std::size_t limit, const std::string& name) {
    const QLocale locale = QLocale::system();
    label->setText(locale.toString(static_cast<qulonglong>(count)) + " / " +
                   locale.toString(static_cast<qulonglong>(limit)));
    label->setAccessibleName(qs(name) + ": " + locale.toString(static_cast<qulonglong>(count)) + " of " +
                             locale.toString(static_cast<qulonglong>(limit)) + " UTF-8 bytes");
    colorText(label, count > limit ? systemColor(SystemColor::red, palette()) : P::secondaryLabel(palette()));
  };
  counter(subjectCount_, normalizedUTF8ByteCount(subject_->text().toStdString()),
          AccountSupportRequest::maximumSubjectUTF8Bytes, "Support subject");
  counter(messageCount_, normalizedUTF8ByteCount(message_->toPlainText().toStdString()),
          AccountSupportRequest::maximumMessageUTF8Bytes, "Support message");
  attach_->setEnabled(!isSending_ && !isPreparingFiles_);
  preparing_->setVisible(isPreparingFiles_);
  const bool showsNotice = filePreparationError_ && !filePreparationError_->empty();
  fileNotice_->setVisible(showsNotice);
  if (showsNotice) fileNotice_->setText(symbolGlyph("exclamationmark.triangle.fill") + "  " + qs(*filePreparationError_));
  // The remove buttons have no member pointers and are looked up in the gallery. This relies on
  // rebuildGallery detaching old cards at once, so that cards waiting for deletion are not found
  // here.
  for (auto* remove : gallery_->findChildren<QPushButton*>()) remove->setEnabled(!isSending_);
  if (response_) {
    successMessage_->setText(response_->message.empty() ? QStringLiteral("We received your request.")
                                                        : qs(response_->message));
    // A reference made of blanks becomes empty and hides the line, as a missing one does.
    const std::string reference = response_->referenceID ? std::string(text::trim(*response_->referenceID)) : "";
    successReference_->setVisible(!reference.empty());
    successReference_->setText(qs("Reference " + reference));
  }
}

// An edit gives the draft a new request id, so an id stands for one content. Sending the unchanged
// draft again after a failure keeps the id. While a send is running the id is left alone.
void AccountSupportView::draftEdited() {
  if (isSending_) return;
  requestID_ = newRequestID();
  clearSubmissionErrorAfterEditing();
  refreshState();
}

// The old error described the draft before the change, so it goes. The isSending_ test is repeated
// here because removeAttachment calls this without testing it first.
void AccountSupportView::clearSubmissionErrorAfterEditing() {
  if (isSending_) return;
  submissionError_.reset();
}

void AccountSupportView::chooseFiles() {
  QFileDialog dialog(this, "Attach Files");
  dialog.setObjectName("support-attach-panel");
  dialog.setLabelText(QFileDialog::Accept, "Attach");
  dialog.setFileMode(QFileDialog::ExistingFiles);
  // Links come back as themselves; the reader refuses them.
  dialog.setOption(QFileDialog::DontResolveSymlinks);
  dialog.setToolTip("Choose any files that help explain the problem (50 MiB total).");
  // A dismissed panel returns before attachFiles, so existing attachments and notices remain as
  // they were.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  std::vector<std::filesystem::path> paths;
  for (const auto& file : dialog.selectedFiles()) paths.emplace_back(file.toStdString());
  attachFiles(paths);
}

// Starts reading a batch on its own thread and replaces a batch still being read. The budget is
// the limit less the bytes already attached: with a limit of 50 MiB and 12 MiB attached, 38 MiB
// are left. Both sides are signed, so an overrun would give a negative budget rather than wrap to
// a huge one.
void AccountSupportView::attachFiles(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return;
  cancelFilePreparation();
  const std::string id = makeUUID();
  filePreparationID_ = id;
  isPreparingFiles_ = true;
  filePreparationError_.reset();
  submissionError_.reset();
  // The budget is fixed now: a removal while files are read does not enlarge it.
  const auto budget = static_cast<std::int64_t>(SupportFileAttachmentProcessor::maximumTotalBytes) -
                      static_cast<std::int64_t>(attachmentBytes());
  // Shared between the sheet and the thread: cancelFilePreparation resets the member, while the
  // thread still needs the source for its token and for the later stop_requested test.
  auto stop = std::make_shared<std::stop_source>();
  filePreparationStop_ = stop;
  QPointer<AccountSupportView> self(this);
  // The thread can outlive this call and the sheet, so it captures copies. It passes self along
  // without using it; the pointer is tested in the queued call, on the application's thread.
  std::thread([self, id, paths, budget, stop] {
    const auto platform = supportAttachmentPlatform();
    // The result sits behind a shared pointer, so handing it to the queued call copies a pointer
    // and not the contents of the files.
    auto result = std::make_shared<std::expected<std::vector<PreparedSupportFile>, SupportFilePreparationError>>(
        SupportFileAttachmentProcessor::prepareFiles(paths, budget, platform, stop->get_token()));
    // Back on the main thread through the application; the sheet may be gone by then.
    QMetaObject::invokeMethod(
        qApp,
        [self, id, result, stop] {
          // Drops results of a replaced or cancelled batch. If batch B has replaced A, the id is
          // B's when A reports, and A must return before it clears isPreparingFiles_, which now
          // speaks for B.
          if (!self || self->filePreparationID_ != id) return;
          self->isPreparingFiles_ = false;
          self->filePreparationID_.reset();
          self->filePreparationStop_.reset();
          // Cancelling is not a failure: no files are added and no notice is shown, only the busy
          // state is taken back.
          if (stop->stop_requested() ||
              (!*result && result->error() == SupportFilePreparationError::cancelled)) {
            self->refreshState();
            return;
          }
          // A failed batch adds none of its files, and what was attached earlier stays.
          // refreshState comes before setFocus so that the notice is already shown when it takes
          // the focus.
          if (!*result) {
            self->filePreparationError_ = description(result->error());
            self->refreshState();
            self->fileNotice_->setFocus();
            return;
          }
          // The files are appended to those already attached, and their bytes are moved into the
          // draft. With no preview data, or data that does not decode, the image stays null and
          // the gallery draws a symbol instead.
          for (auto& file : **result) {
            QImage preview;
            if (file.previewPNGData)
              preview.loadFromData(reinterpret_cast<const uchar*>(file.previewPNGData->data()),
                                   static_cast<int>(file.previewPNGData->size()), "PNG");
            self->attachments_.push_back(AccountSupportAttachmentDraft{
                makeUUID(), AccountSupportAttachment(std::move(file.data), file.uploadFilename, file.contentType),
                file.displayName, std::move(preview)});
          }
          // New files change the content of the draft, so it gets a new request id, just as after
          // a text edit.
          if (!self->isSending_) {
            self->requestID_ = newRequestID();
            self->clearSubmissionErrorAfterEditing();
          }
          self->filePreparationError_.reset();
          self->rebuildGallery();
          self->refreshState();
        },
        Qt::QueuedConnection);
  }).detach();
  refreshState();
}

// The stop request is cooperative, so the thread may run on for a while; clearing the id is what
// makes its result be ignored. It does not refresh the widgets, which the destructor could not use
// anyway.
void AccountSupportView::cancelFilePreparation() {
  if (filePreparationStop_) filePreparationStop_->request_stop();
  filePreparationStop_.reset();
  filePreparationID_.reset();
  isPreparingFiles_ = false;
}

// An id that is not in the draft changes nothing, and the request id and the notices are kept.
// Otherwise the content has changed and both are renewed or cleared.
void AccountSupportView::removeAttachment(const std::string& id) {
  const auto before = attachments_.size();
  std::erase_if(attachments_, [&](const auto& draft) { return draft.id == id; });
  if (attachments_.size() == before) return;
  if (!isSending_) requestID_ = newRequestID();
  filePreparationError_.reset();
  clearSubmissionErrorAfterEditing();
  rebuildGallery();
  refreshState();
}

// Rebuilds the cards from attachments_ instead of patching them. New remove buttons start enabled,
// so callers that keep the sheet open follow up with refreshState.
void AccountSupportView::rebuildGallery() {
  auto* layout = static_cast<QHBoxLayout*>(gallery_->layout());
  // Takes items from the front until the trailing stretch is left: three cards and the stretch
  // count 4, so three are removed.
  while (layout->count() > 1) {
    auto* item = layout->takeAt(0);
    if (auto* widget = item->widget()) {
      // The call may come from the clicked signal of a button inside this card, so the card is
      // hidden and detached now but deleted later, once that signal has returned.
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    // takeAt hands over the layout item but not its widget, so the two are disposed of separately.
    delete item;
  }
  gallery_->setVisible(!attachments_.empty());
  // The capsule turns into the round "plus" once something is attached.
  if (attachments_.empty()) {
    attach_->setText(symbolGlyph("paperclip") + "  Attach Files…");
    attach_->setToolTip({});
    attach_->setAccessibleName("Attach Files…");
    // Undoes the fixed 40 by 40 size. setFixedSize raises the minimum to the huge maximum too, so
    // the next line has to bring the minimum back down.
    attach_->setFixedSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    attach_->setMinimumSize(0, 40);
  } else {
    attach_->setText("+");
    attach_->setToolTip("Attach more files");
    attach_->setAccessibleName("Attach more files");
    attach_->setFixedSize(40, 40);
  }
  int index = 0;
  for (const auto& draft : attachments_) {
    const std::string& type = draft.attachment.contentType();
    const bool media = type.starts_with("image/") || type.starts_with("video/");
    auto* card = new QFrame;
    card->setObjectName(qs("support-attachment-" + draft.id));
    card->setFixedSize(media ? 80 : 150, 80);
    // The selector names this one card; a rule by type would also put the border on the labels
    // inside it, since QLabel is a QFrame.
    card->setStyleSheet(QStringLiteral("#%1 { background: rgba(127,127,127,0.08); border: 1px solid "
                                       "rgba(127,127,127,0.18); border-radius: 16px; }")
                            .arg(card->objectName()));
    const QString size = binarySize(draft.attachment.data().size());
    if (media) {
      card->setAccessibleName("Attached media " + qs(draft.displayName) + ", " + size);
      auto* tile = new QLabel(card);
      tile->setGeometry(0, 0, 80, 80);
      tile->setAlignment(Qt::AlignCenter);
      if (!draft.previewImage.isNull()) {
        // Filled and clipped to the tile's rounded shape.
        const qreal ratio = devicePixelRatioF();
        QPixmap rounded(QSize(80, 80) * ratio);
        rounded.setDevicePixelRatio(ratio);
        rounded.fill(Qt::transparent);
        QPainter painter(&rounded);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(0, 0, 80, 80), 16, 16);
        painter.setClipPath(shape);
        // The image is scaled until it covers the tile, then the middle is cut out. At a ratio of
        // 2, a 400 by 200 preview becomes 320 by 160, and the source square starts at x = (320 -
        // 160) / 2 = 80, y = 0.
        const QImage filled = draft.previewImage.scaled(QSize(80, 80) * ratio, Qt::KeepAspectRatioByExpanding,
                                                        Qt::SmoothTransformation);
        painter.drawImage(QRectF(0, 0, 80, 80), filled,
                          QRectF((filled.width() - 80 * ratio) / 2, (filled.height() - 80 * ratio) / 2, 80 * ratio,
                                 80 * ratio));
        painter.end();
        tile->setPixmap(rounded);
        tile->setObjectName("support-attachment-preview");
      } else {
        tile->setText(symbolGlyph(type.starts_with("video/") ? "film.fill" : "photo"));
        tile->setObjectName("support-attachment-placeholder");
      }
    } else {
      card->setAccessibleName("Attached file " + qs(draft.displayName) + ", " + size);
      auto* column = new QVBoxLayout(card);
      column->setContentsMargins(10, 8, 24, 8);
      auto* name = new QLabel(qs(draft.displayName));
      name->setObjectName("support-attachment-name");
      column->addWidget(name);
      column->addWidget(makeProfileCaption(fileKind(draft.displayName).toStdString() + " · " + size.toStdString()));
    }
    // A direct child of the card, outside its layout, and created after the media tile so that it
    // lies on top. On a 150 wide card it sits at x = 126; the 24 pixel right margin of the file
    // column keeps the text from running under it.
    auto* remove = new QPushButton("✕", card);
    // The id is in upper case here but unchanged in the card's object name, so a lookup by name
    // has to use the matching form.
    remove->setObjectName(qs("support-attachment-remove-" + QString::fromStdString(draft.id).toUpper().toStdString()));
    remove->setToolTip(qs("Remove " + draft.displayName));
    remove->setAccessibleName(qs("Remove " + draft.displayName));
    remove->setFixedSize(22, 22);
    remove->move(card->width() - 24, 2);
    remove->setStyleSheet("QPushButton { background: rgba(0,0,0,0.74); color: white; border-radius: 11px;"
                          " border: 1px solid rgba(255,255,255,0.24); font-size: 9px; font-weight: 700; }");
    // The id is copied into the slot because the draft it comes from is erased from the vector
    // during removeAttachment, which still compares against it.
    connect(remove, &QPushButton::clicked, this, [this, id = draft.id] { removeAttachment(id); });
    card->ensurePolished();
    layout->insertWidget(index++, card);
  }
}

// Checks the form, then the account, then the whole draft context, and only then starts the send.
// Form errors leave the sheet open with the draft intact; an account or context mismatch wipes the
// draft and closes it.
void AccountSupportView::sendSupportRequest() {
  auto request = normalizedRequest();
  if (!request) {
    // The request is made a second time just to learn the reason, which normalizedRequest does not
    // pass on. The general sentence covers the case that this attempt succeeds.
    std::vector<AccountSupportAttachment> files;
    for (const auto& draft : attachments_) files.push_back(draft.attachment);
    const auto made = AccountSupportRequest::make(subject_->text().toStdString(), message_->toPlainText().toStdString(),
                                                  true, requestID_, std::move(files));
    submissionError_ = made ? "Complete the support form before sending." : description(made.error());
    refreshState();
    errorNotice_->setFocus();
    return;
  }
  if (!draftAccountMatchesCurrentProfile()) {
    cancelPendingWork();
    clearSensitiveDraft();
    accept();
    return;
  }
  // The store's context must still be the draft's in every part, the sign-in's fingerprint too.
  if (store_.accountProfileSettings().currentAccountSupportDraftContext() != draftContext_) {
    cancelPendingWork();
    clearSensitiveDraft();
    accept();
    return;
  }
  // An earlier send is cancelled, and the raised generation also disowns it in case its outcome
  // still arrives. If that send ran as 4, this one is 5, and the outcome of 4 no longer matches.
  if (sendTask_) sendTask_->cancel();
  isSending_ = true;
  submissionError_.reset();
  const auto generation = ++sendGeneration_;
  // The request carries upload filenames, which can differ from the names shown to the user, so
  // the shown names are kept apart for redacting an error message.
  std::vector<std::string> displayNames;
  for (const auto& draft : attachments_) displayNames.push_back(draft.displayName);
  refreshState();
  // The task gets its own copies of the request and context, so changes to the sheet do not reach
  // a running send. The store is passed as a plain pointer and must outlive the task.
  sendTask_ = startTask(store_.actor(), [self = QPointer(this), store = &store_, request = std::move(*request),
                                         context = *draftContext_, generation, displayNames](TaskHandle task) {
    return sendBody(self, store, request, context, generation, displayNames, std::move(task));
  });
}

// Takes its arguments by value so that they live in the coroutine across the wait. The sheet may
// be deleted meanwhile, so self is not touched until it has been tested after co_await.
Async<void> AccountSupportView::sendBody(QPointer<AccountSupportView> self, AppStore* store,
                                         AccountSupportRequest request, AccountSupportDraftContext context,
                                         std::uint64_t generation, std::vector<std::string> displayNames,
                                         TaskHandle task) {
  auto outcome = co_await store->accountProfileSettings().submitAccountSupportRequest(task, request, context);
  // A send the sheet gave up (closed, cancelled, superseded) ends quietly.
  if (!self || task->isCancelled() || self->sendGeneration_ != generation || !self->isSending_) co_return;
  // From here the outcome belongs to the current send. Ending the sending state first matters for
  // the failure path, where refreshState must enable the fields and Send again.
  self->isSending_ = false;
  self->sendTask_.reset();
  if (outcome) {
    // The draft is wiped as soon as the request is accepted. clearSensitiveDraft leaves response_
    // alone, and setting it makes refreshState switch to the acknowledgement page.
    self->clearSensitiveDraft();
    self->response_ = std::move(*outcome);
    self->refreshState();
    co_return;
  }
  // A changed account is recognised by comparing the message text with the shared constant, so
  // this depends on that text passing through accountSecuritySafeMessage unaltered.
  const std::string message = accountSecuritySafeMessage(outcome.error());
  if (message == accountChangedBeforeSendingMessage) {
    // The account changed under the draft: it is wiped, never shown to the next account.
    self->cancelPendingWork();
    self->clearSensitiveDraft();
    self->accept();
    co_return;
  }
  // An error message could repeat what the user typed or the names of the files, so these are
  // handed to the redaction along with the message. The draft itself stays, ready for another try.
  std::vector<std::string> secrets{request.subject(), request.message(), request.requestID()};
  for (const auto& file : request.attachments()) secrets.push_back(file.filename());
  secrets.insert(secrets.end(), displayNames.begin(), displayNames.end());
  self->submissionError_ = AccountRedaction::redactedSupportMessage(message, secrets);
  self->refreshState();
  self->errorNotice_->setFocus();
}

// Raising the generation is what disowns a send that finishes despite the cancel. The widgets are
// not refreshed; the callers in this class go on to close the sheet.
void AccountSupportView::cancelPendingWork() {
  cancelFilePreparation();
  if (sendTask_) sendTask_->cancel();
  sendTask_.reset();
  ++sendGeneration_;
  isSending_ = false;
}

// Empties the texts, files and errors and gives the blank draft a new id. It does not call
// refreshState, so a caller that keeps the sheet open must do so.
void AccountSupportView::clearSensitiveDraft() {
  cancelFilePreparation();
  // With signals on, each clear() would run draftEdited and refresh the sheet while the draft is
  // only half wiped.
  subject_->blockSignals(true);
  message_->blockSignals(true);
  subject_->clear();
  message_->clear();
  subject_->blockSignals(false);
  message_->blockSignals(false);
  requestID_ = newRequestID();
  attachments_.clear();
  filePreparationError_.reset();
  submissionError_.reset();
  rebuildGallery();
}

// The common path for Close, Cancel and Escape. It is ignored during a send, closes at once
// without a draft, and otherwise asks first.
void AccountSupportView::requestClose() {
  if (isSending_) return;
  if (!hasDraft()) {
    cancelPendingWork();
    accept();
    return;
  }
  auto* box = new QMessageBox(QMessageBox::Warning, "Discard this support request?",
                              "Your draft and any attached files will be lost.", QMessageBox::NoButton, this);
  box->setObjectName("support-discard-confirmation");
  // The box is shown with open(), which returns at once, so it has to delete itself on closing.
  // Keep Editing needs no slot of its own: closing the box leaves the draft untouched, and as the
  // default button it is what Return chooses.
  box->setAttribute(Qt::WA_DeleteOnClose);
  auto* discard = box->addButton("Discard", QMessageBox::DestructiveRole);
  discard->setObjectName("support-discard");
  auto* keep = box->addButton("Keep Editing", QMessageBox::RejectRole);
  keep->setObjectName("support-keep-editing");
  box->setDefaultButton(keep);
  connect(discard, &QPushButton::clicked, this, [this] {
    cancelPendingWork();
    accept();
  });
  box->open();
}

void AccountSupportView::keyPressEvent(QKeyEvent* event) {
  // Escape is the close request, never a silent dismissal of a draft.
  if (event->key() == Qt::Key_Escape) {
    requestClose();
    return;
  }
  QDialog::keyPressEvent(event);
}

// accept and reject both end here, so pending work is cancelled however the dialog is finished.
// closing_ is set first, so a store change arriving from then on is ignored by refresh. Callers
// that already cancelled lose nothing, as a second cancel just raises the generation again.
void AccountSupportView::done(int result) {
  if (!closing_) {
    closing_ = true;
    cancelPendingWork();
  }
  QDialog::done(result);
}

}  // namespace velmora::mac
