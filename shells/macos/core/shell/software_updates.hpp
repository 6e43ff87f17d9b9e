#pragma once
// Whether this build may update itself, decided once from its bundle, and the text the "Check for
// Updates…" commands show when it may not. No update framework exists on this system, so a build
// that would be allowed still has no updater and answers with the general text.

#include <optional>
#include <string>

#include "platform/app_bundle.hpp"
#include "preferences/software_update_availability.hpp"

namespace velmora::mac {

class SoftwareUpdateController {
 public:
  inline static const std::string feedURLKey = "SUFeedURL";
  inline static const std::string publicEDKeyKey = "SUPublicEDKey";
  inline static const std::string unavailableAlertTitle = "Software Updates Unavailable";
  inline static const std::string unavailableFallbackText = "Software updates are unavailable in this build.";

  static SoftwareUpdateController make(const AppBundle& bundle);
  static std::string reasonText(SoftwareUpdateUnavailabilityReason reason);

  bool hasUpdater() const { return false; }
  const std::optional<std::string>& statusMessage() const { return statusMessage_; }
  // The informative text of the unavailable alert.
  std::string unavailableAlertText() const { return statusMessage_.value_or(unavailableFallbackText); }

 private:
  std::optional<std::string> statusMessage_;
};

}  // namespace velmora::mac
