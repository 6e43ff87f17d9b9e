/*
 * Shows a log transcript as a one-column table whose lines are read in pages on demand. update()
 * takes the transcript, a snapshot and the find state, brings the model in step and then decides
 * where to scroll. Painting asks the model for a row, the model asks the page cache, and the cache
 * reads the transcript under its snapshot. The delegate takes font, highlights and open row back
 * from the table, and a click lays a read-only line edit over one row for selecting text. Two
 * flags, for scrolling in code and for table updates, keep verticalScrolled() from taking the
 * table's own moves for the user's.
 */
#include "server_log_transcript_table.hpp"

#include <QCoreApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <algorithm>
#include <climits>
#include <cmath>

#include "system_colors.hpp"
#include "transcript_typography.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

constexpr std::string_view kUnavailable = "Log row unavailable";

// Draws a row's line at the cell inset, clipped at the line's end, over its find highlights.
class TranscriptRowDelegate final : public QStyledItemDelegate {
 public:
  explicit TranscriptRowDelegate(ServerLogTranscriptTable& table) : QStyledItemDelegate(&table), table_(table) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QString text = index.data(Qt::DisplayRole).toString();
    const bool available = index.data(ServerLogTranscriptTableModel::availableRole).toBool();
    const QFont& font = table_.transcriptFont();
    const QFontMetricsF metrics(font);
    const QRectF cell =
        QRectF(option.rect).adjusted(ServerLogTranscriptTable::cellInset, 0, -ServerLogTranscriptTable::cellInset, 0);
    painter->save();
    // The clip, font and pen set from here on are undone by restore(), so they do not leak into
    // the next row's painting.
    painter->setClipRect(cell);
    painter->setFont(font);
    // An unavailable row shows a notice instead of its log text, so match ranges would mark the
    // wrong characters there.
    if (available && table_.hasActiveFindQuery()) {
      const auto sequence = index.data(ServerLogTranscriptTableModel::sequenceRole).toULongLong();
      const auto& ranges = table_.searchResult().rangesByLine;
      if (const auto found = ranges.find(sequence); found != ranges.end()) {
        const auto& selected = table_.selectedMatch();
        for (const auto& range : found->second) {
          // Ranges count the QString's UTF-16 units. One that is empty or runs past the text is
          // skipped: in a text of 10 units, location 8 with length 3 ends at 11 and draws nothing.
          if (range.length <= 0 || range.location < 0 || range.location + range.length > text.size()) continue;
          // A line can hold several matches, so the sequence alone does not tell which one is
          // selected; the range must agree too.
          const bool isSelected = selected && selected->sequence == sequence && selected->range == range;
          // The system orange for the selected match, the system yellow for the others.
          QColor fill = isSelected ? systemColor(SystemColor::orange, option.palette) : QColor(255, 204, 0);
          fill.setAlphaF(isSelected ? 0.62f : 0.34f);
          // The match starts where the text before it ends, so both the offset and the width are
          // measured in the font that drawText() uses.
          const double x = cell.left() + metrics.horizontalAdvance(text.left(static_cast<qsizetype>(range.location)));
          const double width = metrics.horizontalAdvance(
              text.mid(static_cast<qsizetype>(range.location), static_cast<qsizetype>(range.length)));
          painter->fillRect(QRectF(x, cell.top(), width, cell.height()), fill);
        }
      }
    }
    // Under the selectable field its own text shows; the highlights above stay beneath it.
    if (table_.selectableRow() != index.row()) {
      painter->setPen(ink(option.palette, available));
      painter->drawText(cell, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    }
    painter->restore();
  }

