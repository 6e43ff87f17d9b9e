/*
 * Decides which project stays selected, turns a page width into layout modes, and measures flow,
 * two-group and grid arrangements as plain numbers. The measuring functions settle a width first
 * (the finite proposal, else the ideal width), ask the caller's `fit` for sizes where the ideal
 * ones do not settle the matter, and add up offsets from zero. Without a positive width they
 * return a default result and never call `fit`. No state is kept between calls, so a result holds
 * only for the width and ideal sizes it was measured with.
 */
#include "projects_page/page_layout.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::mac {

std::optional<std::string> ProjectsSelectionPolicy::reconciledSelection(
    const std::optional<std::string>& selected, const std::vector<std::string>& previous,
    const std::vector<std::string>& current) {
  if (current.empty()) return std::nullopt;
  const auto listed = [&](const std::string& id) { return std::find(current.begin(), current.end(), id) != current.end(); };
  if (selected && listed(*selected)) return selected;
  if (selected) {
    const auto at = std::find(previous.begin(), previous.end(), *selected);
    if (at != previous.end()) {
      // With the former order a, b, c, d and b selected, a current list of a, d skips c and
      // returns d. A current list of a alone finds nothing here, and the backward scan returns a.
      for (auto later = std::next(at); later != previous.end(); ++later)
        if (listed(*later)) return *later;
      // The iterator steps back before it is read, so the scan starts at the selection's left
      // neighbour, tests the first element last and never moves before begin().
      for (auto earlier = at; earlier != previous.begin();)
        if (listed(*--earlier)) return *earlier;
    }
  }
  return current.front();
}

ProjectsPageLayout ProjectsPageLayout::of(double width) {
  ProjectsPageLayout layout;
  layout.layoutMode = width < 840 ? ProjectsWorkspaceLayoutMode::compact : ProjectsWorkspaceLayoutMode::wide;
  // The 52 and 36 are twice the 26 and 18 of `sideInset`, so they must change together with it.
  // Content shrinks where the sidebar appears: 839 points leave 803 and two detail columns, 840
  // leave 547 and one.
  const double content =
      layout.layoutMode == ProjectsWorkspaceLayoutMode::wide ? width - kSidebarWidth - 1 - 52 : width - 36;
  // A compact page narrower than its insets would give a negative width, 20 - 36 = -16, which
  // becomes 0.
  layout.detailContentWidth = std::clamp(content, 0.0, 1000.0);
  layout.detailLayoutMode =
      layout.detailContentWidth < 760 ? ProjectsDetailLayoutMode::oneColumn : ProjectsDetailLayoutMode::twoColumn;
  return layout;
}

double sanitizedLength(double value) { return std::isfinite(value) && value > 0 ? value : 0; }

namespace {

LayoutSize sanitized(LayoutSize size) { return {sanitizedLength(size.width), sanitizedLength(size.height)}; }

// The available width: the finite proposal, else the layout's ideal width; none when not positive.
std::optional<double> availableWidth(std::optional<double> proposed, double idealWidth) {
  // Only a missing, infinite or NaN proposal falls back to the ideal width. A finite proposal of 0
  // or less is kept and then rejected below.
  const double w = proposed && std::isfinite(*proposed) ? *proposed : idealWidth;
  if (!std::isfinite(w) || w <= 0) return std::nullopt;
  return w;
}

double widestIdeal(const std::vector<LayoutSize>& ideal) {
  double widest = 0;
  for (const auto& size : ideal) widest = std::max(widest, sanitizedLength(size.width));
  return widest;
}

// `columns` must be at least 1, since it is both a divisor and the loop's step; both callers see
// to that.
GridMeasuredLayout measureGrid(int columns, double horizontalSpacing, double verticalSpacing, double w,
                               const std::vector<LayoutSize>& ideal, const std::function<LayoutSize(int, double)>& fit) {
  GridMeasuredLayout layout;
  layout.width = w;
  layout.columns = columns;
  // A width of 800 with two columns and a spacing of 20 gives (800 - 20) / 2 = 390 each. When the
  // gaps alone exceed the width, the columns get 0 instead of a negative width.
  layout.columnWidth = std::max(0.0, (w - horizontalSpacing * (columns - 1)) / columns);
  const int count = static_cast<int>(ideal.size());
  double top = 0;
  for (int start = 0; start < count; start += columns) {
    const int end = std::min(count, start + columns);
    double rowHeight = 0;
    // Two passes over the row: its height is known only after each cell was measured at the column
    // width, and each item stores that shared height.
    for (int i = start; i < end; ++i) rowHeight = std::max(rowHeight, sanitized(fit(i, layout.columnWidth)).height);
    for (int i = start; i < end; ++i) layout.items.push_back({i, i - start, top, rowHeight});
    top += rowHeight;
    // Spacing goes between rows only, so the total height has no gap after the last one.
    if (end < count) top += verticalSpacing;
  }
  layout.height = top;
  return layout;
}

}  // namespace

