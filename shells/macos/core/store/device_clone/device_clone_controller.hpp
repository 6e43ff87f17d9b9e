#pragma once
// Device-to-device project clones as the store runs them: the registry of clone operations (one
// per clone request, each with an owner-only working folder in the user's private marker root and
// a cancel marker whose existence means stop), this Mac's trust in a peer device (granted only
// when the user types the pairing code the peer shows, and kept by the peer's two fingerprints),
// the account calls of a clone run through one wrapper that honours the marker, renews a rejected
// token once and waits out transient failures, and the chunked upload and download of the
// encrypted payload with their progress. Main actor only; network steps and hashing run off it.
// Messages that reach the user or the service from a failed clone are fixed or scrubbed texts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "account_client/account_client.hpp"
#include "account_devices/account_clone_endpoints.hpp"
#include "account_devices/account_clone_progress.hpp"
#include "account_devices/account_device.hpp"
#include "account_devices/account_device_records.hpp"
#include "account_session/account_auth_error.hpp"
#include "store/device_clone/engine_clone_payloads.hpp"
#include "store/devices/devices_controller.hpp"
#include "store/store_context.hpp"
#include "store/store_hooks.hpp"
#include "support/cancel_markers.hpp"
#include "workspace_client/workspace_records.hpp"

namespace velmora::mac {

// A failure whose one sentence is shown unchanged.
struct VelmoraUIError {
  std::string message;
  bool operator==(const VelmoraUIError&) const = default;
};

// The operation was asked to stop (its cancel marker exists).
struct AccountCloneOperationCancelled {
  bool operator==(const AccountCloneOperationCancelled&) const = default;
};

// How a clone step fails: stopped by its marker, the calling task cancelled, a fixed sentence,
// an account call, or an engine command.
using AccountCloneError =
    std::variant<AccountCloneOperationCancelled, CancellationError, VelmoraUIError, AccountAuthError, EngineCommandError>;
template <class T>
using AccountCloneResult = std::expected<T, AccountCloneError>;

// One running operation's folder and marker; shared by the registry and the task that runs it.
struct AccountCloneOperationContext {
  std::filesystem::path workDirectory;
  std::filesystem::path cancelFile;
  std::optional<std::filesystem::path> preparedEngineStagingDirectory;
  bool cancelled() const;
};

// A peer whose published fingerprints are the ones this Mac trusts.
struct AccountCloneTrustedPeerIdentity {
  std::string deviceID;
  std::string encryptionPublicKey;
  std::string signingPublicKeyHex;
  std::string encryptionFingerprint;
  std::string signingFingerprint;
  bool operator==(const AccountCloneTrustedPeerIdentity&) const = default;
};

// What the pairing dialog shows.
struct AccountClonePeerTrustPrompt {
  enum class Style { warning, critical };
  Style style = Style::warning;
  std::string title;
  std::string informativeText;
  std::string defaultButton;
};

struct AccountCloneCiphertextVerification {
  std::uint64_t sizeBytes = 0;
  std::string sha256;
};

struct AccountCloneDownloadedPayload {
  AccountDeviceCloneChunkedTransferMetadata metadata;
  std::filesystem::path ciphertextFile;
};

// What the engine prepared for an upload: the ciphertext's size and digests, the manifest it
// signed and the two fingerprints.
struct AccountClonePreparedPayload {
  std::string ciphertextSHA256;
  std::optional<std::string> plaintextSHA256;
  AccountDeviceCloneTransferManifest manifest;
  std::string manifestSignature;
  std::string sourceTransferFingerprint;
  std::string targetTransferFingerprint;
  std::uint64_t sizeBytes = 0;
};

// The project of one of this Mac's IDE instances, as the snapshot names it.
struct AccountCloneLocalIDEContext {
  std::string id;
  std::string title;
  std::string projectRoot;
};

// An account client that signs this Mac's device requests, with a token valid long enough.
struct AccountCloneCall {
  std::shared_ptr<AccountClient> client;
  std::string accessToken;
};

// The pairing dialog and the blocking alert, which the app supplies.
class AccountClonePairingPrompting {
 public:
  virtual ~AccountClonePairingPrompting() = default;
  // Modal: the text the user typed, none on Cancel.
  virtual std::optional<std::string> askForPeerPairingCode(const AccountClonePeerTrustPrompt& prompt) = 0;
  virtual void presentAccountCloneTrustFailure(const std::string& message) = 0;
};

class DeviceCloneController final : public StoreController, public DeviceTransferHooks {
 public:
  class Neighbours {
   public:
    virtual std::optional<std::string> currentAccountDeviceID() const = 0;
    virtual const std::vector<AccountDevice>& accountDevices() const = 0;
    virtual Async<AccountAuthResult<AccountCloneCall>> accountCloneCall(TaskHandle task, double minimumAccessValidity,
                                                                         std::optional<std::string> rejectedAccessToken) = 0;
    virtual bool isAccountAuthenticated() const = 0;
    // For the renewal after a refused refresh: the saved session's store, a device-proof client for
    // the account's server, and this Mac's signed automatic sign-in request (none without a device
    // identity; callable off the main actor).
    virtual std::shared_ptr<AccountSessionStore> accountSessionStore() const = 0;
    virtual AccountAuthResult<std::shared_ptr<AccountClient>> accountCloneProofClient() const = 0;
    virtual std::function<AccountAuthResult<std::optional<AccountAuthDeviceSessionRequest>>(std::stop_token)>
    accountDeviceSessionRequestProvider() const = 0;
    virtual std::uint64_t accountDeviceServiceGeneration() const = 0;
    // False when the generation is no longer current (the list is then not merged).
    virtual bool mergeAccountDeviceList(const std::vector<AccountDevice>& devices, std::uint64_t generation) = 0;
    virtual std::optional<AccountCloneLocalIDEContext> localIDEContext(const std::string& ideInstanceID) const = 0;
    // This Mac's transfer identity as the engine reports it for the device id.
    virtual Async<AccountCloneResult<AccountCloneTransferIdentity>> accountCloneTransferIdentity(TaskHandle task,
                                                                                                std::string deviceID) = 0;
    // Admits a received project into the workspace; true once its row is published.
    virtual Async<bool> integrateClonedProject(TaskHandle task, std::string projectRoot) = 0;
    // A project that could not be admitted at once: discovery keeps trying in the background.
    virtual void startClonedProjectDiscovery(const std::string& requestID, const std::string& projectRoot) = 0;
    // Where received projects go ("Velmora Clones" in the home folder).
    virtual std::filesystem::path accountCloneDestinationRoot() const = 0;
    // The engine's device state directory.
    virtual std::filesystem::path accountDeviceStateDirectory() const = 0;
    // The modal pairing dialog: the text the user typed, none on Cancel.
    virtual std::optional<std::string> askForPeerPairingCode(const AccountClonePeerTrustPrompt& prompt) = 0;
    // The blocking "Remote Clone Blocked" alert.
    virtual void presentAccountCloneTrustFailure(const std::string& message) = 0;
    // The last clone operation ended: the account session's validation postponed while clone work
    // ran goes on now.
    virtual void resumeAccountSessionValidationDeferredForClone() = 0;

