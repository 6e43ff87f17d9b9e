/*
 * Derives an AppBundle from an executable path by looking at the three folders above it, then
 * loads its Info keys once. Text and Boolean values go into two separate maps, and the lookups
 * answer from these without touching the disk again; only the search for an auxiliary executable
 * asks the file system at each call.
 */
#include "platform/app_bundle.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace velmora::mac {

namespace fs = std::filesystem;

AppBundle AppBundle::main() {
  // Read once, at the first call of the launch: once an update has replaced the bundle, the link
  // names the running image as deleted (or moved aside), no longer the bundle the app came from.
  static const AppBundle launched = [] {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // A link that cannot be read becomes an empty path: no folder name matches, so the result is
    // no app bundle and has an empty folder.
    return forExecutable(ec ? std::string() : self.string());
  }();
  return launched;
}

AppBundle AppBundle::forExecutable(const std::string& executablePath) {
  AppBundle bundle;
  bundle.executablePath_ = executablePath;
  const fs::path exe(executablePath);
  const fs::path macos = exe.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path app = contents.parent_path();
  // Only the names in the path decide. "/x/VelmoraMac.app/Contents/MacOS/VelmoraMac" gives
  // "/x/VelmoraMac.app"; "/usr/bin/tool" fails the test and gives "/usr/bin".
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" && app.extension() == ".app") {
    bundle.bundleURL_ = app.string();
    bundle.isAppBundle_ = true;
    std::ifstream in(contents / "Info.json");
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      try {
        const auto info = nlohmann::json::parse(text.str());
        for (const auto& [key, value] : info.items()) {
          // Values of other types, such as numbers or nested objects, are dropped, so a lookup of
          // their key answers nothing.
          if (value.is_string()) bundle.info_.emplace(key, value.get<std::string>());
          if (value.is_boolean()) bundle.infoBooleans_.emplace(key, value.get<bool>());
        }
      } catch (const std::exception&) {
        // A malformed Info.json gives no keys.
      }
    }
  } else {
    bundle.bundleURL_ = macos.string();
  }
  return bundle;
}

std::optional<std::string> AppBundle::auxiliaryExecutableURL(const std::string& name) const {
  if (!isAppBundle_) return std::nullopt;
  const fs::path candidate = fs::path(bundleURL_) / "Contents/MacOS" / name;
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return std::nullopt;
  return candidate.string();
}

std::optional<std::string> AppBundle::infoString(const std::string& key) const {
  const auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return it->second;
}

std::optional<bool> AppBundle::infoBoolean(const std::string& key) const {
  const auto it = infoBooleans_.find(key);
  if (it == infoBooleans_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmora::mac
