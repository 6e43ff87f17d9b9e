/*
 * Checks the small pieces that transfers are built from: device ids, fixed-length hex, random
 * tokens, signed manifests and relay addresses. The cases share no state. The manifest case draws
 * a random seed, signs a payload with it, and then changes one part at a time to see which check
 * answers. Refusals are compared by their full error text, so rewording a message breaks them.
 */
#include "transfer/primitives.hpp"

#include <gtest/gtest.h>

#include "crypto/age.hpp"
#include "text/hex.hpp"
#include "transfer/proofs.hpp"
#include "transfer_fixture.hpp"

namespace velmora::transfer {
namespace {

using test::outcome;

TEST(TransferPrimitives, DeviceIdsHexAndTokens) {
  // 128 bytes is the longest id that passes; one more is refused.
  EXPECT_TRUE(validate_device_id(std::string(128, 'a')));
  // The empty id gets the same message as a bad character, with nothing after the colon. The last
  // entry holds the two UTF-8 bytes of an accented letter, which shows that letters outside ASCII
  // are refused.
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a b"), std::string("a/b"),
                                std::string("caf\xc3\xa9")}) {
    EXPECT_EQ(validate_device_id(bad).error().text(), "device id contains unsupported characters: " + bad);
  }
  EXPECT_TRUE(validate_device_id("Dev-1.x_Y"));

  // 64 digits make the 32 bytes asked for, and upper and lower case may be mixed.
  EXPECT_TRUE(decode_fixed_hex(std::string(32, 'A') + std::string(32, 'f'), "signing secret key"));
  // The text is decoded before it is measured, so the message counts bytes: 62 digits give 31, and
  // 66 give 33.
  EXPECT_EQ(decode_fixed_hex(std::string(62, 'a'), "peer signing public key").error().text(),
            "invalid peer signing public key: expected 32 bytes, got 31");
  EXPECT_EQ(decode_fixed_hex(std::string(66, 'a'), "peer signing public key").error().text(),
            "invalid peer signing public key: expected 32 bytes, got 33");
  // 63 digits cannot be paired, so this is reported as a decoding error and no byte count appears.
  EXPECT_EQ(decode_fixed_hex(std::string(63, 'a'), "x").error().text(), "invalid x: Odd number of digits");
  // The total is 64 digits, so the length is right and the bad character is what gets reported,
  // with its position counted from zero.
  EXPECT_EQ(decode_fixed_hex("zz" + std::string(62, 'a'), "x").error().text(),
            "invalid x: Invalid character 'z' at position 0");

