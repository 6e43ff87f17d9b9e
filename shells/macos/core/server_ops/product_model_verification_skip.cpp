#include "server_ops/product_model_verification_skip.hpp"

#include "support/preference_values.hpp"

namespace velmora::mac::ProductModelVerificationSkipPreference {

bool isAvailable(bool isPolicyCenter) { return isPolicyCenter; }

std::optional<bool> boolValue(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return booleanFromText(*text);
}

bool displayedValue(const std::optional<std::string>& storedOverride, bool defaultValue) {
  return boolValue(storedOverride).value_or(defaultValue);
}

bool displayedValue(const std::optional<std::string>& storedOverride, bool defaultValue,
                    std::optional<bool> discoveredValue, bool isPolicyCenter) {
  if (!isPolicyCenter) return false;
  if (const auto stored = boolValue(storedOverride)) return *stored;
  return discoveredValue.value_or(defaultValue);
}

bool activationValue(const std::optional<std::string>& storedActivation, bool defaultValue) {
  return displayedValue(storedActivation, defaultValue);
}

bool activationValue(const std::optional<std::string>& storedActivation, bool defaultValue,
                     std::optional<bool> discoveredValue, bool isPolicyCenter, bool isDisplayedEnabled) {
  if (!isDisplayedEnabled) return false;
  return displayedValue(storedActivation, defaultValue, discoveredValue, isPolicyCenter);
}

bool showsActivationControl(bool isDisplayedEnabled) { return isDisplayedEnabled; }
bool showsActivationControl(bool isPolicyCenter, bool isDisplayedEnabled) {
  return isPolicyCenter && isDisplayedEnabled;
}

bool effectiveOpenIDERequest(bool isDisplayedEnabled, bool isActivationEnabled) {
  return isDisplayedEnabled && isActivationEnabled;
}

std::optional<bool> effectiveOpenIDERequest(bool isPolicyCenter, bool isDisplayedEnabled, bool isActivationEnabled) {
  if (!isPolicyCenter) return std::nullopt;
  return isDisplayedEnabled && isActivationEnabled;
}

std::optional<std::string> persistedOverride(bool forDisplayedValue, bool defaultValue) {
  if (forDisplayedValue == defaultValue) return std::nullopt;
  return forDisplayedValue ? "on" : "off";
}

std::optional<std::string> persistedActivation(bool forActivationValue, bool defaultValue) {
  return persistedOverride(forActivationValue, defaultValue);
}

}  // namespace velmora::mac::ProductModelVerificationSkipPreference
