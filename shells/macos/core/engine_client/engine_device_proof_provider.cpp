#include "engine_client/engine_device_proof_provider.hpp"

#include "support/decoding.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

AccountClientError unavailableError() { return AccountClientError(AccountClientError::Kind::deviceProofUnavailable); }
DeviceProofFailure unavailable() { return unavailableError(); }

bool hasControlOrHash(std::string_view text) {
  return text.find('#') != std::string_view::npos || unicode::containsControlCharacter(text);
}

bool isCanonicalUUID(std::string_view text) {
  const auto canonical = canonicalLowercaseUUID(text);
  return canonical && *canonical == text;
}

// Each record checks its own rules.
bool valid(const AccountDeviceRequestProof& r) { return r.isValid(); }
bool valid(const AccountLoginDeviceProof& r) { return r.isValid(); }
bool valid(const AccountRegistrationDeviceClaim& r) { return r.isValid(); }
bool valid(const AccountDeviceRequestKeyRotationState& r) { return r.isValid(); }

}  // namespace

std::optional<std::string> EngineAccountDeviceRequestProofProvider::rotationDeviceID(std::string_view path) {
  constexpr std::string_view prefix = "/v1/account/devices/";
  constexpr std::string_view suffix = "/request-signing-key-rotation";
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size())
    return std::nullopt;
  const std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (!isCanonicalUUID(id)) return std::nullopt;
  return std::string(id);
}

std::expected<std::string, AccountClientError> EngineAccountDeviceRequestProofProvider::signingCommand(
    std::string_view method, std::string_view pathAndQuery) {
  if (pathAndQuery.empty() || hasControlOrHash(pathAndQuery)) return std::unexpected(unavailableError());
  const auto question = pathAndQuery.find('?');
  const std::string_view path = pathAndQuery.substr(0, question);
  const bool withoutQuery = question == std::string_view::npos;
  if (path.starts_with("/v1/account/devices/") && path.ends_with("/request-signing-key-rotation")) {
    if (method == "POST" && withoutQuery && rotationDeviceID(path)) return std::string("sign-account-device-key-rotation");
    return std::unexpected(unavailableError());
  }
  if (path == "/v1/auth/registration-continuations/status" || path == "/v1/auth/password-recovery-requests") {
    if (method == "POST" && withoutQuery) return std::string("sign-account-device-request");
    return std::unexpected(unavailableError());
  }
  if (path.starts_with("/v1/account/")) return std::string("sign-account-device-request");
  if (path == "/v1/events/telegram" || path.starts_with("/v1/telegram/")) return std::string("sign-telegram-device-request");
  return std::unexpected(unavailableError());
}

template <class Record>
DeviceProofResult<Record> EngineAccountDeviceRequestProofProvider::oneShot(std::vector<std::string> arguments,
                                                                           std::int64_t outputLimit,
                                                                           std::stop_token stop) const {
  EngineCommandRunRequest request;
  request.executableURL = executableURL_;
  request.arguments = std::move(arguments);
  request.timeoutSeconds = 20;
  request.stdoutCaptureLimit = outputLimit;
  request.stderrCaptureLimit = 16'384;
  auto ran = runner_->run(request, stop);
  if (!ran) return std::unexpected(std::move(ran).error());
  auto record = decodeDocument(ran->stdout, Record::decode);
  if (!record || !valid(*record)) return std::unexpected(unavailable());
  return std::move(*record);
}

DeviceProofResult<AccountDeviceRequestProof> EngineAccountDeviceRequestProofProvider::proof(std::string_view method,
                                                                                           std::string_view pathAndQuery,
                                                                                           std::string_view bodySHA256,
                                                                                           std::stop_token stop) {
  const auto command = signingCommand(method, pathAndQuery);
  if (!command) return std::unexpected(command.error());
  if (*command == "sign-account-device-request" || *command == "sign-telegram-device-request") {
    const std::string_view kind = *command == "sign-account-device-request" ? "account" : "telegram";
    return worker_.proof(executableURL_, stateDirectory_, kind, method, pathAndQuery, bodySHA256, stop);
  }
  return oneShot<AccountDeviceRequestProof>({"transfer", *command, "--state-dir", stateDirectory_, "--method",
                                             std::string(method), "--path-and-query", std::string(pathAndQuery),
                                             "--body-sha256", std::string(bodySHA256)},
                                            4096, stop);
}

