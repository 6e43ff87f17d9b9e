// A stand-in for the Codex desktop app, assembled by the build as the bundle
// test-helpers/ChatGPT.app (Contents/MacOS/ChatGPT, Contents/Info.json naming "com.openai.codex").
// Every window is titled "ChatGPT" and shows, on the accessibility bus: a menu "File" > "New
// Window", a header with the conversation title as text, a "Project: <name>" button and a "Chat
// actions" button. It writes the Codex log lines of its windows (renderer state and focus, owner
// syncs, removal on close) to ~/Library/Logs/com.openai.codex/<UTC day>/
// codex-desktop-fake-<pid>-t0-1.log, and takes a route (codex://threads/<id> or
// codex://threads/new?path=<root>) as its only argument or through org.freedesktop.Application.Open
// on the session bus name "com.openai.codex" (owned by the first fake that asks).
//
// A route for a thread some window shows raises that window; otherwise the route goes to the
// active window when it shows no conversation yet (a fresh New Window), else to a new window. A
// new-session route makes its project the selected one of ~/.codex/.codex-global-state.json.
//
// Environment (read at start):
//   FAKE_CODEX_SCRIPT=path   JSON: {"threads": {"<id>": {"title": "...", "project": "..."}},
//                            "windows": ["<id>" or "new:<root>" or "home", ...] (opened at start;
//                            by default one "home", or none when a route is the argument),
//                            "faults": [...], "delay_ms": N (default 1500)}
//     faults: "two-owners"         a thread routed to is shown by two windows
//             "no-owner-sync"      no owner-sync lines are written
//             "wrong-title"        windows show another conversation title than the thread's
//             "wrong-project"      windows show another project than the thread's
//             "refuse-focus"       windows never take the input focus
//             "slow-new-window"    File > New Window opens its window after delay_ms
//             "late-registration"  the app starts (and joins the accessibility bus) after delay_ms
//   FAKE_CODEX_RECORD=path   one line per route received: "argument <route>" or "open <route>",
//                            and "window <renderer id> <thread or new id>" per window opened

#include <unistd.h>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <QVBoxLayout>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace {

struct Thread {
  QString title;
  QString project;
};

struct Script {
  std::map<QString, Thread> threads;
  QStringList windows{"home"};
  bool windowsGiven = false;
  std::set<QString> faults;
  int delayMs = 1500;
  bool has(const char* fault) const { return faults.count(QString::fromLatin1(fault)) != 0; }
};

Script readScript() {
  Script script;
  const QByteArray path = qgetenv("FAKE_CODEX_SCRIPT");
  if (path.isEmpty()) return script;
  QFile file(QString::fromLocal8Bit(path));
  if (!file.open(QIODevice::ReadOnly)) return script;
  const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
  const QJsonObject threads = root.value("threads").toObject();
  for (auto it = threads.begin(); it != threads.end(); ++it) {
    const QJsonObject thread = it.value().toObject();
    script.threads[it.key().toLower()] = {thread.value("title").toString(), thread.value("project").toString()};
  }
  if (root.contains("windows")) {
    script.windows.clear();
    script.windowsGiven = true;
    for (const auto& window : root.value("windows").toArray()) script.windows << window.toString();
  }
  for (const auto& fault : root.value("faults").toArray()) script.faults.insert(fault.toString());
  if (root.contains("delay_ms")) script.delayMs = root.value("delay_ms").toInt();
  return script;
}

void record(const QString& line) {
  const QByteArray path = qgetenv("FAKE_CODEX_RECORD");
  if (path.isEmpty()) return;
  QFile file(QString::fromLocal8Bit(path));
  if (file.open(QIODevice::Append)) file.write(line.toUtf8() + "\n");
}

class CodexLog {
 public:
  CodexLog() {
    const QString day = QDateTime::currentDateTimeUtc().toString("yyyy/MM/dd");
    const QString dir = QDir::homePath() + "/Library/Logs/com.openai.codex/" + day;
    QDir().mkpath(dir);
    file_.setFileName(dir + QString("/codex-desktop-fake-%1-t0-1.log").arg(::getpid()));
    file_.open(QIODevice::Append);
  }
  void line(const QString& text) {
    const QString stamp = QDateTime::currentDateTimeUtc().toString("yyyy-MM-ddTHH:mm:ss.zzzZ");
    file_.write((stamp + " " + text + "\n").toUtf8());
    file_.flush();
  }

 private:
  QFile file_;
};

class App;

class CodexWindow : public QMainWindow {
 public:
  CodexWindow(App& app, int rendererID);
  int rendererID() const { return rendererID_; }
  const QString& conversation() const { return conversation_; }
  void show(const QString& conversation, const QString& route, const QString& title, const QString& project);

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void logState();
  App& app_;
  int rendererID_;
  QString conversation_;
  QLabel* title_ = nullptr;
  QPushButton* project_ = nullptr;
};

