#pragma once
// The Projects tab's pure layout kernels: the selection that survives projects coming and going,
// the window-width table (sidebar or compact picker, one or two detail columns, the content
// width), and the measurements behind the header's flow and groups layouts and the section grids.
// Lengths are points; nothing here touches a toolkit.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::mac {

namespace ProjectsSelectionPolicy {
// The selection after the ordered ids changed: kept when still listed, else the nearest later
// survivor of the former order, else the nearest earlier one, else the first id; none when empty.
std::optional<std::string> reconciledSelection(const std::optional<std::string>& selectedProjectID,
                                               const std::vector<std::string>& previousOrderedProjectIDs,
                                               const std::vector<std::string>& currentOrderedProjectIDs);
}  // namespace ProjectsSelectionPolicy

enum class ProjectsWorkspaceLayoutMode { wide, compact };
enum class ProjectsDetailLayoutMode { twoColumn, oneColumn };

struct ProjectsPageLayout {
  static constexpr double kSidebarWidth = 240;
  ProjectsWorkspaceLayoutMode layoutMode = ProjectsWorkspaceLayoutMode::compact;
  ProjectsDetailLayoutMode detailLayoutMode = ProjectsDetailLayoutMode::oneColumn;
  double detailContentWidth = 0;  // 0 to 1000
  bool operator==(const ProjectsPageLayout&) const = default;
  // For a page `width` points wide.
  static ProjectsPageLayout of(double width);
  // The detail page's side inset for a layout mode.
  static double sideInset(ProjectsWorkspaceLayoutMode mode) {
    return mode == ProjectsWorkspaceLayoutMode::wide ? 26 : 18;
  }
};

struct LayoutSize {
  double width = 0;
  double height = 0;
  bool operator==(const LayoutSize&) const = default;
};

// A negative, infinite or NaN length counts as 0.
double sanitizedLength(double value);

enum class ProjectsHeaderActionFlowAlignment { leading, trailing };

struct FlowMeasuredItem {
  int index = 0;
  double x = 0, y = 0;
  LayoutSize size;
  int row = 0;
  bool operator==(const FlowMeasuredItem&) const = default;
};
struct FlowMeasuredLayout {
  std::vector<FlowMeasuredItem> items;
  LayoutSize size;
  double contentWidth = 0;  // the widest row
};

// `proposedWidth` none (or infinite): everything on one line. `fit(i, width)` sizes subview i for
// a width; `ideal[i]` is its ideal size.
FlowMeasuredLayout measureFlowLayout(ProjectsHeaderActionFlowAlignment alignment, double horizontalSpacing,
                                     double verticalSpacing, std::optional<double> proposedWidth,
                                     const std::vector<LayoutSize>& ideal,
                                     const std::function<LayoutSize(int, double)>& fit);
// The x offset of the whole block inside bounds `boundsWidth` wide.
double flowBlockOffset(ProjectsHeaderActionFlowAlignment alignment, double boundsWidth, double contentWidth);

struct GroupsMeasuredLayout {
  bool empty = true;
  double width = 0, height = 0;
  LayoutSize first, second;
  bool sharesRow = true;
};
// Exactly two subviews side by side (leading, trailing), stacked when they do not fit.
GroupsMeasuredLayout measureGroupsLayout(double horizontalSpacing, double verticalSpacing,
                                         std::optional<double> proposedWidth, const std::vector<LayoutSize>& ideal,
                                         const std::function<LayoutSize(int, double)>& fit);

struct GridMeasuredItem {
  int index = 0;
  int column = 0;
  double yOffset = 0;
  double height = 0;  // the row's height
  bool operator==(const GridMeasuredItem&) const = default;
};
struct GridMeasuredLayout {
  std::vector<GridMeasuredItem> items;
  double width = 0, height = 0, columnWidth = 0;
  int columns = 1;
};
// The configuration surfaces: two columns from 760 points with at least two subviews.
GridMeasuredLayout measureResponsiveGrid(double horizontalSpacing, double verticalSpacing,
                                         std::optional<double> proposedWidth, const std::vector<LayoutSize>& ideal,
                                         const std::function<LayoutSize(int, double)>& fit);
// `columnCount` equal columns (limited to the subviews, at least 1), rows of equal height.
GridMeasuredLayout measurePerformanceGrid(int columnCount, double horizontalSpacing, double verticalSpacing,
                                          std::optional<double> proposedWidth, const std::vector<LayoutSize>& ideal,
                                          const std::function<LayoutSize(int, double)>& fit);

// Separators of a performance grid cell: along its trailing edge for all but a row's last cell,
// along its bottom for all cells outside the last row.
struct ProjectsPerformanceGridCellDividers {
  static bool showsTrailingDivider(int index, int itemCount, int columnCount);
  static bool showsBottomDivider(int index, int itemCount, int columnCount);
};

}  // namespace velmora::mac
