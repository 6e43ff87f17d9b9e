#pragma once
// The product model verification skip of a PolicyCenter project: how a stored per-IDE choice, a
// default and the state discovery reports make the values the app shows and requests. Pure rules;
// the engine call is a member of the engine client.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac::ProductModelVerificationSkipPreference {

bool isAvailable(bool isPolicyCenter);
// "on", "true", "1", "yes" and "off", "false", "0", "no", trimmed and in any case; none otherwise.
std::optional<bool> boolValue(const std::optional<std::string>& text);
bool displayedValue(const std::optional<std::string>& storedOverride, bool defaultValue);
bool displayedValue(const std::optional<std::string>& storedOverride, bool defaultValue,
                    std::optional<bool> discoveredValue, bool isPolicyCenter);
bool activationValue(const std::optional<std::string>& storedActivation, bool defaultValue);
bool activationValue(const std::optional<std::string>& storedActivation, bool defaultValue,
                     std::optional<bool> discoveredValue, bool isPolicyCenter, bool isDisplayedEnabled);
bool showsActivationControl(bool isDisplayedEnabled);
bool showsActivationControl(bool isPolicyCenter, bool isDisplayedEnabled);
bool effectiveOpenIDERequest(bool isDisplayedEnabled, bool isActivationEnabled);
// None for a project that is not PolicyCenter (no request either way).
std::optional<bool> effectiveOpenIDERequest(bool isPolicyCenter, bool isDisplayedEnabled, bool isActivationEnabled);
// "on" or "off"; none when the value is the default (the stored choice is then removed).
std::optional<std::string> persistedOverride(bool forDisplayedValue, bool defaultValue);
std::optional<std::string> persistedActivation(bool forActivationValue, bool defaultValue);

}  // namespace velmora::mac::ProductModelVerificationSkipPreference