class App {
 public:
  explicit App(Script script) : script_(std::move(script)) {}
  CodexLog& log() { return log_; }
  const Script& script() const { return script_; }

  CodexWindow* newWindow() {
    auto* window = new CodexWindow(*this, nextID_++);
    window->setAttribute(Qt::WA_DeleteOnClose);
    windows_.push_back(window);
    // Cascaded, and every tenth window a column further: no two windows share a frame.
    const int n = static_cast<int>(windows_.size());
    window->move(40 + 30 * (n % 10) + 360 * (n / 10), 40 + 30 * (n % 10));
    window->QMainWindow::show();
    newSession(window, {});
    return window;
  }

  void forget(CodexWindow* window) { std::erase(windows_, window); }

  void open(const QString& route) {
    const QUrl url(route);
    if (url.scheme() != "codex" || url.host() != "threads") return;
    const QString path = url.path();
    if (path == "/new") {
      auto* window = freshWindow();
      newSession(window, QUrlQuery(url).queryItemValue("path", QUrl::FullyDecoded));
      window->raise();
      window->activateWindow();
      return;
    }
    const QString thread = path.mid(1).toLower();
    if (QUuid(thread).isNull()) return;
    for (auto* window : windows_) {
      if (window->conversation() == thread) {
        window->raise();
        window->activateWindow();
        return;
      }
    }
    auto* window = freshWindow();
    showThread(window, thread);
    if (script_.has("two-owners")) showThread(newWindow(), thread);
    window->raise();
    window->activateWindow();
  }

  void showThread(CodexWindow* window, const QString& thread) {
    const auto known = script_.threads.find(thread);
    Thread shown = known != script_.threads.end() ? known->second : Thread{"Thread " + thread.left(8), "project"};
    if (script_.has("wrong-title")) shown.title = "Another conversation";
    if (script_.has("wrong-project")) shown.project = "another-project";
    window->show(thread, "/local/" + thread, shown.title, shown.project);
    record(QString("window %1 %2").arg(window->rendererID()).arg(thread));
  }

  void newSession(CodexWindow* window, const QString& root) {
    if (!root.isEmpty()) selectProject(root);
    const QString id = "client-new-thread:" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    window->show(id, "/", {}, root.isEmpty() ? QString() : QDir(root).dirName());
    record(QString("window %1 %2").arg(window->rendererID()).arg(id));
  }

  // A new session's project becomes Codex's registered and selected project, as the app records it
  // in its global state file.
  static void selectProject(const QString& root) {
    const QString canonical = QFileInfo(root).canonicalFilePath().isEmpty() ? root : QFileInfo(root).canonicalFilePath();
    QJsonObject project{{"id", "fake-project"}, {"name", QDir(root).dirName()}, {"rootPaths", QJsonArray{canonical}}};
    QJsonObject state{{"local-projects", QJsonObject{{"fake-project", project}}},
                      {"selected-project", QJsonObject{{"type", "local"}, {"projectId", "fake-project"}}}};
    QDir().mkpath(QDir::homePath() + "/.codex");
    QSaveFile file(QDir::homePath() + "/.codex/.codex-global-state.json");
    if (file.open(QIODevice::WriteOnly)) {
      file.write(QJsonDocument(state).toJson(QJsonDocument::Compact));
      file.commit();
    }
  }

  // Launched with a route and no scripted windows, the route opens the first window.
  void start(bool routeGiven) {
    if (routeGiven && !script_.windowsGiven) return;
    for (const auto& what : script_.windows) {
      auto* window = newWindow();
      if (what.startsWith("new:")) newSession(window, what.mid(4));
      else if (what != "home") showThread(window, what.toLower());
    }
  }

 private:
  // The active window when it shows no conversation yet, else a new one.
  CodexWindow* freshWindow() {
    auto* active = dynamic_cast<CodexWindow*>(QApplication::activeWindow());
    if (active != nullptr && active->conversation().startsWith("client-new-thread:")) return active;
    return newWindow();
  }

  Script script_;
  CodexLog log_;
  std::vector<CodexWindow*> windows_;
  int nextID_ = 1;
};

CodexWindow::CodexWindow(App& app, int rendererID) : app_(app), rendererID_(rendererID) {
  setWindowTitle("ChatGPT");
  resize(720, 480);
  if (app.script().has("refuse-focus")) setWindowFlag(Qt::WindowDoesNotAcceptFocus);
  auto* file = menuBar()->addMenu("File");
  file->addAction("New Window", [&app] {
    if (app.script().has("slow-new-window"))
      QTimer::singleShot(app.script().delayMs, [&app] { app.newWindow(); });
    else
      app.newWindow();
  });
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  auto* header = new QWidget;
  header->setAccessibleName("Conversation header");
  auto* row = new QHBoxLayout(header);
  title_ = new QLabel;
  project_ = new QPushButton;
  auto* actions = new QPushButton("…");
  actions->setAccessibleName("Chat actions");
  row->addWidget(title_);
  row->addWidget(project_);
  row->addWidget(actions);
  layout->addWidget(header);
  layout->addStretch();
  setCentralWidget(central);
}

