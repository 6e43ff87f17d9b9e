/*
 * Follows the replacement of a request-signing key through its three steps: begin makes a new key
 * and keeps the old one, sign proves the rotation request with the old key, and finish drops the
 * old key once the new one is acknowledged. The state lives in the stored identity and passes from
 * call to call through the state directory. LegacyDevice supplies the starting point, an identity
 * that uses one pair for both purposes. Signatures are checked against a separately built request
 * text.
 */
#include "transfer/key_rotation.hpp"

#include <gtest/gtest.h>

#include "platform/secret_store.hpp"
#include "support/proof_verifier.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "transfer/identity_store.hpp"
#include "transfer/init_device.hpp"
#include "transfer_fixture.hpp"
#include "transfer/state_files.hpp"

namespace velmora::transfer {
namespace {

namespace verifier = testing::proof_verifier;

using test::kBody;
using test::kDeviceId;
// The path contains the device's own id, and signing a rotation accepts no other path.
const std::string kRotationPath = "/v1/account/devices/" + std::string(kDeviceId) + "/request-signing-key-rotation";

// A device whose request-signing pair is its signing pair, as every identity of the legacy form.
struct LegacyDevice {
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().c_str()};
  std::filesystem::path state = dir / "state";
  // A fresh identity already has two distinct pairs, so the signing pair is copied over the
  // request-signing pair and saved. Load and save run under one lock, which is released when the
  // constructor ends.
  LegacyDevice() {
    EXPECT_TRUE(init_device(state, kDeviceId, false));
    const auto lock = acquire_transfer_state_lock(state, kDeviceIdentityLock);
    DeviceIdentityFile identity = **load_device_identity_if_present_unlocked(state, *lock);
    identity.request_signing_secret_key_hex = identity.signing_secret_key_hex;
    identity.request_signing_public_key_hex = identity.signing_public_key_hex;
    EXPECT_TRUE(save_device_identity_unlocked(state, *lock, identity));
  }
  // Reads the stored identity again on each call, so a test sees the effect of the operation it
  // has just run.
  DeviceIdentityFile identity() const { return *load_device_identity(state); }
};

using test::outcome;

TEST(RequestKeyRotation, BeginSignFinishMovesALegacyIdentityToADistinctKey) {
  LegacyDevice device;
  const std::string old_key = device.identity().signing_public_key_hex;
  // There is no previous key to sign with until begin has run.
  EXPECT_EQ(outcome(sign_account_device_key_rotation("POST", kRotationPath, kBody, device.state)),
            "account device request key rotation is not pending");

  const auto begun = *begin_account_device_request_key_rotation(device.state);
  EXPECT_TRUE(begun.rotation_required);
  EXPECT_EQ(begun.previous_request_signing_public_key, old_key);
  EXPECT_NE(begun.current_request_signing_public_key, old_key);
  // A repeated begin reports the pending rotation and makes no further key, so a caller that lost
  // the first answer can simply ask again.
  const auto again = *begin_account_device_request_key_rotation(device.state);
  EXPECT_EQ(to_json(again), to_json(begun));

  // Ordinary proofs are signed with the new key, the rotation request with the old one.
  const auto ordinary = *sign_account_device_request("GET", "/v1/account/x", kBody, device.state);
  EXPECT_TRUE(verifier::verify(begun.current_request_signing_public_key,
                               verifier::request_text(kDeviceId, "GET", "/v1/account/x", kBody, ordinary.timestamp,
                                                      ordinary.nonce),
                               ordinary.signature));
  const auto rotation = *sign_account_device_key_rotation("POST", kRotationPath, kBody, device.state);
  EXPECT_TRUE(verifier::verify(old_key,
                               verifier::request_text(kDeviceId, "POST", kRotationPath, kBody, rotation.timestamp,
                                                      rotation.nonce),
                               rotation.signature));
  const std::string rotation_message = "account device request key rotation path is invalid";
  // The wrong method, an added query string and the id of another device all get the same message.
  // The path is compared as a whole, so even a harmless suffix is refused.
  EXPECT_EQ(outcome(sign_account_device_key_rotation("PUT", kRotationPath, kBody, device.state)), rotation_message);
  EXPECT_EQ(outcome(sign_account_device_key_rotation("POST", kRotationPath + "?x=1", kBody, device.state)),
            rotation_message);
  EXPECT_EQ(outcome(sign_account_device_key_rotation(
                "POST", "/v1/account/devices/7f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d/request-signing-key-rotation", kBody,
                device.state)),
            rotation_message);

  // The same key in upper-case hex. It must not count as a match, because the acknowledgement is
  // compared as text.
  std::string upper = begun.current_request_signing_public_key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string ack_message = "request key rotation acknowledgement does not match the local device identity";
  EXPECT_EQ(outcome(finish_account_device_request_key_rotation(kDeviceId, old_key, device.state)), ack_message);
  EXPECT_EQ(outcome(finish_account_device_request_key_rotation(kDeviceId, upper, device.state)), ack_message);
  // The two refused acknowledgements changed nothing: the old key is still there and the rotation
  // still pending.
  EXPECT_TRUE(begin_account_device_request_key_rotation(device.state)->rotation_required);

  const auto finished =
      *finish_account_device_request_key_rotation(kDeviceId, begun.current_request_signing_public_key, device.state);
  EXPECT_FALSE(finished.rotation_required);
  EXPECT_FALSE(finished.previous_request_signing_public_key);
  EXPECT_FALSE(device.identity().previous_request_signing_secret_key_hex);
  // A save stores the secrets under a new reference, so an unchanged reference after the second
  // finish shows that no save took place.
  const std::string reference = *device.identity().secret_reference;
  EXPECT_EQ(to_json(*finish_account_device_request_key_rotation(kDeviceId, begun.current_request_signing_public_key,
                                                                device.state)),
            to_json(finished));
  EXPECT_EQ(*device.identity().secret_reference, reference);  // nothing written the second time
  // The pairs differ now, so another begin has nothing to replace.
  EXPECT_FALSE(begin_account_device_request_key_rotation(device.state)->rotation_required);
}

TEST(RequestKeyRotation, AFreshIdentityNeedsNoneAndAHalfPreviousKeyIsCorrupt) {
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", dir.path().c_str());
  ASSERT_TRUE(init_device(dir / "fresh", kDeviceId, false));
  const auto fresh = *begin_account_device_request_key_rotation(dir / "fresh");
  EXPECT_FALSE(fresh.rotation_required);
  // The field is left out of the JSON altogether when there is no previous key, and is not written
  // as null.
  EXPECT_EQ(to_json(fresh).find("previous"), std::string::npos);

  // Sets HOME a second time, to its own directory. It is declared after `home`, so it is destroyed
  // first and the two settings unwind in the right order.
  LegacyDevice device;
  const auto begun = *begin_account_device_request_key_rotation(device.state);
  // Only the previous public half removed from the keychain item.
  const std::string reference = *device.identity().secret_reference;
  const auto store = *platform::SecretStore::for_current_user();
  auto secrets = *state_files::read_secrets(**store.read(kDeviceIdentityService, reference));
  secrets.previous_request_signing_public_key_hex.reset();
  // Updating in place keeps the reference, so device.toml still finds the item and the missing
  // public half is the only damage.
  ASSERT_TRUE(*store.update(kDeviceIdentityService, reference, state_files::write_secrets(secrets).view()));
  const std::string corrupt = "device request key rotation state is corrupt";
  // A secret half without its public half is neither "pending" nor "not pending". All three steps
  // refuse it, finish even with the correct new key.
  EXPECT_EQ(outcome(begin_account_device_request_key_rotation(device.state)), corrupt);
  EXPECT_EQ(outcome(sign_account_device_key_rotation("POST", kRotationPath, kBody, device.state)), corrupt);
  EXPECT_EQ(outcome(finish_account_device_request_key_rotation(kDeviceId, begun.current_request_signing_public_key,
                                                                device.state)),
            corrupt);
}

}  // namespace
}  // namespace velmora::transfer
