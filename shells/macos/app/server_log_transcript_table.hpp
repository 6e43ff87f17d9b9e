#pragma once
// The list that draws a server-log window's transcript: a one-column table of fixed 18-point rows
// whose lines are read lazily from the on-disk transcript through a small least-recently-used cache
// of pages. It keeps the document as wide as the widest line seen, follows the newest line while
// the user stays at the bottom, scrolls to the selected find match and paints find highlights.

#include <QAbstractTableModel>
#include <QFont>
#include <QLineEdit>
#include <QPersistentModelIndex>
#include <QTableView>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "server_ops/server_log_search.hpp"
#include "server_ops/server_log_transcript.hpp"

namespace velmora::mac {

// The transcript's rows as far as one snapshot reaches, with at most 12 pages (of 256 rows and
// 2 MiB each) and 16 MiB of text held at once.
class ServerLogTranscriptPageCache {
 public:
  static constexpr std::int64_t pageRows = 256;
  static constexpr std::int64_t pageContentBytes = 2'097'152;
  static constexpr std::int64_t singleLineBytes = 4'194'304;
  static constexpr std::size_t maximumPages = 12;
  static constexpr std::int64_t maximumContentBytes = 16'777'216;

  void reset(std::shared_ptr<ServerLogTranscript> transcript, std::optional<ServerLogTranscriptSnapshot> snapshot);
  void setSnapshot(std::optional<ServerLogTranscriptSnapshot> snapshot) { snapshot_ = std::move(snapshot); }
  void clear();
  // None outside the snapshot or when even the single-row read fails.
  std::optional<ServerLogLine> line(std::int64_t row);

  std::size_t pageCount() const { return pages_.size(); }
  std::int64_t contentByteCount() const { return contentByteCount_; }
  bool holdsPageStartingAt(std::int64_t row) const { return pages_.contains(row); }

 private:
  struct Page {
    std::int64_t startRow = 0;
    std::vector<ServerLogLine> lines;
    std::int64_t contentByteCount = 0;
    std::uint64_t accessOrdinal = 0;
  };
  std::optional<Page> readPage(std::int64_t startRow);
  void cache(Page page);

  std::shared_ptr<ServerLogTranscript> transcript_;
  std::optional<ServerLogTranscriptSnapshot> snapshot_;
  std::map<std::int64_t, Page> pages_;
  std::int64_t contentByteCount_ = 0;
  std::uint64_t accessOrdinal_ = 0;
};

class ServerLogTranscriptTableModel final : public QAbstractTableModel {
 public:
  explicit ServerLogTranscriptTableModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 1; }
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  ServerLogTranscriptPageCache& cache() const { return cache_; }
  std::int64_t lineCount() const { return lineCount_; }
  void setLineCount(std::int64_t count, bool reset);

  static constexpr int sequenceRole = Qt::UserRole + 1;
  static constexpr int availableRole = Qt::UserRole + 2;

 private:
  mutable ServerLogTranscriptPageCache cache_;
  std::int64_t lineCount_ = 0;
};

class ServerLogTranscriptTable final : public QTableView {
 public:
  static constexpr int rowHeight = 18;
  static constexpr int cellInset = 12;
  static constexpr int followTolerance = 27;

  explicit ServerLogTranscriptTable(QWidget* parent = nullptr);

  void update(std::shared_ptr<ServerLogTranscript> transcript, std::optional<ServerLogTranscriptSnapshot> snapshot,
              ServerLogSearchResult searchResult, std::optional<ServerLogSearchOccurrence> selectedMatch,
              std::uint64_t navigationRevision, bool hasActiveFindQuery);
  // Drops the cached pages (the window is closing).
  void detach();

  bool followsNewestLine() const { return followsNewestLine_; }
  double documentWidth() const { return stableTranscriptWidth_; }
  ServerLogTranscriptTableModel& transcriptModel() { return model_; }
  // What the highlight painter reads.
  const ServerLogSearchResult& searchResult() const { return searchResult_; }
  const std::optional<ServerLogSearchOccurrence>& selectedMatch() const { return selectedMatch_; }
  bool hasActiveFindQuery() const { return hasActiveFindQuery_; }
  const QFont& transcriptFont() const { return font_; }
  // The row whose text can be selected now: a press on a row puts a read-only field over its text,
  // which takes the press and the drag that follows. Rows themselves are never selected.
  std::optional<int> selectableRow() const;
  QLineEdit* rowTextField() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void applyMeasuredWidth();
  void applyDocumentWidth();
  void scrollToNewestLine(std::optional<int> horizontalOrigin);
  void scrollToMatch(const ServerLogSearchOccurrence& match);
  void reloadVisibleRows();
  void verticalScrolled();
  void closeRowTextField();
  void forwardToRowTextField(QMouseEvent* event);

  QFont font_;
  ServerLogTranscriptTableModel model_;
  std::shared_ptr<ServerLogTranscript> transcript_;
  std::optional<ServerLogTranscriptSnapshot> snapshot_;
  ServerLogSearchResult searchResult_;
  std::optional<ServerLogSearchOccurrence> selectedMatch_;
  std::uint64_t navigationRevision_ = 0;
  bool hasActiveFindQuery_ = false;
  double stableTranscriptWidth_ = 0;
  double measuredMaximumRenderedLineWidth_ = -1.0;
  bool followsNewestLine_ = true;
  bool isPerformingProgrammaticScroll_ = false;
  bool isApplyingTableUpdate_ = false;
  QPersistentModelIndex selectableIndex_;
  // While a press that opened the field is held, the viewport keeps the mouse: its moves go on.
  bool isForwardingDrag_ = false;
};

}  // namespace velmora::mac
