#pragma once
// The support sheet: a subject, a message and files within 50 MiB with their previews, what will be
// sent and to whom, the send through the store and the service's reference. The draft belongs to
// the account and sign-in current when the sheet opened; once they change, the draft is wiped and
// the sheet closes. Files are read off the main thread; only the latest preparation may land.

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "account/support_attachment_files.hpp"
#include "account/support_request.hpp"
#include "store/app_store.hpp"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

namespace velmora::mac {

struct AccountSupportAttachmentDraft {
  std::string id;
  AccountSupportAttachment attachment;
  std::string displayName;
  QImage previewImage;
};

class AccountSupportView final : public QDialog {
 public:
  AccountSupportView(AppStore& store, QWidget* parent);
  ~AccountSupportView() override;

  void refresh();
  // Prepares these files as one batch, as choosing them in the panel does.
  void attachFiles(const std::vector<std::filesystem::path>& paths);
  void removeAttachment(const std::string& id);
  const std::vector<AccountSupportAttachmentDraft>& attachments() const { return attachments_; }
  std::uint64_t attachmentBytes() const;
  bool isPreparingFiles() const { return isPreparingFiles_; }
  const std::optional<std::string>& filePreparationError() const { return filePreparationError_; }
  const std::optional<std::string>& submissionError() const { return submissionError_; }
  const std::string& requestID() const { return requestID_; }
  bool hasDraft() const;
  bool canSend() const;
  void requestClose();

 protected:
  void done(int result) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool draftAccountMatchesCurrentProfile() const;
  static Async<void> sendBody(QPointer<AccountSupportView> self, AppStore* store, AccountSupportRequest request,
                              AccountSupportDraftContext context, std::uint64_t generation,
                              std::vector<std::string> displayNames, TaskHandle task);
  std::optional<AccountSupportRequest> normalizedRequest() const;
  void chooseFiles();
  void cancelFilePreparation();
  void cancelPendingWork();
  void clearSensitiveDraft();
  void clearSubmissionErrorAfterEditing();
  void draftEdited();
  void sendSupportRequest();
  void rebuildGallery();
  void refreshState();

  AppStore& store_;
  // Taken once, when the sheet opens: the account and sign-in this draft belongs to.
  std::optional<AccountSupportDraftContext> draftContext_;
  std::string requestID_;
  std::vector<AccountSupportAttachmentDraft> attachments_;
  std::optional<std::string> filePreparationError_;
  bool isPreparingFiles_ = false;
  std::optional<std::string> filePreparationID_;
  std::shared_ptr<std::stop_source> filePreparationStop_;
  bool isSending_ = false;
  std::uint64_t sendGeneration_ = 0;
  TaskHandle sendTask_;
  std::optional<AccountSupportRequestResponse> response_;
  std::optional<std::string> submissionError_;
  bool closing_ = false;

  QStackedWidget* body_ = nullptr;
  QWidget* busy_ = nullptr;
  QPushButton* close_ = nullptr;
  QLabel* errorNotice_ = nullptr;
  QLineEdit* subject_ = nullptr;
  QPlainTextEdit* message_ = nullptr;
  QLabel* subjectCount_ = nullptr;
  QLabel* messageCount_ = nullptr;
  QPushButton* attach_ = nullptr;
  QWidget* gallery_ = nullptr;
  QWidget* preparing_ = nullptr;
  QLabel* fileNotice_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* send_ = nullptr;
  QLabel* successMessage_ = nullptr;
  QLabel* successReference_ = nullptr;
};

}  // namespace velmora::mac
