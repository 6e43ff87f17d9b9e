#pragma once
// The Projects page's layouts as toolkit layouts over the core's measurements: the header's
// wrapping action rows (leading or trailing), its two groups that stack when they do not fit,
// and the configuration surfaces' grid (two columns from 760 points). Each asks its items for
// their ideal size and their height at a width, and places them where the measurement says.

#include <QLayout>
#include <QList>

#include "projects_page/page_layout.hpp"

namespace velmora::mac {

class ProjectsMeasuredLayout : public QLayout {
 public:
  using QLayout::QLayout;
  ~ProjectsMeasuredLayout() override;
  void addItem(QLayoutItem* item) override { items_.push_back(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return index >= 0 && index < count() ? items_[index] : nullptr; }
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
  bool hasHeightForWidth() const override { return true; }
  QSize minimumSize() const override;

 protected:
  std::vector<LayoutSize> idealSizes() const;
  // An item's size for an offered width: the width capped at its ideal, its height for that width.
  LayoutSize fit(int index, double width) const;
  void place(int index, double x, double y, LayoutSize size);
  QList<QLayoutItem*> items_;
};

class ProjectsFlowLayout final : public ProjectsMeasuredLayout {
 public:
  ProjectsFlowLayout(ProjectsHeaderActionFlowAlignment alignment, double horizontalSpacing, double verticalSpacing,
                     QWidget* parent = nullptr)
      : ProjectsMeasuredLayout(parent), alignment_(alignment), h_(horizontalSpacing), v_(verticalSpacing) {}
  QSize sizeHint() const override;
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;

 private:
  FlowMeasuredLayout measure(std::optional<double> width) const;
  ProjectsHeaderActionFlowAlignment alignment_;
  double h_, v_;
};

// Exactly two items: the first at the leading edge, the second at the trailing edge.
class ProjectsGroupsLayout final : public ProjectsMeasuredLayout {
 public:
  ProjectsGroupsLayout(double horizontalSpacing, double verticalSpacing, QWidget* parent = nullptr)
      : ProjectsMeasuredLayout(parent), h_(horizontalSpacing), v_(verticalSpacing) {}
  QSize sizeHint() const override;
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;
  // Whether the groups shared one row at the last placement.
  bool sharesRow() const { return sharesRow_; }

 private:
  GroupsMeasuredLayout measure(std::optional<double> width) const;
  double h_, v_;
  bool sharesRow_ = true;
};

class ProjectsResponsiveGridLayout final : public ProjectsMeasuredLayout {
 public:
  ProjectsResponsiveGridLayout(double horizontalSpacing, double verticalSpacing, QWidget* parent = nullptr)
      : ProjectsMeasuredLayout(parent), h_(horizontalSpacing), v_(verticalSpacing) {}
  QSize sizeHint() const override;
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;
  int columns() const { return columns_; }

 private:
  GridMeasuredLayout measure(std::optional<double> width) const;
  double columnHeight(int index, double width) const;
  double h_, v_;
  int columns_ = 1;
};

}  // namespace velmora::mac
