/*
 * Lets the sizing coordinator drive a Qt main window: its frame rectangles are translated into
 * client geometry, and the window's events go back to it as notifications. Both directions share a
 * little state: changes made through applying are remembered, so the resize events they cause are
 * not reported as the user's. The first other resize opens a live resize, and a single-shot timer
 * closes it.
 */
#include "window_sizing.hpp"

#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <cmath>

namespace velmora::mac {

namespace {

constexpr int kLiveResizeQuietMs = 300;

// Clamping comes before rounding so that an infinite maximum becomes QWIDGETSIZE_MAX, Qt's value
// for no limit, instead of overflowing the int.
int toPixels(double value) {
  return static_cast<int>(std::lround(std::clamp(value, 0.0, static_cast<double>(QWIDGETSIZE_MAX))));
}

// Qt's rectangles grow downwards; the mirror image keeps widths, heights and horizontal places.
WindowRect mirrored(const QRect& rect) {
  // The new y is the negated bottom edge: a rectangle at y 100 with height 600 gets y -700, and
  // its top edge lies at -100.
  return {double(rect.x()), -double(rect.y() + rect.height()), double(rect.width()), double(rect.height())};
}

}  // namespace

QtResizableWindow::QtResizableWindow(QMainWindow& window) : window_(window) {
  liveResizeEnd_.setSingleShot(true);
  liveResizeEnd_.setInterval(kLiveResizeQuietMs);
  QObject::connect(&liveResizeEnd_, &QTimer::timeout, [this] {
    // Cleared before the notice, so a handler that asks inLiveResize already gets false.
    liveResize_ = false;
    notify(WindowNotification::didEndLiveResize);
  });
}

QMargins QtResizableWindow::frameMargins() const {
  const QRect outer = window_.frameGeometry();
  const QRect inner = window_.geometry();
  // QRect's right and bottom lie one pixel inside the true edge, but on both rectangles, so the
  // differences come out exact.
  return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
          outer.bottom() - inner.bottom()};
}

WindowRect QtResizableWindow::frame() const {
  QRect outer = window_.frameGeometry();
  if (sizeBeforeResize_) {
    const auto margins = frameMargins();
    outer.setSize(*sizeBeforeResize_ + QSize(margins.left() + margins.right(), margins.top() + margins.bottom()));
  }
  return mirrored(outer);
}

void QtResizableWindow::setFrame(const WindowRect& frame) {
  const auto margins = frameMargins();
  // Undoes the mirroring, then steps inside the frame: y -700 with height 600 gives an outer top
  // of 100, and a top margin of 30 puts the client area at 130 with height 570, less the bottom
  // margin.
  const QRect content(static_cast<int>(std::lround(frame.x)) + margins.left(),
                      static_cast<int>(std::lround(-frame.maxY())) + margins.top(),
                      toPixels(frame.width - margins.left() - margins.right()),
                      toPixels(frame.height - margins.top() - margins.bottom()));
  applying([&] { window_.setGeometry(content); });
  // Replaces the size applying has just recorded with the requested one, which is the size a late
  // confirmation will carry.
  lastSetSize_ = content.size();
}

WindowSize QtResizableWindow::frameSizeForContentSize(WindowSize content) const {
  const auto margins = frameMargins();
  return {content.width + margins.left() + margins.right(), content.height + margins.top() + margins.bottom()};
}

WindowSize QtResizableWindow::contentSizeForFrameSize(WindowSize frame) const {
  const auto margins = frameMargins();
  return {frame.width - margins.left() - margins.right(), frame.height - margins.top() - margins.bottom()};
}

double QtResizableWindow::topContentChrome() const {
  // Goes through menuWidget because QMainWindow::menuBar would create a bar where there is none.
  const QMenuBar* bar = window_.menuWidget() ? qobject_cast<QMenuBar*>(window_.menuWidget()) : nullptr;
  return bar && bar->isVisible() ? bar->height() : 0;
}

std::optional<WindowRect> QtResizableWindow::visibleScreenFrame() const {
  const QScreen* screen = window_.screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  return mirrored(screen->availableGeometry());
}

WindowSize QtResizableWindow::contentMinSize() const {
  return {double(window_.minimumWidth()), double(window_.minimumHeight())};
}

WindowSize QtResizableWindow::contentMaxSize() const {
  return {double(window_.maximumWidth()), double(window_.maximumHeight())};
}

void QtResizableWindow::setContentMinSize(WindowSize size) {
  applying([&] { window_.setMinimumSize(toPixels(size.width), toPixels(size.height)); });
}

void QtResizableWindow::setContentMaxSize(WindowSize size) {
  applying([&] { window_.setMaximumSize(toPixels(size.width), toPixels(size.height)); });
}

void QtResizableWindow::applying(const std::function<void()>& change) {
  // The window may resize itself to honour new limits: that is no user's resize either.
  applying_ = true;
  change();
  applying_ = false;
  lastSetSize_ = window_.size();
}

void QtResizableWindow::setNotificationHandler(std::function<void(WindowNotification)> handler) {
  handler_ = std::move(handler);
}

void QtResizableWindow::notify(WindowNotification notification) {
  if (handler_) handler_(notification);
}

// A widget's first resize has an invalid old size and is skipped. During a live resize the last
// set size is not filtered out, since a drag may pass through it again.
void QtResizableWindow::resized(QSize oldSize, QSize newSize) {
  // The coordinator's own frames, also when the window system confirms them later.
  if (applying_ || !oldSize.isValid() || (!liveResize_ && lastSetSize_ == newSize)) return;
  if (!liveResize_) {
    sizeBeforeResize_ = oldSize;
    notify(WindowNotification::willStartLiveResize);
    // Reset before didResize, whose handler must read the new frame; liveResize_ is still false
    // while the start is announced.
    sizeBeforeResize_.reset();
    liveResize_ = true;
  }
  notify(WindowNotification::didResize);
  // Starting a running timer restarts it, so the end comes one quiet interval after the last
  // resize.
  liveResizeEnd_.start();
}

void QtResizableWindow::moved() {
  if (applying_) return;
  notify(WindowNotification::willMove);
  notify(WindowNotification::didMove);
}

void QtResizableWindow::becameActive() { notify(WindowNotification::didBecomeKey); }

void QtResizableWindow::screenChanged() { notify(WindowNotification::didChangeScreen); }

}  // namespace velmora::mac
