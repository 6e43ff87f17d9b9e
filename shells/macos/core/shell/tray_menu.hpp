#pragma once
// The menu-bar menu's items: which appear for the session's state, their titles, symbols and
// shortcuts, and which are enabled. Pure; the tray builds its menu from these.

#include <optional>
#include <string>
#include <vector>

#include "store/app_store.hpp"

namespace velmora::mac {

struct TrayMenuItem {
  enum class Kind { navigation, divider, about, settings, checkForUpdates, signIn, logOut, quit };
  Kind kind = Kind::divider;
  AppStore::Selection selection = AppStore::Selection::overview;  // navigation only
  bool operator==(const TrayMenuItem& other) const {
    return kind == other.kind && (kind != Kind::navigation || selection == other.selection);
  }
  static TrayMenuItem navigation(AppStore::Selection s) { return {Kind::navigation, s}; }
  static TrayMenuItem of(Kind k) { return {k, AppStore::Selection::overview}; }

  std::string title() const;
  std::string systemImage() const;
  // "Command-," and "Command-Q", written as key sequences ("Ctrl+," on this system).
  std::optional<std::string> shortcut() const;
};

enum class TraySessionPresentation { local, checking, signedOut, signedIn };

namespace TrayMenu {
TraySessionPresentation sessionPresentation(bool localWorkspaceMode, const AccountAuthState& state);
std::vector<TrayMenuItem> items(TraySessionPresentation presentation);
bool isEnabled(const TrayMenuItem& item, TraySessionPresentation presentation, bool isAccountAuthBusy);
}  // namespace TrayMenu

// The title, system symbol and identifier of each section (the top bar's tabs and the tray).
struct SectionPresentation {
  std::string title;
  std::string systemImage;
  std::string identifier;
  static SectionPresentation of(AppStore::Selection selection);
};

}  // namespace velmora::mac
