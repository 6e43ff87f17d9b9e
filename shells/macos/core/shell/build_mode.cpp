/*
 * Judges a bundle's signature, maps it with the Info flags to an account mode, and assembles the
 * store for each kind of build. The validator goes through checkSignature, which reads a manifest
 * and hashes the files it lists; the verdict on the running app is kept for the life of the
 * process. Both store makers start from the same host dependencies and then differ in where
 * sessions and probe credentials live and which account origins they accept. Account clients are
 * made later, through a factory that checks the server URL on each call.
 */
#include "shell/build_mode.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <vector>

#include "account/account_origin_policy.hpp"
#include "digest/sha256.hpp"
#include "support/decoding.hpp"
#include "support/file_io.hpp"

namespace velmora::mac {

bool AppBuildMode::isStableDistributionBundle(const AppBundle& bundle) {
  return bundle.infoBoolean(stableDistributionKey).value_or(false);
}

bool AppBuildMode::isLocalAdHocBundle(const AppBundle& bundle) {
  return bundle.infoBoolean(localAdHocKey).value_or(false);
}

// The signature is passed in and not looked up here, so the caller decides which bundle is judged.
// The mode itself comes from AccountRuntimeBuildPolicy.
AccountRuntimeMode AppBuildMode::runtimeMode(bool isStableDistribution, bool isLocalAdHoc,
                                             MacApplicationCodeSignatureStatus signature) {
  // The app is always built as a release build here.
  return AccountRuntimeBuildPolicy::evaluate(isStableDistribution, isLocalAdHoc, false, signature);
}

namespace {

// Each test can only lower the result: the trusted status is returned at the very end, after the
// manifest's ownership, its shape, the hash of each listed file and the two coverage rules have
// all passed. A new test belongs before that last return.
MacApplicationCodeSignatureStatus checkSignature(const AppBundle& bundle) {
  using Status = MacApplicationCodeSignatureStatus;
  if (!bundle.isAppBundle()) return Status::unsignedInvalidOrUntrusted;
  const std::string manifest = bundle.bundleURL() + "/" + MacApplicationCodeSignatureValidator::manifestPath;
  struct stat st {};
  // Only a manifest that does not exist means ad hoc. Another failure, such as a folder that may
  // not be searched, gives the untrusted status, so an unreadable manifest is not mistaken for an
  // absent one.
  if (::lstat(manifest.c_str(), &st) != 0) return errno == ENOENT ? Status::adHoc : Status::unsignedInvalidOrUntrusted;
  // lstat does not follow a link at the manifest's own name, so a symbolic link fails the
  // regular-file test. The mask 0022 picks the write bits of group and others: mode 0644 passes,
  // 0664 does not.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0022) != 0) return Status::unsignedInvalidOrUntrusted;
  const auto bytes = readBoundedRegularFile(manifest, 65536);
  if (!bytes) return Status::unsignedInvalidOrUntrusted;
  const auto document = decoding::parseDocument(*bytes);
  const auto* executables = document && document->is_object() ? document->find("executables") : nullptr;
  // An empty list is refused, as there would be nothing to compare.
  if (executables == nullptr || !executables->is_object() || executables->members().empty())
    return Status::unsignedInvalidOrUntrusted;
  bool listsMainExecutable = false;
  bool listsInfo = false;
  const std::filesystem::path contents = std::filesystem::path(bundle.bundleURL()) / "Contents";
  // The listed files are hashed side by side: the app and its engine are over a hundred
  // megabytes, read on the way to the first window.
  std::vector<std::future<bool>> matches;
  for (const auto& member : executables->members()) {
    // One bad entry refuses the whole manifest. The search is for two dots anywhere in the key, so
    // a name like "a..b" is refused too. Returning from here still waits for the hashes already
    // started, because a future from std::async blocks in its destructor.
    if (member.value.kind() != json::Value::Kind::string || member.key.find("..") != std::string::npos)
      return Status::unsignedInvalidOrUntrusted;
    const auto path = (contents / member.key).string();
    // The paths are compared as text, so a key must lead to exactly the spelling executablePath
    // uses.
    if (path == bundle.executablePath()) listsMainExecutable = true;
    if (path == (contents / "Info.json").string()) listsInfo = true;
    // Path and expected digest are copied into the task, since the loop's variables end before it
    // may run. A file that cannot be read, or exceeds the limit of 1 GiB, counts as a mismatch.
    matches.push_back(std::async(std::launch::async, [path, expected = member.value.string()] {
      const auto executable = readBoundedRegularFile(path, std::uint64_t{1} << 30);
      return executable && digest::sha256_hex(*executable) == expected;
    }));
  }
  bool allMatch = true;
  // get() stands on the left of && so that it runs for each future even after a mismatch; swapped,
  // the rest would be skipped and an exception from their tasks would go unnoticed.
  for (auto& match : matches) allMatch = match.get() && allMatch;
  if (!allMatch) return Status::unsignedInvalidOrUntrusted;
  // Info.json names the account service a production copy signs in to: a signature that does
  // not cover it would let anyone who can write the bundle redirect sign-ins.
  if (bundle.infoString(AccountProductionOrigin::infoKey) && !listsInfo) return Status::unsignedInvalidOrUntrusted;
  // Matching hashes are not enough: a manifest that leaves out the main executable says nothing
  // about the program that runs.
  return listsMainExecutable ? Status::trustedDeveloperID : Status::unsignedInvalidOrUntrusted;
}

}  // namespace

MacApplicationCodeSignatureStatus MacApplicationCodeSignatureValidator::status(const AppBundle& bundle) {
  // The running app's own bundle is checked once a process, as the system checks a program's
  // signature when it starts it: the start asks three times (the account mode, the login item,
  // the updates) and each check reads the whole app and engine.
  static const std::string running = AppBundle::main().bundleURL();
  if (bundle.isAppBundle() && bundle.bundleURL() == running) {
    // Set on the first call, while other threads arriving here wait for the result. A later change
    // to the bundle on disk is not seen until the next start; bundles at other paths are checked
    // afresh each time.
    static const MacApplicationCodeSignatureStatus verdict = checkSignature(bundle);
    return verdict;
  }
  return checkSignature(bundle);
}

namespace {

// Settings common to both stores. What depends on the build, such as session storage and origin
// policy, is left to the callers, which must set it before AppStore::make takes the dependencies.
AppStoreDependencies hostDependencies(const StoreHost& host) {
  AppStoreDependencies d;
  d.actor = host.actor;
  d.userDefaults = host.userDefaults;
  d.isStandardUserDefaults = true;
  d.bundle = host.bundle;
  d.environment = host.environment;
  d.processName = host.processName;
  d.homeDirectory = host.homeDirectory;
  d.currentDirectory = host.currentDirectory;
  d.systemBeep = host.systemBeep;
  d.codexWindowRouter = host.codexWindowRouter;
  d.restoresRememberedIDEDiscoveryEntries = true;
  d.systemNotificationDelivery = std::make_shared<MacOSSystemNotificationDelivery>(
      host.bundle, host.desktopNotifications ? host.desktopNotifications : absentDesktopNotificationService());
  d.accountDeviceIdentityStore = std::make_shared<AccountDeviceIdentityStore>(host.userDefaults);
  d.imageDecoding = host.imageDecoding;
  d.openURL = host.openURL;
  return d;
}

}  // namespace

// Sessions, pending registrations and probe credentials all use the keychain modes here, and the
// three client factories share the production policy.
std::shared_ptr<AppStore> makeStableDistributionStore(const StoreHost& host) {
  auto d = hostDependencies(host);
  d.localWorkspaceMode = false;
  d.accountSessionStore = std::make_shared<AccountSessionStore>(
      AccountSessionStore::defaultService, AccountSessionStore::defaultAccount, AccountSessionStore::Mode::keychain());
  d.accountRegistrationContinuationStore = std::make_shared<AccountRegistrationContinuationStore>(
      AccountRegistrationContinuationStore::defaultService, AccountRegistrationContinuationStore::defaultAccount,
      AccountRegistrationContinuationStore::Mode::keychain);
  d.accountOriginAccessPolicy = AccountOriginAccessPolicy::production;
  d.accountAuthenticationClientFactory = makeAccountClientFactory(AccountOriginAccessPolicy::production);
  d.accountValidationClientFactory = makeAccountClientFactory(AccountOriginAccessPolicy::production);
  d.accountPasskeyClientFactory = makeAccountClientFactory(AccountOriginAccessPolicy::production);
  d.loginProbeCredentialStore = std::make_shared<LoginProbeCredentialStore>(LoginProbeCredentialStore::defaultService,
                                                                            LoginProbeCredentialStore::Mode::keychain);
  return AppStore::make(std::move(d));
}

AccountClientFactory makeAccountClientFactory(AccountOriginAccessPolicy policy,
                                              std::shared_ptr<AccountDeviceRequestProofProviding> deviceProofs,
                                              std::string productionOrigin) {
  // The closure owns its policy, proof source and production origin, so it can outlive this call.
  // The default origin is read when the factory is made, not on each use.
  return [policy, deviceProofs = std::move(deviceProofs), productionOrigin = std::move(productionOrigin)](
             const std::string& serverURL) -> std::expected<std::shared_ptr<AccountClient>, AccountClientUnavailable> {
    // The client is built from the normalized origin and not from the raw URL, so what the policy
    // accepted is what gets used. Both kinds of failure reach the caller as the same error type.
    const auto origin = normalizedAllowedOrigin(policy, serverURL, productionOrigin);
    if (!origin) return std::unexpected(AccountClientUnavailable{description(origin.error())});
    auto client = AccountClient::make(*origin, nullptr, deviceProofs);
    if (!client) return std::unexpected(AccountClientUnavailable{client.error().errorDescription()});
    return std::make_shared<AccountClient>(std::move(*client));
  };
}

// Sessions and probe credentials stay in memory here, and no account client factory is set. The
// caller's flag alone separates the local workspace from the build without accounts.
std::shared_ptr<AppStore> makeDisabledAccountStore(const StoreHost& host, bool localWorkspaceMode) {
  auto d = hostDependencies(host);
  d.localWorkspaceMode = localWorkspaceMode;
  d.accountSessionStore = std::make_shared<AccountSessionStore>(
      AccountSessionStore::defaultService, AccountSessionStore::defaultAccount, AccountSessionStore::Mode::inMemory());
  // Both builds keep a pending registration in the keychain.
  d.accountRegistrationContinuationStore = std::make_shared<AccountRegistrationContinuationStore>(
      AccountRegistrationContinuationStore::defaultService, AccountRegistrationContinuationStore::defaultAccount,
      AccountRegistrationContinuationStore::Mode::keychain);
  d.accountOriginAccessPolicy = AccountOriginAccessPolicy::disabled;
  d.loginProbeCredentialStore = std::make_shared<LoginProbeCredentialStore>(LoginProbeCredentialStore::defaultService,
                                                                            LoginProbeCredentialStore::Mode::inMemory);
  return AppStore::make(std::move(d));
}

}  // namespace velmora::mac
