/*
 * Keeps the account device identifier in the user defaults, binds it to public keys and a pairing
 * code, and asks the state directory whether an identity file is present. Text from outside passes
 * through normalizedDeviceID before it is stored, and stored text passes through it again when
 * read, so callers get either a canonical lower-case UUID or nothing. A public identity is checked
 * in full when made; afterwards it is only compared with device records or copied into them.
 */
#include "account_devices/device_identity.hpp"

#include <mutex>

#include "private_state/device_proof_records.hpp"
#include "support/preference_values.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

std::optional<std::string> AccountDeviceIdentityStore::normalizedDeviceID(std::string_view text) {
  const std::string candidate = text::ascii_lower(text::trim(text));
  // The canonical form must equal the trimmed, lower-cased text, so a spelling that would need any
  // further rewriting is refused rather than converted.
  const auto canonical = canonicalLowercaseUUID(candidate);
  if (!canonical || *canonical != candidate) return std::nullopt;
  return candidate;
}

std::optional<std::string> AccountDeviceIdentityStore::storedDeviceID() const {
  const auto stored = storedText(*defaults_, key_);
  if (!stored) return std::nullopt;
  return normalizedDeviceID(*stored);
}

std::string AccountDeviceIdentityStore::currentDeviceID() const {
  // Two first calls at once would each make an identifier, the later write winning.
  static std::mutex creation;
  std::lock_guard lock(creation);
  // The lookup happens under the lock, so a caller that waited finds the identifier the first one
  // stored and does not make a second.
  if (auto stored = storedDeviceID()) return *stored;
  // The result is dereferenced unchecked, so makeUUID must keep returning text that
  // canonicalLowercaseUUID accepts.
  const std::string created = *canonicalLowercaseUUID(makeUUID());
  defaults_->set(key_, created);
  return created;
}

void AccountDeviceIdentityStore::writeDeviceID(std::string_view text) const {
  if (const auto normalized = normalizedDeviceID(text)) defaults_->set(key_, *normalized);
}

std::optional<std::string> AccountDeviceIdentityStore::reconcileWithPersistedIdentityDeviceID(
    const std::optional<std::string>& deviceID) const {
  if (!deviceID) return std::nullopt;
  const auto persisted = normalizedDeviceID(*deviceID);
  if (!persisted) return std::nullopt;
  // Both sides are normalised, so a stored upper-case spelling of the same UUID counts as equal
  // and causes no write. An absent or unusable stored value differs from any identifier and is
  // replaced.
  if (storedDeviceID() != persisted) defaults_->set(key_, *persisted);
  return persisted;
}

std::optional<AccountDeviceLocalPublicIdentity> AccountDeviceLocalPublicIdentity::make(
    std::string deviceID, std::string requestSigningPublicKey, AccountDeviceTransferIdentity transferIdentity,
    std::string pairingCode) {
  if (!DeviceProofFormats::isCanonicalDeviceID(deviceID)) return std::nullopt;
  if (!AccountDeviceRequestSigningKey::isValid(requestSigningPublicKey)) return std::nullopt;
  const auto normalized = AccountDevicePairingCode::normalized(pairingCode);
  // Codes are later compared as plain text, so one typed in lower case or without dashes is
  // refused here, not repaired.
  if (!normalized || *normalized != pairingCode) return std::nullopt;
  const auto expected = AccountDevicePairingCode::expected(deviceID, transferIdentity);
  if (!expected || *expected != *normalized) return std::nullopt;
  AccountDeviceLocalPublicIdentity identity;
  identity.deviceID_ = std::move(deviceID);
  identity.requestSigningPublicKey_ = std::move(requestSigningPublicKey);
  identity.transferIdentity_ = std::move(transferIdentity);
  identity.pairingCode_ = std::move(pairingCode);
  return identity;
}

bool AccountDeviceLocalPublicIdentity::matchesRegistrationResponse(const AccountDevice& device) const {
  // The id is compared exactly, letter case included, unlike in applyingToCurrentDevice.
  if (device.id != deviceID_ || device.requestSigningPublicKey != requestSigningPublicKey_) return false;
  if (!device.transferEncryptionPublicKey || !device.transferSigningPublicKey ||
      !device.transferEncryptionFingerprint || !device.transferSigningFingerprint) {
    return false;
  }
  // Rebuilding the identity trims the keys and checks each fingerprint against its key before the
  // two identities are compared.
  const auto built = AccountDeviceTransferIdentity::make(*device.transferEncryptionPublicKey,
                                                         *device.transferSigningPublicKey,
                                                         *device.transferEncryptionFingerprint,
                                                         *device.transferSigningFingerprint);
  if (!built || *built != transferIdentity_) return false;
  const auto expected = AccountDevicePairingCode::expected(device.id, *built);
  return expected && *expected == pairingCode_;
}

std::optional<AccountDevice> AccountDeviceLocalPublicIdentity::applyingToCurrentDevice(const AccountDevice& device) const {
  if (!text::ascii_iequals(device.id, deviceID_)) return std::nullopt;
  AccountDevice updated = device;
  updated.requestSigningPublicKey = requestSigningPublicKey_;
  updated.transferEncryptionPublicKey = transferIdentity_.encryptionPublicKey;
  updated.transferSigningPublicKey = transferIdentity_.signingPublicKey;
  updated.transferEncryptionFingerprint = transferIdentity_.fingerprints.encryption;
  updated.transferSigningFingerprint = transferIdentity_.fingerprints.signing;
  updated.current = true;
  return updated;
}

PrivateLocalStateResult<bool> DescriptorAccountDeviceLocalStateInspector::hasPersistedIdentity() const {
  const PrivateLocalStateDirectory directory(stateDirectory_);
  auto found = directory.withExclusiveAccess(
      false, [](PrivateLocalStateDirectory::Lease& lease) -> PrivateLocalStateResult<bool> {
        auto identity = lease.openRegularLeaf("device.toml");
        if (!identity) return std::unexpected(identity.error());
        return identity->has_value();
      });
  // The outer result carries errors; an empty inner value means there was no directory to look in
  // and reads as false.
  if (!found) return std::unexpected(found.error());
  return found->value_or(false);
}

}  // namespace velmora::mac
