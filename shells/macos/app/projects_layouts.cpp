/*
 * Turns size measurements into widget geometry. The shared base supplies each item's ideal size
 * and its size at an offered width; the flow, groups and grid layouts pass these to their
 * measuring function and place the items from the result. sizeHint, heightForWidth and setGeometry
 * go through the same measure(), so the height promised for a width matches the placement made at
 * that width. Coordinates stay fractional until place() rounds them.
 */
#include "projects_layouts.hpp"

#include <QWidget>
#include <algorithm>
#include <cmath>

namespace velmora::mac {

// The layout owns its items and must free them here, while takeAt can still be called on this
// class. The widgets behind the items are not deleted.
ProjectsMeasuredLayout::~ProjectsMeasuredLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

// The caller owns the returned item. Null past the end is what stops loops that keep taking index
// 0.
QLayoutItem* ProjectsMeasuredLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  return items_.takeAt(index);
}

// The largest minimum on each axis, not a sum, since items can wrap or stack: 80 x 20 and 50 x 30
// give 80 x 30.
QSize ProjectsMeasuredLayout::minimumSize() const {
  QSize size;
  for (auto* item : items_) size = size.expandedTo(item->minimumSize());
  return size;
}

std::vector<LayoutSize> ProjectsMeasuredLayout::idealSizes() const {
  std::vector<LayoutSize> sizes;
  for (auto* item : items_) {
    // A hidden widget takes no room, as a view that is not there.
    if (item->isEmpty()) {
      // An empty size is stored rather than skipped, so positions in the list still match indexes
      // in items_.
      sizes.push_back({});
      continue;
    }
    const QSize hint = item->sizeHint();
    sizes.push_back({double(hint.width()), double(hint.height())});
  }
  return sizes;
}

LayoutSize ProjectsMeasuredLayout::fit(int index, double width) const {
  QLayoutItem* item = items_[index];
  if (item->isEmpty()) return {};
  const QSize hint = item->sizeHint();
  // The item's minimum wins over the offer. With an ideal width of 120 and 90.7 offered, a minimum
  // of 60 gives 90, but a minimum of 100 gives 100.
  const int w = std::max(item->minimumSize().width(), int(std::floor(std::min(width, double(hint.width())))));
  const int h = item->hasHeightForWidth() ? item->heightForWidth(w) : hint.height();
  return {double(w), double(h)};
}

void ProjectsMeasuredLayout::place(int index, double x, double y, LayoutSize size) {
  items_[index]->setGeometry(
      QRect(int(std::lround(x)), int(std::lround(y)), int(std::lround(size.width)), int(std::lround(size.height))));
}

// ---- Flow ------------------------------------------------------------------------------------------

FlowMeasuredLayout ProjectsFlowLayout::measure(std::optional<double> width) const {
  return measureFlowLayout(alignment_, h_, v_, width, idealSizes(), [this](int i, double w) { return fit(i, w); });
}

QSize ProjectsFlowLayout::sizeHint() const {
  const auto m = measure(std::nullopt);
  // Rounded up, so a fraction of a point is not cut off: 100.2 becomes 101.
  return {int(std::ceil(m.size.width)), int(std::ceil(m.size.height))};
}

int ProjectsFlowLayout::heightForWidth(int width) const { return int(std::ceil(measure(width).size.height)); }

void ProjectsFlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const auto m = measure(rect.width());
  // Shifts all rows together by the alignment's offset for the room the content leaves.
  const double dx = flowBlockOffset(alignment_, rect.width(), m.contentWidth);
  for (const auto& item : m.items) place(item.index, rect.x() + dx + item.x, rect.y() + item.y, item.size);
}

// ---- Two groups ------------------------------------------------------------------------------------

GroupsMeasuredLayout ProjectsGroupsLayout::measure(std::optional<double> width) const {
  return measureGroupsLayout(h_, v_, width, idealSizes(), [this](int i, double w) { return fit(i, w); });
}

QSize ProjectsGroupsLayout::sizeHint() const {
  const auto m = measure(std::nullopt);
  return {int(std::ceil(m.width)), int(std::ceil(m.height))};
}

int ProjectsGroupsLayout::heightForWidth(int width) const { return int(std::ceil(measure(width).height)); }

void ProjectsGroupsLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const auto m = measure(rect.width());
  // Nothing is placed, and sharesRow_ keeps the value of the last real placement.
  if (m.empty) return;
  sharesRow_ = m.sharesRow;
  if (m.sharesRow) {
    // Each group is centred in the row: a group 20 high in a row of 32 starts 6 down. The second
    // ends at the trailing edge, so 180 wide in 500 starts at 320.
    place(0, rect.x(), rect.y() + (m.height - m.first.height) * 0.5, m.first);
    place(1, rect.x() + rect.width() - m.second.width, rect.y() + (m.height - m.second.height) * 0.5, m.second);
  } else {
    // Stacked, the second group keeps the trailing edge and starts below the first: 32 high with a
    // spacing of 2 puts it at 34.
    place(0, rect.x(), rect.y(), m.first);
    place(1, rect.x() + rect.width() - m.second.width, rect.y() + m.first.height + v_, m.second);
  }
}

// ---- Responsive grid -------------------------------------------------------------------------------

// The items take the column's whole width, not only their ideal one.
double ProjectsResponsiveGridLayout::columnHeight(int index, double width) const {
  QLayoutItem* item = items_[index];
  if (item->isEmpty()) return 0;
  return item->hasHeightForWidth() ? item->heightForWidth(int(std::floor(width))) : item->sizeHint().height();
}

GridMeasuredLayout ProjectsResponsiveGridLayout::measure(std::optional<double> width) const {
  return measureResponsiveGrid(h_, v_, width, idealSizes(),
                               [this](int i, double w) { return LayoutSize{w, columnHeight(i, w)}; });
}

QSize ProjectsResponsiveGridLayout::sizeHint() const {
  const auto m = measure(std::nullopt);
  return {int(std::ceil(m.width)), int(std::ceil(m.height))};
}

int ProjectsResponsiveGridLayout::heightForWidth(int width) const { return int(std::ceil(measure(width).height)); }

void ProjectsResponsiveGridLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const auto m = measure(rect.width());
  columns_ = m.columns;
  // Columns repeat at their width plus the spacing: with columns 400 wide and a spacing of 16,
  // column 1 starts at 416.
  for (const auto& item : m.items)
    place(item.index, rect.x() + item.column * (m.columnWidth + h_), rect.y() + item.yOffset,
          {m.columnWidth, columnHeight(item.index, m.columnWidth)});
}

}  // namespace velmora::mac
