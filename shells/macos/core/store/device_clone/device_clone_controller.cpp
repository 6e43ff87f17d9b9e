/*
 * Moves an encrypted project clone between two account devices and keeps the registry of running
 * clone operations. An operation starts with a private work directory, a cancel marker path and a
 * busy entry; finishing it removes its files and entries. Uploads verify the ciphertext, open or
 * resume a transfer, send chunks in order and finalize; downloads wait for the source device,
 * fetch the chunks and verify the result. Cancellation travels through the marker file, which the
 * transfer loops test between steps. Peers must have been trusted by pairing code before their
 * identity is handed out.
 */
#include "store/device_clone/device_clone_controller.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "account_client/account_redaction.hpp"
#include "account_devices/account_clone_request_presentation.hpp"
#include "account_devices/device_transfer_identity.hpp"
#include "digest/sha256_hasher.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using namespace device_clone_detail;
using Kind = AccountClientError::Kind;
using Metadata = AccountDeviceCloneChunkedTransferMetadata;
namespace E = AccountCloneEndpoints;

namespace {

constexpr std::uint64_t kChunkSize = Metadata::maximumChunkSizeBytes;
// Waits are cut into slices of a quarter second (250,000,000 ns), which bounds how long a cancel
// marker can go unnoticed.
constexpr std::uint64_t kSlice = 250'000'000;

// Wraps a local client error in the same layers as one from a network call, so accountError and
// clientError can unpack both in the same way.
AccountCloneError clientFailure(AccountClientError error) { return AccountAuthError(AccountCallError(std::move(error))); }
AccountCloneError invalidMetadata() { return clientFailure(AccountClientError(Kind::invalidChunkMetadata)); }


// Without a fraction, the completed fraction and the percentage are not set, which suits phases of
// unknown length. With one, both come from the clamped value: 0.126 gives 12.6 and shows as 13,
// and 1.2 shows as 100.
ProjectCloneProgressState progress(std::string message, std::optional<double> fraction, AccountCloneTransferStage stage) {
  ProjectCloneProgressState state;
  state.message = std::move(message);
  state.accountCloneStage = stage;
  if (fraction) {
    const double clamped = std::clamp(*fraction, 0.0, 1.0);
    state.fractionCompleted = clamped;
    state.displayPercent = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::round(clamped * 100.0)), 0, 100);
  }
  return state;
}

// A size of zero gives 0 instead of dividing by zero, and the result never exceeds 1. For example,
// 250 of 1000 bytes gives 0.25.
double fractionOf(std::uint64_t done, std::uint64_t size) {
  return size == 0 ? 0.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(size));
}

// A failure of a chunked step: a service without chunked transfer gets the clone-v2 refusal.
AccountCloneError mapped(AccountCloneError error) {
  // A cancellation passes through unchanged, so it is not shown to the user as a refusal.
  if (std::holds_alternative<AccountCloneOperationCancelled>(error)) return error;
  if (DeviceCloneController::isChunkedCloneEndpointUnavailable(error))
    return VelmoraUIError{DeviceCloneController::cloneV2Refusal};
  return error;
}

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

bool sameIgnoringCase(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

}  // namespace

// Looks at the disk on every call and keeps no flag, so it sees the marker no matter who wrote it.
bool AccountCloneOperationContext::cancelled() const { return markerExists(cancelFile); }

DeviceCloneController::DeviceCloneController(StoreContext& context, Neighbours& neighbours,
                                             std::filesystem::path operationsRoot)
    : StoreController(context), neighbours_(neighbours), operationsRoot_(std::move(operationsRoot)) {
  // The trusted fingerprints are read once, at construction. Later checks use this map, and
  // confirmAccountClonePeerTrust saves it after each change.
  trusted_ = AccountClonePeerTrustPersistence::load(context_.userDefaults());
}

// ---- The registry -------------------------------------------------------------------------------

std::filesystem::path DeviceCloneController::newAccountCloneOperationDirectory() const {
  // Only builds a path with a fresh identifier and creates nothing. Its parent is the shared
  // operations folder, which createPrivateDirectory checks before use.
  return operationsRoot_ / operationsFolderName / makeUUID();
}

