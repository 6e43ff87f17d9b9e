#pragma once
// The Terms of Use and Privacy Policy acknowledgement row (checkbox, sentence with the document
// links, validation text) and the in-app document sheet (title, version, copy, the rendered body,
// "View online", Done). The row keeps no state: the caller owns the checkbox, the documents and
// the message. Bodies are rendered from the legal Markdown subset's own blocks and runs, inserted
// as text into the document, never through a Markdown or HTML reader.

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

#include "account/account_access_gate.hpp"
#include "account/legal_markdown.hpp"
#include "account/legal_records.hpp"

class QVBoxLayout;

namespace velmora::mac {

struct AccountLegalAcknowledgementIdentifiers {
  QString checkbox;
  QString termsLink;
  QString privacyLink;
  QString validation;
};

class AccountLegalAcknowledgementRow final : public QWidget {
 public:
  AccountLegalAcknowledgementRow(AccountLegalAcknowledgementIdentifiers identifiers,
                                 std::function<void(bool)> onAcknowledgedChange, QWidget* parent = nullptr);
  void update(bool acknowledged, const std::optional<AccountLegalDocumentsResponse>& documents, bool isEnabled,
              AccountLegalAcknowledgementScope scope, const std::optional<std::string>& validationMessage);
  QCheckBox* checkbox() const { return checkbox_; }
  // 1, 2 or 4: how many lines the two-document sentence takes at the current width.
  int sentenceLines() const { return lines_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuildSentence();
  int fittingLines() const;
  QWidget* link(const QString& title, const std::optional<AccountLegalDocumentMetadata>& document,
                const QString& identifier);
  AccountLegalAcknowledgementIdentifiers ids_;
  std::function<void(bool)> onChange_;
  QCheckBox* checkbox_;
  QWidget* sentence_ = nullptr;
  QVBoxLayout* sentenceHolder_;
  QLabel* validation_;
  std::optional<AccountLegalDocumentsResponse> documents_;
  std::optional<AccountLegalAcknowledgementScope> scope_;
  int lines_ = 1;
};

// The rendered body: headings, paragraphs and bulleted lists of the subset; links open in the
// default browser, and only the https and mailto targets the subset allows.
class AccountLegalMarkdownDocumentView final : public QTextBrowser {
 public:
  explicit AccountLegalMarkdownDocumentView(QWidget* parent = nullptr);
  void setBlocks(const std::vector<AccountLegalMarkdownBlock>& blocks);
};

class AccountLegalDocumentSheet final : public QDialog {
 public:
  explicit AccountLegalDocumentSheet(AccountLegalDocumentMetadata document, QWidget* parent = nullptr);
  // The caller's documents changed while the sheet is open.
  void setDocument(const AccountLegalDocumentMetadata& document);
  AccountLegalMarkdownDocumentView* content() const { return content_; }
  QPushButton* copyButton() const { return copy_; }

 private:
  void copyDocument();
  void showCopied(bool copied);
  AccountLegalDocumentMetadata document_;
  QLabel* title_;
  QLabel* version_;
  QPushButton* copy_;
  AccountLegalMarkdownDocumentView* content_;
  QTimer resetCopied_;
};

// Writes the trimmed body as plain text; false (and the clipboard untouched) for a blank body.
bool copyLegalDocumentToClipboard(const std::string& text);
// Opens the link in the default browser when the legal subset allows its target.
bool openLegalLink(const QString& target);

}  // namespace velmora::mac
