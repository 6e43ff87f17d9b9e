/*
 * Checks that creating a device identity is repeatable: the first run makes keys and stores them,
 * later runs report the same ones, and a forced run replaces them. What init_device returns is
 * compared with what load_device_identity reads back, so the report and the stored state must
 * agree. HOME is set to a temporary directory before the first call, which keeps the secret items
 * apart from the user's own.
 */
#include "transfer/init_device.hpp"

#include <gtest/gtest.h>

#include "crypto/age.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "transfer/identity_store.hpp"
#include "transfer/pairing.hpp"
#include "transfer_fixture.hpp"

namespace velmora::transfer {
namespace {

using test::outcome;

TEST(InitDevice, MakesAnIdentityOnceAndAnotherOnlyWhenForced) {
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", dir.path().c_str());
  const auto state = dir / "state";
  const auto first = *init_device(state, std::nullopt, false);
  EXPECT_TRUE(first.device_id.starts_with("device-"));
  // The prefix "device-" has 7 characters, which leaves 10 for the generated part.
  EXPECT_EQ(first.device_id.size(), 17u);
  EXPECT_EQ(first.state_dir, state.string());
  EXPECT_EQ(first.encryption_fingerprint, sha256_hex(first.encryption_public_key));
  EXPECT_EQ(first.signing_fingerprint, sha256_hex(first.signing_public_key_hex));
  EXPECT_NE(first.request_signing_public_key_hex, first.signing_public_key_hex);
  EXPECT_EQ(first.pairing_code,
            device_pairing_code(first.device_id, first.encryption_public_key, first.signing_public_key_hex));
  const DeviceIdentityFile stored = *load_device_identity(state);
  // Deriving the recipient from the stored secret shows that it belongs to the public key that was
  // reported.
  EXPECT_EQ(crypto::age::Identity::parse(stored.age_secret_key.view())->recipient().text(), first.encryption_public_key);
  EXPECT_EQ(stored.auth_token.size(), 48u);

  const std::string lines = init_device_lines(first);
  // Without force the stored identity wins and the id passed in is dropped, so the printed lines
  // are identical.
  EXPECT_EQ(init_device_lines(*init_device(state, "ignored-id", false)), lines);
  const auto forced = *init_device(state, std::nullopt, true);
  EXPECT_NE(forced.device_id, first.device_id);
  EXPECT_NE(forced.encryption_public_key, first.encryption_public_key);
  EXPECT_NE(*load_device_identity(state)->secret_reference, *stored.secret_reference);
  const auto named = *init_device(state, "  my-mac  ", true);
  EXPECT_EQ(named.device_id, "my-mac");
  // An inner space, a length of 129 and a blank id are refused. The message quotes the id after
  // trimming, so for three spaces nothing follows the colon.
  for (const std::string& bad : {std::string("a b"), std::string(129, 'x'), std::string("   ")}) {
    const std::string trimmed = bad == "   " ? "" : bad;
    EXPECT_EQ(outcome(init_device(dir / "other", bad, false)), "device id contains unsupported characters: " + trimmed);
  }
  // The id is checked before the identity is written, so a refusal leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "other/device.toml"));
}

TEST(InitDevice, TheAppsOwnDirectoryIsCheckedWhenReused) {
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", dir.path().c_str());
  // HOME is `dir`, so this is the app's directory for the user of this test, and init_device
  // treats it differently from an ordinary state directory.
  const auto app_dir = dir / "Library/Application Support/Velmora/AccountCloneTransfer";
  // From a test process (no signed app as the parent) the app's directory is never usable.
  EXPECT_EQ(outcome(init_device(app_dir, "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", false)),
            "device private identity is unavailable");

  DeviceIdentityFile identity;
  identity.device_id = "not-a-uuid";
  EXPECT_EQ(validate_account_clone_device_identity(identity).error().text(), "account device identity is invalid");
}

}  // namespace
}  // namespace velmora::transfer
