// The source side of a clone: the checks before anything starts (the request, the target, its
// trust), then in one task the fresh device list, the target's trusted identity, the transfer's
// start, the engine's encrypted payload checked against both identities, the optional database
// outcome, the chunked upload and the service's confirmation that the clone is ready.
#include <sys/stat.h>

#include "account_devices/account_clone_request_presentation.hpp"
#include "account_devices/account_device_endpoints.hpp"
#include "store/device_clone/device_clone_controller.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using namespace device_clone_detail;
namespace E = AccountCloneEndpoints;
using Stage = AccountCloneTransferStage;

namespace {


// A cancelling or cancelled phase overrides the caller's stage. An event with phase cancelling
// during Stage::prepare gives Stage::cancelling with isCancellationRequested true; an event in
// another phase keeps Stage::prepare and leaves the flag false.
ProjectCloneProgressState eventProgress(const AccountCloneProgressEvent& event, Stage stage) {
  ProjectCloneProgressState state;
  state.message = event.message;
  state.fractionCompleted = event.fractionCompleted();
  state.displayPercent = event.displayPercent();
  const bool stopping =
      event.phase == AccountCloneProgressPhase::cancelling || event.phase == AccountCloneProgressPhase::cancelled;
  state.accountCloneStage = stopping ? Stage::cancelling : stage;
  state.isCancellationRequested = stopping;
  return state;
}

}  // namespace

// Runs the engine for both sides of a clone. Its stderr is read as a stream of progress events
// while it runs, and its stdout is returned whole for the caller to decode.
Async<AccountCloneResult<std::string>> DeviceCloneController::runCloneEngine(
    std::weak_ptr<DeviceCloneController> weak, TaskHandle task, std::string requestID, std::vector<std::string> arguments,
    std::filesystem::path cancelFile, Stage stage) {
  auto run = StoreContext::engineRunRequest(std::move(arguments), 7200);
  // The same file also goes to the engine as --cancel-file in the arguments both callers build, so
  // the two must name one path.
  run.cooperativeCancellationFile = cancelFile.string();
  // The callers decode stdout as one document, and a document cut off at a limit could not be
  // decoded.
  run.stdoutCaptureLimit.reset();
  // Shared because the stderr callback feeds it during the run and this coroutine asks it about a
  // cancel afterwards.
  auto decoder = std::make_shared<AccountCloneProgressStreamDecoder>();
  MainActor* actor = &task->actor();
  // The callback only decodes; changes to the controller are posted to the task's actor. If one
  // chunk completes three events, just the third is posted, as it replaces the earlier two on
  // screen. The weak pointer makes a post that arrives after the controller is gone do nothing.
  run.stderrStreamOutput = [decoder, actor, weak, requestID, stage](std::string_view chunk) {
    auto events = decoder->consume(chunk);
    if (events.empty()) return;
    actor->post([weak, requestID, stage, event = events.back()] {
      if (auto alive = weak.lock()) {
        alive->setProgress(requestID, eventProgress(event, stage));
        alive->setMessage(requestID, event.message);
      }
    });
  };
  auto running = runEngine(weak, task, std::move(run));
  auto result = co_await running;
  // A cancel seen in the progress stream comes before the engine's own error, because an engine
  // that stops on request may also end with a failure. Callers recognise a cancel by
  // AccountCloneOperationCancelled. An error that is not an EngineCommandError is passed on as
  // CancellationError.
  if (!result) {
    if (decoder->wasCancelled()) co_return std::unexpected(AccountCloneOperationCancelled{});
    if (const auto* engine = std::get_if<EngineCommandError>(&result.error())) co_return std::unexpected(*engine);
    co_return std::unexpected(CancellationError{});
  }
  co_return std::move(result->stdout);
}

