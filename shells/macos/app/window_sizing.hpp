#pragma once
// The main window as the sizing coordinator sees it. Qt's top-level geometry (y downwards) is
// mirrored so that screen coordinates grow upwards; the client area below the window manager's
// frame is the content, and the menu bar inside it is the window's own top chrome.
//
// X11 reports no live resize, so one stands in for it: a resize the coordinator did not make
// begins one, and it ends after 300 ms without another. The window has no zoom button of its own:
// window managers offer maximising from the size limits, which the coordinator fixes when the size
// is locked.

#include <QMainWindow>
#include <QSize>
#include <QTimer>
#include <optional>

#include "shell/main_window_sizing.hpp"

namespace velmora::mac {

class QtResizableWindow final : public ResizableWindow {
 public:
  explicit QtResizableWindow(QMainWindow& window);

  WindowRect frame() const override;
  void setFrame(const WindowRect& frame) override;
  WindowSize frameSizeForContentSize(WindowSize content) const override;
  WindowSize contentSizeForFrameSize(WindowSize frame) const override;
  double topContentChrome() const override;
  std::optional<WindowRect> visibleScreenFrame() const override;
  std::uint64_t styleMask() const override { return styleMask_; }
  void setStyleMask(std::uint64_t mask) override { styleMask_ = mask; }
  std::optional<bool> isZoomButtonEnabled() const override { return std::nullopt; }
  void setZoomButtonEnabled(bool) override {}
  WindowSize contentMinSize() const override;
  WindowSize contentMaxSize() const override;
  WindowSize minSize() const override { return frameMin_; }
  WindowSize maxSize() const override { return frameMax_; }
  void setContentMinSize(WindowSize size) override;
  void setContentMaxSize(WindowSize size) override;
  void setMinSize(WindowSize size) override { frameMin_ = size; }
  void setMaxSize(WindowSize size) override { frameMax_ = size; }
  bool inLiveResize() const override { return liveResize_; }
  void setNotificationHandler(std::function<void(WindowNotification)> handler) override;

  // The window's events, forwarded by its widget.
  void resized(QSize oldSize, QSize newSize);
  void moved();
  void becameActive();
  void screenChanged();

 private:
  void notify(WindowNotification notification);
  void applying(const std::function<void()>& change);
  QMargins frameMargins() const;

  QMainWindow& window_;
  std::uint64_t styleMask_ = resizableStyle;
  WindowSize frameMin_;
  WindowSize frameMax_;
  std::function<void(WindowNotification)> handler_;
  bool applying_ = false;
  std::optional<QSize> lastSetSize_;
  // While the start of a live resize is announced, the frame still has its earlier size.
  std::optional<QSize> sizeBeforeResize_;
  bool liveResize_ = false;
  QTimer liveResizeEnd_;
};

}  // namespace velmora::mac
