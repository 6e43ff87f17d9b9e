/*
 * Gathers a bundle's build kind, feed and key strings and signature status, hands them to
 * SoftwareUpdateAvailabilityPolicy, and turns a refusal into a sentence for the user. The make
 * function does the gathering and keeps only the text from reasonText, so the reason itself cannot
 * be read back from the controller.
 */
#include "shell/software_updates.hpp"

#include "shell/build_mode.hpp"

namespace velmora::mac {

std::string SoftwareUpdateController::reasonText(SoftwareUpdateUnavailabilityReason reason) {
  using R = SoftwareUpdateUnavailabilityReason;
  switch (reason) {
    case R::notStableDistribution:
      return "Updates are available only in a signed stable distribution build. This local build cannot update "
             "itself.";
    case R::localAdHocBuild:
    case R::adHocSignature:
      return "This local ad-hoc build cannot update itself. Install a signed stable distribution build to use "
             "software updates.";
    case R::unsignedInvalidOrUntrustedSignature:
      return "This build does not contain the expected Developer ID signature. Install a signed stable "
             "distribution build to use software updates.";
    case R::invalidFeedURL:
      return "This build does not contain a valid HTTPS update feed. Please contact the app distributor.";
    case R::invalidPublicEDKey:
      return "This build does not contain a valid public update-signing key. Please contact the app distributor.";
  }
  // Reached only by a value without a case above. An empty string still counts as a message in
  // statusMessage_, so the fallback text would not replace it; a new reason needs its own case.
  return {};
}

SoftwareUpdateController SoftwareUpdateController::make(const AppBundle& bundle) {
  const bool stable = AppBuildMode::isStableDistributionBundle(bundle);
  const bool localAdHoc = AppBuildMode::isLocalAdHocBundle(bundle);
  // The signature is checked only where it can matter.
  const auto signature = stable && !localAdHoc ? MacApplicationCodeSignatureValidator::status(bundle)
                                               : MacApplicationCodeSignatureStatus::unsignedInvalidOrUntrusted;
  const auto availability = SoftwareUpdateAvailabilityPolicy::evaluate(
      stable, localAdHoc, bundle.infoString(feedURLKey), bundle.infoString(publicEDKeyKey), signature);
  SoftwareUpdateController controller;
  // With no reason given, statusMessage_ stays unset and unavailableAlertText answers with the
  // general text.
  if (availability.unavailable) controller.statusMessage_ = reasonText(*availability.unavailable);
  return controller;
}

}  // namespace velmora::mac
