#pragma once
// The family of a Mac from up to three clues in a fixed order of trust: a device kind reported by
// the account service, the hardware model identifier, and the device's display name. Its raw value
// is the device kind the app sends when it registers this computer as a device.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac {

enum class MacHardwareFamily { macBook, iMac, macMini, macStudio, macPro, macDesktop, mac };
inline constexpr std::array<MacHardwareFamily, 7> kMacHardwareFamilies{
    MacHardwareFamily::macBook, MacHardwareFamily::iMac,       MacHardwareFamily::macMini, MacHardwareFamily::macStudio,
    MacHardwareFamily::macPro,  MacHardwareFamily::macDesktop, MacHardwareFamily::mac};

std::string_view rawValue(MacHardwareFamily family);
std::string_view displayName(MacHardwareFamily family);
std::string_view systemImageName(MacHardwareFamily family);
std::optional<MacHardwareFamily> macHardwareFamilyFromRawValue(std::string_view text);

namespace MacHardwareFamilyResolver {
// The model identifier of this computer, read once: the firmware's product name
// (/sys/class/dmi/id/product_name) trimmed, or none.
const std::optional<std::string>& currentModelIdentifier();
MacHardwareFamily current(const std::optional<std::string>& displayName);
// The first clue that names a family; `mac` when none does.
MacHardwareFamily resolve(const std::optional<std::string>& deviceKind,
                          const std::optional<std::string>& modelIdentifier,
                          const std::optional<std::string>& displayName);
}  // namespace MacHardwareFamilyResolver

}  // namespace velmora::mac