DeviceProofResult<AccountLoginDeviceProof> EngineAccountDeviceRequestProofProvider::passwordLoginProof(
    std::string_view normalizedEmail, std::stop_token stop) {
  const std::string lowered = unicode::lowercased(normalizedEmail);
  const std::string address = unicode::lowercased(text::trim(normalizedEmail));
  // Letter case is tolerated; surrounding white space is not.
  if (address.empty() || address != lowered) return std::unexpected(unavailable());
  return oneShot<AccountLoginDeviceProof>(
      {"transfer", "sign-password-login-device", "--state-dir", stateDirectory_, "--normalized-email", address}, 4096,
      stop);
}

DeviceProofResult<AccountRegistrationDeviceClaim> EngineAccountDeviceRequestProofProvider::registrationDeviceClaim(
    std::string_view normalizedEmail, std::string_view deviceID, std::string_view displayName,
    std::string_view platform, const std::optional<std::string>& appVersion,
    const std::optional<std::string>& deviceKind, std::string_view requestSigningPublicKey, std::stop_token stop) {
  std::vector<std::string> arguments{"transfer",
                                     "sign-account-registration-device",
                                     "--state-dir",
                                     stateDirectory_,
                                     "--normalized-email",
                                     std::string(normalizedEmail),
                                     "--display-name",
                                     std::string(displayName),
                                     "--platform",
                                     std::string(platform)};
  if (appVersion) arguments.insert(arguments.end(), {"--app-version", *appVersion});
  if (deviceKind) arguments.insert(arguments.end(), {"--device-kind", *deviceKind});
  auto claim = oneShot<AccountRegistrationDeviceClaim>(std::move(arguments), 8192, stop);
  if (!claim) return claim;
  // The engine signs with its own identity: the claim must be of the device and texts asked for.
  const AccountRegistrationDeviceClaim expected{std::string(deviceID),          std::string(displayName),
                                                std::string(platform),          appVersion,
                                                deviceKind,                     std::string(requestSigningPublicKey),
                                                claim->issuedAt,                claim->nonce,
                                                claim->signature};
  if (*claim != expected) return std::unexpected(unavailable());
  return claim;
}

DeviceProofResult<AccountDeviceRequestKeyRotationState>
EngineAccountDeviceRequestProofProvider::beginRequestSigningKeyRotation(std::stop_token stop) {
  return oneShot<AccountDeviceRequestKeyRotationState>(
      {"transfer", "begin-account-device-request-key-rotation", "--state-dir", stateDirectory_}, 4096, stop);
}

DeviceProofResult<AccountDeviceRequestKeyRotationState>
EngineAccountDeviceRequestProofProvider::finishRequestSigningKeyRotation(std::string_view deviceID,
                                                                         std::string_view requestSigningPublicKey,
                                                                         std::stop_token stop) {
  if (!isCanonicalUUID(deviceID) || !AccountDeviceRequestSigningKey::isValid(requestSigningPublicKey)) {
    return std::unexpected(unavailable());
  }
  auto state = oneShot<AccountDeviceRequestKeyRotationState>(
      {"transfer", "finish-account-device-request-key-rotation", "--state-dir", stateDirectory_, "--device-id",
       std::string(deviceID), "--request-signing-public-key", std::string(requestSigningPublicKey)},
      4096, stop);
  if (!state) return state;
  if (state->rotationRequired || state->deviceID != deviceID ||
      state->currentRequestSigningPublicKey != requestSigningPublicKey) {
    return std::unexpected(unavailable());
  }
  return state;
}

}  // namespace velmora::mac
