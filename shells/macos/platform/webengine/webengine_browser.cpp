// The hidden login browser on Qt WebEngine: an off-the-record profile (made without a storage name:
// cookies, storage and caches live in memory for this browser only), a page that asks the delegate
// about every navigation and never opens a window, and a 1160x760 view that lays real boxes out
// without ever being shown.

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QWebEngineHttpRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <memory>

#include "../hidden_browser.hpp"

namespace velmora::mac {
namespace {

// Stands in for a window a page asked for: its first navigation goes to the delegate, never into a
// view of its own.
class WindowRequestPage final : public QWebEnginePage {
 public:
  WindowRequestPage(QWebEngineProfile* profile, HiddenBrowserDelegate& delegate, QWebEnginePage& owner)
      : QWebEnginePage(profile, &owner), delegate_(delegate), owner_(owner) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    if (const auto target = delegate_.newWindowTarget(url.toString(QUrl::FullyEncoded).toStdString()))
      owner_.load(QUrl(QString::fromStdString(*target)));
    deleteLater();
    return false;
  }

 private:
  HiddenBrowserDelegate& delegate_;
  QWebEnginePage& owner_;
};

class GuardedPage final : public QWebEnginePage {
 public:
  GuardedPage(QWebEngineProfile* profile, HiddenBrowserDelegate& delegate)
      : QWebEnginePage(profile), delegate_(delegate) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
    return delegate_.allowsNavigation(url.toString(QUrl::FullyEncoded).toStdString(), isMainFrame);
  }
  QWebEnginePage* createWindow(WebWindowType) override { return new WindowRequestPage(profile(), delegate_, *this); }

 private:
  HiddenBrowserDelegate& delegate_;
};

class WebEngineBrowser final : public HiddenBrowser {
 public:
  explicit WebEngineBrowser(HiddenBrowserDelegate& delegate)
      : profile_(std::make_unique<QWebEngineProfile>()),
        page_(std::make_unique<GuardedPage>(profile_.get(), delegate)),
        view_(std::make_unique<QWebEngineView>()),
        delegate_(delegate) {
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    view_->setPage(page_.get());
    // Chromium lays the page out at the view's size whether or not it shows, so the view is never
    // shown: a shown one, even marked not to show on screen, maps a top-level window under X that
    // covers the app's and takes its clicks.
    view_->resize(1160, 760);
    // Navigations are numbered here: the engine's load states carry no identity of their own.
    QObject::connect(page_.get(), &QWebEnginePage::loadingChanged, page_.get(),
                     [this](const QWebEngineLoadingInfo& info) {
                       switch (info.status()) {
                         case QWebEngineLoadingInfo::LoadStartedStatus:
                           break;
                         case QWebEngineLoadingInfo::LoadSucceededStatus:
                           delegate_.navigationFinished(current_);
                           break;
                         case QWebEngineLoadingInfo::LoadStoppedStatus:
                           delegate_.navigationFailed(-999);
                           break;
                         case QWebEngineLoadingInfo::LoadFailedStatus:
                           delegate_.navigationFailed(info.errorCode() == 0 ? -1 : info.errorCode());
                           break;
                       }
                     });
  }
  ~WebEngineBrowser() override {
    page_->triggerAction(QWebEnginePage::Stop);
    view_->setPage(nullptr);
    view_.reset();
    page_.reset();  // before its profile
    profile_.reset();
  }

  std::optional<std::uint64_t> load(const HiddenBrowserRequest& request) override {
    const QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    QWebEngineHttpRequest http(url,
                               request.method == "POST" ? QWebEngineHttpRequest::Post : QWebEngineHttpRequest::Get);
    // Chromium writes the body's length itself (the same figure) and refuses a request that sets it.
    for (const auto& [name, value] : request.headers)
      if (name != "Content-Length") http.setHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    if (!request.body.empty()) http.setPostData(QByteArray::fromStdString(request.body));
    current_ = ++sequence_;
    page_->load(http);
    return current_;
  }

  void stop() override { page_->triggerAction(QWebEnginePage::Stop); }

  void evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) override {
    page_->runJavaScript(QString::fromStdString(script), [done = std::move(done)](const QVariant& value) {
      if (!value.isValid() || value.isNull()) return done(std::nullopt);
      const QJsonValue json = QJsonValue::fromVariant(value);
      if (json.isObject()) return done(QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact).toStdString());
      done(std::nullopt);
    });
  }

 private:
  std::unique_ptr<QWebEngineProfile> profile_;
  std::unique_ptr<GuardedPage> page_;
  std::unique_ptr<QWebEngineView> view_;
  HiddenBrowserDelegate& delegate_;
  std::uint64_t sequence_ = 0;
  std::uint64_t current_ = 0;
};

}  // namespace
}  // namespace velmora::mac

extern "C" __attribute__((visibility("default"))) velmora::mac::HiddenBrowser* velmora_make_hidden_browser(
    velmora::mac::HiddenBrowserDelegate* delegate) {
  return new velmora::mac::WebEngineBrowser(*delegate);
}
