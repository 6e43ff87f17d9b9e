#pragma once
// The app bundle the running program belongs to, as the macOS bundle API gives it: its folder,
// its auxiliary executables and its Info keys. On Linux the bundle is the ".app" folder above
// the executable's "Contents/MacOS" (assembled by the build); a program outside such a tree has
// its own folder as the bundle and no Info keys.

#include <map>
#include <optional>
#include <string>

namespace velmora::mac {

class AppBundle {
 public:
  // The bundle of the running program (from /proc/self/exe, read at the first call).
  static AppBundle main();
  // The bundle whose executable is at this path.
  static AppBundle forExecutable(const std::string& executablePath);

  // The bundle's folder: "/x/VelmoraMac.app", or the executable's folder outside a bundle.
  const std::string& bundleURL() const { return bundleURL_; }
  // "Contents/MacOS/<name>" of the bundle when a file exists there; nothing otherwise.
  std::optional<std::string> auxiliaryExecutableURL(const std::string& name) const;
  // A text key of "Contents/Info.json"; nothing when the key, the file or the bundle is missing.
  std::optional<std::string> infoString(const std::string& key) const;
  // A Boolean key of "Contents/Info.json"; nothing for any other kind of value.
  std::optional<bool> infoBoolean(const std::string& key) const;
  // The program the bundle was made for.
  const std::string& executablePath() const { return executablePath_; }
  bool isAppBundle() const { return isAppBundle_; }

 private:
  std::string bundleURL_;
  bool isAppBundle_ = false;
  std::map<std::string, std::string> info_;
  std::map<std::string, bool> infoBooleans_;
  std::string executablePath_;
};

}  // namespace velmora::mac
