#pragma once
// A hidden, private web page the login proof drives: it loads requests, reports its navigations to
// a delegate that decides which may go on, and runs scripts. Qt WebEngine stands in for the macOS
// web view; it lives in a plugin of its own, loaded on the first proof, so that the app's start
// does not pay for it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::mac {

struct HiddenBrowserRequest {
  std::string url;
  std::string method = "GET";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  double timeoutSeconds = 60;
};

class HiddenBrowserDelegate {
 public:
  virtual ~HiddenBrowserDelegate() = default;
  // Every navigation, redirects included: true lets it go on.
  virtual bool allowsNavigation(const std::string& url, std::optional<bool> isMainFrame) = 0;
  virtual void navigationFinished(std::uint64_t navigation) = 0;
  // The engine's code; a stopped load is -999.
  virtual void navigationFailed(int errorCode) = 0;
  // A page asked for a new window: the address to load in this page instead, if any.
  virtual std::optional<std::string> newWindowTarget(const std::string& url) = 0;
};

class HiddenBrowser {
 public:
  virtual ~HiddenBrowser() = default;
  // The navigation started, or none.
  virtual std::optional<std::uint64_t> load(const HiddenBrowserRequest& request) = 0;
  virtual void stop() = 0;
  // The script's result as JSON text (none for an error or no value), on the GUI thread.
  virtual void evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) = 0;
};

// The plugin's one entry point.
using MakeHiddenBrowserFunction = HiddenBrowser* (*)(HiddenBrowserDelegate* delegate);
inline constexpr const char* makeHiddenBrowserSymbol = "velmora_make_hidden_browser";
inline constexpr const char* hiddenBrowserPluginName = "libvelmora_webengine_browser.so";

namespace HiddenBrowserLoader {
// Why no browser can be made here, or none. As root, Chromium ends the whole app unless its
// sandbox is off, and the app never turns it off itself: only QTWEBENGINE_DISABLE_SANDBOX does.
std::optional<std::string> unavailableReason(bool isRoot, bool sandboxDisabledByEnvironment);
// Loads the plugin (once) from `pluginDirectory` and makes a browser; none, with the reason, when
// the plugin is missing or may not run.
std::unique_ptr<HiddenBrowser> make(HiddenBrowserDelegate& delegate, const std::string& pluginDirectory,
                                    std::string* reason);
}  // namespace HiddenBrowserLoader

}  // namespace velmora::mac
