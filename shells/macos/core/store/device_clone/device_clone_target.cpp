// The target side of a clone: the checks before anything starts (the request, the source, its
// trust), then in one task this Mac's identity, the download, the fresh device list, the payload's
// signed metadata held against both trusted identities, the engine's apply into the clone folder,
// the local commit (no longer cancellable from there), the project's admission, the database
// outcome and the service's confirmation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "account_devices/account_clone_request_presentation.hpp"
#include "account_devices/account_device_endpoints.hpp"
#include "store/device_clone/device_clone_controller.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using namespace device_clone_detail;
namespace E = AccountCloneEndpoints;
namespace Presentation = AccountDeviceCloneRequestPresentation;
using Stage = AccountCloneTransferStage;

namespace {

// Leaves the fraction and percentage at their defaults, for steps that have a stage but no
// measured progress.
ProjectCloneProgressState stageOnly(std::string message, Stage stage) {
  ProjectCloneProgressState state;
  state.message = std::move(message);
  state.accountCloneStage = stage;
  return state;
}

// Whether a failed download is also reported as a failed transfer: not for a request that left
// the transfer, a stopped task, or a session the service refused.
bool shouldMarkRequestFailed(const AccountCloneError& error) {
  if (std::holds_alternative<CancellationError>(error)) return false;
  if (const auto* ui = std::get_if<VelmoraUIError>(&error)) {
    // These are matched by the start of their text, so rewording those messages where they are
    // made would change the result. "Encrypted clone apply failed." matches neither and is
    // reported as a failure.
    return !ui->message.starts_with("Clone request is no longer") &&
           !ui->message.starts_with("Clone request identity changed");
  }
  if (const auto* account = accountError(error)) {
    const auto* client = AccountAuthErrors::clientError(*account);
    // A report would need the same account access that the service has just refused. The session
    // errors made by the renewal code are wrapped so that they are found here too.
    if (client && (client->kind() == AccountClientError::Kind::unauthorized ||
                   client->kind() == AccountClientError::Kind::forbidden))
      return false;
  }
  // Errors not named above count as failed transfers, so a new kind of error is reported unless it
  // is excluded here.
  return true;
}

}  // namespace

// Mirrors the start on the source side: all checks that may refuse come before the operation
// begins, so a refusal leaves nothing to finish.
void DeviceCloneController::downloadAccountDeviceCloneTransfer(const AccountDeviceCloneRequest& request,
                                                               const std::optional<std::string>& importDatabaseAs,
                                                               bool skipDatabaseImport) {
  const auto me = neighbours_.currentAccountDeviceID();
  if (!me || !Presentation::canDownloadTransfer(request, me)) return;
  // The task gets this normalised name and not the raw parameter, so the engine's
  // --import-database-as carries the normalised form.
  const auto databaseName = Presentation::normalizedTargetDatabaseName(importDatabaseAs);
  if (accountDeviceCloneBusyIDs().contains(request.id)) return;
  const auto source = accountClonePeerDevice(request, me);
  if (!source) {
    const std::string message = "Source device is unavailable. Refresh Devices before downloading this clone.";
    setMessage(request.id, message);
    neighbours_.presentAccountCloneTrustFailure(message);
    return;
  }
  // Asked before the operation begins, so a refused trust question starts no download. The trusted
  // identity is looked up again later, against a fresh device list.
  if (!confirmAccountClonePeerTrust(*source, "download and apply this remote clone", request.id)) return;
  auto operation = beginAccountDeviceCloneOperation(request.id, "Downloading encrypted clone...", Stage::download);
  if (!operation) return;
  // Kept from the moment of the start, so that downloadBody can tell whether the device list it
  // fetches later still belongs to the same generation.
  const auto generation = neighbours_.accountDeviceServiceGeneration();
  storeSubmitTask(request.id, tasks_.start([weak = weak(), request, me = *me, databaseName, skipDatabaseImport, generation,
                                            operation](TaskHandle task) {
    return downloadBody(weak, task, request, me, databaseName, skipDatabaseImport, generation, operation);
  }));
}

