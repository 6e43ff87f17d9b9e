#pragma once
// The information and warning icons whose help shows in a popover. Hover-only: the popover shows
// after the pointer rested 0.2 s and goes when it leaves. Scrollable: hovering previews it, a
// click pins it open to scroll long help, and Escape, its close button or a click outside close it.

#include <QFrame>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "projects_page/help_items.hpp"

namespace velmora::mac {

class ProjectsHoverHelpIcon final : public QWidget {
 public:
  struct Content {
    std::string text;
    std::optional<std::string> popoverTitle;
    std::vector<ProjectsHoverHelpItem> items;
    std::string accessibilityLabel;
    std::string accessibilityIdentifier;
    std::string systemImage;
    QColor foregroundColor;
    bool allowsScrolling = false;
  };
  explicit ProjectsHoverHelpIcon(Content content, QWidget* parent = nullptr);
  ~ProjectsHoverHelpIcon() override;

  enum class Presentation { closed, preview, pinned };
  Presentation presentation() const { return presentation_; }
  QWidget* popover() const { return popover_; }
  QSize sizeHint() const override { return {18, 18}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void present(Presentation presentation);
  void close();

  Content content_;
  QTimer delay_;
  Presentation presentation_ = Presentation::closed;
  QPointer<QFrame> popover_;
};

// The popover's content: the trimmed title, then a bullet row per item (or the text without items).
QWidget* makeHelpPopoverContent(const std::optional<std::string>& title, const std::string& text,
                                const std::vector<ProjectsHoverHelpItem>& items);

}  // namespace velmora::mac
