/*
 * Runs the device signers against identities kept in state directories and checks what they sign.
 * A proof is tested by rebuilding the signed text from the request plus the time and nonce the
 * signer returned, then verifying it with the device's request-signing key. Changed texts and a
 * different key must fail. Tables then walk through the methods, paths and body hashes a signer
 * takes or refuses, and the last case feeds in identities that are missing, wrongly named or
 * inconsistent.
 */
#include "transfer/proofs.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/proof_verifier.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "transfer/init_device.hpp"
#include "transfer_fixture.hpp"

namespace velmora::transfer {
namespace {

namespace verifier = testing::proof_verifier;

using test::Device;
using test::kBody;
using test::kDeviceId;
using test::outcome;

TEST(DeviceProofs, ARequestProofVerifiesOverItsSevenLinesOnly) {
  Device device;
  const auto proof = sign_account_device_request("GET", "/v1/account/profile?x=1", kBody, device.state);
  ASSERT_TRUE(proof) << proof.error().text();
  EXPECT_EQ(proof->device_id, kDeviceId);
  // The nonce is 64 characters long, so the replacement value used below has the same length.
  EXPECT_EQ(proof->nonce.size(), 64u);
  EXPECT_TRUE(proof->timestamp.ends_with('Z'));
  const std::string& key = device.identity.request_signing_public_key_hex;
  // The signer chooses the time and nonce itself, so the verifier has to take them from the proof.
  EXPECT_TRUE(verifier::verify(
      key, verifier::request_text(kDeviceId, "GET", "/v1/account/profile?x=1", kBody, proof->timestamp, proof->nonce),
      proof->signature));
  // It has the length of both a body hash and a nonce and stands in for each in turn, so a failure
  // comes from the mismatch and not from a malformed value.
  const std::string other(64, 'f');
  // Each text differs from the signed one in a single input: device id, method, query, body hash,
  // time or nonce. If one of these still verified, that input would not be bound by the signature.
  for (const std::string& text :
       {verifier::request_text("7f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "GET", "/v1/account/profile?x=1", kBody,
                               proof->timestamp, proof->nonce),
        verifier::request_text(kDeviceId, "PUT", "/v1/account/profile?x=1", kBody, proof->timestamp, proof->nonce),
        verifier::request_text(kDeviceId, "GET", "/v1/account/profile?x=2", kBody, proof->timestamp, proof->nonce),
        verifier::request_text(kDeviceId, "GET", "/v1/account/profile?x=1", other, proof->timestamp, proof->nonce),
        verifier::request_text(kDeviceId, "GET", "/v1/account/profile?x=1", kBody, "2020-01-01T00:00:00Z", proof->nonce),
        verifier::request_text(kDeviceId, "GET", "/v1/account/profile?x=1", kBody, proof->timestamp, other)}) {
    EXPECT_FALSE(verifier::verify(key, text, proof->signature));
  }
  // The text is the one that verified above; only the key differs. A device has a general signing
  // key and a separate request-signing key, and the two must not be interchangeable.
  EXPECT_FALSE(verifier::verify(device.identity.signing_public_key_hex,
                                verifier::request_text(kDeviceId, "GET", "/v1/account/profile?x=1", kBody,
                                                       proof->timestamp, proof->nonce),
                                proof->signature));
  // A second call with equal arguments must draw a new nonce, so the signatures differ even when
  // both calls fall within the same second.
  const auto again = sign_account_device_request("GET", "/v1/account/profile?x=1", kBody, device.state);
  EXPECT_NE(again->nonce, proof->nonce);
  EXPECT_NE(again->signature, proof->signature);
}

TEST(DeviceProofs, AccountAndTelegramSignersSignOnlyTheirRoutes) {
  Device device;
  const std::string path_message = "account device request path is invalid";
  const std::string telegram_message = "telegram device request path is invalid";
  const std::string uuid(kDeviceId);
  // This route is refused here with or without a query, while a longer path that merely begins
  // with it is accepted. The comparison is therefore with the exact path before the "?", not with
  // a prefix.
  const std::string rotation = "/v1/account/devices/" + uuid + "/request-signing-key-rotation";
  // The prefix "/v1/account/" is 12 bytes, so 4,084 more make 4,096, the longest path accepted,
  // and 4,085 are one too many. The final slash of the prefix is required. Recovery requests pass
  // with POST but not with GET. Tabs and "#" are refused, while bytes outside ASCII pass. Methods
  // must be upper case, and two or eleven letters are refused.
  const struct {
    std::string method, path, body, result;
  } account[] = {
      {"POST", "/v1/auth/password-recovery-requests", kBody, "(ok)"},
      {"GET", "/v1/auth/password-recovery-requests", kBody, path_message},
      {"POST", "/v1/auth/registration-continuations/status", kBody, "(ok)"},
      {"GET", "/v1/account/", kBody, "(ok)"},
      {"GET", "/v1/account", kBody, path_message},
      {"GET", "/v1/account/" + std::string(4'084, 'a'), kBody, "(ok)"},
      {"GET", "/v1/account/" + std::string(4'085, 'a'), kBody, path_message},
      {"POST", rotation, kBody, path_message},
      {"POST", rotation + "?a=1", kBody, path_message},
      {"POST", rotation + "/more", kBody, "(ok)"},
      {"GET", "/v1/account/a\tb", kBody, path_message},
      {"GET", "/v1/account/a#b", kBody, path_message},
      {"GET", "/v1/account/caf\xc3\xa9", kBody, "(ok)"},
      {"PATCH", "/v1/account/x", kBody, "(ok)"},
      {"get", "/v1/account/x", kBody, "account device request method is invalid"},
      {"GE", "/v1/account/x", kBody, "account device request method is invalid"},
      {"GETGETGETGE", "/v1/account/x", kBody, "account device request method is invalid"},
      {"GET", "/v1/account/x", "A" + std::string(63, 'e'), "request body SHA-256 is invalid"},
  };
  for (const auto& c : account) {
    EXPECT_EQ(outcome(sign_account_device_request(c.method, c.path, c.body, device.state)), c.result) << c.path;
  }
  // Routes are matched whole here. A bindings path takes client_id as its single query parameter,
  // in lower case, and a further "&x=1" spoils it. An action may end in complete or progress but
  // not in finish, and nothing may follow. The method counts too: sessions takes POST but not
  // PATCH.
  const struct {
    std::string method, path, result;
  } telegram[] = {
      {"DELETE", "/v1/telegram/bindings/abc?client_id=" + uuid, "(ok)"},
      {"GET", "/v1/telegram/bindings/abc?client_id=" + uuid, "(ok)"},
      {"DELETE", "/v1/telegram/bindings/abc?client_id=" + uuid + "&x=1", telegram_message},
      {"DELETE", "/v1/telegram/bindings/abc?client_id=6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", telegram_message},
      {"DELETE", "/v1/telegram/bindings/" + std::string(161, 'a') + "?client_id=" + uuid, telegram_message},
      {"GET", "/v1/telegram/actions/next?client_id=" + uuid, "(ok)"},
      {"POST", "/v1/telegram/actions/42/complete", "(ok)"},
      {"POST", "/v1/telegram/actions/42/progress", "(ok)"},
      {"POST", "/v1/telegram/actions/42/finish", telegram_message},
      {"POST", "/v1/telegram/actions/42/complete/x", telegram_message},
      {"POST", "/v1/telegram/bindings/abc/relay-token", "(ok)"},
      {"POST", "/v1/telegram/bindings/abc/relay-token?x", telegram_message},
      {"POST", "/v1/events/telegram", "(ok)"},
      {"POST", "/v1/telegram/sessions", "(ok)"},
      {"PATCH", "/v1/telegram/sessions", telegram_message},
      {"GET", "/v1/account/x", telegram_message},
  };
  for (const auto& c : telegram) {
    EXPECT_EQ(outcome(sign_telegram_device_request(c.method, c.path, kBody, device.state)), c.result) << c.path;
  }
  // This signer is given neither method nor path, so the body hash is the one request value left
  // to refuse.
  EXPECT_EQ(outcome(sign_notification_relay_request(device.state, "0")), "request body SHA-256 is invalid");
  // The signer fills in the route itself: the proof verifies over POST and "/v1/events/telegram",
  // which the caller never passed.
  const auto relay = sign_telegram_notification_request(device.state, kBody);
  EXPECT_TRUE(verifier::verify(device.identity.request_signing_public_key_hex,
                               verifier::request_text(kDeviceId, "POST", "/v1/events/telegram", kBody, relay->timestamp,
                                                      relay->nonce),
                               relay->signature));
}

TEST(DeviceProofs, SessionAndPasswordSignInProofs) {
  Device device;
  const std::string& key = device.identity.request_signing_public_key_hex;
  // A session proof is bound to the device, the issue time and the nonce, with no request or
  // account in it.
  const auto session = sign_account_device_session(device.state);
  ASSERT_TRUE(session);
  EXPECT_TRUE(verifier::verify(key, verifier::session_text(kDeviceId, session->issued_at, session->nonce),
                               session->signature));
  const auto password = sign_password_login_device("  Me@Example.COM\n", device.state);
  ASSERT_TRUE(password);
  EXPECT_TRUE(verifier::verify(key, verifier::password_text(kDeviceId, "me@example.com", password->issued_at,
                                                            password->nonce),
                               password->signature));
  EXPECT_FALSE(verifier::verify(key, verifier::password_text(kDeviceId, "Me@Example.COM", password->issued_at,
                                                             password->nonce),
                                password->signature));
  // The last entry is 251 + 4 = 255 bytes, one over the limit. The same address with 250 letters
  // comes to 254 and is signed below.
  for (const std::string& bad : {std::string("no-at"), std::string("caf\xc3\xa9@x"), std::string(251, 'a') + "@b.c"}) {
    EXPECT_EQ(sign_password_login_device(bad, device.state).error().text(), "normalized account email is invalid") << bad;
  }
  EXPECT_TRUE(sign_password_login_device(std::string(250, 'a') + "@b.c", device.state));
}

TEST(DeviceProofs, IdentitiesTheSignersRefuse) {
  testing::TempDir dir;
  // HOME points into the temporary directory for the whole case, so a lookup through it would not
  // reach the real one.
  testing::ScopedEnv home("HOME", dir.path().c_str());
  // No state directory: it is made (0700) and the missing identity reported.
  const auto missing = dir / "a/b/state";
  EXPECT_EQ(outcome(sign_account_device_request("GET", "/v1/account/x", kBody, missing)),
            "required file was not found: " + (missing / "device.toml").string());
  // The directory is examined after the refused call because that call is what creates it. Masking
  // with 07777 drops the file type but keeps the special bits, so a stray sticky bit would show.
  struct stat st {};
  ASSERT_EQ(::stat(missing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Creating a device accepts a free-form id, but the account signers demand a canonical UUID. The
  // refusal thus comes at signing, not at creation.
  ASSERT_TRUE(init_device(dir / "named", "device-x", false));
  EXPECT_EQ(outcome(sign_account_device_request("GET", "/v1/account/x", kBody, dir / "named")),
            "account device id must be a canonical lowercase UUID");
  EXPECT_EQ(sign_account_device_session(dir / "named").error().text(),
            "account device id must be a canonical lowercase UUID");

  // The file names a request-signing key its secret does not derive.
  const auto state = dir / "swapped";
  // Both devices get the same id, so the keys are what sets them apart and the id check cannot be
  // the one that fails.
  const auto mine = *init_device(state, kDeviceId, false);
  const auto other = *init_device(dir / "other", kDeviceId, false);
  std::string text = testing::read_file(state / "device.toml");
  // Both keys are 64 hex digits, so the swap leaves the layout of the file intact while its secret
  // still belongs to the first device. Were the key not found, replace would throw and the case
  // would fail.
  text.replace(text.find(mine.request_signing_public_key_hex), 64, other.request_signing_public_key_hex);
  testing::write_file(state / "device.toml", text, 0600);
  EXPECT_EQ(outcome(sign_account_device_request("GET", "/v1/account/x", kBody, state)),
            "device request signing identity keypair does not match");
}

}  // namespace
}  // namespace velmora::transfer
