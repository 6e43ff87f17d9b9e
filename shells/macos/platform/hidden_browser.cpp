/*
 * Loads the browser engine from a shared library when a browser is first asked for, keeps the
 * library's factory function, and calls it for each browser made. The check for root and the
 * sandbox runs before that on each call, so a refused process never loads the engine.
 */
#include "hidden_browser.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace velmora::mac::HiddenBrowserLoader {

std::optional<std::string> unavailableReason(bool isRoot, bool sandboxDisabledByEnvironment) {
  if (isRoot && !sandboxDisabledByEnvironment)
    return "The hidden login browser cannot run as root with its sandbox on (set QTWEBENGINE_DISABLE_SANDBOX=1).";
  return std::nullopt;
}

std::unique_ptr<HiddenBrowser> make(HiddenBrowserDelegate& delegate, const std::string& pluginDirectory,
                                    std::string* reason) {
  const char* disabled = std::getenv("QTWEBENGINE_DISABLE_SANDBOX");
  // The variable counts as set unless it is empty or exactly "0", so "1" and "false" both count as
  // sandbox off.
  if (auto why = unavailableReason(::geteuid() == 0, disabled && *disabled && std::string(disabled) != "0")) {
    if (reason) *reason = *why;
    return nullptr;
  }
  // Loaded once and kept: Chromium cannot be unloaded from a running process.
  static std::mutex lock;
  static MakeHiddenBrowserFunction factory = nullptr;
  {
    std::lock_guard guard(lock);
    // A failed load leaves the factory null, so the next call tries again; only a found entry
    // point is kept.
    if (!factory) {
      const std::string path = pluginDirectory + "/" + hiddenBrowserPluginName;
      // RTLD_NOW resolves the symbols here, so an unresolved one becomes a reported reason instead
      // of ending the process later.
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        const char* error = ::dlerror();
        if (reason)
          *reason = "The hidden login browser plugin could not be loaded: " + std::string(error ? error : path);
        return nullptr;
      }
      factory = reinterpret_cast<MakeHiddenBrowserFunction>(::dlsym(handle, makeHiddenBrowserSymbol));
      if (!factory) {
        if (reason) *reason = "The hidden login browser plugin has no entry point.";
        return nullptr;
      }
    }
  }
  return std::unique_ptr<HiddenBrowser>(factory(&delegate));
}

}  // namespace velmora::mac::HiddenBrowserLoader