   protected:
    ~Neighbours() = default;
  };

  inline static const std::string operationsFolderName = "Velmora-AccountCloneTransfer";
  inline static const std::string cancelMarkerName = "cancel.marker";
  inline static const std::string cloneV2Refusal =
      "Remote clone requires clone-v2 chunked transfer support. Upgrade the account server and try again; legacy "
      "Base64 transfer is disabled.";
  inline static const std::string pairingMismatchMessage =
      "Pairing code did not match the peer device. The remote clone was blocked and no trust was saved.";
  inline static const std::string peerIncompleteMessage =
      "Peer transfer identity is incomplete or invalid. Refresh Devices after both apps are upgraded.";
  inline static const std::string trustCancelledMessage = "Clone stopped before peer trust was granted.";

  // `operationsRoot`: the user's private folder the operations' folders go in.
  DeviceCloneController(StoreContext& context, Neighbours& neighbours, std::filesystem::path operationsRoot);

  Published<std::set<std::string>> accountDeviceCloneBusyIDs{context_.changes(), {}};
  Published<std::map<std::string, std::string>> accountDeviceCloneMessages{context_.changes(), {}};
  Published<std::map<std::string, ProjectCloneProgressState>> accountDeviceCloneProgressStates{context_.changes(), {}};

  Published<std::vector<AccountDeviceCloneRequest>> accountDeviceCloneRequests{context_.changes(), {}};

