/*
 * Works out a Mac's family by passing each clue through its own matcher and taking the first that
 * answers. The matchers share one cleaning step, so case and outer blanks do not matter, and an
 * absent or blank clue simply passes to the next. The family then selects a row of fixed texts:
 * raw value, display name and symbol name. This computer's own model identifier is read once and
 * kept for the life of the process.
 */
#include "preferences/mac_hardware_family.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using F = MacHardwareFamily;

struct Row {
  std::string_view raw, display, image;
};
// Rows are picked by the enum's numeric value, so they must stay in the order of
// MacHardwareFamily; inserting a family in one place only would shift every later text.
constexpr std::array<Row, 7> kRows{{
    {"macbook", "MacBook", "macbook"},
    {"imac", "iMac", "desktopcomputer"},
    {"mac_mini", "Mac mini", "macmini"},
    {"mac_studio", "Mac Studio", "macstudio"},
    {"mac_pro", "Mac Pro", "macpro.gen3"},
    {"mac_desktop", "Mac desktop", "desktopcomputer"},
    {"mac", "Mac", "desktopcomputer"},
}};

const Row& row(F family) { return kRows[static_cast<std::size_t>(family)]; }

std::optional<std::string> cleaned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string lowered = unicode::lowercased(text::trim(*text));
  // Blank text becomes none here, so the matchers below never see an empty string.
  if (lowered.empty()) return std::nullopt;
  return lowered;
}

std::optional<F> fromDeviceKind(const std::optional<std::string>& kind) {
  auto k = cleaned(kind);
  if (!k) return std::nullopt;
  // Hyphens and blanks become underscores so that one spelling covers several: "Mac-Mini" and "mac
  // mini" both end as "mac_mini". The plain kind "mac" is not in the table, which lets the later
  // clues find a more precise family.
  std::ranges::replace(*k, '-', '_');
  std::ranges::replace(*k, ' ', '_');
  const std::pair<std::string_view, F> table[] = {{"macbook", F::macBook},     {"mac_book", F::macBook},
                                                  {"laptop", F::macBook},      {"notebook", F::macBook},
                                                  {"imac", F::iMac},           {"i_mac", F::iMac},
                                                  {"macmini", F::macMini},     {"mac_mini", F::macMini},
                                                  {"macstudio", F::macStudio}, {"mac_studio", F::macStudio},
                                                  {"macpro", F::macPro},       {"mac_pro", F::macPro},
                                                  {"desktop", F::macDesktop},  {"mac_desktop", F::macDesktop}};
  for (const auto& [text, family] : table) {
    if (*k == text) return family;
  }
  return std::nullopt;
}

std::optional<F> fromModelIdentifier(const std::optional<std::string>& identifier) {
  const auto m = cleaned(identifier);
  if (!m) return std::nullopt;
  // These identifiers carry the family in their leading letters, so "MacBookPro18,3" matches
  // "macbook" whatever follows.
  const std::pair<std::string_view, F> prefixes[] = {{"macbook", F::macBook},
                                                     {"imac", F::iMac},
                                                     {"macmini", F::macMini},
                                                     {"macstudio", F::macStudio},
                                                     {"macpro", F::macPro}};
  for (const auto& [prefix, family] : prefixes) {
    if (m->starts_with(prefix)) return family;
  }
  // Identifiers of the form "Mac14,3" do not name a family, so each is listed. They are compared
  // whole, since as a prefix "mac13,1" would also claim "mac13,10". An unlisted one falls through
  // to the display name.
  const std::pair<std::string_view, F> exact[] = {
      {"mac13,1", F::macStudio},  {"mac13,2", F::macStudio}, {"mac14,13", F::macStudio}, {"mac14,14", F::macStudio},
      {"mac15,14", F::macStudio}, {"mac14,3", F::macMini},   {"mac14,12", F::macMini},   {"mac16,10", F::macMini},
      {"mac16,11", F::macMini},   {"mac14,8", F::macPro},    {"mac15,4", F::iMac},       {"mac15,5", F::iMac},
      {"mac16,2", F::iMac},       {"mac16,3", F::iMac}};
  for (const auto& [text, family] : exact) {
    if (*m == text) return family;
  }
  return std::nullopt;
}

std::optional<F> fromDisplayName(const std::optional<std::string>& name) {
  const auto n = cleaned(name);
  if (!n) return std::nullopt;
  const auto has = [&](std::string_view part) { return n->find(part) != std::string::npos; };
  // The text may stand anywhere in the name, so "Office Mac mini" gives macMini. The bare "mac"
  // must stay last because the other names contain it too, and testing it earlier would hide them.
  if (has("macbook")) return F::macBook;
  if (has("imac")) return F::iMac;
  if (has("mac mini") || has("macmini")) return F::macMini;
  if (has("mac studio") || has("macstudio")) return F::macStudio;
  if (has("mac pro") || has("macpro")) return F::macPro;
  if (has("mac")) return F::mac;
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(F family) { return row(family).raw; }
std::string_view displayName(F family) { return row(family).display; }
std::string_view systemImageName(F family) { return row(family).image; }

std::optional<F> macHardwareFamilyFromRawValue(std::string_view text) {
  for (const auto family : kMacHardwareFamilies) {
    if (rawValue(family) == text) return family;
  }
  return std::nullopt;
}

const std::optional<std::string>& MacHardwareFamilyResolver::currentModelIdentifier() {
  // The static's initializer runs once, even with concurrent first callers, and a failed read is
  // kept as none and not retried.
  static const std::optional<std::string> identifier = []() -> std::optional<std::string> {
    std::ifstream in("/sys/class/dmi/id/product_name");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    const std::string value = text.str();
    // Cuts at the first NUL. Without one, find returns npos and the minimum falls back to the full
    // size. The view points into `value`, so the result is copied into a string before returning.
    const std::string_view upToNul(value.data(), std::min(value.find('\0'), value.size()));
    const std::string_view trimmed = text::trim(upToNul);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }();
  return identifier;
}

F MacHardwareFamilyResolver::current(const std::optional<std::string>& displayName) {
  // No device kind is passed, so the firmware's identifier decides first and the display name is
  // used only when that names no family.
  return resolve(std::nullopt, currentModelIdentifier(), displayName);
}

F MacHardwareFamilyResolver::resolve(const std::optional<std::string>& deviceKind,
                                     const std::optional<std::string>& modelIdentifier,
                                     const std::optional<std::string>& displayName) {
  if (auto family = fromDeviceKind(deviceKind)) return *family;
  if (auto family = fromModelIdentifier(modelIdentifier)) return *family;
  if (auto family = fromDisplayName(displayName)) return *family;
  return F::mac;
}

}  // namespace velmora::mac