  // mousePressEvent() opens this as a persistent editor. The table's font, no frame and no text
  // margins keep the field's text where paint() would have drawn the row's.
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
    auto* field = new QLineEdit(parent);
    field->setObjectName("server-log-row-text");
    field->setReadOnly(true);
    field->setFrame(false);
    field->setFont(table_.transcriptFont());
    field->setTextMargins(0, 0, 0, 0);
    field->setAutoFillBackground(false);
    field->setAttribute(Qt::WA_TranslucentBackground);
    return field;
  }

  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    // The cast holds because createEditor() makes nothing but line edits.
    auto* field = static_cast<QLineEdit*>(editor);
    const bool available = index.data(ServerLogTranscriptTableModel::availableRole).toBool();
    const QString text = index.data(Qt::DisplayRole).toString();
    // The table's colours, taken again when the appearance changes (the table passes it on).
    QPalette palette = table_.palette();
    // A transparent base lets the find highlights that paint() draws show through the field.
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, ink(palette, available));
    field->setPalette(palette);
    if (field->text() != text) {
      // Setting the length again would clear the selection, so only with a new text.
      field->setMaxLength(std::max<int>(32767, static_cast<int>(text.size())));
      field->setText(text);
      // setText() leaves the cursor at the end, which would scroll a long line to its tail;
      // position 0 shows its start, as the painted row does.
      field->setCursorPosition(0);
    }
  }

  // Left empty so that a commit by the view writes nothing back to the log.
  void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}

  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override {
    // A line edit keeps a fixed margin of its own before the text: the field starts that far left
    // so its text sits where the row draws it.
    constexpr int lineEditMargin = 2;
    const QRect cell = option.rect.adjusted(ServerLogTranscriptTable::cellInset - lineEditMargin, 0,
                                            -ServerLogTranscriptTable::cellInset + lineEditMargin, 0);
    // A column narrower than the insets would give a negative width, so the field then gets width
    // 0 at the same left edge.
    editor->setGeometry(cell.width() > 0 ? cell : QRect(cell.topLeft(), QSize(0, cell.height())));
  }

 private:
  // Shared by paint() and setEditorData(), so a row's text keeps its colour when the field takes
  // over from the painted line.
  static QColor ink(const QPalette& palette, bool available) {
    QColor color = palette.color(available ? QPalette::Text : QPalette::PlaceholderText);
    if (available) color.setAlphaF(0.88f);
    return color;
  }

 private:
  ServerLogTranscriptTable& table_;
};

}  // namespace

// ---- The page cache --------------------------------------------------------------------------------

void ServerLogTranscriptPageCache::reset(std::shared_ptr<ServerLogTranscript> transcript,
                                         std::optional<ServerLogTranscriptSnapshot> snapshot) {
  // Pages are keyed by row number alone and cannot tell one transcript from another, so a new
  // transcript must start with none.
  transcript_ = std::move(transcript);
  snapshot_ = std::move(snapshot);
  clear();
}

void ServerLogTranscriptPageCache::clear() {
  pages_.clear();
  contentByteCount_ = 0;
  accessOrdinal_ = 0;
}

// Reads at most pageRows lines from `startRow`, stopping at the snapshot's end: with 10 lines
// left, a longer page asks for just those 10. The byte limit can make the page shorter still, so
// callers must check that it covers their row. Gives nothing for a start out of range and for a
// failed or empty read.
std::optional<ServerLogTranscriptPageCache::Page> ServerLogTranscriptPageCache::readPage(std::int64_t startRow) {
  if (!transcript_ || !snapshot_ || startRow < 0 || startRow >= snapshot_->lineCount) return std::nullopt;
  const std::int64_t upper = startRow + std::min(pageRows, snapshot_->lineCount - startRow);
  auto read = transcript_->lines(startRow, upper, *snapshot_, pageRows, pageContentBytes);
  if (!read || read->empty()) return std::nullopt;
  // The fresh ordinal ranks the page as the most recently used; its byte count starts at 0 and is
  // summed from the lines below.
  Page page{startRow, std::move(*read), 0, ++accessOrdinal_};
  for (const auto& line : page.lines) page.contentByteCount += static_cast<std::int64_t>(line.text.size());
  return page;
}

void ServerLogTranscriptPageCache::cache(Page page) {
  // A page read while the log was shorter can come back fuller under the same start. The old one's
  // bytes come off first, so contentByteCount_ stays the sum of the pages kept.
  if (const auto existing = pages_.find(page.startRow); existing != pages_.end()) {
    contentByteCount_ -= existing->second.contentByteCount;
    pages_.erase(existing);
  }
  // Copied out because `page` is moved into the map below, while the eviction loop still needs its
  // key.
  const std::int64_t preserved = page.startRow;
  contentByteCount_ += page.contentByteCount;
  pages_.emplace(preserved, std::move(page));
  // Evicts the least recently used page until both limits hold. With ordinals 5 and 9 beside a new
  // page at 12, the page at 5 goes first, then the one at 9 if the total is still too high.
  while (pages_.size() > maximumPages || contentByteCount_ > maximumContentBytes) {
    auto oldest = pages_.end();
    for (auto it = pages_.begin(); it != pages_.end(); ++it) {
      if (it->first == preserved) continue;
      if (oldest == pages_.end() || it->second.accessOrdinal < oldest->second.accessOrdinal) oldest = it;
    }
    // Only the new page is left. It stays even when it alone is above the byte limit, and without
    // this break the loop would not end.
    if (oldest == pages_.end()) break;
    contentByteCount_ -= oldest->second.contentByteCount;
    pages_.erase(oldest);
  }
}

