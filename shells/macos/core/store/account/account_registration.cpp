// Registration, and the automatic sign-in once the new account is activated.

#include "store/account/account_controller.hpp"

namespace velmora::mac {

bool AccountController::resumeRegistrationContinuationIfNeeded() { return false; }

void AccountController::clearRegistrationContinuationPresentation() {}

bool AccountController::cancelRegistrationContinuationForManualSignIn() { return true; }

}  // namespace velmora::mac