// Creates one operation's directory below a parent that belongs to this user. On failure it
// returns a text and may leave the parent behind.
std::expected<void, std::string> DeviceCloneController::createPrivateDirectory(const std::filesystem::path& directory) {
  const auto parent = directory.parent_path();
  struct stat status{};
  // lstat does not follow links, so a symbolic link in place of the parent is rejected, as is a
  // directory owned by another user. A parent that does not exist is created; any other lstat
  // error is returned.
  if (::lstat(parent.c_str(), &status) == 0) {
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) return std::unexpected("Clone temporary directory was invalid.");
  } else if (errno != ENOENT || ::mkdir(parent.c_str(), 0700) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  // An existing parent is narrowed to owner-only as well. The mkdir fails if the directory already
  // exists, so an operation never takes over old contents, and the chmod after it sets the exact
  // mode regardless of the process umask.
  if (::chmod(parent.c_str(), 0700) != 0 || ::mkdir(directory.c_str(), 0700) != 0 || ::chmod(directory.c_str(), 0700) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::shared_ptr<AccountCloneOperationContext> DeviceCloneController::beginAccountDeviceCloneOperation(
    const std::string& requestID, const std::string& message, AccountCloneTransferStage stage) {
  auto operation = std::make_shared<AccountCloneOperationContext>();
  operation->workDirectory = newAccountCloneOperationDirectory();
  operation->cancelFile = operation->workDirectory / cancelMarkerName;
  // The private root is the user's own; it is made owner-only when it does not exist yet.
  std::error_code error;
  // The result is true only if something was created, so the permissions of a root that already
  // existed are not touched here.
  const bool madeRoot = std::filesystem::create_directories(operationsRoot_, error);
  if (madeRoot) std::filesystem::permissions(operationsRoot_, std::filesystem::perms::owner_all, error);
  // Returns null with a message before anything is registered, so a failed start leaves no busy
  // entry behind and needs no finish call.
  if (error || !createPrivateDirectory(operation->workDirectory)) {
    setMessage(requestID, "Clone operation could not start.");
    return nullptr;
  }
  // From here on the request counts as running. finishAccountDeviceCloneOperation has to be called
  // for it, or it stays busy and its files remain.
  contexts_[requestID] = operation;
  cancelFiles_[requestID] = operation->cancelFile;
  auto busy = accountDeviceCloneBusyIDs();
  busy.insert(requestID);
  accountDeviceCloneBusyIDs.set(std::move(busy));
  setMessage(requestID, message);
  setProgress(requestID, progress(message, std::nullopt, stage));
  return operation;
}

void DeviceCloneController::cancelAccountDeviceCloneOperation(const AccountDeviceCloneRequest& request) {
  const auto marker = cancelFiles_.find(request.id);
  // Only a busy request with a registered marker can be cancelled; for others the call does
  // nothing. Nothing but the identifier is read from the request, which
  // stopAccountDeviceCloneServices makes use of.
  if (!accountDeviceCloneBusyIDs().contains(request.id) || marker == cancelFiles_.end()) return;
  std::error_code error;
  std::filesystem::create_directories(marker->second.parent_path(), error);
  // Written under another name and then renamed, so the marker appears in one step with its
  // content complete.
  const auto partial = marker->second.string() + ".partial";
  bool written = false;
  if (!error) {
    std::ofstream(partial, std::ios::binary | std::ios::trunc) << "cancel\n";
    written = ::rename(partial.c_str(), marker->second.c_str()) == 0;
  }
  if (!written) {
    setMessage(request.id, "Clone cancellation failed.");
    return;
  }
  // The network step is stopped only after the marker is in place, so that code woken by the stop
  // can already see that the user cancelled.
  if (const auto step = networkCancellations_.find(request.id); step != networkCancellations_.end())
    step->second.stop->request_stop();
  // The request stays busy. This method only asks for the stop, and the entries are removed when
  // the operation is finished.
  setMessage(request.id, "Cancelling clone...");
  setProgress(request.id, progress("Waiting for safe cleanup", std::nullopt, AccountCloneTransferStage::cancelling));
}

void DeviceCloneController::stopForRelease(const CancelMarkerRoot& root) {
  // Tasks without a marker have no cooperative way to stop and are cancelled directly. Those with
  // a marker are told through the file instead, and their current network step is interrupted.
  for (const auto& [key, task] : submitTasks_) {
    const auto marker = cancelFiles_.find(key);
    if (marker == cancelFiles_.end()) {
      if (task) task->cancel();
      continue;
    }
    // Best effort: the store is going either way.
    (void)root.writeCancelMarker(marker->second.string());
    if (const auto step = networkCancellations_.find(key); step != networkCancellations_.end() && step->second.stop)
      step->second.stop->request_stop();
  }
}

// Stops the refresh and ends what can be ended at once. Operations with a marker are asked to
// cancel but stay registered, because they still have to clean up after themselves.
void DeviceCloneController::stopAccountDeviceCloneServices(bool clearRequests) {
  if (refreshTask_) refreshTask_->cancel();
  refreshTask_.reset();
  std::set<std::string> running;
  // The iterator stays valid only because cancelAccountDeviceCloneOperation does not change
  // submitTasks_. Finishing an operation inside this loop would erase the entry being visited.
  for (auto entry = submitTasks_.begin(); entry != submitTasks_.end();) {
    const auto marker = cancelFiles_.find(entry->first);
    if (marker == cancelFiles_.end()) {
      if (entry->second) entry->second->cancel();
      entry = submitTasks_.erase(entry);
      continue;
    }
    running.insert(entry->first);
    cancelAccountDeviceCloneOperation(AccountDeviceCloneRequest{.id = entry->first});
    ++entry;
  }
  // Running operations keep their busy entry and progress, and everything else is dropped. With A
  // running and B only marked busy, A stays and B goes.
  auto busy = accountDeviceCloneBusyIDs();
  std::erase_if(busy, [&](const std::string& id) { return !running.contains(id); });
  accountDeviceCloneBusyIDs.set(std::move(busy));
  auto states = accountDeviceCloneProgressStates();
  std::erase_if(states, [&](const auto& entry) { return !running.contains(entry.first); });
  accountDeviceCloneProgressStates.set(std::move(states));
  confirmedReady_.clear();
  // Clears the messages as well, including the cancelling notes that were just set for running
  // operations.
  if (clearRequests) {
    accountDeviceCloneRequests.set({});
    accountDeviceCloneMessages.set({});
  }
}

// Undoes beginAccountDeviceCloneOperation: stops the current network step, removes the files and
// then takes the request out of every map. Entries that are already missing are tolerated.
void DeviceCloneController::finishAccountDeviceCloneOperation(const std::string& requestID) {
  if (const auto step = networkCancellations_.find(requestID); step != networkCancellations_.end()) {
    step->second.stop->request_stop();
    networkCancellations_.erase(step);
  }
  cancelFiles_.erase(requestID);
  if (const auto found = contexts_.find(requestID); found != contexts_.end()) {
    // Holds the context by a pointer of its own, because the map entry is erased on the next line
    // and the paths are still needed.
    const auto operation = found->second;
    contexts_.erase(found);
    std::error_code error;
    if (operation->preparedEngineStagingDirectory) {
      // Only a staging folder of the engine's layout is ever removed.
      const auto& staging = *operation->preparedEngineStagingDirectory;
      const auto root = std::filesystem::weakly_canonical(neighbours_.accountDeviceStateDirectory() / "account-clone-files", error);
      // The folder must lie directly inside the resolved root, have a name starting with
      // "prepare-" and not be a symbolic link. A folder one level deeper fails the parent
      // comparison and is left in place.
      if (!error && staging.parent_path() == root && staging.filename().string().starts_with("prepare-") &&
          !std::filesystem::is_symlink(staging, error))
        std::filesystem::remove_all(staging, error);
    }
    if (!error) std::filesystem::remove_all(operation->workDirectory, error);
    if (error) setMessage(requestID, "Clone stopped, but temporary transfer files could not be removed.");
  }
  auto states = accountDeviceCloneProgressStates();
  states.erase(requestID);
  accountDeviceCloneProgressStates.set(std::move(states));
  auto busy = accountDeviceCloneBusyIDs();
  busy.erase(requestID);
  accountDeviceCloneBusyIDs.set(std::move(busy));
  submitTasks_.erase(requestID);
  // The deferred session check resumes only once no clone is busy. With two operations running,
  // the first to finish does not trigger it. It is therefore tested after this request has left
  // the busy set.
  if (accountDeviceCloneBusyIDs().empty()) neighbours_.resumeAccountSessionValidationDeferredForClone();
}

// The pointer does not own the context. It can become invalid once the operation is finished, so
// it should not be kept.
const AccountCloneOperationContext* DeviceCloneController::operationContext(const std::string& requestID) const {
  const auto found = contexts_.find(requestID);
  return found == contexts_.end() ? nullptr : found->second.get();
}

std::string DeviceCloneController::cloneTransferSafeMessage(const AccountCloneError& error,
                                                            std::optional<AccountCloneProgressOperation> operation) {
  // An engine error gets its own wording only if the caller says which operation ran. Without that
  // it matches none of the cases below and ends as "Account request failed."
  if (const auto* engine = std::get_if<EngineCommandError>(&error); engine && operation)
    return AccountCloneCommandFailurePresentation::safeMessage(*engine, *operation);
  std::string text;
  if (const auto* ui = std::get_if<VelmoraUIError>(&error)) {
    text = ui->message;
  } else if (const auto* account = accountError(error)) {
    text = AccountAuthErrors::safeMessage(*account);
  } else if (std::holds_alternative<AccountCloneOperationCancelled>(error)) {
    text = "Clone was cancelled.";
  }
  if (text::trim(text).empty()) text = "Account request failed.";
  // Redaction comes first, and the word filter then judges what is left of the text.
  text = AccountRedaction::redactedMessage(text, {});
  const std::string lowered = text::ascii_lower(text);
  static const char* const kSensitive[] = {"path",     "root",     "pid",   "command",       "cmd",        "shell",
                                           "script",   "port",     "url",   "token",         "authorization",
                                           "password", "secret",   "credential", "connection", "jdbc",
                                           "database", "private_key", "chat_id"};
  // Matches parts of words too, in lower case. A message with "import" contains "port" and is
  // replaced by the general text. Anyone adding a new user message should check it against this
  // list, or it may never be seen.
  for (const char* word : kSensitive)
    if (lowered.find(word) != std::string::npos) return "Encrypted clone transfer failed.";
  return text.empty() ? "Encrypted clone transfer failed." : text;
}

// The observed map is copied, changed and set again as a whole; setMessage works in the same way.
void DeviceCloneController::setProgress(const std::string& requestID, ProjectCloneProgressState state) {
  auto states = accountDeviceCloneProgressStates();
  states[requestID] = std::move(state);
  accountDeviceCloneProgressStates.set(std::move(states));
}

void DeviceCloneController::setMessage(const std::string& requestID, const std::string& message) {
  auto messages = accountDeviceCloneMessages();
  messages[requestID] = message;
  accountDeviceCloneMessages.set(std::move(messages));
}

// Changes the text only and keeps the fraction, stage and cancellation flag. A request without
// progress is ignored, so a late message cannot bring back an entry that finishing has removed.
void DeviceCloneController::updateProgressMessage(const std::string& requestID, const std::string& message) {
  const auto& states = accountDeviceCloneProgressStates();
  const auto found = states.find(requestID);
  if (found == states.end()) return;
  auto next = progress(message, found->second.fractionCompleted,
                       found->second.accountCloneStage.value_or(AccountCloneTransferStage::prepare));
  // The builder needs a stage and got "prepare" if there was none. Copying the original back keeps
  // an unset stage unset.
  next.accountCloneStage = found->second.accountCloneStage;
  next.isCancellationRequested = found->second.isCancellationRequested;
  setProgress(requestID, std::move(next));
}

// ---- Peer trust ---------------------------------------------------------------------------------

std::optional<AccountDevice> DeviceCloneController::accountClonePeerDevice(
    const AccountDeviceCloneRequest& request, const std::optional<std::string>& currentDeviceID) const {
  // The peer is whichever end of the request is not this device. There is no answer if the current
  // device is unknown, is neither end, or if the peer is not in the device list.
  if (!currentDeviceID) return std::nullopt;
  std::string peerID;
  if (sameIgnoringCase(request.sourceDeviceID, *currentDeviceID)) {
    peerID = request.targetDeviceID;
  } else if (sameIgnoringCase(request.targetDeviceID, *currentDeviceID)) {
    peerID = request.sourceDeviceID;
  } else {
    return std::nullopt;
  }
  for (const auto& device : neighbours_.accountDevices())
    if (sameIgnoringCase(device.id, peerID)) return device;
  return std::nullopt;
}

// Returns true only if the peer's present fingerprints are trusted, either from before or through
// the code typed now. Each way to false leaves a message under the given key.
bool DeviceCloneController::confirmAccountClonePeerTrust(const AccountDevice& peer, const std::string& action,
                                                         const std::string& messageKey) {
  const std::string id = trimmed(peer.id);
  const auto identity = AccountDeviceTransferIdentity::make(peer);
  // The expected code is computed from the device identifier and its transfer identity, so without
  // a complete identity there is nothing to compare and the peer is refused.
  const auto expected = identity ? AccountDevicePairingCode::expected(id, *identity) : std::nullopt;
  if (id.empty() || !identity || !expected) {
    setMessage(messageKey, peerIncompleteMessage);
    neighbours_.presentAccountCloneTrustFailure(peerIncompleteMessage);
    return false;
  }
  const std::string key = AccountClonePeerTrustPersistence::normalizedDeviceID(id);
  const auto stored = trusted_.find(key);
  // Both fingerprints have to equal the stored ones for the question to be skipped. If either
  // differs, the user is asked again, with a critical prompt that also lists the old values.
  if (stored != trusted_.end() && stored->second == identity->fingerprints) return true;
  const bool changed = stored != trusted_.end();
  AccountClonePeerTrustPrompt prompt;
  prompt.style = changed ? AccountClonePeerTrustPrompt::Style::critical : AccountClonePeerTrustPrompt::Style::warning;
  prompt.title = changed ? "Transfer Identity Changed" : "Enter Peer Pairing Code";
  prompt.defaultButton = changed ? "Verify New Code" : "Verify and Trust";
  prompt.informativeText = "On the peer device, open Devices > Transfer Identity and read its pairing code. Enter that "
                           "code below before you " + action + ".\n\nDevice ID:\n" + id +
                           "\n\nEncryption fingerprint:\n" + identity->fingerprints.encryption +
                           "\n\nSigning fingerprint:\n" + identity->fingerprints.signing + "\n";
  if (changed)
    prompt.informativeText += "\nPreviously trusted encryption fingerprint:\n" + stored->second.encryption +
                              "\n\nPreviously trusted signing fingerprint:\n" + stored->second.signing;
  prompt.informativeText +=
      "\nThe pairing code is calculated independently on the peer. A relay that substitutes this identity will "
      "produce a different code.";
  const auto typed = neighbours_.askForPeerPairingCode(prompt);
  // Closing the prompt counts as a cancellation: it leaves a message but no failure alert, unlike
  // a wrong code below.
  if (!typed) {
    setMessage(messageKey, trustCancelledMessage);
    return false;
  }
  if (!AccountDevicePairingCode::matches(*typed, expected)) {
    setMessage(messageKey, pairingMismatchMessage);
    neighbours_.presentAccountCloneTrustFailure(pairingMismatchMessage);
    return false;
  }
  // Reached only after a matching code. The new fingerprints replace the old ones in memory and
  // are then saved, so the next call returns early.
  trusted_[key] = identity->fingerprints;
  AccountClonePeerTrustPersistence::save(trusted_, context_.userDefaults());
  return true;
}

// The check made when the identity is about to be used. It never asks the user; it looks the
// device up again and compares its present fingerprints with the trusted ones, so a change since
// the pairing is refused.
std::expected<AccountCloneTrustedPeerIdentity, VelmoraUIError> DeviceCloneController::trustedAccountClonePeerIdentity(
    const std::string& deviceID) const {
  const auto& devices = neighbours_.accountDevices();
  const auto device = std::find_if(devices.begin(), devices.end(),
                                   [&](const AccountDevice& d) { return sameIgnoringCase(d.id, deviceID); });
  if (device == devices.end())
    return std::unexpected(
        VelmoraUIError{"Peer device is no longer registered. Refresh Devices and start a new clone request."});
  const std::string id = trimmed(device->id);
  const auto identity = AccountDeviceTransferIdentity::make(*device);
  if (id.empty() || !identity) return std::unexpected(VelmoraUIError{peerIncompleteMessage});
  const auto stored = trusted_.find(AccountClonePeerTrustPersistence::normalizedDeviceID(id));
  // A peer that was never trusted and one whose fingerprints changed get the same refusal. Only
  // confirmAccountClonePeerTrust can clear it.
  if (stored == trusted_.end() || stored->second != identity->fingerprints)
    return std::unexpected(VelmoraUIError{"Peer transfer fingerprints are not explicitly trusted or one has changed. "
                                          "Reconfirm both in Devices before continuing."});
  return AccountCloneTrustedPeerIdentity{id, identity->encryptionPublicKey, identity->signingPublicKey,
                                         identity->fingerprints.encryption, identity->fingerprints.signing};
}

// ---- Waiting ------------------------------------------------------------------------------------

Async<AccountCloneResult<std::monostate>> DeviceCloneController::waitForAccountCloneMetadataRetry(
    TaskHandle task, std::uint64_t delayNanoseconds, std::filesystem::path cancelFile) {
  // Sleeps in slices so that a marker is noticed during the wait. A pause of one second is four
  // slices, with the marker tested before each.
  std::uint64_t remaining = delayNanoseconds;
  while (remaining > 0) {
    if (markerExists(cancelFile)) co_return std::unexpected(AccountCloneOperationCancelled{});
    const std::uint64_t slice = std::min(remaining, kSlice);
    // A cancelled task and a cancel marker give different errors, so callers can tell the two
    // apart.
    if (!co_await sleepFor(task, std::chrono::nanoseconds(slice))) co_return std::unexpected(CancellationError{});
    remaining -= slice;
  }
  // Tested once more, because the marker may have appeared during the last slice.
  co_return markerCheck(cancelFile);
}

// ---- The chunked transfer -----------------------------------------------------------------------

bool DeviceCloneController::isChunkedCloneEndpointUnavailable(const AccountCloneError& error) {
  const auto* account = accountError(error);
  const auto* client = account ? AccountAuthErrors::clientError(*account) : nullptr;
  if (client == nullptr) return false;
  // The statuses 404, 405 and 501 are read as a service without the chunked endpoints. An answer
  // that cannot be decoded or has invalid chunk metadata is treated alike, since such a service
  // may reply in another shape.
  return (client->kind() == Kind::httpStatus &&
          (client->status() == 404 || client->status() == 405 || client->status() == 501)) ||
         client->kind() == Kind::invalidChunkMetadata || client->kind() == Kind::decodingFailed;
}

// Returns the index of the first chunk still to be sent, after checking that the service's chunk
// and byte counts agree. With chunks of 100 bytes and a size of 250, two received chunks must mean
// 200 bytes, and the upload resumes at index 2.
AccountCloneResult<std::uint64_t> DeviceCloneController::validatedResumeChunkIndex(const Metadata& m) {
  const std::uint64_t received = m.receivedChunkCount;
  if (m.status != AccountDeviceCloneChunkedTransferStatus::uploading || received > m.chunkCount)
    return std::unexpected(invalidMetadata());
  // The last chunk may be shorter, so a complete transfer is compared with the full size. In the
  // example, three chunks mean 250 bytes and not 300. The returned index equals the chunk count,
  // so the sending loop is skipped and only finalizing remains.
  if (received == m.chunkCount) {
    if (m.receivedSizeBytes != m.sizeBytes) return std::unexpected(invalidMetadata());
    return received;
  }
  // Guards the multiplication on the next line, which could otherwise wrap around and match by
  // accident.
  if (m.chunkSizeBytes != 0 && received > UINT64_MAX / m.chunkSizeBytes) return std::unexpected(invalidMetadata());
  if (m.receivedSizeBytes != received * m.chunkSizeBytes) return std::unexpected(invalidMetadata());
  return received;
}

// Hashes the file while counting its bytes, and succeeds only if the count equals the expected
// size. It reads in blocks of 1 MiB and can take long, so both transfers run it off the main
// thread.
AccountCloneResult<AccountCloneCiphertextVerification> DeviceCloneController::verifyCiphertextFile(
    const std::filesystem::path& file, std::uint64_t expectedSize, const std::filesystem::path& cancelFile) {
  struct stat status{};
  if (::lstat(file.c_str(), &status) != 0)
    return std::unexpected(clientFailure(AccountClientError(Kind::chunkFileReadFailed)));
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != expectedSize)
    return std::unexpected(clientFailure(
        AccountClientError::sourceFileSizeMismatch(expectedSize, S_ISREG(status.st_mode) ? status.st_size : 0)));
  // With O_NOFOLLOW the open fails if the path has become a symbolic link since the lstat above.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(clientFailure(AccountClientError(Kind::chunkFileReadFailed)));
  digest::Sha256Hasher hasher;
  std::string buffer(1'048'576, '\0');
  std::uint64_t total = 0;
  // The starting value is the cancelled result, so leaving the loop because of the marker needs no
  // assignment. Every other exit sets the result first.
  AccountCloneResult<AccountCloneCiphertextVerification> result = std::unexpected(AccountCloneOperationCancelled{});
  for (;;) {
    if (markerExists(cancelFile)) break;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is simply repeated, after another look at the marker.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(clientFailure(AccountClientError(Kind::chunkFileReadFailed)));
      break;
    }
    if (n == 0) {
      result = total == expectedSize
                   ? AccountCloneResult<AccountCloneCiphertextVerification>(
                         AccountCloneCiphertextVerification{total, digest::to_hex(hasher.finish())})
                   : std::unexpected(clientFailure(AccountClientError::sourceFileSizeMismatch(expectedSize, total)));
      break;
    }
    total += static_cast<std::uint64_t>(n);
    // Stops as soon as the file proves longer than expected, so a file that is still growing
    // cannot keep the loop going.
    if (total > expectedSize) {
      result = std::unexpected(clientFailure(AccountClientError::sourceFileSizeMismatch(expectedSize, total)));
      break;
    }
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return result;
}

Async<AccountCloneResult<std::monostate>> DeviceCloneController::uploadChunkedAccountClone(
    std::weak_ptr<DeviceCloneController> weak, TaskHandle task, AccountClonePreparedPayload prepared,
    std::filesystem::path ciphertextFile, AccountDeviceCloneRequest request, std::string sourceDeviceID,
    std::filesystem::path cancelFile) {
  // Progress is dropped if the controller is gone; the transfer itself does not depend on it here.
  const auto show = [&](std::string message, double fraction) {
    if (auto self = weak.lock()) self->setProgress(request.id, progress(std::move(message), fraction, AccountCloneTransferStage::upload));
  };
  show("Verifying prepared ciphertext", 0);
  OffMainAwaiter<AccountCloneResult<AccountCloneCiphertextVerification>> verifying(
      task->actor(), {}, [ciphertextFile, size = prepared.sizeBytes, cancelFile](std::stop_token) {
        return verifyCiphertextFile(ciphertextFile, size, cancelFile);
      });
  auto verified = co_await verifying;
  if (!verified) co_return std::unexpected(std::move(verified).error());
  // The digest in the prepared data is the one sent to the service, so a file that changed since
  // it was prepared is stopped before anything is uploaded.
  if (verified->sha256 != prepared.ciphertextSHA256)
    co_return std::unexpected(VelmoraUIError{"Prepared clone ciphertext digest did not match metadata."});
  if (auto stopped = markerCheck(cancelFile); !stopped) co_return stopped;

  // If the manifest carries a private metadata version, the plaintext digest is left out of the
  // request. The comparison of the answer below uses this same field, so it expects the digest to
  // be absent there too.
  AccountDeviceCloneChunkedTransferInitRequest init{
      .deviceID = sourceDeviceID, .uploadID = *canonicalLowercaseUUID(makeUUID()),
      .ciphertextSHA256 = prepared.ciphertextSHA256,
      .plaintextSHA256 = prepared.manifest.signedPayload.privateMetadataVersion ? std::nullopt : prepared.plaintextSHA256,
      .manifest = prepared.manifest, .manifestSignature = prepared.manifestSignature,
      .sourceTransferFingerprint = prepared.sourceTransferFingerprint,
      .targetTransferFingerprint = prepared.targetTransferFingerprint, .sizeBytes = prepared.sizeBytes,
      .chunkSizeBytes = kChunkSize};
  Step<Metadata> opening = [id = request.id, init](const AccountClient& client, const std::string& token,
                                                   std::stop_token stop) -> AccountResult<Metadata> {
    auto answer = E::initializeOrResumeCloneTransfer(client, id, init, token, stop);
    if (!answer) return std::unexpected(std::move(answer).error());
    return std::move(answer->payload);
  };
  auto opened = runResilientAccountCloneAuthorizedNetworkOperation<Metadata>(
      weak, task, request.id, cancelFile, "Waiting to resume encrypted clone upload", std::move(opening));
  auto metadataResult = co_await opened;
  if (!metadataResult) co_return std::unexpected(mapped(std::move(metadataResult).error()));
  Metadata metadata = std::move(*metadataResult);
  const auto& signedPayload = metadata.manifest.signedPayload;
  // The service may answer with a transfer that was opened earlier, so every field is compared
  // with the local payload before a byte is sent. Otherwise chunks of one payload could be added
  // to another. The chunk count is the size divided by the chunk size, rounded up: 200 bytes in
  // chunks of 100 give 2, and 201 give 3. A size of zero is refused by the test placed before that
  // formula.
  const bool describesPayload =
      metadata.cloneRequestID == request.id && metadata.sourceDeviceID == sourceDeviceID &&
      metadata.targetDeviceID == request.targetDeviceID &&
      metadata.payloadVersion == AccountDeviceCloneChunkedTransferInitRequest::payloadVersionV2 &&
      metadata.ciphertextSHA256 == prepared.ciphertextSHA256 && metadata.plaintextSHA256 == init.plaintextSHA256 &&
      signedPayload == prepared.manifest.signedPayload && metadata.manifest == prepared.manifest &&
      metadata.manifestSignature == prepared.manifestSignature &&
      metadata.sourceTransferFingerprint == prepared.sourceTransferFingerprint &&
      metadata.targetTransferFingerprint == prepared.targetTransferFingerprint &&
      metadata.sizeBytes == prepared.sizeBytes && metadata.sizeBytes != 0 && metadata.chunkSizeBytes == kChunkSize &&
      metadata.chunkCount == (metadata.sizeBytes - 1) / kChunkSize + 1;
  if (!describesPayload) co_return std::unexpected(invalidMetadata());
  // The transfer was already completed earlier, so there is nothing to send or finalize.
  if (metadata.status == AccountDeviceCloneChunkedTransferStatus::ready) {
    show("Encrypted clone uploaded", 1);
    co_return std::monostate{};
  }
  const auto resume = validatedResumeChunkIndex(metadata);
  if (!resume) co_return std::unexpected(resume.error());
  show("Uploading encrypted clone", fractionOf(metadata.receivedSizeBytes, metadata.sizeBytes));
  // Starts at the first chunk the service does not have yet. Chunks go strictly one after another,
  // which is what lets a plain count describe how far the upload has come.
  for (std::uint64_t index = *resume; index < metadata.chunkCount; ++index) {
    if (auto stopped = markerCheck(cancelFile); !stopped) co_return stopped;
    const auto range = metadata.byteRange(static_cast<std::int64_t>(index));
    if (!range) co_return std::unexpected(invalidMetadata());
    Step<AccountDeviceCloneChunkTransferReceipt> sending = [metadata, index, ciphertextFile](
                                                               const AccountClient& client, const std::string& token,
                                                               std::stop_token stop) {
      return E::uploadCloneTransferChunk(client, metadata, static_cast<std::int64_t>(index), ciphertextFile, token, stop);
    };
    auto sent = runResilientAccountCloneAuthorizedNetworkOperation<AccountDeviceCloneChunkTransferReceipt>(
        weak, task, request.id, cancelFile, "Waiting to resume encrypted clone upload", std::move(sending));
    auto receipt = co_await sent;
    if (!receipt) co_return std::unexpected(mapped(std::move(receipt).error()));
    // The marker is tested before the receipt, so a cancellation during the request is reported as
    // such.
    if (auto stopped = markerCheck(cancelFile); !stopped) co_return stopped;
    // The receipt must name the very chunk and byte range that was sent, or the local count would
    // drift from what the service holds.
    if (receipt->chunkIndex != static_cast<std::int64_t>(index) || receipt->byteOffset != range->lowerBound ||
        receipt->endOffset() != range->upperBound)
      co_return std::unexpected(invalidMetadata());
    // The local copy is moved forward after each confirmed chunk, and the next chunk and the
    // finalize step capture that copy. With 250 bytes in chunks of 100, the second receipt sets 2
    // chunks and 200 bytes, shown as 80 percent.
    metadata.receivedChunkCount = index + 1;
    metadata.receivedSizeBytes = range->upperBound;
    show("Uploading encrypted clone", fractionOf(range->upperBound, metadata.sizeBytes));
  }
  Step<AccountDeviceCloneChunkedTransferMetadataResponse> finalizing =
      [metadata](const AccountClient& client, const std::string& token, std::stop_token stop) {
        return E::finalizeCloneTransferUpload(client, metadata, token, stop);
      };
  auto finalized = runResilientAccountCloneAuthorizedNetworkOperation<AccountDeviceCloneChunkedTransferMetadataResponse>(
      weak, task, request.id, cancelFile, "Waiting to finalize encrypted clone", std::move(finalizing));
  auto done = co_await finalized;
  if (!done) co_return std::unexpected(mapped(std::move(done).error()));
  if (auto stopped = markerCheck(cancelFile); !stopped) co_return stopped;
  show("Encrypted clone uploaded", 1);
  co_return std::monostate{};
}

Async<AccountCloneResult<AccountCloneDownloadedPayload>> DeviceCloneController::downloadAccountClonePayload(
    std::weak_ptr<DeviceCloneController> weak, TaskHandle task, AccountDeviceCloneRequest request,
    std::string targetDeviceID, std::shared_ptr<AccountCloneOperationContext> operation) {
  const auto cancelFile = operation->cancelFile;
  const auto show = [&](ProjectCloneProgressState state) {
    if (auto self = weak.lock()) self->setProgress(request.id, std::move(state));
  };
  // Turns the answers of a service without chunked transfer into the clone-v2 refusal and passes
  // other errors on unchanged.
  const auto leavingWait = [](AccountCloneError error) -> AccountCloneError {
    return isChunkedCloneEndpointUnavailable(error) ? AccountCloneError(VelmoraUIError{cloneV2Refusal}) : error;
  };
  std::optional<Metadata> ready;
  // Polls until the source device has finished its upload. There is no limit on the number of
  // rounds; the loop ends with metadata, an error, a cancellation or a request that has left the
  // started state.
  for (int misses = 0; !ready; ++misses) {
    if (task->isCancelled()) co_return std::unexpected(CancellationError{});
    Step<AccountDeviceCloneRequest> reading = [id = request.id](const AccountClient& client, const std::string& token,
                                                                std::stop_token stop) -> AccountResult<AccountDeviceCloneRequest> {
      auto envelope = E::getCloneRequest(client, id, token, stop);
      if (!envelope) return std::unexpected(std::move(envelope).error());
      return std::move(envelope->cloneRequest);
    };
    // The request is read again in every round, so a wait ends when the other side withdraws or
    // completes it, instead of polling for metadata that will not come.
    auto read = runResilientAccountCloneAuthorizedNetworkOperation<AccountDeviceCloneRequest>(
        weak, task, request.id, cancelFile, "Waiting for account server", std::move(reading));
    auto fresh = co_await read;
    if (!fresh) {
      const auto* account = accountError(fresh.error());
      const auto* client = account ? AccountAuthErrors::clientError(*account) : nullptr;
      // A 404 here means that the request itself is gone. It has to be handled before leavingWait,
      // which would read the same status as a missing endpoint.
      if (client && client->kind() == Kind::httpStatus && client->status() == 404)
        co_return std::unexpected(VelmoraUIError{"Clone request is no longer available. Refresh Devices."});
      co_return std::unexpected(leavingWait(std::move(fresh).error()));
    }
    // The answer must still describe the same request between the same two devices. Device
    // identifiers are compared without regard to case.
    if (fresh->id != request.id || !sameIgnoringCase(fresh->sourceDeviceID, request.sourceDeviceID) ||
        !sameIgnoringCase(fresh->targetDeviceID, request.targetDeviceID))
      co_return std::unexpected(VelmoraUIError{"Clone request identity changed. Refresh Devices before trying again."});
    if (fresh->status != AccountDeviceCloneRequestStatus::transferStarted)
      co_return std::unexpected(VelmoraUIError{"Clone request is no longer downloadable: " +
                                               AccountDeviceCloneRequestPresentation::statusLabel(fresh->status) + "."});
    Step<Metadata> fetching = [id = request.id, targetDeviceID](const AccountClient& client, const std::string& token,
                                                                std::stop_token stop) -> AccountResult<Metadata> {
      auto answer = E::fetchReadyCloneTransferMetadata(client, id, targetDeviceID, token, stop);
      if (!answer) return std::unexpected(std::move(answer).error());
      return std::move(answer->payload);
    };
    auto fetch = runResilientAccountCloneAuthorizedNetworkOperation<Metadata>(
        weak, task, request.id, cancelFile, "Waiting for encrypted clone metadata", std::move(fetching));
    auto metadata = co_await fetch;
    if (metadata) {
      ready = std::move(*metadata);
      break;
    }
    const auto* account = accountError(metadata.error());
    const auto* client = account ? AccountAuthErrors::clientError(*account) : nullptr;
    // For the metadata, 404 and "forbidden" mean that the source is not done yet, so they lead to
    // another round. The same 404 means something else in the request lookup above.
    const bool notFinished = client && ((client->kind() == Kind::httpStatus && client->status() == 404) ||
                                        client->kind() == Kind::forbidden);
    if (!notFinished) co_return std::unexpected(leavingWait(std::move(metadata).error()));
    const std::string waiting = "Waiting for source device to finish preparing";
    if (auto self = weak.lock()) self->setMessage(request.id, waiting);
    show(progress(waiting, std::nullopt, AccountCloneTransferStage::download));
    // The pauses are 1, 2 and then 5 seconds for each further round, so a quick source is noticed
    // early and a slow one is not polled too often.
    const std::uint64_t pause = misses == 0 ? 1'000'000'000ULL : misses == 1 ? 2'000'000'000ULL : 5'000'000'000ULL;
    auto pausing = waitForAccountCloneMetadataRetry(task, pause, cancelFile);
    auto paused = co_await pausing;
    if (!paused) co_return std::unexpected(leavingWait(std::move(paused).error()));
    if (task->isCancelled()) co_return std::unexpected(CancellationError{});
  }
  const Metadata metadata = std::move(*ready);
  // Other payload versions are refused before any file is created.
  if (metadata.payloadVersion != AccountDeviceCloneChunkedTransferInitRequest::payloadVersionV2)
    co_return std::unexpected(VelmoraUIError{cloneV2Refusal});
  // The size limit is tested before downloading, so an oversized payload is turned down without
  // using disk space.
  if (metadata.cloneRequestID != request.id || metadata.sourceDeviceID != request.sourceDeviceID ||
      metadata.targetDeviceID != targetDeviceID || metadata.sizeBytes > Metadata::maximumPayloadSizeBytes)
    co_return std::unexpected(invalidMetadata());
  const auto destination = operation->workDirectory / "downloaded-ciphertext.age";
  {
    // Emptied (an earlier file replaced) and owner-only before the first chunk.
    const auto partial = destination.string() + ".partial";
    // A link at this path makes the open fail. The fchmod sets the mode even if a partial file
    // with other permissions was already there, and the rename then replaces any earlier download
    // in one step.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0 || ::close(fd) != 0 || ::rename(partial.c_str(), destination.c_str()) != 0)
      co_return std::unexpected(clientFailure(AccountClientError(Kind::chunkFileWriteFailed)));
  }
  show(progress("Downloading encrypted clone", 0.0, AccountCloneTransferStage::download));
  // A download always begins at chunk 0, because the destination was just emptied. Only an upload
  // resumes from a count.
  for (std::uint64_t index = 0; index < metadata.chunkCount; ++index) {
    if (auto stopped = markerCheck(cancelFile); !stopped) co_return std::unexpected(stopped.error());
    const auto range = metadata.byteRange(static_cast<std::int64_t>(index));
    if (!range) co_return std::unexpected(invalidMetadata());
    Step<AccountDeviceCloneChunkTransferReceipt> receiving = [metadata, index, destination](
                                                                 const AccountClient& client, const std::string& token,
                                                                 std::stop_token stop) {
      return E::downloadCloneTransferChunk(client, metadata, static_cast<std::int64_t>(index), destination, token, stop);
    };
    auto received = runResilientAccountCloneAuthorizedNetworkOperation<AccountDeviceCloneChunkTransferReceipt>(
        weak, task, request.id, cancelFile, "Waiting to resume encrypted clone download", std::move(receiving));
    auto receipt = co_await received;
    if (!receipt) {
      const auto* account = accountError(receipt.error());
      const auto* client = account ? AccountAuthErrors::clientError(*account) : nullptr;
      // Narrower than isChunkedCloneEndpointUnavailable: invalid chunk metadata is not turned into
      // the refusal here and reaches the caller as it is.
      const bool refused = client && ((client->kind() == Kind::httpStatus &&
                                       (client->status() == 404 || client->status() == 405 || client->status() == 501)) ||
                                      client->kind() == Kind::decodingFailed);
      if (refused) co_return std::unexpected(VelmoraUIError{cloneV2Refusal});
      co_return std::unexpected(std::move(receipt).error());
    }
    if (auto stopped = markerCheck(cancelFile); !stopped) co_return std::unexpected(stopped.error());
    // As in the upload, a receipt for another chunk or range ends the transfer, since the bytes
    // would not be where the metadata puts them.
    if (receipt->chunkIndex != static_cast<std::int64_t>(index) || receipt->byteOffset != range->lowerBound ||
        receipt->endOffset() != range->upperBound)
      co_return std::unexpected(invalidMetadata());
    show(progress("Downloading encrypted clone", fractionOf(range->upperBound, metadata.sizeBytes),
                  AccountCloneTransferStage::download));
  }
  // Shown at 100 percent because all chunks have arrived, although the whole file still has to be
  // hashed.
  show(progress("Verifying downloaded ciphertext", 1.0, AccountCloneTransferStage::download));
  OffMainAwaiter<AccountCloneResult<AccountCloneCiphertextVerification>> verifying(
      task->actor(), {}, [destination, size = metadata.sizeBytes, cancelFile](std::stop_token) {
        return verifyCiphertextFile(destination, size, cancelFile);
      });
  auto verified = co_await verifying;
  if (!verified) co_return std::unexpected(std::move(verified).error());
  // The receipts only cover single chunks. This comparison covers the whole file and must pass
  // before the path is returned.
  if (verified->sha256 != metadata.ciphertextSHA256)
    co_return std::unexpected(clientFailure(AccountClientError(Kind::chunkDigestMismatch)));
  // The file stays in the operation's work directory, so it has to be used before
  // finishAccountDeviceCloneOperation removes that directory.
  co_return AccountCloneDownloadedPayload{metadata, destination};
}

}  // namespace velmora::mac
