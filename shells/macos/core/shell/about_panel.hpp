#pragma once
// The About panel's inputs: the name, version and build from the bundle's Info, the release date a
// timestamp build spells, which build the panel shows in parentheses, and the maker's links. The
// maker's homepage, author name and contact targets are settings that are unset here; the credits
// leave out what has no value.
//
// The app's resource lookup lives here too: resources of the installed ".app" come from its own
// "Contents/Resources"; a build-folder run reads "VelmoraMac_VelmoraMac.bundle" in the program's
// folder.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_bundle.hpp"

namespace velmora::mac {

namespace VelmoraAppResourceLocator {
inline const std::string packageBundleName = "VelmoraMac_VelmoraMac.bundle";
std::optional<std::string> url(const AppBundle& bundle, const std::string& name, const std::string& extension,
                               const std::optional<std::string>& subdirectory = std::nullopt);
}  // namespace VelmoraAppResourceLocator

struct VelmoraAboutInfo {
  std::string applicationName = "Velmora";
  std::optional<std::string> version;
  std::optional<std::string> build;

  static VelmoraAboutInfo from(const AppBundle& bundle);
  // A 14-digit build read as "yyyyMMddHHmmss" in UTC; none for anything that is not a valid moment.
  std::optional<std::chrono::sys_seconds> releaseDate() const;
  // What the panel shows in parentheses after the version: the build when it is neither a
  // timestamp nor the version itself, else nothing.
  std::string panelBuild() const;
};

struct VelmoraAboutLink {
  std::string label;
  std::string iconResourceName;
  std::optional<std::string> url;
  bool operator==(const VelmoraAboutLink&) const = default;
};

namespace VelmoraAboutPanel {
// The five contact icons in their order; their targets are the maker's settings.
std::vector<VelmoraAboutLink> contactLinks();
std::optional<std::string> homepageURL();
std::optional<std::string> authorName();
}  // namespace VelmoraAboutPanel

}  // namespace velmora::mac
