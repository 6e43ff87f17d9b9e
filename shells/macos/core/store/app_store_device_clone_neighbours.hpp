/*
 * Lets the device clone controller read account state and ask for clone work through an abstract
 * interface, so that it needs no knowledge of the store behind it. The object keeps a reference to
 * the store and carries two things of its own, a proof provider and a state directory, both
 * supplied at construction. Requests that may have to wait take a TaskHandle and return an Async,
 * while the plain reads return their value directly.
 */
#pragma once
// The store's side of the neighbours of device-to-device clones. Only the store's own sources
// include this.

#include "store/app_store.hpp"

namespace velmora::mac {

class AppStore::DeviceCloneNeighbours final : public DeviceCloneController::Neighbours {
 public:
  // The store is kept as a bare reference and must outlive this object. The other two arguments
  // arrive by value and are moved into their members.
  DeviceCloneNeighbours(AppStore& store, std::shared_ptr<AccountDeviceRequestProofProviding> proofProvider,
                        std::string stateDirectory)
      : store_(store), proofProvider_(std::move(proofProvider)), stateDirectory_(std::move(stateDirectory)) {}
  std::optional<std::string> currentAccountDeviceID() const override;
  const std::vector<AccountDevice>& accountDevices() const override;
  bool isAccountAuthenticated() const override;
  std::shared_ptr<AccountSessionStore> accountSessionStore() const override;
  AccountAuthResult<std::shared_ptr<AccountClient>> accountCloneProofClient() const override;
  std::function<AccountAuthResult<std::optional<AccountAuthDeviceSessionRequest>>(std::stop_token)>
  accountDeviceSessionRequestProvider() const override;
  std::uint64_t accountDeviceServiceGeneration() const override;
  bool mergeAccountDeviceList(const std::vector<AccountDevice>& devices, std::uint64_t generation) override;
  std::optional<AccountCloneLocalIDEContext> localIDEContext(const std::string& ideInstanceID) const override;
  Async<AccountAuthResult<AccountCloneCall>> accountCloneCall(TaskHandle task, double minimumAccessValidity,
                                                               std::optional<std::string> rejectedAccessToken) override;
  Async<AccountCloneResult<AccountCloneTransferIdentity>> accountCloneTransferIdentity(TaskHandle task,
                                                                                      std::string deviceID) override;
  // Answered from the string given at construction, without asking the store. The string is
  // converted on each call, so the caller owns the path it receives.
  std::filesystem::path accountDeviceStateDirectory() const override { return stateDirectory_; }
  Async<bool> integrateClonedProject(TaskHandle task, std::string projectRoot) override;
  void startClonedProjectDiscovery(const std::string& requestID, const std::string& projectRoot) override;
  std::filesystem::path accountCloneDestinationRoot() const override;
  std::optional<std::string> askForPeerPairingCode(const AccountClonePeerTrustPrompt& prompt) override;
  void presentAccountCloneTrustFailure(const std::string& message) override;
  void resumeAccountSessionValidationDeferredForClone() override;

  // Not a constructor argument, so it stays null until someone assigns it.
  std::shared_ptr<AccountClonePairingPrompting> prompt;

 private:
  AppStore& store_;
  std::shared_ptr<AccountDeviceRequestProofProviding> proofProvider_;
  std::string stateDirectory_;
};

}  // namespace velmora::mac