  // The device services stop: every running operation is asked to stop through its marker (its
  // task then finishes it), every other clone task is cancelled; signing out also forgets the
  // requests and their messages.
  void stopAccountDeviceCloneServices(bool clearRequests);
  // The store's release: a running operation's marker (inside `root` only) receives "cancel\n" and
  // its network step is stopped, its task left to finish it; a submission without one is cancelled.
  void stopForRelease(const CancelMarkerRoot& root);

  // ---- The registry -----------------------------------------------------------------------------
  std::shared_ptr<AccountCloneOperationContext> beginAccountDeviceCloneOperation(const std::string& requestID,
                                                                                 const std::string& message,
                                                                                 AccountCloneTransferStage stage);
  void finishAccountDeviceCloneOperation(const std::string& requestID);
  // A fresh folder path below the root (nothing is created).
  std::filesystem::path newAccountCloneOperationDirectory() const;
  // The folder, owner-only, under an owner-only parent that is a real folder.
  static std::expected<void, std::string> createPrivateDirectory(const std::filesystem::path& directory);
  static std::string cloneTransferSafeMessage(const AccountCloneError& error,
                                              std::optional<AccountCloneProgressOperation> operation);
  const AccountCloneOperationContext* operationContext(const std::string& requestID) const;

  // ---- Peer trust -------------------------------------------------------------------------------
  std::optional<AccountDevice> accountClonePeerDevice(const AccountDeviceCloneRequest& request,
                                                      const std::optional<std::string>& currentDeviceID) const;
  // True once the peer is trusted: already, or after the user typed its code. May show the dialog.
  bool confirmAccountClonePeerTrust(const AccountDevice& peer, const std::string& action, const std::string& messageKey);
  std::expected<AccountCloneTrustedPeerIdentity, VelmoraUIError> trustedAccountClonePeerIdentity(
      const std::string& deviceID) const;
  const std::map<std::string, AccountDeviceTransferFingerprints>& trustedPeerFingerprints() const { return trusted_; }

  // ---- Network steps ----------------------------------------------------------------------------
  template <class T>
  using Step = std::function<AccountResult<T>(const AccountClient&, const std::string&, std::stop_token)>;
  // The step with a fresh client and token, again once after an authorization failure, and again
  // after each transient failure (1, 2, 5, 10, then 30 s, showing `waitingMessage`).
  template <class T>
  static Async<AccountCloneResult<T>> runResilientAccountCloneAuthorizedNetworkOperation(
      std::weak_ptr<DeviceCloneController> weak, TaskHandle task, std::string requestID,
      std::filesystem::path cancelFile, std::string waitingMessage, Step<T> step);
  // What the static operations below are given as `weak`.
  std::weak_ptr<DeviceCloneController> weak() { return weakSelf(this); }
  // After a refused token whose refresh failed too: a session another party saved meanwhile (read
  // five times over about 0.9 s), none while the refused token is still the saved one.
  static Async<AccountCloneResult<std::optional<AccountCloneCall>>> waitForAccountCloneReplacementSession(
      std::weak_ptr<DeviceCloneController> weak, TaskHandle task, std::string rejectedAccessToken,
      std::filesystem::path cancelFile);
  // Signs this Mac in again with its signed device-session request; the session then saved.
  static Async<AccountCloneResult<AccountCloneCall>> recoverAccountCloneSession(std::weak_ptr<DeviceCloneController> weak,
                                                                               TaskHandle task,
                                                                               std::string rejectedAccessToken,
                                                                               std::string requestID,
                                                                               std::filesystem::path cancelFile);
  // Sleeps in slices of 0.25 s, ending early with the cancellation when the marker appears.
  static Async<AccountCloneResult<std::monostate>> waitForAccountCloneMetadataRetry(TaskHandle task,
                                                                                   std::uint64_t delayNanoseconds,
                                                                                   std::filesystem::path cancelFile);

