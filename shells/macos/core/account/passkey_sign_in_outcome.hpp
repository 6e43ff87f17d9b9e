#pragma once
// How the store's passkey sign-in ended, as the sign-in screen reads it: `discoveryFailed` before the
// platform prompt, `failed` at or after it.

#include <string>

namespace velmora::mac {

struct PasskeySignInOutcome {
  enum class Kind { discoveryFailed, failed, signedIn, cancelled, noCredential, unavailable, notStarted };
  Kind kind = Kind::notStarted;
  std::string message = {};  // the two failures only
  bool operator==(const PasskeySignInOutcome&) const = default;
};

}  // namespace velmora::mac