// Ends the cancellable part. With both map entries gone, a cancel by request id no longer finds
// the marker or the network call. The marker file is removed as well, because the later calls
// still receive its path and one written at the last moment would stop them.
void DeviceCloneController::commitAccountCloneApply(const std::string& requestID, AccountCloneOperationContext& operation) {
  cancelFiles_.erase(requestID);
  networkCancellations_.erase(requestID);
  // The error is taken only to keep remove from throwing; a marker that was never written is the
  // normal case.
  std::error_code error;
  std::filesystem::remove(operation.cancelFile, error);
  setMessage(requestID, "Confirming clone completion...");
  setProgress(requestID, stageOnly("Confirming clone completion", Stage::finalizing));
}

// Runs in two halves around the local commit. A failure before it leads to one shared handler and
// may be reported as a failed or cancelled transfer. After it the applied project stays, and
// failures change only what is shown and reported.
Async<void> DeviceCloneController::downloadBody(std::weak_ptr<DeviceCloneController> weak, TaskHandle task,
                                                AccountDeviceCloneRequest request, std::string targetDeviceID,
                                                std::optional<std::string> importDatabaseAs, bool skipDatabaseImport,
                                                std::uint64_t generation,
                                                std::shared_ptr<AccountCloneOperationContext> operation) {
  const auto cancelFile = operation->cancelFile;
  // Does nothing once the controller is gone. It returns void, so a path can end with co_return
  // finish().
  const auto finish = [&] {
    if (auto self = weak.lock()) self->finishAccountDeviceCloneOperation(request.id);
  };
  // Steps up to the local commit; their failure is handled once below.
  std::optional<EngineAppliedClonePayload> applied;
  // A starting value only: each break below sets its own error first, except the stale one, which
  // is handled before this is read.
  AccountCloneError failure = CancellationError{};
  bool stale = false;
  // Runs once; the loop exists so that break can jump to the shared handling below. If the
  // controller is gone the coroutine returns at once, since there is no one left to show anything
  // to.
  do {
    auto self = weak.lock();
    if (!self) co_return;
    // Loaded before the download because its encryption fingerprint is needed twice later, to
    // check the metadata and as an expected value for the engine.
    auto loading = self->neighbours_.accountCloneTransferIdentity(task, targetDeviceID);
    self.reset();
    auto identity = co_await loading;
    if (!identity) { failure = std::move(identity).error(); break; }
    if (auto stopped = markerCheck(cancelFile); !stopped) { failure = stopped.error(); break; }
    auto downloading = downloadAccountClonePayload(weak, task, request, targetDeviceID, operation);
    auto downloaded = co_await downloading;
    if (!downloaded) { failure = std::move(downloaded).error(); break; }
    if (auto stopped = markerCheck(cancelFile); !stopped) { failure = stopped.error(); break; }
    Step<AccountDeviceListResponse> listing = [](const AccountClient& client, const std::string& token, std::stop_token stop) {
      return AccountDeviceEndpoints::listDevices(client, token, stop);
    };
    // Fetched after the download, which may take long, so trust is judged as it stands just before
    // the apply and not as it stood at the start.
    auto listed = runResilientAccountCloneAuthorizedNetworkOperation<AccountDeviceListResponse>(
        weak, task, request.id, cancelFile, "Waiting to verify clone device identities", std::move(listing));
    auto devices = co_await listed;
    if (!devices) { failure = std::move(devices).error(); break; }
    self = weak.lock();
    if (!self) co_return;
    if (!self->neighbours_.mergeAccountDeviceList(devices->devices, generation)) { stale = true; break; }
    auto source = self->trustedAccountClonePeerIdentity(request.sourceDeviceID);
    if (!source) { failure = source.error(); break; }
    const auto& m = downloaded->metadata;
    // All four must match before the engine touches the payload: the source's signing fingerprint,
    // this Mac's encryption fingerprint, and the two sender keys inside the manifest. The keys are
    // compared directly too, so right fingerprints beside other keys in the manifest are still
    // refused.
    if (m.sourceTransferFingerprint != source->signingFingerprint ||
        m.targetTransferFingerprint != identity->encryptionFingerprint ||
        m.manifest.senderEncryptionPublicKey != source->encryptionPublicKey ||
        m.manifest.senderSigningPublicKeyHex != source->signingPublicKeyHex) {
      failure = VelmoraUIError{"Clone metadata identity does not match the currently registered and trusted devices."};
      break;
    }
    // The apply can run long and takes the weak pointer, so the controller is not held across it.
    self.reset();
    auto applying = applyDownloadedClonePayload(weak, task, *downloaded, request, *source, identity->encryptionFingerprint,
                                                importDatabaseAs, skipDatabaseImport, operation);
    auto result = co_await applying;
    if (!result) { failure = std::move(result).error(); break; }
    applied = std::move(*result);
  } while (false);

  // A stale run is neither a success nor a failure, so it shows no message and reports nothing to
  // the service.
  if (stale) co_return finish();
  if (!applied) {
    const bool cancelled = std::holds_alternative<AccountCloneOperationCancelled>(failure);
    // Either sign of a cancel is enough. If the apply failed with another error while the
    // operation was cancelled, the transfer is still reported as cancelled, and the message says
    // that local cleanup could not be confirmed.
    if (cancelled || operation->cancelled()) {
      if (auto self = weak.lock()) self->setProgress(request.id, stageOnly("Cancelling relay transfer", Stage::cancelling));
      auto reporting = markCloneTransfer(weak, task, request.id, targetDeviceID, "Encrypted clone download cancelled.", true);
      const auto reported = co_await reporting;
      if (auto self = weak.lock())
        self->setMessage(request.id, cancelled ? (reported ? "Clone cancelled." : "Clone stopped locally; server cancellation could not be confirmed.")
                                               : (reported ? "Clone cancelled on the server; local cleanup could not be confirmed."
                                                           : "Clone cancellation could not be confirmed locally or on the server."));
    } else {
      if (auto self = weak.lock())
        self->setMessage(request.id, std::holds_alternative<CancellationError>(failure)
                                         ? "Encrypted clone download stopped."
                                         : cloneTransferSafeMessage(failure, AccountCloneProgressOperation::apply));
      if (shouldMarkRequestFailed(failure)) {
        auto reporting = markCloneTransfer(weak, task, request.id, targetDeviceID, "Encrypted clone download failed.", false);
        co_await reporting;
      }
    }
    co_return finish();
  }

  // From the commit on, the project is this Mac's: a cancel no longer reaches the operation.
  if (auto self = weak.lock()) self->commitAccountCloneApply(request.id, *operation);
  // Stays false when the engine names no deployed path, and the closing message then says that
  // discovery is pending.
  bool published = false;
  const auto deployed = applied->deployedPath.value_or("");
  if (!deployed.empty()) {
    auto self = weak.lock();
    if (!self) co_return;
    self->setProgress(request.id, stageOnly("Adding project to workspace", Stage::finalizing));
    auto admitting = self->neighbours_.integrateClonedProject(task, deployed);
    self.reset();
    published = co_await admitting;
    // The project is already on disk, so a failed admission is no failure of the clone. The search
    // for the project is started instead, and the run continues.
    if (!published) {
      self = weak.lock();
      if (self) self->neighbours_.startClonedProjectDiscovery(request.id, deployed);
    }
  }
  // Empty when the engine gave no status or one that is not recognised. The value serves both the
  // report to the service and the closing message.
  const auto status = applied->databaseTransferStatus
                          ? accountDeviceDatabaseTransferStatus(text::trim(*applied->databaseTransferStatus))
                          : std::nullopt;
  if (request.databaseTransferRequested && status) {
    Step<AccountDeviceCloneRequestEnvelope> reporting =
        [id = request.id, targetDeviceID, status = *status,
         message = sanitizedDatabaseTransferMessage(applied->databaseTransferMessage)](
            const AccountClient& client, const std::string& token, std::stop_token stop) {
          return E::updateCloneDatabaseTransferStatus(client, id, targetDeviceID, status, message, token, stop);
        };
    auto report = runAccountCloneAuthorizedNetworkOperation<AccountDeviceCloneRequestEnvelope>(weak, task, request.id,
                                                                                              cancelFile, std::move(reporting));
    auto reported = co_await report;
    // A failed report is passed over: the clone is applied, and the completion below is still
    // worth sending.
    if (reported)
      if (auto self = weak.lock()) self->mergeAccountDeviceCloneRequest(reported->cloneRequest);
  }
  Step<AccountDeviceCloneRequestEnvelope> completing = [id = request.id, targetDeviceID](
                                                           const AccountClient& client, const std::string& token,
                                                           std::stop_token stop) {
    return E::completeCloneTransfer(client, id, targetDeviceID, token, stop);
  };
  // Uses the resilient runner because the local work is done and only the service's view is open.
  // The cancel path is still passed, but the commit has removed the marker.
  auto complete = runResilientAccountCloneAuthorizedNetworkOperation<AccountDeviceCloneRequestEnvelope>(
      weak, task, request.id, cancelFile, "Waiting to confirm clone completion", std::move(completing));
  auto completed = co_await complete;
  // The project is not taken back. The message says that it was applied locally, while the service
  // is told that finalisation failed, so the two sides can differ from here on.
  if (!completed) {
    if (auto self = weak.lock()) self->setMessage(request.id, "Clone applied locally, but server completion could not be confirmed.");
    auto reporting = markCloneTransfer(weak, task, request.id, targetDeviceID, "Encrypted clone server finalization failed.", false);
    co_await reporting;
    co_return finish();
  }
  auto self = weak.lock();
  if (!self) co_return;
  self->mergeAccountDeviceCloneRequest(completed->cloneRequest);
  // The && binds before the ?:, so the suffix is empty only for a deployed path that was also
  // admitted. A path whose admission failed, or no path at all, gives " Project discovery is
  // pending."
  const std::string suffix = !deployed.empty() && published ? "" : " Project discovery is pending.";
  self->setMessage(request.id, status ? "Encrypted clone downloaded. Database: " + Presentation::databaseStatusLabel(*status) +
                                            "." + suffix
                                      : "Encrypted clone downloaded." + suffix);
  self->finishAccountDeviceCloneOperation(request.id);
}

