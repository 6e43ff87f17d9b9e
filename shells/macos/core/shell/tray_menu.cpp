/*
 * Builds the tray menu as plain values in steps: sessionPresentation reduces the account state to
 * one of four presentations, items turns that into an ordered list, and isEnabled answers for one
 * item at a time. Titles and symbols are derived from an item's kind when asked for, with
 * navigation items borrowing theirs from SectionPresentation. Nothing is stored between calls, so
 * a change of account state means asking again with the new presentation.
 */
#include "shell/tray_menu.hpp"

namespace velmora::mac {

SectionPresentation SectionPresentation::of(AppStore::Selection selection) {
  using S = AppStore::Selection;
  switch (selection) {
    case S::overview:
      return {"Overview", "square.grid.2x2", "overview"};
    case S::servers:
      return {"Servers", "server.rack", "servers"};
    case S::projects:
      // The title and the identifier differ here: users read Instances while the identifier stays
      // projects, so neither can be derived from the other.
      return {"Instances", "square.stack.3d.up", "projects"};
    case S::devices:
      return {"Devices", "desktopcomputer.and.macbook", "devices"};
    case S::commands:
      return {"Commands", "command", "commands"};
    case S::settings:
      return {"Settings", "gearshape", "settings"};
  }
  return {};
}

std::string TrayMenuItem::title() const {
  switch (kind) {
    case Kind::navigation:
      return SectionPresentation::of(selection).title;
    case Kind::divider:
      return "";
    case Kind::about:
      return "About Velmora";
    case Kind::settings:
      return "Settings…";
    case Kind::checkForUpdates:
      return "Check for Updates…";
    case Kind::signIn:
      return "Sign In";
    case Kind::logOut:
      return "Log Out";
    case Kind::quit:
      return "Quit Velmora";
  }
  return "";
}

std::string TrayMenuItem::systemImage() const {
  switch (kind) {
    case Kind::navigation:
      return SectionPresentation::of(selection).systemImage;
    case Kind::divider:
      return "";
    case Kind::about:
      return "info.circle";
    case Kind::settings:
      return "gearshape";
    case Kind::checkForUpdates:
      return "arrow.triangle.2.circlepath";
    case Kind::signIn:
      return "person.crop.circle.badge.checkmark";
    case Kind::logOut:
      return "rectangle.portrait.and.arrow.right";
    case Kind::quit:
      return "power";
  }
  return "";
}

std::optional<std::string> TrayMenuItem::shortcut() const {
  if (kind == Kind::settings) return "Ctrl+,";
  if (kind == Kind::quit) return "Ctrl+Q";
  return std::nullopt;
}

TraySessionPresentation TrayMenu::sessionPresentation(bool localWorkspaceMode, const AccountAuthState& state) {
  // Tested first, so local mode wins whatever the account state holds.
  if (localWorkspaceMode) return TraySessionPresentation::local;
  if (std::holds_alternative<AccountAuthState::Checking>(state.value)) return TraySessionPresentation::checking;
  // A cached session without network counts as signed in, so its menu keeps Devices and Log Out. A
  // state that matches none of these tests ends as signed out.
  if (std::holds_alternative<AccountAuthState::Authenticated>(state.value) ||
      std::holds_alternative<AccountAuthState::NetworkUnavailableWithCachedSession>(state.value))
    return TraySessionPresentation::signedIn;
  return TraySessionPresentation::signedOut;
}

std::vector<TrayMenuItem> TrayMenu::items(TraySessionPresentation presentation) {
  using K = TrayMenuItem::Kind;
  using S = AppStore::Selection;
  // Dividers carry no state and compare equal to each other, so one value can be copied into each
  // gap.
  const auto divider = TrayMenuItem::of(K::divider);
  switch (presentation) {
    case TraySessionPresentation::local:
      return {TrayMenuItem::navigation(S::overview),
              TrayMenuItem::navigation(S::projects),
              divider,
              TrayMenuItem::of(K::settings),
              divider,
              TrayMenuItem::of(K::about),
              TrayMenuItem::of(K::checkForUpdates),
              divider,
              TrayMenuItem::of(K::quit)};
    // Both states share one menu, so Sign In keeps its place while the session is being checked;
    // isEnabled greys it out until then.
    case TraySessionPresentation::checking:
    case TraySessionPresentation::signedOut:
      return {TrayMenuItem::of(K::about),  divider, TrayMenuItem::of(K::checkForUpdates),
              TrayMenuItem::of(K::signIn), divider, TrayMenuItem::of(K::quit)};
    case TraySessionPresentation::signedIn:
      return {TrayMenuItem::navigation(S::overview),
              TrayMenuItem::navigation(S::projects),
              TrayMenuItem::navigation(S::devices),
              divider,
              TrayMenuItem::of(K::about),
              divider,
              TrayMenuItem::of(K::settings),
              TrayMenuItem::of(K::checkForUpdates),
              TrayMenuItem::of(K::logOut),
              divider,
              TrayMenuItem::of(K::quit)};
  }
  return {};
}

// Only the two account actions can be disabled. For example, Sign In under signedOut is enabled
// when the account is idle and disabled when it is busy.
bool TrayMenu::isEnabled(const TrayMenuItem& item, TraySessionPresentation presentation, bool isAccountAuthBusy) {
  if (item.kind == TrayMenuItem::Kind::signIn) {
    if (presentation == TraySessionPresentation::checking) return false;
    return !isAccountAuthBusy;
  }
  // Needs no test of the presentation, because items offers Log Out only when signed in.
  if (item.kind == TrayMenuItem::Kind::logOut) return !isAccountAuthBusy;
  return true;
}

}  // namespace velmora::mac