  // This check is stricter than decode_fixed_hex: a single capital digit is refused here, although
  // the decoder takes it.
  EXPECT_EQ(outcome(validate_lowercase_sha256(std::string(64, 'a'), "fingerprint")), "(ok)");
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), "A" + std::string(63, 'a')}) {
    EXPECT_EQ(outcome(validate_lowercase_sha256(bad, "fingerprint")), "fingerprint is invalid");
  }

  EXPECT_EQ(*random_token(0), "");
  // With 62 characters to draw from, an even draw of 4,000 misses a given one with a chance below
  // one in 10^28, so the searches for '9' and 'A' do not fail by luck.
  const std::string token = *random_token(4'000);
  EXPECT_EQ(token.size(), 4'000u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_NE(token.find('9'), std::string::npos);  // the last characters of the alphabet are drawn too
  EXPECT_NE(token.find('A'), std::string::npos);
}

struct Signer {
  // Members are initialised in the order they are declared, and the two hex texts below read the
  // seed, so it has to stay first.
  crypto::SecretString seed = *crypto::random_secret(32);
  std::string seed_hex = text::to_lower_hex(seed.view());
  std::string public_hex = ed25519_public_hex(seed.view());
  // The fields are filled by position. The signature cases vary only the signing key.
  TrustedPeer peer() const { return {"peer", std::nullopt, "age1", public_hex, "", "", 0}; }
};

TransferManifest manifest_of(const Signer& signer) {
  TransferManifest m;
  m.signed_payload.transfer_id = "abcdefghijklmnop";
  m.signed_payload.sender_device_id = "sender";
  m.signed_payload.recipient_device_id = "recipient";
  m.signed_payload.project_name = "p";
  m.signed_payload.ciphertext_sha256 = std::string(64, '0');
  m.signed_payload.created_at_unix_seconds = 1;
  // The signature covers the payload as it stands at this moment, so every payload field has to be
  // set above. The sender key below lies outside the payload and can follow.
  m.signature_hex = *sign_payload(m.signed_payload, signer.seed_hex);
  m.sender_signing_public_key_hex = signer.public_hex;
  return m;
}

TEST(TransferPrimitives, ManifestsVerifyWithTheTrustedKeyOverTheRewrittenPayload) {
  const Signer signer;
  const Signer other;
  TransferManifest manifest = manifest_of(signer);
  EXPECT_EQ(manifest.signature_hex.size(), 128u);
  EXPECT_TRUE(verify_manifest_signature(manifest, signer.peer()));

  // Read back from a layout of its own: members reordered, white space, an unknown member.
  const std::string wire = R"({ "signature_hex": ")" + manifest.signature_hex + R"(", "signed_payload": {)"
                           R"("created_at_unix_seconds": 1, "ciphertext_sha256": ")" + std::string(64, '0') +
                           R"(", "project_name":"p", "recipient_device_id":"recipient", "sender_device_id":"sender",)"
                           R"( "transfer_id":"abcdefghijklmnop"}, "sender_signing_public_key_hex":")" +
                           other.public_hex + R"(", "sender_encryption_public_key":"age1"})";
  // The signature was made over the signer's own layout of the payload. It can match here only if
  // the payload is written out again in that layout, not checked over the bytes received.
  const auto read = read_transfer_manifest(wire);
  ASSERT_TRUE(read);
  EXPECT_TRUE(verify_manifest_signature(*read, signer.peer()));  // the carried key is never used

  // Each row alters its own copy of the manifest or the peer, so the rows do not affect each
  // other. The two peer key rows differ in how far they get: "ab" fails on length, while 32
  // well-formed bytes that are no curve point fail later, with another label.
  const struct {
    std::string_view name;
    TransferManifest manifest;
    TrustedPeer peer;
    std::string error;
  } cases[] = {
      {"a changed member", [&] { auto m = manifest; m.signed_payload.project_name = "q"; return m; }(), signer.peer(),
       "manifest signature verification failed: signature does not match"},
      {"signed by the carried key", [&] {
         // Signature and carried key fit each other here, so a check that trusted the carried key
         // would pass.
         auto m = manifest;
         m.signature_hex = *sign_payload(m.signed_payload, other.seed_hex);
         m.sender_signing_public_key_hex = other.public_hex;
         return m;
       }(), signer.peer(), "manifest signature verification failed: signature does not match"},
      {"126 hex digits", [&] { auto m = manifest; m.signature_hex.resize(126); return m; }(), signer.peer(),
       "invalid manifest signature: expected 64 bytes, got 63"},
      {"not hex", [&] { auto m = manifest; m.signature_hex[0] = 'x'; return m; }(), signer.peer(),
       "invalid manifest signature: Invalid character 'x' at position 0"},
      {"a peer key that is no point", manifest, [&] { auto p = signer.peer(); p.signing_public_key_hex = "02" + std::string(62, '0'); return p; }(),
       "invalid peer signing key: not a point of the Ed25519 curve"},
      {"a short peer key", manifest, [&] { auto p = signer.peer(); p.signing_public_key_hex = "ab"; return p; }(),
       "invalid peer signing public key: expected 32 bytes, got 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_manifest_signature(c.manifest, c.peer).error().text(), c.error) << c.name;
  EXPECT_EQ(sign_payload(manifest.signed_payload, "00").error().text(),
            "invalid signing secret key: expected 32 bytes, got 1");
}

TEST(TransferPrimitives, TransferServerUrls) {
  const std::string invalid = "transfer server URL is invalid";
  const std::string https = "transfer server URL must use HTTPS outside loopback";
  const struct {
    std::string_view text;
    std::string result;
  } cases[] = {
      {" http://LocalHost:8080/ ", "http://localhost:8080"},
      {"http://127.9.9.9", "http://127.9.9.9"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]"},
      {"https://relay.example.com:443//", "https://relay.example.com"},
      {"https://[2001:db8:0:0:1:0:0:1]", "https://[2001:db8::1:0:0:1]"},
      {"http://relay.example.com", https},
      {"http://0.0.0.0", https},
      {"http://[::ffff:127.0.0.1]", https},
      {"http://localhost.", https},
      {"https://relay.example.com/v1", invalid},
      {"https://user@relay.example.com", invalid},
      {"https://u:p@relay.example.com", invalid},
      {"https://relay.example.com?", invalid},
      {"https://relay.example.com#", invalid},
      {"ftp://relay.example.com", invalid},
      {"relay.example.com", invalid},
      {"https://[::1", invalid},
  };
  for (const auto& c : cases) {
    const auto url = validated_transfer_server_url(c.text);
    EXPECT_EQ(url ? *url : url.error().text(), c.result) << c.text;
  }
}

}  // namespace
}  // namespace velmora::transfer