// Accepts the path named by the engine only if it is clone.age in a prepare- folder directly under
// account-clone-files. For example account-clone-files/prepare-7/clone.age passes, while
// account-clone-files/prepare-7/x/clone.age fails, because the folder's parent is then not the
// root. It returns the canonical path and records the folder in the operation.
AccountCloneResult<std::filesystem::path> DeviceCloneController::preparedCiphertextFile(
    const EnginePreparedClonePayload& payload, AccountCloneOperationContext& operation) const {
  const auto location = [] { return std::unexpected(VelmoraUIError{"Prepared clone ciphertext location was invalid."}); };
  const auto invalidFile = [] { return std::unexpected(VelmoraUIError{"Prepared clone ciphertext file was invalid."}); };
  const std::string path = payload.ciphertextFilePath ? std::string(text::trim(*payload.ciphertextFilePath)) : "";
  if (path.empty()) return location();
  const auto candidate = std::filesystem::path(path).lexically_normal();
  struct stat parent{}, file{};
  // lstat does not follow a link in the last part of a path, so a linked file or folder is refused
  // here, before canonical would resolve it and hide that it was a link.
  if (::lstat(candidate.parent_path().c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode) ||
      ::lstat(candidate.c_str(), &file) != 0 || !S_ISREG(file.st_mode))
    return location();
  std::error_code error;
  const auto resolved = std::filesystem::canonical(candidate, error);
  // The root is resolved too, since the comparison below is between canonical paths. A link higher
  // up in the state directory's path would otherwise make a proper file look misplaced.
  const auto root = std::filesystem::canonical(neighbours_.accountDeviceStateDirectory() / "account-clone-files", error);
  if (error) return location();
  const auto staging = resolved.parent_path();
  if (resolved.filename() != "clone.age" || staging.parent_path() != root ||
      !staging.filename().string().starts_with("prepare-"))
    return location();
  // Repeats the type checks on the resolved path and adds the size: a payload announcing 1000
  // bytes with a file of 999 is refused. The different message tells a wrong file from a wrong
  // place.
  struct stat folder{};
  if (::lstat(staging.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || ::lstat(resolved.c_str(), &file) != 0 ||
      !S_ISREG(file.st_mode) || static_cast<std::uint64_t>(file.st_size) != payload.sizeBytes)
    return invalidFile();
  // Leaves read and write to the owner alone before the path is handed out.
  if (::chmod(resolved.c_str(), 0600) != 0) return invalidFile();
  // Set after the last check, so a folder that failed one is never recorded in the operation by
  // this method.
  operation.preparedEngineStagingDirectory = staging;
  return resolved;
}

// Everything that needs no waiting is settled here, in order: permission, busy state, peer and
// trust. The operation begins after these, so an early return leaves none to finish.
void DeviceCloneController::prepareAccountDeviceCloneTransfer(const AccountDeviceCloneRequest& request) {
  const auto me = neighbours_.currentAccountDeviceID();
  if (!me || !AccountDeviceCloneRequestPresentation::canPrepareTransfer(request, me)) return;
  // A second start for the same request is dropped while the first is busy, which keeps two
  // operations from running under one request id.
  if (accountDeviceCloneBusyIDs().contains(request.id)) return;
  const auto peer = accountClonePeerDevice(request, me);
  if (!peer) {
    const std::string message = "Target device is unavailable. Refresh Devices before preparing this clone.";
    setMessage(request.id, message);
    neighbours_.presentAccountCloneTrustFailure(message);
    return;
  }
  if (!confirmAccountClonePeerTrust(*peer, "prepare this remote clone", request.id)) return;
  auto operation = beginAccountDeviceCloneOperation(request.id, "Preparing encrypted clone...", Stage::prepare);
  if (!operation) return;
  // Taken before the task starts. prepareSteps passes it along with the fetched device list, so a
  // list that belongs to an earlier generation can be turned down.
  const auto generation = neighbours_.accountDeviceServiceGeneration();
  // The task holds copies of the request and device id and a weak controller, so it depends on
  // neither the caller's references nor the controller's lifetime.
  storeSubmitTask(request.id, tasks_.start([weak = weak(), request, me = *me, generation, operation](TaskHandle task) {
    return prepareBody(weak, task, request, me, generation, operation);
  }));
}

// Turns the outcome of prepareSteps into a message, a report to the service and the end of the
// operation. While the controller is alive, each path ends in finishAccountDeviceCloneOperation;
// if it is gone, nothing more is done.
Async<void> DeviceCloneController::prepareBody(std::weak_ptr<DeviceCloneController> weak, TaskHandle task,
                                               AccountDeviceCloneRequest request, std::string sourceDeviceID,
                                               std::uint64_t generation,
                                               std::shared_ptr<AccountCloneOperationContext> operation) {
  // Lives in this coroutine's frame, which stays suspended while prepareSteps runs, so the pointer
  // passed below remains valid.
  bool stale = false;
  auto steps = prepareSteps(weak, task, request, sourceDeviceID, generation, operation, &stale);
  auto outcome = co_await steps;
  auto self = weak.lock();
  if (!self) co_return;
  // A stale run ends quietly: no ready message and no report to the service, only the end of the
  // operation. The flag has to be read beside the outcome, since prepareSteps returns a success
  // for it.
  if (outcome || stale) {
    if (outcome && !stale) self->setMessage(request.id, "Encrypted clone is ready for download.");
    self->finishAccountDeviceCloneOperation(request.id);
    co_return;
  }
  const bool cancelled = std::holds_alternative<AccountCloneOperationCancelled>(outcome.error());
  // A cancel shows in two ways: as the error itself, or as a flag on the operation while a step
  // failed with something else. Only when neither holds is this reported as a failure, with false
  // as the last argument; a cancel is reported with true.
  if (!cancelled && !operation->cancelled()) {
    const std::string message = cloneTransferSafeMessage(outcome.error(), AccountCloneProgressOperation::prepare);
    self->setMessage(request.id, message);
    self.reset();
    auto reporting = markCloneTransfer(weak, task, request.id, sourceDeviceID, message, false);
    co_await reporting;
  } else {
    ProjectCloneProgressState stopping;
    stopping.message = "Cancelling relay transfer";
    stopping.accountCloneStage = Stage::cancelling;
    self->setProgress(request.id, stopping);
    self.reset();
    auto reporting = markCloneTransfer(weak, task, request.id, sourceDeviceID, "Encrypted clone preparation cancelled.", true);
    const auto reported = co_await reporting;
    self = weak.lock();
    if (!self) co_return;
    // The error type tells whether the local work stopped because of the cancel, and reported
    // whether the service took it. If a step failed with a VelmoraUIError while the operation was
    // cancelled and the report succeeded, the text is "Clone cancelled on the server; local
    // cleanup could not be confirmed."
    self->setMessage(request.id, cancelled ? (reported ? "Clone cancelled." : "Clone stopped locally; server cancellation could not be confirmed.")
                                           : (reported ? "Clone cancelled on the server; local cleanup could not be confirmed."
                                                       : "Clone cancellation could not be confirmed locally or on the server."));
  }
  if (auto again = weak.lock()) again->finishAccountDeviceCloneOperation(request.id);
}

// Each step returns its error at once and leaves messages, reports and cleanup to prepareBody. A
// stale device list is the exception: it sets the flag and returns a success.
Async<AccountCloneResult<std::monostate>> DeviceCloneController::prepareSteps(
    std::weak_ptr<DeviceCloneController> weak, TaskHandle task, AccountDeviceCloneRequest request,
    std::string sourceDeviceID, std::uint64_t generation, std::shared_ptr<AccountCloneOperationContext> operation,
    bool* stale) {
  const auto cancelFile = operation->cancelFile;
  Step<AccountDeviceListResponse> listing = [](const AccountClient& client, const std::string& token, std::stop_token stop) {
    return AccountDeviceEndpoints::listDevices(client, token, stop);
  };
  // Fetched anew for each run, so the trust check below judges the target by what the service
  // publishes now and not by an older list.
  auto listed = runAccountCloneAuthorizedNetworkOperation<AccountDeviceListResponse>(weak, task, request.id, cancelFile,
                                                                                     std::move(listing));
  auto devices = co_await listed;
  if (!devices) co_return std::unexpected(std::move(devices).error());
  auto self = weak.lock();
  if (!self) co_return std::unexpected(CancellationError{});
  // Refused when the list no longer fits the generation this run began with. Going on would judge
  // trust against devices that were not merged.
  if (!self->neighbours_.mergeAccountDeviceList(devices->devices, generation)) {
    *stale = true;
    co_return std::monostate{};
  }
  // Only a target whose published fingerprints are the trusted ones receives the clone.
  auto target = self->trustedAccountClonePeerIdentity(request.targetDeviceID);
  if (!target) co_return std::unexpected(target.error());
  const auto context = self->neighbours_.localIDEContext(request.sourceIDEInstanceID);
  if (!context) co_return std::unexpected(VelmoraUIError{"Source IDE is no longer available."});
  auto loading = self->neighbours_.accountCloneTransferIdentity(task, sourceDeviceID);
  // The loading operation is created while the controller is held, but awaited without holding it.
  self.reset();
  auto identity = co_await loading;
  if (!identity) co_return std::unexpected(std::move(identity).error());

  // The token is an argument and not a capture, so the runner can call the step with whichever
  // token it holds at the time.
  Step<AccountDeviceCloneRequestEnvelope> starting = [id = request.id, sourceDeviceID](
                                                         const AccountClient& client, const std::string& token,
                                                         std::stop_token stop) {
    return E::startCloneTransfer(client, id, sourceDeviceID, token, stop);
  };
  // Comes after the trust, source IDE and identity checks, so a failure in one of those means the
  // transfer was never started on the service.
  auto start = runAccountCloneAuthorizedNetworkOperation<AccountDeviceCloneRequestEnvelope>(weak, task, request.id,
                                                                                           cancelFile, std::move(starting));
  auto started = co_await start;
  if (!started) co_return std::unexpected(std::move(started).error());
  if (auto again = weak.lock()) again->mergeAccountDeviceCloneRequest(started->cloneRequest);

  auto preparing = prepareEncryptedClonePayload(weak, task, request, *context, sourceDeviceID, target->encryptionPublicKey,
                                                operation);
  auto payload = co_await preparing;
  if (!payload) co_return std::unexpected(std::move(payload).error());
  // The source is compared by its signing fingerprint, as it signs the manifest, and the target by
  // its encryption fingerprint, as the payload is encrypted to that key. A mismatch in either
  // stops the run before a byte is uploaded.
  if (payload->sourceTransferFingerprint != identity->signingFingerprint ||
      payload->targetTransferFingerprint != target->encryptionFingerprint)
    co_return std::unexpected(VelmoraUIError{"Prepared clone fingerprints do not match the registered and trusted devices."});
  // The engine run can be long, so the marker is looked at again before more goes to the service.
  if (auto stopped = markerCheck(cancelFile); !stopped) co_return stopped;

  if (request.databaseTransferRequested && payload->databaseTransferStatus) {
    // A status text that is not recognised gives no value, and then nothing is reported while the
    // clone goes on.
    if (const auto status = accountDeviceDatabaseTransferStatus(text::trim(*payload->databaseTransferStatus))) {
      Step<AccountDeviceCloneRequestEnvelope> reporting =
          [id = request.id, sourceDeviceID, status = *status,
           message = sanitizedDatabaseTransferMessage(payload->databaseTransferMessage)](
              const AccountClient& client, const std::string& token, std::stop_token stop) {
            return E::updateCloneDatabaseTransferStatus(client, id, sourceDeviceID, status, message, token, stop);
          };
      auto report = runAccountCloneAuthorizedNetworkOperation<AccountDeviceCloneRequestEnvelope>(
          weak, task, request.id, cancelFile, std::move(reporting));
      // Best effort: the clone goes on whatever the service says.
      auto reported = co_await report;
      if (reported)
        if (auto again = weak.lock()) again->mergeAccountDeviceCloneRequest(reported->cloneRequest);
    }
  }
  if (auto stopped = markerCheck(cancelFile); !stopped) co_return stopped;
  // prepareEncryptedClonePayload has made this check already; it stands here again as the
  // condition for the chunked upload that follows.
  if (payload->payloadVersion != AccountDeviceCloneChunkedTransferInitRequest::payloadVersionV2)
    co_return std::unexpected(VelmoraUIError{cloneV2Refusal});
  self = weak.lock();
  if (!self) co_return std::unexpected(CancellationError{});
  // The file is checked a second time because the run was suspended in between, for instance for
  // the database report, and the file could have changed. The path returned here is the one that
  // is uploaded; the earlier result was dropped.
  auto ciphertext = self->preparedCiphertextFile(*payload, *operation);
  self.reset();
  if (!ciphertext) co_return std::unexpected(ciphertext.error());

  // The values are given by position, so their order has to follow the fields of the struct. The
  // two hashes stand next to each other and are easily swapped.
  const AccountClonePreparedPayload prepared{payload->ciphertextSHA256, payload->plaintextSHA256, payload->manifest,
                                             payload->manifestSignature, payload->sourceTransferFingerprint,
                                             payload->targetTransferFingerprint, payload->sizeBytes};
  auto uploading = uploadChunkedAccountClone(weak, task, prepared, *ciphertext, request, sourceDeviceID, cancelFile);
  auto uploaded = co_await uploading;
  if (!uploaded) co_return uploaded;
  if (auto stopped = markerCheck(cancelFile); !stopped) co_return stopped;

  Step<AccountDeviceCloneRequestEnvelope> confirming = [id = request.id](const AccountClient& client,
                                                                         const std::string& token, std::stop_token stop) {
    return E::getCloneRequest(client, id, token, stop);
  };
  // The upload is complete by now, so a brief loss of connection should not waste it. This is why
  // the resilient runner is used, with a text to show while it waits.
  auto confirm = runResilientAccountCloneAuthorizedNetworkOperation<AccountDeviceCloneRequestEnvelope>(
      weak, task, request.id, cancelFile, "Waiting to confirm encrypted clone readiness", std::move(confirming));
  auto confirmed = co_await confirm;
  if (!confirmed) co_return std::unexpected(std::move(confirmed).error());
  if (auto again = weak.lock()) again->mergeAccountDeviceCloneRequest(confirmed->cloneRequest);
  co_return std::monostate{};
}

// Returns a payload only after its version, chunk size and ciphertext file have been accepted, so
// prepareSteps does not see one that failed here.
Async<AccountCloneResult<EnginePreparedClonePayload>> DeviceCloneController::prepareEncryptedClonePayload(
    std::weak_ptr<DeviceCloneController> weak, TaskHandle task, AccountDeviceCloneRequest request,
    AccountCloneLocalIDEContext context, std::string sourceDeviceID, std::string targetEncryptionPublicKey,
    std::shared_ptr<AccountCloneOperationContext> operation) {
  auto self = weak.lock();
  if (!self) co_return std::unexpected(CancellationError{});
  // Flags and values are separate elements, each value directly after its flag. An insertion must
  // keep these pairs together.
  std::vector<std::string> arguments = {"transfer", "prepare-account-clone", "--state-dir",
                                        self->neighbours_.accountDeviceStateDirectory().string(), "--project-root",
                                        context.projectRoot, "--target-encryption-public-key", targetEncryptionPublicKey,
                                        "--clone-request-id", request.id, "--source-account-device-id", sourceDeviceID,
                                        "--target-account-device-id", request.targetDeviceID,
                                        "--source-ide-instance-id", request.sourceIDEInstanceID, "--project-name",
                                        context.title, "--progress-json", "--cancel-file", operation->cancelFile.string()};
  // A flag without a value, and so added after the pairs. Without it the engine is not asked to
  // try the database.
  if (request.databaseTransferRequested) arguments.emplace_back("--attempt-database-transfer");
  self.reset();
  auto running = runCloneEngine(weak, task, request.id, std::move(arguments), operation->cancelFile, Stage::prepare);
  auto output = co_await running;
  if (!output) co_return std::unexpected(std::move(output).error());
  // Progress arrives on stderr, so stdout can be decoded as the result alone. Whatever is wrong
  // with the document, the user gets one general message.
  auto payload = decodeDocument(*output, EnginePreparedClonePayload::decode);
  if (!payload) co_return std::unexpected(VelmoraUIError{"Encrypted clone preparation failed."});
  if (payload->payloadVersion != AccountDeviceCloneChunkedTransferInitRequest::payloadVersionV2)
    co_return std::unexpected(VelmoraUIError{cloneV2Refusal});
  // The size must equal the maximum exactly; a smaller one is refused as well.
  if (payload->chunkSizeBytes != AccountDeviceCloneChunkedTransferMetadata::maximumChunkSizeBytes)
    co_return std::unexpected(VelmoraUIError{"Prepared clone chunk size is invalid."});
  self = weak.lock();
  if (!self) co_return std::unexpected(CancellationError{});
  // The path itself is not used here. The call is made for its checks and because it records the
  // staging folder in the operation, which later steps and the end of the operation can then refer
  // to.
  auto ciphertext = self->preparedCiphertextFile(*payload, *operation);
  if (!ciphertext) co_return std::unexpected(ciphertext.error());
  co_return std::move(*payload);
}

}  // namespace velmora::mac