// Returns the line by value, so a later eviction cannot pull it from under the caller. Tries the
// cached pages, then a page read, then a read of the single line.
std::optional<ServerLogLine> ServerLogTranscriptPageCache::line(std::int64_t row) {
  if (!transcript_ || !snapshot_ || row < 0 || row >= snapshot_->lineCount) return std::nullopt;
  for (auto& [start, page] : pages_) {
    // Pages cut short by the byte limit lead to pages that start at unaligned rows, so the row is
    // sought by range and not by a computed key.
    if (row >= start && row < start + static_cast<std::int64_t>(page.lines.size())) {
      // A hit renews the page's rank, so pages in use are evicted last.
      page.accessOrdinal = ++accessOrdinal_;
      return page.lines[static_cast<std::size_t>(row - start)];
    }
  }
  const auto covering = [row](const Page& page) {
    return row >= page.startRow && row < page.startRow + static_cast<std::int64_t>(page.lines.size());
  };
  // The aligned page, else (its first lines filled the byte limit) a page starting at the row.
  for (const std::int64_t start : {row - row % pageRows, row}) {
    // If pageRows were 100, row 250 would first try the page at 200; should the byte limit end
    // that page at row 229, a page starting at 250 is tried. A page that does not cover the row is
    // dropped without being cached.
    if (auto page = readPage(start); page && covering(*page)) {
      ServerLogLine line = page->lines[static_cast<std::size_t>(row - start)];
      cache(std::move(*page));
      return line;
    }
    // On a page boundary both starts are the same, so the second read is skipped.
    if (start == row) break;
  }
  // A line longer than a page's limit is read alone and not kept.
  auto single = transcript_->line(row, *snapshot_, singleLineBytes);
  // Both the read and the line within it must be present; if either is missing, the row is shown
  // as unavailable.
  if (!single || !*single) return std::nullopt;
  return std::move(**single);
}

// ---- The model ---------------------------------------------------------------------------------

int ServerLogTranscriptTableModel::rowCount(const QModelIndex& parent) const {
  // Qt counts rows in int, so a longer log is cut off at INT_MAX rows. A valid parent has no
  // children, as the table is flat.
  return parent.isValid() ? 0 : static_cast<int>(std::min<std::int64_t>(lineCount_, INT_MAX));
}

QVariant ServerLogTranscriptTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.column() != 0) return {};
  // Looked up before the role is known, so a request for any role in column 0 may read a page.
  const auto line = cache_.line(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      // An empty line keeps its row's height with a single space.
      if (!line) return qs(kUnavailable);
      return line->text.empty() ? QString(" ") : qs(line->text);
    case sequenceRole:
      return line ? QVariant(static_cast<qulonglong>(line->sequence)) : QVariant();
    case availableRole:
      return line.has_value();
    default:
      return {};
  }
}

Qt::ItemFlags ServerLogTranscriptTableModel::flags(const QModelIndex& index) const {
  // Rows are never selected.
  return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

// Growth is announced as an insertion, which keeps persistent indexes, and with them the open row
// field, valid. `reset` forces a full reset for rows whose content moved even though the count did
// not shrink.
void ServerLogTranscriptTableModel::setLineCount(std::int64_t count, bool reset) {
  const int before = rowCount();
  const int after = static_cast<int>(std::min<std::int64_t>(count, INT_MAX));
  if (reset || after < before) {
    beginResetModel();
    lineCount_ = count;
    endResetModel();
  } else if (after > before) {
    // Going from 100 to 130 lines inserts rows 100 to 129. Qt needs lineCount_ to change between
    // the begin and end calls.
    beginInsertRows({}, before, after - 1);
    lineCount_ = count;
    endInsertRows();
  } else {
    // The capped counts are equal here, but the real ones can still differ above INT_MAX.
    lineCount_ = count;
  }
}

// ---- The table ---------------------------------------------------------------------------------

ServerLogTranscriptTable::ServerLogTranscriptTable(QWidget* parent)
    : QTableView(parent), font_(ServerLogTranscriptTypography::makeFont()) {
  setObjectName("server-log-transcript");
  setModel(&model_);
  setItemDelegate(new TranscriptRowDelegate(*this));
  horizontalHeader()->hide();
  verticalHeader()->hide();
  // Fixed heights let the scroll code find a row's position as row * rowHeight; rows of varying
  // height would break that arithmetic.
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setMinimumSectionSize(rowHeight);
  verticalHeader()->setDefaultSectionSize(rowHeight);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setMinimumSectionSize(0);
  setShowGrid(false);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::StrongFocus);
  // The row field is opened by mousePressEvent() alone, not by the view's own editing triggers.
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  // In this mode the scroll bar's value is in pixels, which the scroll methods below rely on.
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setWordWrap(false);
  setFrameShape(QFrame::NoFrame);
  setAlternatingRowColors(false);
  // The text background at alpha 0.42, over the window's.
  setStyleSheet("QTableView#server-log-transcript { background: transparent; }");
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { verticalScrolled(); });
  applyDocumentWidth();
}