  // ---- The chunked transfer ---------------------------------------------------------------------
  static Async<AccountCloneResult<std::monostate>> uploadChunkedAccountClone(
      std::weak_ptr<DeviceCloneController> weak, TaskHandle task, AccountClonePreparedPayload prepared,
      std::filesystem::path ciphertextFile, AccountDeviceCloneRequest request, std::string sourceDeviceID,
      std::filesystem::path cancelFile);
  static Async<AccountCloneResult<AccountCloneDownloadedPayload>> downloadAccountClonePayload(
      std::weak_ptr<DeviceCloneController> weak, TaskHandle task, AccountDeviceCloneRequest request,
      std::string targetDeviceID, std::shared_ptr<AccountCloneOperationContext> operation);
  // Streams the file in 1 MiB slices; a file of another size, or one that grows, is a size mismatch.
  static AccountCloneResult<AccountCloneCiphertextVerification> verifyCiphertextFile(
      const std::filesystem::path& file, std::uint64_t expectedSize, const std::filesystem::path& cancelFile);
  static bool isChunkedCloneEndpointUnavailable(const AccountCloneError& error);
  static AccountCloneResult<std::uint64_t> validatedResumeChunkIndex(const AccountDeviceCloneChunkedTransferMetadata& m);

  // ---- Clone requests and decisions -------------------------------------------------------------
  enum class Decision { accept, reject, cancel };
  static bool cloneRequestInvolvesCurrentDevice(const AccountDeviceCloneRequest& request,
                                                const std::optional<std::string>& currentDeviceID);
  void refreshAccountDeviceCloneRequests();
  void mergeAccountDeviceCloneRequest(const AccountDeviceCloneRequest& request);
  void requestAccountDeviceCloneToCurrentDevice(const AccountDevice& sourceDevice, const AccountDeviceIDEInstance& sourceIDE,
                                                bool databaseTransferRequested);
  void submitAccountDeviceCloneDecision(const AccountDeviceCloneRequest& request, Decision decision,
                                        const std::string& deviceID);
  const std::set<std::string>& confirmedReadyRequestIDs() const { return confirmedReady_; }

  // ---- The source side --------------------------------------------------------------------------
  // The staged ciphertext "account-clone-files/prepare-*/clone.age" of the state directory, of
  // the reported size, made owner-only; its folder is recorded for removal at the end.
  AccountCloneResult<std::filesystem::path> preparedCiphertextFile(const EnginePreparedClonePayload& payload,
                                                                  AccountCloneOperationContext& operation) const;
  bool hasSubmitTask(const std::string& key) const { return submitTasks_.contains(key); }
  // A load of the clone requests (the list and the readiness of its transfers) is under way.
  bool isLoadingCloneRequests() const { return refreshTask_ && !refreshTask_->isFinished(); }

  // ---- The screens' actions ---------------------------------------------------------------------
  void requestAccountDeviceCloneToCurrentDevice(const AccountDevice& sourceDevice, const std::string& sourceIDEInstanceID,
                                                bool databaseTransferRequested) override;
  void acceptAccountDeviceCloneRequest(const AccountDeviceCloneRequest& request) override;
  // `decision`: "reject" or "cancel", when the request's rules allow it for this Mac.
  void submitAccountDeviceCloneDecision(const AccountDeviceCloneRequest& request, const std::string& decision,
                                        const std::string& deviceID) override;
  void dismissAccountDeviceCloneRequest(const AccountDeviceCloneRequest& request) override;
  void prepareAccountDeviceCloneTransfer(const AccountDeviceCloneRequest& request) override;
  void downloadAccountDeviceCloneTransfer(const AccountDeviceCloneRequest& request,
                                          const std::optional<std::string>& importDatabaseAs,
                                          bool skipDatabaseImport) override;
  void cancelAccountDeviceCloneOperation(const AccountDeviceCloneRequest& request) override;

  void setProgress(const std::string& requestID, ProjectCloneProgressState state);
  void setMessage(const std::string& requestID, const std::string& message);

