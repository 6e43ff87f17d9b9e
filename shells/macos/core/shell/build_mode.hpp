#pragma once
// Which build of the app this is, and the store each build gets. The mode follows the bundle's two
// Info flags and its code signature: a stable distribution build with a trusted signature is the
// production app (full account features, one instance per user); a local ad-hoc build runs a local
// workspace without accounts; every other build runs without account features.
//
// The code signature here is a stand-in: a bundle installed with a manifest of its executables
// ("Contents/CodeSignature/manifest.json", owned by root and writable by nobody else, with the
// SHA-256 of each) counts as signed by the maker when every executable still matches; a bundle
// without a manifest counts as signed ad hoc; anything else is unsigned, invalid or untrusted.
// A bundle whose Info.json names the production account origin must list Info.json too.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/app_bundle.hpp"
#include "platform/desktop_notifications.hpp"
#include "platform/image_decoding.hpp"
#include "preferences/software_update_availability.hpp"
#include "store/app_store.hpp"

namespace velmora::mac {

namespace AppBuildMode {
inline const std::string stableDistributionKey = "VelmoraStableDistributionBuild";
inline const std::string localAdHocKey = "VelmoraLocalAdHocBuild";
inline const std::string productionBundleIdentifier = "com.dunmere.velmora";
// The Info flag; a missing key or one that is not a Boolean reads as false.
bool isStableDistributionBundle(const AppBundle& bundle);
bool isLocalAdHocBundle(const AppBundle& bundle);
AccountRuntimeMode runtimeMode(bool isStableDistribution, bool isLocalAdHoc,
                               MacApplicationCodeSignatureStatus signature);
}  // namespace AppBuildMode

namespace MacApplicationCodeSignatureValidator {
inline const std::string manifestPath = "Contents/CodeSignature/manifest.json";
MacApplicationCodeSignatureStatus status(const AppBundle& bundle);
}  // namespace MacApplicationCodeSignatureValidator

// What a store needs of the running process, filled by the app entry (tests give their own).
struct StoreHost {
  MainActor* actor = nullptr;
  std::shared_ptr<UserDefaults> userDefaults;
  AppBundle bundle = AppBundle::main();
  std::map<std::string, std::string> environment;
  std::string processName;
  std::string homeDirectory;
  std::string currentDirectory;
  // The system beep, sounded by the Codex window router as it refuses a request.
  std::function<void()> systemBeep;
  // The Codex window router over this desktop; none keeps the one that refuses every request.
  std::shared_ptr<CodexWindowRouting> codexWindowRouter;
  // The desktop's notification server; none makes notifications unavailable.
  std::shared_ptr<DesktopNotificationService> desktopNotifications;
  // Opens a checked link on the desktop; none refuses every link.
  std::function<bool(const std::string&)> openURL;
  // The image readers of profile photos (Qt's in the app); none decodes nothing.
  std::shared_ptr<const ImageDecoding> imageDecoding;
};

std::shared_ptr<AppStore> makeStableDistributionStore(const StoreHost& host);
// Account clients for the origins `policy` allows (each with the device-proof source, when one is
// given); a refused origin or server URL is unavailable with the refusal's sentence.
AccountClientFactory makeAccountClientFactory(AccountOriginAccessPolicy policy,
                                              std::shared_ptr<AccountDeviceRequestProofProviding> deviceProofs = nullptr,
                                              std::string productionOrigin = AccountProductionOrigin::current());
std::shared_ptr<AppStore> makeDisabledAccountStore(const StoreHost& host, bool localWorkspaceMode);

}  // namespace velmora::mac