FlowMeasuredLayout measureFlowLayout(ProjectsHeaderActionFlowAlignment alignment, double horizontalSpacing,
                                     double verticalSpacing, std::optional<double> proposedWidth,
                                     const std::vector<LayoutSize>& ideal,
                                     const std::function<LayoutSize(int, double)>& fit) {
  FlowMeasuredLayout layout;
  double idealWidth = 0;
  for (std::size_t i = 0; i < ideal.size(); ++i)
    idealWidth += sanitizedLength(ideal[i].width) + (i > 0 ? horizontalSpacing : 0);
  const auto w = availableWidth(proposedWidth, idealWidth);
  if (!w || ideal.empty()) return layout;
  double x = 0, y = 0, h = 0;
  int row = 0;
  std::vector<double> rowWidths;
  // For a width of 100, a spacing of 10 and items 60, 50 and 30 wide, the second would end at 120
  // and wraps to row 1, and the third fits there, ending at 90. Trailing alignment then moves row
  // 0 right by 90 - 60 = 30.
  for (int i = 0; i < static_cast<int>(ideal.size()); ++i) {
    const auto size = sanitized(fit(i, std::min(*w, sanitizedLength(ideal[i].width))));
    // `x` is the right edge of the current row. At 0 nothing with a width has been placed yet, so
    // no spacing is added.
    double x0 = x == 0 ? 0 : x + horizontalSpacing;
    // The test for `x0 > 0` keeps an oversized item from wrapping out of a row that is still
    // blank, which would leave an empty row above it.
    if (x0 > 0 && x0 + size.width > *w) {
      rowWidths.push_back(x);
      ++row;
      y += h + verticalSpacing;
      h = 0;
      x0 = 0;
    }
    layout.items.push_back({i, x0, y, size, row});
    x = x0 + size.width;
    h = std::max(h, size.height);
  }
  // The last row is not closed by a wrap. Without this push `rowWidths[item.row]` would run past
  // the end for its items.
  rowWidths.push_back(x);
  layout.contentWidth = *std::max_element(rowWidths.begin(), rowWidths.end());
  if (alignment == ProjectsHeaderActionFlowAlignment::trailing)
    for (auto& item : layout.items)
      if (const double shift = layout.contentWidth - rowWidths[item.row]; shift >= 0) item.x += shift;
  layout.size = {layout.contentWidth, y + h};
  return layout;
}

// Moves the block as a whole; the rows were already aligned with each other inside `contentWidth`.
// Content wider than the bounds stays at 0 and does not move left.
double flowBlockOffset(ProjectsHeaderActionFlowAlignment alignment, double boundsWidth, double contentWidth) {
  const double dx = boundsWidth - contentWidth;
  return alignment == ProjectsHeaderActionFlowAlignment::trailing && dx >= 0 ? dx : 0;
}

GroupsMeasuredLayout measureGroupsLayout(double horizontalSpacing, double verticalSpacing,
                                         std::optional<double> proposedWidth, const std::vector<LayoutSize>& ideal,
                                         const std::function<LayoutSize(int, double)>& fit) {
  GroupsMeasuredLayout layout;
  if (ideal.size() != 2) return layout;
  const auto first = sanitized(ideal[0]), second = sanitized(ideal[1]);
  // A group without width or height counts as hidden: it adds no gap and never causes stacking.
  const bool bothVisible = first.width > 0 && first.height > 0 && second.width > 0 && second.height > 0;
  const double gap = bothVisible ? horizontalSpacing : 0;
  const auto w = availableWidth(proposedWidth, first.width + gap + second.width);
  if (!w) return layout;
  layout.empty = false;
  layout.width = *w;
  // Ideal widths of 300 and 200 with a gap of 12 need 512 points: they share a row at 512 and
  // stack at 511, where both are measured again at the full width.
  if (!bothVisible || first.width + gap + second.width <= *w) {
    layout.first = first;
    layout.second = second;
    layout.height = std::max(first.height, second.height);
    return layout;
  }
  layout.sharesRow = false;
  layout.first = sanitized(fit(0, *w));
  layout.second = sanitized(fit(1, *w));
  layout.height = layout.first.height + verticalSpacing + layout.second.height;
  return layout;
}

GridMeasuredLayout measureResponsiveGrid(double horizontalSpacing, double verticalSpacing,
                                         std::optional<double> proposedWidth, const std::vector<LayoutSize>& ideal,
                                         const std::function<LayoutSize(int, double)>& fit) {
  const auto w = availableWidth(proposedWidth, widestIdeal(ideal));
  if (!w) return {};
  return measureGrid(*w >= 760 && ideal.size() >= 2 ? 2 : 1, horizontalSpacing, verticalSpacing, *w, ideal, fit);
}

GridMeasuredLayout measurePerformanceGrid(int columnCount, double horizontalSpacing, double verticalSpacing,
                                          std::optional<double> proposedWidth, const std::vector<LayoutSize>& ideal,
                                          const std::function<LayoutSize(int, double)>& fit) {
  const auto w = availableWidth(proposedWidth, widestIdeal(ideal));
  if (!w) return {};
  // The count is capped by the items, so 4 columns for three items become 3 wider ones; the outer
  // max covers an empty list and a count below 1.
  const int columns = std::max(1, std::min(columnCount, static_cast<int>(ideal.size())));
  return measureGrid(columns, horizontalSpacing, verticalSpacing, *w, ideal, fit);
}

// `columnCount` must not be 0, because it divides. With 5 items in 4 columns, items 0 to 2 have a
// divider, item 3 ends its row, and item 4 is alone in a row of one and has none.
bool ProjectsPerformanceGridCellDividers::showsTrailingDivider(int index, int itemCount, int columnCount) {
  const int rowStart = columnCount * (index / columnCount);
  const int itemsInRow = std::min(itemCount - rowStart, columnCount);
  return index % columnCount < itemsInRow - 1;
}

bool ProjectsPerformanceGridCellDividers::showsBottomDivider(int index, int itemCount, int columnCount) {
  // Compares row numbers: with 5 items in 4 columns the last row is 4 / 4 = 1, so items 0 to 3 get
  // a divider and item 4 does not.
  return index / columnCount < (itemCount - 1) / columnCount;
}

}  // namespace velmora::mac
