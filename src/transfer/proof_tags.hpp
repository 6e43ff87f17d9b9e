#pragma once
// The domain tags that open every signed device text, shared with the app and the account
// service, which rebuild the same texts to verify them. Header-only: the app includes it without
// linking the engine. Each tag names the product, the purpose and version 1.

#include <string_view>

namespace velmora::transfer {

// Request proofs of the account service, the Telegram relay and the notification relay.
inline constexpr std::string_view kAccountDeviceRequestTag = "velmora:account-device-request:v1";
// The device-session proof of automatic sign-in.
inline constexpr std::string_view kAccountDeviceSessionTag = "velmora:account-device-session:v1";
// The device proof of a password sign-in.
inline constexpr std::string_view kPasswordSignInDeviceTag = "velmora:password-sign-in-device:v1";
// The device's registration claim.
inline constexpr std::string_view kAccountRegistrationDeviceTag = "velmora:account-registration-device:v1";
// The pairing code two devices compare out of band.
inline constexpr std::string_view kDevicePairingTag = "velmora:device-pairing:v1";

}  // namespace velmora::transfer
