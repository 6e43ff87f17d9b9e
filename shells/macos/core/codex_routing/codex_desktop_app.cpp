/*
 * Builds the state folder path from HOME; when HOME is unset the result is "/.codex".
 */
#include "codex_routing/codex_desktop_app.hpp"

#include <cstdlib>

namespace velmora::mac {

std::string CodexDesktopApp::defaultDirectoryURL() {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/" + directoryName;
}

}  // namespace velmora::mac
