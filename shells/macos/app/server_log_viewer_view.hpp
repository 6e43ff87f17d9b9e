#pragma once
// Everything a server-log page shows while it may stream: the header (project, Application, merge,
// find, status), the find bar, the status banner with its Retry, the transcript with its empty
// state, and the footer's figures. It draws its model's published state and calls the model's
// operations; the model streams from the engine and is closed with the view.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QWidget>
#include <memory>
#include <optional>

#include "server_log_transcript_table.hpp"
#include "server_ops/server_log_viewer_model.hpp"
#include "store_bridge.hpp"

namespace velmora::mac {

class ServerLogViewerView final : public QWidget {
 public:
  ServerLogViewerView(StoreBridge& bridge, ServerLogViewerTarget target, QWidget* parent = nullptr);
  ~ServerLogViewerView() override;

  // Follows the store: a new process scan reaches the model, the title follows the project name.
  void storeChanged();
  ServerLogViewerViewModel& model() const { return *model_; }
  ServerLogTranscriptTable* table() const { return table_; }
  QString displayProjectName() const;
  std::function<void(const QString&)> onTitleChange;

  // The header's find button (Ctrl+F).
  void openFind();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void scheduleRefresh();
  void refresh();
  QWidget* buildHeader();
  QWidget* buildFindBar();
  QWidget* buildBanner();
  QWidget* buildFooter();

  StoreBridge& bridge_;
  ServerLogViewerTarget target_;
  std::shared_ptr<ServerLogViewerViewModel> model_;
  std::optional<std::optional<ProcessScanSnapshot>> lastSnapshot_;
  bool appeared_ = false;
  bool refreshPending_ = false;
  QString title_;

  QLabel* projectName_ = nullptr;
  QLabel* capsule_ = nullptr;
  QWidget* findBar_ = nullptr;
  QLineEdit* findField_ = nullptr;
  QToolButton* regexButton_ = nullptr;
  QToolButton* caseButton_ = nullptr;
  QLabel* findResult_ = nullptr;
  QToolButton* previousButton_ = nullptr;
  QToolButton* nextButton_ = nullptr;
  QWidget* banner_ = nullptr;
  QLabel* bannerSymbol_ = nullptr;
  QLabel* bannerText_ = nullptr;
  QPushButton* retryButton_ = nullptr;
  ServerLogTranscriptTable* table_ = nullptr;
  QWidget* noTranscript_ = nullptr;
  QWidget* emptyState_ = nullptr;
  QLabel* emptyHeadline_ = nullptr;
  QLabel* emptyMessage_ = nullptr;
  QLabel* footerPID_ = nullptr;
  QLabel* footerLines_ = nullptr;
  QLabel* footerBytes_ = nullptr;
  QLabel* footerDropped_ = nullptr;
  QLabel* footerSource_ = nullptr;
  QShortcut* nextShortcut_ = nullptr;
  QShortcut* previousShortcut_ = nullptr;
  QShortcut* closeFindShortcut_ = nullptr;
};

// Shown instead of the viewer while the account may not stream.
QWidget* makeServerLogAccessRevokedView(const ServerLogViewerTarget& target, const AccountAuthState& state);

}  // namespace velmora::mac
