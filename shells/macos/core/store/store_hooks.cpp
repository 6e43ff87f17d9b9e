// The later subsystems' stand-in: each hook answers as if its work never ran and reports its name.

#include "store/store_hooks.hpp"

namespace velmora::mac {

namespace {
// Each override passes its own name to noteHook and leaves its arguments unused. The two guidance
// operations also return one shared error text, because their result must say that the work did
// not happen. The transfer actions return void, so only the observer can tell that they were
// called.
const std::string kNotAvailableYet = "This operation is not available in this build yet.";
}  // namespace

// IDE sessions and settings.
std::expected<void, std::string> PendingLaterSubsystems::inspectApplicationAgentsGuidance(const IdeDiscoveryEntry&) {
  // The name is reported before the error is returned, so the observer hears of a refused call
  // too.
  noteHook("inspectApplicationAgentsGuidance");
  return std::unexpected(kNotAvailableYet);
}
std::expected<void, std::string> PendingLaterSubsystems::setApplicationAgentsGuidance(const std::string&, bool,
                                                                                      const IdeDiscoveryEntry&, bool) {
  // A dry run gets the same error as a real change, and neither the item nor the wanted state
  // affects the answer.
  noteHook("setApplicationAgentsGuidance");
  return std::unexpected(kNotAvailableYet);
}

// Device-to-device project transfer.
void PendingLaterSubsystems::requestAccountDeviceCloneToCurrentDevice(const AccountDevice&, const std::string&, bool) {
  // Nothing is queued for later: the request is dropped once its name is reported.
  noteHook("requestAccountDeviceCloneToCurrentDevice");
}
void PendingLaterSubsystems::acceptAccountDeviceCloneRequest(const AccountDeviceCloneRequest&) {
  noteHook("acceptAccountDeviceCloneRequest");
}
void PendingLaterSubsystems::submitAccountDeviceCloneDecision(const AccountDeviceCloneRequest&, const std::string&,
                                                              const std::string&) {
  noteHook("submitAccountDeviceCloneDecision");
}
void PendingLaterSubsystems::dismissAccountDeviceCloneRequest(const AccountDeviceCloneRequest&) {
  noteHook("dismissAccountDeviceCloneRequest");
}
void PendingLaterSubsystems::prepareAccountDeviceCloneTransfer(const AccountDeviceCloneRequest&) {
  noteHook("prepareAccountDeviceCloneTransfer");
}
void PendingLaterSubsystems::downloadAccountDeviceCloneTransfer(const AccountDeviceCloneRequest&,
                                                                const std::optional<std::string>&, bool) {
  noteHook("downloadAccountDeviceCloneTransfer");
}
void PendingLaterSubsystems::cancelAccountDeviceCloneOperation(const AccountDeviceCloneRequest&) {
  noteHook("cancelAccountDeviceCloneOperation");
}

}  // namespace velmora::mac