void ServerLogTranscriptTable::applyMeasuredWidth() {
  const double measured = snapshot_ ? snapshot_->maximumRenderedLineWidth : 0;
  measuredMaximumRenderedLineWidth_ = measured;
  stableTranscriptWidth_ = std::max(stableTranscriptWidth_, std::ceil(measured) + 24);
}

void ServerLogTranscriptTable::applyDocumentWidth() {
  // The column fills at least the viewport, so short lines leave no bare strip beside them.
  const double target = std::max({stableTranscriptWidth_, static_cast<double>(viewport()->width()), 1.0});
  if (std::abs(columnWidth(0) - target) > 0.5) setColumnWidth(0, static_cast<int>(std::ceil(target)));
}

// Without `horizontalOrigin` the sideways position is left as it is.
void ServerLogTranscriptTable::scrollToNewestLine(std::optional<int> horizontalOrigin) {
  // The earlier value is put back at the end, not plain false, so a call nested in another
  // programmatic scroll does not clear the flag too soon.
  const bool saved = std::exchange(isPerformingProgrammaticScroll_, true);
  // Brings the scroll bar's range up to date with new rows; otherwise setValue() would be held to
  // the old maximum.
  updateGeometries();
  const int bottom = static_cast<int>(std::min<std::int64_t>(model_.lineCount() * rowHeight, INT_MAX));
  // Rows 1000 pixels high in a 300 pixel viewport give 700; rows that fit give 0.
  verticalScrollBar()->setValue(std::max(0, bottom - viewport()->height()));
  if (horizontalOrigin) horizontalScrollBar()->setValue(*horizontalOrigin);
  // Set by hand, because verticalScrolled() ignores moves made under the flag.
  followsNewestLine_ = true;
  isPerformingProgrammaticScroll_ = saved;
}

void ServerLogTranscriptTable::scrollToMatch(const ServerLogSearchOccurrence& match) {
  if (!transcript_ || !snapshot_) return;
  // Matches carry a sequence, not a row, since rows move up when the oldest lines are dropped.
  const auto row = transcript_->row(match.sequence, *snapshot_);
  if (!row || *row < 0 || *row >= snapshot_->lineCount) return;
  const bool saved = std::exchange(isPerformingProgrammaticScroll_, true);
  updateGeometries();
  const int middle = static_cast<int>(*row) * rowHeight + rowHeight / 2;
  // Centres the row: a middle at 1000 in a 300 pixel viewport gives 850. Near either end the clamp
  // keeps the value within the scroll range.
  const int origin = std::clamp(middle - viewport()->height() / 2, 0, std::max(0, verticalScrollBar()->maximum()));
  verticalScrollBar()->setValue(origin);
  isPerformingProgrammaticScroll_ = saved;
  viewport()->update(visualRect(model_.index(static_cast<int>(*row), 0)));
}

void ServerLogTranscriptTable::reloadVisibleRows() {
  if (model_.lineCount() > 0) viewport()->update();
}

// Moving away from the end stops the following, and coming back within followTolerance pixels
// resumes it. With 1000 pixels of rows, value 650 and a 300 pixel viewport, the gap is 50. Rows
// shorter than the viewport count as a gap of 0.
void ServerLogTranscriptTable::verticalScrolled() {
  if (isPerformingProgrammaticScroll_ || isApplyingTableUpdate_) return;
  const std::int64_t bottom = model_.lineCount() * rowHeight;
  const std::int64_t visibleBottom = verticalScrollBar()->value() + viewport()->height();
  followsNewestLine_ = std::max<std::int64_t>(0, bottom - visibleBottom) <= followTolerance;
}