// Checks the downloaded payload's description, writes it to a file for the engine, runs the engine
// and decodes its report. Signed metadata and identities were already compared by downloadBody.
Async<AccountCloneResult<EngineAppliedClonePayload>> DeviceCloneController::applyDownloadedClonePayload(
    std::weak_ptr<DeviceCloneController> weak, TaskHandle task, AccountCloneDownloadedPayload payload,
    AccountDeviceCloneRequest request, AccountCloneTrustedPeerIdentity source, std::string targetEncryptionFingerprint,
    std::optional<std::string> importDatabaseAs, bool skipDatabaseImport,
    std::shared_ptr<AccountCloneOperationContext> operation) {
  auto self = weak.lock();
  if (!self) co_return std::unexpected(CancellationError{});
  const auto destinationRoot = self->neighbours_.accountCloneDestinationRoot();
  std::error_code error;
  // A folder that already exists is no error, so this can run for each clone.
  std::filesystem::create_directories(destinationRoot, error);
  if (error) co_return std::unexpected(VelmoraUIError{"Encrypted clone apply failed."});
  const VelmoraUIError invalid{"Chunked clone metadata is invalid."};
  const auto& m = payload.metadata;
  // A size equal to the maximum is still accepted. The ciphertext must be this operation's own
  // download, compared by normalised path, so "work/./downloaded-ciphertext.age" equals
  // "work/downloaded-ciphertext.age" without a look at the disk. Device ids are compared without
  // regard to ASCII case.
  if (m.payloadVersion != AccountDeviceCloneChunkedTransferInitRequest::payloadVersionV2 ||
      m.sizeBytes > AccountDeviceCloneChunkedTransferMetadata::maximumPayloadSizeBytes ||
      payload.ciphertextFile.lexically_normal() != (operation->workDirectory / "downloaded-ciphertext.age").lexically_normal() ||
      !text::ascii_iequals(request.sourceDeviceID, source.deviceID))
    co_return std::unexpected(invalid);
  // The service's record of the upload, owner-only, beside the ciphertext.
  const auto metadataFile = operation->workDirectory / "payload-metadata.json";
  const auto encoded = account_clone_json::text(m);
  // Written under another name and then renamed, so the path given to the engine never holds half
  // a document.
  const auto partial = metadataFile.string() + ".partial";
  bool written = false;
  if (encoded) {
    // O_NOFOLLOW makes the open fail if the name is a link, O_TRUNC drops what an earlier attempt
    // left, and O_CLOEXEC keeps the descriptor out of programs started meanwhile. The mode applies
    // only when the file is created, which is why chmod follows the rename.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      // A short write counts as a failure: with 500 bytes encoded and 300 written, the apply stops
      // before the engine starts.
      written = ::write(fd, encoded->data(), encoded->size()) == static_cast<ssize_t>(encoded->size());
      // close stands first in the chain so that it runs after a failed write too. With written
      // false the descriptor is closed and the rename is skipped.
      written = ::close(fd) == 0 && written && ::rename(partial.c_str(), metadataFile.c_str()) == 0 &&
                ::chmod(metadataFile.c_str(), 0600) == 0;
    }
  }
  if (!written) co_return std::unexpected(VelmoraUIError{"Encrypted clone apply failed."});
  self->setProgress(request.id, stageOnly("Applying encrypted clone", Stage::apply));
  // The expected key and fingerprints come from the trusted source and this Mac's own identity,
  // not from the metadata file beside them. The engine can thus hold the payload against values
  // that the payload did not supply.
  std::vector<std::string> arguments = {
      "transfer", "apply-account-clone", "--state-dir", self->neighbours_.accountDeviceStateDirectory().string(),
      "--payload-json-path", metadataFile.string(), "--destination-root", destinationRoot.string(), "--clone-request-id",
      request.id, "--source-account-device-id", request.sourceDeviceID, "--target-account-device-id",
      request.targetDeviceID, "--expected-source-signing-public-key", source.signingPublicKeyHex,
      "--expected-source-transfer-fingerprint", source.signingFingerprint, "--expected-target-transfer-fingerprint",
      targetEncryptionFingerprint, "--ciphertext-file-path", payload.ciphertextFile.string(), "--progress-json",
      "--cancel-file", operation->cancelFile.string()};
  // Without a name the flag is left out altogether, so the engine never gets it with an empty
  // place behind it.
  if (importDatabaseAs) {
    arguments.emplace_back("--import-database-as");
    arguments.push_back(*importDatabaseAs);
  }
  if (skipDatabaseImport) arguments.emplace_back("--skip-database-import");
  self.reset();
  auto running = runCloneEngine(weak, task, request.id, std::move(arguments), operation->cancelFile, Stage::apply);
  auto output = co_await running;
  if (!output) co_return std::unexpected(std::move(output).error());
  if (output->empty()) co_return std::unexpected(VelmoraUIError{"Encrypted clone result could not be read."});
  // downloadBody takes the deployed path and the database status from this report, so without a
  // readable one there is nothing to commit and the step fails.
  auto report = decodeDocument(*output, EngineAppliedClonePayload::decode);
  if (!report) co_return std::unexpected(VelmoraUIError{"Encrypted clone result could not be read."});
  co_return std::move(*report);
}

}  // namespace velmora::mac
