#pragma once
// The form of a registration continuation's secret, as the service issues it: the product's
// prefix "velmora_registration_continuation_" and 64 lower-case hexadecimal digits (256 bits).

#include <string_view>

namespace velmora::mac {

inline constexpr std::string_view registrationContinuationSecretPrefix = "velmora_registration_continuation_";

bool isValidRegistrationContinuationSecret(std::string_view secret);

}  // namespace velmora::mac