void ServerLogTranscriptTable::changeEvent(QEvent* event) {
  QTableView::changeEvent(event);
  // Painted rows read the palette at each paint, but the open field holds its own copy and must be
  // given the new colours.
  if (event->type() == QEvent::PaletteChange)
    if (QLineEdit* field = rowTextField()) itemDelegate()->setEditorData(field, selectableIndex_);
}

void ServerLogTranscriptTable::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  // A width or row change can show or hide a scroll bar and so resize the viewport again; the flag
  // stops that second pass.
  if (isApplyingTableUpdate_) return;
  const bool saved = std::exchange(isApplyingTableUpdate_, true);
  if (snapshot_ && snapshot_->maximumRenderedLineWidth != measuredMaximumRenderedLineWidth_) applyMeasuredWidth();
  applyDocumentWidth();
  isApplyingTableUpdate_ = saved;
  // A new height moves the bottom edge, so a following view is put back on the newest line.
  if (followsNewestLine_ && !hasActiveFindQuery_) scrollToNewestLine(std::nullopt);
}

void ServerLogTranscriptTable::update(std::shared_ptr<ServerLogTranscript> transcript,
                                      std::optional<ServerLogTranscriptSnapshot> snapshot,
                                      ServerLogSearchResult searchResult,
                                      std::optional<ServerLogSearchOccurrence> selectedMatch,
                                      std::uint64_t navigationRevision, bool hasActiveFindQuery) {
  // The old state is compared before the members are overwritten below.
  const auto previousSnapshot = snapshot_;
  const bool resultChanged = searchResult != searchResult_;
  const bool selectionChanged = selectedMatch != selectedMatch_;
  const bool revisionChanged = navigationRevision != navigationRevision_;
  const bool queryChanged = hasActiveFindQuery != hasActiveFindQuery_;
  const bool followedBefore = followsNewestLine_;
  // A missing snapshot on either side counts as a change, which is why the other branch may
  // dereference both snapshots unchecked.
  const bool transcriptChanged = transcript != transcript_ || !previousSnapshot || !snapshot ||
                                 previousSnapshot->generation != snapshot->generation;

  transcript_ = std::move(transcript);
  snapshot_ = std::move(snapshot);
  searchResult_ = std::move(searchResult);
  selectedMatch_ = std::move(selectedMatch);
  navigationRevision_ = navigationRevision;
  hasActiveFindQuery_ = hasActiveFindQuery;
  const std::int64_t count = snapshot_ ? snapshot_->lineCount : 0;
  const std::int64_t previousCount = previousSnapshot ? previousSnapshot->lineCount : 0;
  bool rowsAdded = false;

  const bool savedApplying = std::exchange(isApplyingTableUpdate_, true);
  if (transcriptChanged) {
    model_.cache().reset(transcript_, snapshot_);
    // Lets the column shrink for the new transcript, as applyMeasuredWidth() would otherwise keep
    // the old width as its minimum.
    stableTranscriptWidth_ = 0;
    measuredMaximumRenderedLineWidth_ = -1.0;
    followsNewestLine_ = true;
    model_.setLineCount(count, true);
    applyMeasuredWidth();
    applyDocumentWidth();
    const bool savedScroll = std::exchange(isPerformingProgrammaticScroll_, true);
    horizontalScrollBar()->setValue(0);
    isPerformingProgrammaticScroll_ = savedScroll;
  } else {
    // The cache refuses rows beyond its snapshot's line count, so it needs the new one before the
    // model announces more rows.
    model_.cache().setSnapshot(snapshot_);
    const std::int64_t dropped = snapshot_->droppedLineCount - previousSnapshot->droppedLineCount;
    if (dropped > 0) {
      // The storage bound dropped the oldest rows: every row moved up, so nothing cached holds.
      model_.cache().clear();
      // Taken before the model reset, which may move the scroll bar.
      const int value = verticalScrollBar()->value();
      model_.setLineCount(count, true);
      if (!followedBefore) {
        updateGeometries();
        const bool savedScroll = std::exchange(isPerformingProgrammaticScroll_, true);
        // Keeps the same lines in view: at 900 with 5 dropped rows of 20 pixels, the value becomes
        // 800. If the lines in view were themselves dropped, it stops at 0.
        verticalScrollBar()->setValue(std::max<std::int64_t>(0, value - dropped * rowHeight));
        isPerformingProgrammaticScroll_ = savedScroll;
      }
      // The count may be unchanged, with as many lines added as dropped, yet a following view
      // still has to move.
      rowsAdded = true;
    } else if (count > previousCount) {
      model_.setLineCount(count, false);
      rowsAdded = true;
    } else if (count < previousCount) {
      model_.cache().clear();
      model_.setLineCount(count, true);
    }
    if (snapshot_->maximumRenderedLineWidth != measuredMaximumRenderedLineWidth_) applyMeasuredWidth();
    applyDocumentWidth();
  }
  isApplyingTableUpdate_ = savedApplying;

  if (resultChanged || selectionChanged || queryChanged) reloadVisibleRows();
  // A new revision scrolls even to the same match, so navigating again brings it back after the
  // user has scrolled away. The return gives the match precedence over following the newest line.
  if (selectedMatch_ && (selectionChanged || revisionChanged)) {
    scrollToMatch(*selectedMatch_);
    return;
  }
  if (transcriptChanged) {
    scrollToNewestLine(0);
  } else if (rowsAdded && followedBefore && !hasActiveFindQuery_) {
    // New lines never move the view while a find query is active.
    scrollToNewestLine(std::nullopt);
  }
}

