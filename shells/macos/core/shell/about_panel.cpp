/*
 * Turns a bundle's Info values into what the About panel shows, and finds resource files on disk.
 * VelmoraAboutInfo::from trims the values and drops blank ones, so the other methods meet an
 * absent optional and not an empty string. releaseDate and panelBuild then split the build between
 * them by the same timestamp test: a timestamp build can become a date but is never shown as text,
 * even when its digits spell no valid moment.
 */
#include "shell/about_panel.hpp"

#include <filesystem>

#include "account_devices/account_device_records.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// A value of nothing but whitespace counts as missing, which lets the name lookup below move on to
// its next key.
std::optional<std::string> infoText(const AppBundle& bundle, const std::string& key) {
  const auto value = bundle.infoString(key);
  if (!value) return std::nullopt;
  const auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The comparison ignores case, so "Velmora.APP" counts as well as "Velmora.app".
bool hasAppExtension(const std::string& url) {
  return std::filesystem::path(url).extension().string().size() == 4 &&
         text::ascii_lower(std::filesystem::path(url).extension().string()) == ".app";
}

std::optional<std::string> existing(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return path.string();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> VelmoraAppResourceLocator::url(const AppBundle& bundle, const std::string& name,
                                                          const std::string& extension,
                                                          const std::optional<std::string>& subdirectory) {
  // Without a subdirectory the left side is an empty path, and joining it leaves just
  // "name.extension".
  const std::filesystem::path file = std::filesystem::path(subdirectory.value_or("")) / (name + "." + extension);
  const std::filesystem::path root(bundle.bundleURL());
  if (bundle.isAppBundle())
    if (auto found = existing(root / "Contents/Resources" / file)) return found;
  // An installed app stops here: a file absent from its own resources is reported as missing and
  // not looked for in the build-folder bundle.
  if (hasAppExtension(bundle.bundleURL())) return std::nullopt;
  return existing(root / packageBundleName / file);
}

VelmoraAboutInfo VelmoraAboutInfo::from(const AppBundle& bundle) {
  VelmoraAboutInfo info;
  if (auto name = infoText(bundle, "CFBundleDisplayName"))
    info.applicationName = *name;
  else if (auto plain = infoText(bundle, "CFBundleName"))
    info.applicationName = *plain;
  info.version = infoText(bundle, "CFBundleShortVersionString");
  info.build = infoText(bundle, "CFBundleVersion");
  return info;
}

std::optional<std::chrono::sys_seconds> VelmoraAboutInfo::releaseDate() const {
  using namespace std::chrono;
  // The timestamp test comes first because std::stoi throws on text without leading digits and
  // substr throws past the end.
  if (!build || !AccountDeviceApplicationVersionPresentation::isTimestampBuild(*build)) return std::nullopt;
  // Fields are cut by position: in a build ending "093005", the hour is 9, the minute 30 and the
  // second 5.
  const auto number = [&](std::size_t at, std::size_t length) { return std::stoi(build->substr(at, length)); };
  const year_month_day day{year(number(0, 4)), month(static_cast<unsigned>(number(4, 2))),
                           std::chrono::day(static_cast<unsigned>(number(6, 2)))};
  const int hour = number(8, 2), minute = number(10, 2), second = number(12, 2);
  // Not lenient: 2026-02-30 or 25 o'clock is no date at all.
  if (!day.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sys_days(day) + hours(hour) + minutes(minute) + seconds(second);
}

std::string VelmoraAboutInfo::panelBuild() const {
  // Version "1.4" with build "1.4" gives nothing, while build "57" is shown. With no version at
  // all, a plain build is still shown.
  if (!build || AccountDeviceApplicationVersionPresentation::isTimestampBuild(*build) || build == version) return "";
  return *build;
}

std::vector<VelmoraAboutLink> VelmoraAboutPanel::contactLinks() {
  return {{"Telegram", "contact-telegram", std::nullopt},
          {"X", "contact-x", std::nullopt},
          {"LinkedIn", "contact-linkedin", std::nullopt},
          {"GitHub", "contact-github", std::nullopt},
          {"Email", "contact-email", std::nullopt}};
}

std::optional<std::string> VelmoraAboutPanel::homepageURL() { return std::nullopt; }

std::optional<std::string> VelmoraAboutPanel::authorName() { return std::nullopt; }

}  // namespace velmora::mac
