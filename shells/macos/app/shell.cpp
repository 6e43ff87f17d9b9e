#include "shell.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace velmora::mac {

namespace {

// Our own tray symbol, drawn at 24x24.
constexpr char kTraySvg[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">)"
    R"(<rect x="1.5" y="1.5" width="21" height="21" rx="5.5" fill="#2c5d8f"/>)"
    R"(<path d="M6 7 L12 18 L18 7" fill="none" stroke="#ffffff" stroke-width="2.6" stroke-linecap="round")"
    R"( stroke-linejoin="round"/></svg>)";

}  // namespace

MainWindow::MainWindow(std::function<bool()> keepsRunningWhenClosed)
    : keepsRunningWhenClosed_(std::move(keepsRunningWhenClosed)) {
  setObjectName("main");
  setWindowTitle("Velmora");
  setMinimumSize(228, 215);
  resize(728, 593);
  auto* content = new QWidget(this);
  content->setObjectName("main-content");
  setCentralWidget(content);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (keepsRunningWhenClosed_ && keepsRunningWhenClosed_()) {
    hide();
    event->ignore();
    return;
  }
  event->accept();
  QApplication::quit();
}

QIcon Shell::appIcon() {
  QSvgRenderer renderer{QByteArray(kTraySvg)};
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

Shell::Shell() : trayMenu_(std::make_unique<QMenu>()) {
  trayMenu_->setObjectName("tray-menu");
  trayMenu_->setAccessibleName("Velmora");
  quitAction_ = trayMenu_->addAction("Quit Velmora");
  quitAction_->setObjectName("quit-velmora");
  quitAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  QObject::connect(quitAction_, &QAction::triggered, [] { QApplication::quit(); });

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    trayIcon_ = std::make_unique<QSystemTrayIcon>(appIcon());
    trayIcon_->setToolTip("Velmora");
    trayIcon_->setContextMenu(trayMenu_.get());
  }
  window_ = std::make_unique<MainWindow>([this] { return trayIcon_ && trayIcon_->isVisible(); });
  window_->setWindowIcon(appIcon());
  // The window answers the same shortcut.
  window_->addAction(quitAction_);
}

void Shell::show() {
  if (trayIcon_) trayIcon_->show();
  window_->show();
}

}  // namespace velmora::mac
