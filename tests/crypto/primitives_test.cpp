/*
 * Checks the crypto primitives against the published vectors of their RFCs and then against inputs
 * they must refuse. Keys, messages and expected results are written as hex: inputs are decoded to
 * raw bytes before the call and outputs are encoded in lower case for the comparison. Most tests
 * first prove the right answer and then change one thing, such as a bit, a length or the
 * associated data, to show that the call fails. The last test covers the secret type that carries
 * keys and its wiping.
 */
#include "crypto/primitives.hpp"

#include <gtest/gtest.h>

#include "text/hex.hpp"

namespace velmora::crypto {
namespace {

// Dereferences the decoded result unchecked, so pass only well-formed hex.
std::string hex(std::string_view text) { return *text::decode_hex(text); }
// For results returned as fixed arrays; those returned as secrets go through view() instead. The
// size is deduced, so one helper serves 32-byte keys and 64-byte signatures.
template <std::size_t N>
std::string hex_of(const std::array<unsigned char, N>& bytes) {
  return text::to_lower_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

TEST(CryptoPrimitives, HmacSha256MatchesRfc4231) {
  EXPECT_EQ(hex_of(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex_of(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoPrimitives, HkdfSha256MatchesRfc5869WithAndWithoutSaltAndInfo) {
  // The same 22-byte input key serves both cases, so the outputs differ only through salt and
  // info.
  const std::string ikm(22, '\x0b');
  // 42 bytes are more than one SHA-256 block of 32, so the expansion has to run a second round and
  // cut it to 10 bytes.
  EXPECT_EQ(text::to_lower_hex(hkdf_sha256(ikm, hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42)
                                   .view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(text::to_lower_hex(hkdf_sha256(ikm, "", "", 42).view()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(CryptoPrimitives, ChaCha20Poly1305MatchesRfc8439AndRefusesAnyChange) {
  const std::string key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::string nonce_bytes = hex("070000004041424344454647");
  std::array<unsigned char, kAeadNonceSize> nonce{};
  // std::copy does not check the target's size: the 24 hex digits above give 12 bytes, which have
  // to fit the nonce array.
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  const std::string aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  ChaCha20Poly1305 aead(key);
  std::string sealed;
  aead.seal(nonce, plaintext, sealed, aad);
  // The sealed text is the ciphertext, as long as the plaintext, followed by the 16-byte tag,
  // which is the last 32 hex digits here.
  EXPECT_EQ(text::to_lower_hex(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
            "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2"
            "6586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  // Starts with some text to show that open appends the plaintext to its output and does not
  // replace it.
  std::string opened = "kept:";
  ASSERT_TRUE(aead.open(nonce, sealed, opened, aad));
  EXPECT_EQ(opened, "kept:" + plaintext);

  std::string flipped = sealed;
  // Changes one bit inside the ciphertext and leaves the tag as it was, so the tag no longer fits.
  flipped[10] ^= 1;
  std::string out = "kept:";
  EXPECT_FALSE(aead.open(nonce, flipped, out, aad));
  // The ciphertext and tag are intact here; only the associated data differs, and that alone must
  // make open fail.
  EXPECT_FALSE(aead.open(nonce, sealed, out, "other"));
  // 15 bytes are one short of a tag, so there is not even an empty message to open.
  EXPECT_FALSE(aead.open(nonce, sealed.substr(0, 15), out, aad));
  // After three failures the output still holds just its old text: nothing of an unverified
  // plaintext reaches the caller.
  EXPECT_EQ(out, "kept:");
}

TEST(CryptoPrimitives, X25519MatchesRfc7748AndRefusesAZeroSecret) {
  EXPECT_EQ(text::to_lower_hex(
                x25519(hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                       hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))
                    ->view()),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // From here on both sides of one key agreement are played: each private key is combined with the
  // other side's public key, and both must reach the same secret.
  const std::string alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice_public = x25519_public_key(alice);
  const auto bob_public = x25519_public_key(bob);
  EXPECT_EQ(hex_of(alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_of(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(text::to_lower_hex(x25519(alice, std::string(bob_public.begin(), bob_public.end()))->view()), shared);
  EXPECT_EQ(text::to_lower_hex(x25519(bob, std::string(alice_public.begin(), alice_public.end()))->view()), shared);
  // A point of small order gives the zero secret for every key.
  const auto zero = x25519(alice, std::string(32, '\0'));
  // The refusal comes back as an error and not as 32 zero bytes, so a caller cannot go on with a
  // secret that does not depend on its key.
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "X25519 shared secret is zero");
}

// One vector, each field in hex. An empty message is a case of its own, and the 128 digits of a
// signature stand for 64 bytes.
struct SignatureCase {
  std::string_view seed, public_key, message, signature;
};

TEST(CryptoPrimitives, Ed25519MatchesRfc8032AndVerifiesOnlyTheSignedBytes) {
  const SignatureCase cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
       "b00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
       "c027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const std::string seed = hex(c.seed);
    const std::string message = hex(c.message);
    EXPECT_EQ(hex_of(ed25519_public_key(seed)), c.public_key);
    // Ed25519 signatures are deterministic, so the result can be compared with the vector byte for
    // byte.
    const auto signature = ed25519_sign(seed, message);
    EXPECT_EQ(hex_of(signature), c.signature);
    const std::string public_key = hex(c.public_key);
    const std::string signature_bytes(signature.begin(), signature.end());
    EXPECT_TRUE(ed25519_verify(public_key, message, signature_bytes));
    // Appending one byte also covers the first case, whose message is empty and has no byte to
    // change.
    EXPECT_FALSE(ed25519_verify(public_key, message + "x", signature_bytes));
    std::string flipped = signature_bytes;
    // Byte 63 is the top byte of the little-endian scalar in the second half of the signature; in
    // the first case it goes from 0x0b to 0x1b.
    flipped[63] ^= 0x10;
    EXPECT_FALSE(ed25519_verify(public_key, message, flipped));
    // A signature one byte short must be refused by its length, before its missing byte could be
    // read.
    EXPECT_FALSE(ed25519_verify(public_key, message, signature_bytes.substr(0, 63)));
    EXPECT_TRUE(ed25519_is_valid_point(public_key));
  }
}

// An encoding is y in 32 little-endian bytes with the sign of x in the top bit of the last byte,
// which is why the rows differ in their first and last bytes.
TEST(CryptoPrimitives, Ed25519PointCheckRefusesEncodingsThatAreNoPoint) {
  // p is 2^255 - 19, so its low byte is 0xed, thirty bytes of 0xff follow and the last is 0x7f.
  // Reduced modulo p, the rows for p and p + 1 would be y = 0 and y = 1, which are on the curve;
  // refusing them shows that only the one canonical encoding of a point is accepted.
  const std::string p_le = "ed" + std::string(60, 'f') + "7f";  // y = p
  const struct {
    std::string encoded;
    bool valid;
  } cases[] = {
      {"01" + std::string(62, '0'), true},                   // (0, 1), the neutral element
      {"01" + std::string(60, '0') + "80", false},           // x = 0 with the sign bit
      {"ec" + std::string(60, 'f') + "7f", true},            // y = p - 1: (0, -1)
      {"ec" + std::string(60, 'f') + "ff", false},           // the same with the sign bit
      {p_le, false},                                         // y = p
      {"ee" + std::string(60, 'f') + "7f", false},           // y = p + 1
      {"02" + std::string(62, '0'), false},                  // y = 2: x² is no square
      {"03" + std::string(62, '0'), true},                   // y = 3
      {"03" + std::string(60, '0') + "80", true},            // y = 3, the other x
  };
  for (const auto& c : cases) EXPECT_EQ(ed25519_is_valid_point(hex(c.encoded)), c.valid) << c.encoded;
  // 31 bytes: the length is checked as well as the value.
  EXPECT_FALSE(ed25519_is_valid_point(std::string(31, '\x01')));
  // Verification with a public key that is no point returns false, as for a bad signature.
  EXPECT_FALSE(ed25519_verify(hex("02" + std::string(62, '0')), "m", std::string(64, '\0')));
}

TEST(CryptoPrimitives, SecretStringsAreCopiedAndComparedAsValues) {
  const SecretString a(std::string("secret bytes"));
  // The copy has to be independent: b is moved from below, while a must keep its value.
  SecretString b = a;
  EXPECT_EQ(a, b);
  SecretString moved = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret is empty
  EXPECT_EQ(moved.view(), "secret bytes");
  EXPECT_FALSE(a == SecretString(std::string("secret bytez")));
  std::string text = "to be wiped";
  wipe(text);
  // Wiping also leaves the string empty, so its old length does not remain either.
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(random_secret(32)->size(), 32u);
  // Two separate draws of 32 random bytes are equal with a chance of 1 in 2^256, so a match would
  // mean that the source repeats itself.
  EXPECT_NE(random_secret(32)->view(), random_secret(32)->view());
}

}  // namespace
}  // namespace velmora::crypto