// A model reset invalidates the persistent index, so this then gives nothing and paint() draws
// every row's text again.
std::optional<int> ServerLogTranscriptTable::selectableRow() const {
  if (!selectableIndex_.isValid()) return std::nullopt;
  return selectableIndex_.row();
}

QLineEdit* ServerLogTranscriptTable::rowTextField() const {
  return selectableIndex_.isValid() ? qobject_cast<QLineEdit*>(indexWidget(selectableIndex_)) : nullptr;
}

void ServerLogTranscriptTable::closeRowTextField() {
  if (selectableIndex_.isValid() && isPersistentEditorOpen(selectableIndex_)) closePersistentEditor(selectableIndex_);
  // Copied before the member is cleared: the repaint needs the row's place, and paint() draws the
  // text only once the row is no longer the selectable one.
  const QModelIndex closed = selectableIndex_;
  selectableIndex_ = QPersistentModelIndex();
  if (closed.isValid()) viewport()->update(visualRect(closed));
}

// Translates the position from the viewport to the field. sendEvent() delivers at once, so an
// event on the stack is enough.
void ServerLogTranscriptTable::forwardToRowTextField(QMouseEvent* event) {
  QLineEdit* field = rowTextField();
  if (!field) return;
  const QPointF local = field->mapFrom(viewport(), event->position().toPoint());
  QMouseEvent forwarded(event->type(), local, field->mapToGlobal(local), event->button(), event->buttons(),
                        event->modifiers());
  QCoreApplication::sendEvent(field, &forwarded);
}

void ServerLogTranscriptTable::mousePressEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->position().toPoint());
  if (event->button() != Qt::LeftButton || !index.isValid()) {
    QTableView::mousePressEvent(event);
    return;
  }
  // Also reopens the field on the same row if its widget has gone.
  if (index != QModelIndex(selectableIndex_) || !rowTextField()) {
    closeRowTextField();
    selectableIndex_ = index;
    openPersistentEditor(index);
  }
  QLineEdit* field = rowTextField();
  if (!field) return;
  field->setFocus(Qt::MouseFocusReason);
  forwardToRowTextField(event);
  // The viewport received the press, so Qt sends it the rest of the drag as well; the moves must
  // be passed on for the selection to follow the mouse.
  isForwardingDrag_ = true;
}

void ServerLogTranscriptTable::mouseMoveEvent(QMouseEvent* event) {
  if (isForwardingDrag_)
    forwardToRowTextField(event);
  else
    QTableView::mouseMoveEvent(event);
}

void ServerLogTranscriptTable::mouseReleaseEvent(QMouseEvent* event) {
  if (isForwardingDrag_) {
    forwardToRowTextField(event);
    // buttons() no longer includes the one just released, so forwarding goes on until the last
    // button is up.
    if (event->buttons() == Qt::NoButton) isForwardingDrag_ = false;
    return;
  }
  QTableView::mouseReleaseEvent(event);
}

void ServerLogTranscriptTable::detach() {
  // Comes first, while the index is still valid; the model reset below would invalidate it.
  closeRowTextField();
  model_.cache().reset(nullptr, std::nullopt);
  model_.setLineCount(0, true);
  transcript_.reset();
  // Without a snapshot, the next update() counts as a transcript change and rebuilds the cache,
  // rows and width.
  snapshot_.reset();
}

}  // namespace velmora::mac
