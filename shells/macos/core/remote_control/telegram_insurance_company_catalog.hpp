#pragma once
// The insurance companies a project's Telegram lifecycle alerts can be styled for: the seven the
// engine's notification texts know, by identifier, and which of them a project's company name
// stands for.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mac {

struct TelegramInsuranceCompanyPreset {
  std::string id;
  std::string displayName;
  // The sticker image's resource name (the lower-case short name).
  std::string stickerAssetName;
  bool operator==(const TelegramInsuranceCompanyPreset&) const = default;
};

struct TelegramInsuranceCompanySelection {
  enum class Kind { unselected, preset, other };
  Kind kind = Kind::unselected;
  std::string presetID;  // for `preset`
  bool operator==(const TelegramInsuranceCompanySelection&) const = default;
};

namespace TelegramInsuranceCompanyCatalog {
// In identifier order.
const std::vector<TelegramInsuranceCompanyPreset>& presets();
// The preset whose id equals `id` after trimming, ignoring letter case.
std::optional<TelegramInsuranceCompanyPreset> preset(std::string_view id);
// The first preset whose display name equals the trimmed name, ignoring letter case.
std::optional<TelegramInsuranceCompanyPreset> presetMatching(const std::optional<std::string>& name);
// Unselected for an absent or blank name, the matching preset, else other.
TelegramInsuranceCompanySelection selection(const std::optional<std::string>& name);
}  // namespace TelegramInsuranceCompanyCatalog

}  // namespace velmora::mac