void CodexWindow::show(const QString& conversation, const QString& route, const QString& title,
                       const QString& project) {
  conversation_ = conversation;
  title_->setText(title);
  title_->setVisible(!title.isEmpty());
  project_->setText("Project: " + project);
  project_->setVisible(!project.isEmpty());
  logState();
  if (!app_.script().has("no-owner-sync"))
    app_.log().line(QString("info [electron-message-handler] IAB_LIFECYCLE received browser sidebar owner sync "
                            "windowId=%1 conversationId=%2 originWebContentsId=%3 ownerRoutePath=%4")
                        .arg(rendererID_)
                        .arg(conversation)
                        .arg(rendererID_ + 100)
                        .arg(route));
}

void CodexWindow::logState() {
  app_.log().line(QString("info [renderer] rendererWindowAppearance=primary rendererWindowId=%1 "
                          "rendererWindowVisible=true rendererWindowFocused=%2")
                      .arg(rendererID_)
                      .arg(isActiveWindow() ? "true" : "false"));
}

bool CodexWindow::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate) logState();
  return QMainWindow::event(event);
}

void CodexWindow::closeEvent(QCloseEvent* event) {
  app_.log().line(
      QString("info [browser-session-registry] IAB_LIFECYCLE removed browser session window windowId=%1")
          .arg(rendererID_));
  app_.forget(this);
  QMainWindow::closeEvent(event);
}

// The window's accessible frame in device pixels, as Chromium's accessibility reports it on Linux
// (Qt's own bridge says logical pixels), so its extents are the X window's geometry at any scale.
class CodexWindowAccessible : public QAccessibleWidget {
 public:
  explicit CodexWindowAccessible(QWidget* window) : QAccessibleWidget(window, QAccessible::Window) {}
  QRect rect() const override {
    const QRect logical = QAccessibleWidget::rect();
    const qreal scale = widget()->devicePixelRatioF();
    return {qRound(logical.x() * scale), qRound(logical.y() * scale), qRound(logical.width() * scale),
            qRound(logical.height() * scale)};
  }
};

QAccessibleInterface* accessibleFor(const QString&, QObject* object) {
  if (auto* window = dynamic_cast<CodexWindow*>(object)) return new CodexWindowAccessible(window);
  return nullptr;
}

// org.freedesktop.Application on /com/openai/codex: Open hands each URI to the app.
class ApplicationObject : public QDBusVirtualObject {
 public:
  explicit ApplicationObject(App& app) : app_(app) {}
  QString introspect(const QString&) const override {
    return "<interface name=\"org.freedesktop.Application\">"
           "<method name=\"Open\"><arg type=\"as\" name=\"uris\" direction=\"in\"/>"
           "<arg type=\"a{sv}\" name=\"platform_data\" direction=\"in\"/></method>"
           "<method name=\"Activate\"><arg type=\"a{sv}\" name=\"platform_data\" direction=\"in\"/></method>"
           "</interface>";
  }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != "org.freedesktop.Application") return false;
    if (message.member() == "Open" && !message.arguments().isEmpty()) {
      const QStringList uris = message.arguments().front().toStringList();
      for (const auto& uri : uris) {
        record("open " + uri);
        QTimer::singleShot(0, [this, uri] { app_.open(uri); });
      }
    } else if (message.member() != "Activate") {
      return false;
    }
    connection.send(message.createReply());
    return true;
  }

 private:
  App& app_;
};

}  // namespace

int main(int argc, char** argv) {
  Script script = readScript();
  if (script.has("late-registration")) std::this_thread::sleep_for(std::chrono::milliseconds(script.delayMs));
  QApplication application(argc, argv);
  QApplication::setApplicationName("ChatGPT");
  QApplication::setQuitOnLastWindowClosed(false);
  QAccessible::installFactory(accessibleFor);
  App app(std::move(script));
  ApplicationObject object(app);
  auto bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    bus.registerVirtualObject("/com/openai/codex", &object);
    bus.registerService("com.openai.codex");
  }
  app.start(argc == 2);
  if (argc == 2) {
    const QString route = QString::fromLocal8Bit(argv[1]);
    record("argument " + route);
    QTimer::singleShot(0, [&app, route] { app.open(route); });
  }
  return QApplication::exec();
}