 private:
  struct NetworkCancellation {
    std::uint64_t id = 0;
    std::shared_ptr<std::stop_source> stop;
  };
  template <class T>
  static Async<AccountCloneResult<T>> runAccountCloneNetworkOperation(std::weak_ptr<DeviceCloneController> weak,
                                                                     TaskHandle task, std::string requestID,
                                                                     std::filesystem::path cancelFile,
                                                                     std::function<AccountResult<T>(std::stop_token)> step);
  template <class T>
  static Async<AccountCloneResult<T>> runAccountCloneAuthorizedNetworkOperation(std::weak_ptr<DeviceCloneController> weak,
                                                                               TaskHandle task, std::string requestID,
                                                                               std::filesystem::path cancelFile, Step<T> step);
  void updateProgressMessage(const std::string& requestID, const std::string& message);
  void setBusy(const std::string& key, bool busy);
  void storeSubmitTask(const std::string& key, TaskHandle task);
  void finishSubmitTask(const std::string& key);
  Async<AccountCloneResult<AccountCloneCall>> plainCall(TaskHandle task);
  static Async<void> refreshBody(std::weak_ptr<DeviceCloneController> weak, TaskHandle task, std::uint64_t generation);
  static Async<void> requestBody(std::weak_ptr<DeviceCloneController> weak, TaskHandle task, std::string key,
                                 AccountDeviceCloneRequestCreateRequest body);
  static Async<void> decisionBody(std::weak_ptr<DeviceCloneController> weak, TaskHandle task,
                                  AccountDeviceCloneRequest request, Decision decision, std::string deviceID);
  static Async<void> dismissBody(std::weak_ptr<DeviceCloneController> weak, TaskHandle task,
                                 AccountDeviceCloneRequest request, std::uint64_t generation);
  static Async<AccountCloneResult<AccountDeviceCloneRequest>> markCloneTransfer(std::weak_ptr<DeviceCloneController> weak,
                                                                               TaskHandle task, std::string requestID,
                                                                               std::string deviceID, std::string message,
                                                                               bool cancelled);
  static Async<void> prepareBody(std::weak_ptr<DeviceCloneController> weak, TaskHandle task,
                                 AccountDeviceCloneRequest request, std::string sourceDeviceID, std::uint64_t generation,
                                 std::shared_ptr<AccountCloneOperationContext> operation);
  static Async<AccountCloneResult<std::monostate>> prepareSteps(std::weak_ptr<DeviceCloneController> weak, TaskHandle task,
                                                               AccountDeviceCloneRequest request,
                                                               std::string sourceDeviceID, std::uint64_t generation,
                                                               std::shared_ptr<AccountCloneOperationContext> operation,
                                                               bool* stale);
  static Async<void> downloadBody(std::weak_ptr<DeviceCloneController> weak, TaskHandle task,
                                  AccountDeviceCloneRequest request, std::string targetDeviceID,
                                  std::optional<std::string> importDatabaseAs, bool skipDatabaseImport,
                                  std::uint64_t generation, std::shared_ptr<AccountCloneOperationContext> operation);
  static Async<AccountCloneResult<EngineAppliedClonePayload>> applyDownloadedClonePayload(
      std::weak_ptr<DeviceCloneController> weak, TaskHandle task, AccountCloneDownloadedPayload payload,
      AccountDeviceCloneRequest request, AccountCloneTrustedPeerIdentity source, std::string targetEncryptionFingerprint,
      std::optional<std::string> importDatabaseAs, bool skipDatabaseImport,
      std::shared_ptr<AccountCloneOperationContext> operation);
  void commitAccountCloneApply(const std::string& requestID, AccountCloneOperationContext& operation);
  // One engine clone run with its progress lines shown for the request.
  static Async<AccountCloneResult<std::string>> runCloneEngine(std::weak_ptr<DeviceCloneController> weak, TaskHandle task,
                                                              std::string requestID, std::vector<std::string> arguments,
                                                              std::filesystem::path cancelFile,
                                                              AccountCloneTransferStage stage);
  static Async<AccountCloneResult<EnginePreparedClonePayload>> prepareEncryptedClonePayload(
      std::weak_ptr<DeviceCloneController> weak, TaskHandle task, AccountDeviceCloneRequest request,
      AccountCloneLocalIDEContext context, std::string sourceDeviceID, std::string targetEncryptionPublicKey,
      std::shared_ptr<AccountCloneOperationContext> operation);

  Neighbours& neighbours_;
  std::filesystem::path operationsRoot_;
  std::map<std::string, std::shared_ptr<AccountCloneOperationContext>> contexts_;
  std::map<std::string, std::filesystem::path> cancelFiles_;
  std::map<std::string, NetworkCancellation> networkCancellations_;
  std::uint64_t nextNetworkStepID_ = 1;
  std::map<std::string, AccountDeviceTransferFingerprints> trusted_;
  std::set<std::string> confirmedReady_;
  std::map<std::string, TaskHandle> submitTasks_;
  TaskHandle refreshTask_;
};

}  // namespace velmora::mac

#include "store/device_clone/device_clone_network.inc"
