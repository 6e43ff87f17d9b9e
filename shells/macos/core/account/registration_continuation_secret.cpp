/*
 * Accepts a secret by form alone: the exact prefix, then a remainder checked whole, so extra or
 * upper-case characters fail.
 */
#include "account/registration_continuation_secret.hpp"

#include "text/hex.hpp"

namespace velmora::mac {

bool isValidRegistrationContinuationSecret(std::string_view secret) {
  if (!secret.starts_with(registrationContinuationSecretPrefix)) return false;
  const std::string_view rest = secret.substr(registrationContinuationSecretPrefix.size());
  return rest.size() == 64 && text::is_lower_hex(rest);
}

}  // namespace velmora::mac
