/*
 * Checks the signed claim a device makes when an account is registered. The signer takes the
 * email, some descriptive texts and a state directory, and returns a claim; the case then rebuilds
 * the signed bytes from that claim and verifies them with the public key it carries. Altering a
 * field must break the signature. The second case covers the emails and texts that are refused
 * before anything is signed.
 */
#include "transfer/registration_claim.hpp"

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

// The email is passed separately because the claim does not carry it, although the signature
// covers it. The fields go in by position, so their order has to follow the verifier's struct.
verifier::RegistrationFields fields_of(const AccountRegistrationDeviceClaim& claim, std::string email) {
  return {claim.device_id, std::move(email), claim.display_name, claim.platform, claim.app_version, claim.device_kind,
          claim.request_signing_public_key, claim.issued_at, claim.nonce};
}

TEST(RegistrationClaim, TheClaimVerifiesOverItsLengthPrefixedFields) {
  Device device;
  // The ends of the name are trimmed, but the space and the no-break space in the middle survive.
  const auto claim = sign_account_registration_device("me@example.com", "  Studio: 2 \u00a0Mac  ", "macOS",
                                                      device.state, std::nullopt, std::nullopt);
  ASSERT_TRUE(claim) << claim.error().text();
  EXPECT_EQ(claim->display_name, "Studio: 2 \u00a0Mac");
  EXPECT_EQ(claim->request_signing_public_key, device.identity.request_signing_public_key_hex);
  EXPECT_EQ(to_json(*claim).find("app_version"), std::string::npos);
  const auto fields = fields_of(*claim, "me@example.com");
  const std::string bytes = verifier::registration_bytes(fields);
  // A zero length keeps the place of an absent field, so later fields cannot slide into it. The 64
  // that follows is the length of the public key in hex.
  EXPECT_NE(bytes.find("\n0:\n0:\n64:"), std::string::npos);  // the two absent fields
  EXPECT_TRUE(verifier::verify(claim->request_signing_public_key, bytes, claim->signature));
  using Change = void (*)(verifier::RegistrationFields&);
  // Lambdas without captures convert to plain function pointers, so they fit in one array. The
  // last one picks 'b' when the nonce already starts with 'a', so the change is real whatever was
  // drawn.
  const Change changes[] = {[](verifier::RegistrationFields& f) { f.normalized_email = "you@example.com"; },
                            [](verifier::RegistrationFields& f) { f.display_name += "x"; },
                            [](verifier::RegistrationFields& f) { f.device_kind = "laptop"; },
                            [](verifier::RegistrationFields& f) { f.nonce[0] = f.nonce[0] == 'a' ? 'b' : 'a'; }};
  for (const Change changed : changes) {
    auto other = fields;
    changed(other);
    EXPECT_FALSE(verifier::verify(claim->request_signing_public_key, verifier::registration_bytes(other), claim->signature));
  }
  // With both optional texts present, they have to be covered by the signature in the same places.
  const auto versioned = sign_account_registration_device("me@example.com", "Mac", "macOS", device.state, "1.2 (3)", "laptop");
  EXPECT_TRUE(verifier::verify(versioned->request_signing_public_key,
                               verifier::registration_bytes(fields_of(*versioned, "me@example.com")),
                               versioned->signature));
}

TEST(RegistrationClaim, RefusesUnnormalisedEmailsAndTexts) {
  Device device;
  // Platform and device kind stay fixed and valid here, so a refusal is due to the email, name or
  // version.
  const auto claim_error = [&](std::string_view email, std::string_view name, std::optional<std::string_view> version) {
    const auto claim = sign_account_registration_device(email, name, "macOS", device.state, version, std::nullopt);
    return claim ? std::string("(signed)") : claim.error().text();
  };
  const std::string email_message = "normalized account email is invalid";
  // The domain part adds 12 bytes: 242 + 12 = 254 is accepted, and one more letter is refused.
  // Unlike the password sign-in signer, this one refuses capitals and outer spaces instead of
  // normalising them.
  const std::string local(242, 'a');
  EXPECT_EQ(claim_error(local + "@example.com", "Mac", {}), "(signed)");  // 254 bytes
  for (const std::string& bad : {std::string("Me@example.com"), std::string(" me@example.com"), std::string("a@b@c"),
                                 std::string("@example.com"), std::string("me@"), local + "a@example.com"}) {
    EXPECT_EQ(claim_error(bad, "Mac", {}), email_message) << bad;
  }
  // Each letter takes two bytes in UTF-8, so 160 of them are 320 bytes and still pass. The limit
  // counts characters, and the 161st is refused.
  std::string wide;
  for (int i = 0; i < 160; ++i) wide += "\u00e9";
  EXPECT_EQ(claim_error("me@x.y", wide, {}), "(signed)");
  EXPECT_EQ(claim_error("me@x.y", wide + "e", {}), "registration device display name is invalid");
  // A newline at the end is refused, not trimmed away as the spaces in the first case were.
  EXPECT_EQ(claim_error("me@x.y", "Mac\n", {}), "registration device display name is invalid");
  // A version made of spaces is an error; it is not taken as absent.
  EXPECT_EQ(claim_error("me@x.y", "Mac", "   "), "registration device app version is invalid");
  EXPECT_EQ(sign_account_registration_device("me@x.y", "Mac", std::string(65, 'p'), device.state, {}, {}).error().text(),
            "registration device platform is invalid");
  EXPECT_EQ(sign_account_registration_device("me@x.y", "Mac", "macOS", device.state, {}, "k\x7f").error().text(),
            "registration device kind is invalid");
}

}  // namespace
}  // namespace velmora::transfer
