/*
 * Wraps OpenSSL for hashing, key derivation, authenticated encryption, key agreement and
 * signatures, and draws random secrets. Faults go two ways: a caller's breach, such as a private
 * key that is not 32 bytes, or an unexpected library failure aborts through require, while bad
 * outside data, such as a wrong tag or signature, comes back as an error or false.
 * ChaCha20Poly1305 and Ed25519Key own OpenSSL objects and can be moved; a moved-from one holds
 * null and is fit only to be destroyed or assigned to.
 */
#include "crypto/primitives.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/random.hpp"

namespace velmora::crypto {
namespace {

// Failures of the library on valid inputs (allocation): nothing sensible is left to do.
void require(bool condition) {
  // Active in every build, unlike assert. Preconditions go through it too, so callers must check
  // lengths that come from outside before passing them on.
  if (!condition) std::abort();
}

const unsigned char* u8(std::string_view bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Pkey private_key(int type, std::string_view raw) {
  require(raw.size() == kKeySize);
  Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, u8(raw), raw.size()));
  require(key != nullptr);
  return key;
}

Bytes32 raw_public(EVP_PKEY* key) {
  Bytes32 out{};
  std::size_t length = out.size();
  require(EVP_PKEY_get_raw_public_key(key, out.data(), &length) == 1 && length == out.size());
  return out;
}

}  // namespace

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message) {
  std::array<unsigned char, 32> out{};
  unsigned int length = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  require(HMAC(EVP_sha256(), key.empty() ? &kEmpty : u8(key), static_cast<int>(key.size()), u8(message),
               message.size(), out.data(), &length) != nullptr &&
          length == out.size());
  return out;
}

SecretString hkdf_sha256(std::string_view input_key, std::string_view salt, std::string_view info,
                         std::size_t length) {
  // HKDF numbers its blocks with one byte, so SHA-256 can give at most 255 blocks of 32 bytes,
  // 8,160 in all.
  require(length <= 255 * 32);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  require(kdf != nullptr);
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the KDF, so this one can go now.
  EVP_KDF_free(kdf);
  require(context != nullptr);
  std::vector<OSSL_PARAM> params;
  char digest[] = "SHA256";
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
  // The parameters store pointers, not copies: the caller's bytes must stay in place until
  // EVP_KDF_derive has run, which only reads them despite the const_cast.
  params.push_back(
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(input_key.data()), input_key.size()));
  // No salt is HashLen zero bytes (RFC 5869 2.2), which is what the provider uses without one.
  if (!salt.empty()) {
    params.push_back(
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()));
  }
  if (!info.empty()) {
    params.push_back(
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()));
  }
  params.push_back(OSSL_PARAM_construct_end());
  std::string out(length, '\0');
  const int derived = EVP_KDF_derive(context, reinterpret_cast<unsigned char*>(out.data()), out.size(), params.data());
  EVP_KDF_CTX_free(context);
  require(derived == 1);
  return SecretString(std::move(out));
}

ChaCha20Poly1305::ChaCha20Poly1305(std::string_view key) {
  require(key.size() == kKeySize);
  // Each context is set up for one direction. The key is loaded once here; seal and open then
  // supply just the nonce.
  auto* encrypt = EVP_CIPHER_CTX_new();
  auto* decrypt = EVP_CIPHER_CTX_new();
  require(encrypt != nullptr && decrypt != nullptr);
  require(EVP_EncryptInit_ex(encrypt, EVP_chacha20_poly1305(), nullptr, u8(key), nullptr) == 1);
  require(EVP_DecryptInit_ex(decrypt, EVP_chacha20_poly1305(), nullptr, u8(key), nullptr) == 1);
  encrypt_ = encrypt;
  decrypt_ = decrypt;
}

ChaCha20Poly1305::~ChaCha20Poly1305() {
  // EVP_CIPHER_CTX_free cleanses the key schedule.
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(encrypt_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(decrypt_));
}

ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept
    : encrypt_(std::exchange(other.encrypt_, nullptr)), decrypt_(std::exchange(other.decrypt_, nullptr)) {}

ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&& other) noexcept {
  // Without this test a self-move would free the contexts and then store the freed pointers again.
  if (this != &other) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(encrypt_));
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(decrypt_));
    encrypt_ = std::exchange(other.encrypt_, nullptr);
    decrypt_ = std::exchange(other.decrypt_, nullptr);
  }
  return *this;
}

// Appends the ciphertext, as long as the plaintext, and then the tag to `out`. A nonce must not
// serve twice under one key: that would reveal the XOR of the two plaintexts and let tags be
// forged. No input may be a view into `out`, which can reallocate.
void ChaCha20Poly1305::seal(std::span<const unsigned char, kAeadNonceSize> nonce, std::string_view plaintext,
                            std::string& out, std::string_view associated_data) {
  auto* context = static_cast<EVP_CIPHER_CTX*>(encrypt_);
  // Null cipher and key keep those set by the constructor; the new nonce starts a fresh message.
  require(EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) == 1);
  int ignored = 0;
  if (!associated_data.empty()) {
    require(EVP_EncryptUpdate(context, nullptr, &ignored, u8(associated_data),
                              static_cast<int>(associated_data.size())) == 1);
  }
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kAeadTagSize);
  auto* target = reinterpret_cast<unsigned char*>(out.data() + start);
  int written = 0;
  if (!plaintext.empty()) {
    require(EVP_EncryptUpdate(context, target, &written, u8(plaintext), static_cast<int>(plaintext.size())) == 1);
  }
  int tail = 0;
  // A stream cipher holds nothing back, so Final adds no bytes and the lengths must match. The tag
  // can be read only after it.
  require(EVP_EncryptFinal_ex(context, target + written, &tail) == 1);
  require(static_cast<std::size_t>(written + tail) == plaintext.size());
  require(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                              target + plaintext.size()) == 1);
}

// Appends the plaintext to `out` on success. On a failed tag `out` is cut back to its old length,
// so a caller such as Decryptor::next can try the same bytes again with another nonce.
bool ChaCha20Poly1305::open(std::span<const unsigned char, kAeadNonceSize> nonce, std::string_view sealed,
                            std::string& out, std::string_view associated_data) {
  if (sealed.size() < kAeadTagSize) return false;
  auto* context = static_cast<EVP_CIPHER_CTX*>(decrypt_);
  require(EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) == 1);
  int ignored = 0;
  if (!associated_data.empty()) {
    require(EVP_DecryptUpdate(context, nullptr, &ignored, u8(associated_data),
                              static_cast<int>(associated_data.size())) == 1);
  }
  const std::size_t body = sealed.size() - kAeadTagSize;
  const std::size_t start = out.size();
  out.resize(start + body);
  auto* target = reinterpret_cast<unsigned char*>(out.data() + start);
  int written = 0;
  if (body > 0 && EVP_DecryptUpdate(context, target, &written, u8(sealed), static_cast<int>(body)) != 1) {
    wipe(target, body);
    out.resize(start);
    return false;
  }
  unsigned char tag[kAeadTagSize];
  // OpenSSL takes the tag through a non-const pointer, hence the copy. It must be set before
  // Final, which does the comparison; until then the decrypted bytes in `out` are unproven.
  std::copy_n(u8(sealed) + body, kAeadTagSize, tag);
  require(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), tag) == 1);
  int tail = 0;
  if (EVP_DecryptFinal_ex(context, target + written, &tail) != 1) {
    // Unauthenticated plaintext never leaves.
    wipe(target, body);
    out.resize(start);
    return false;
  }
  return true;
}

Bytes32 x25519_public_key(std::string_view private_key) {
  // The qualified name is needed because the parameter hides the helper of the same name.
  const Pkey key = crypto::private_key(EVP_PKEY_X25519, private_key);
  return raw_public(key.get());
}

Result<SecretString> x25519(std::string_view private_key, std::string_view peer_public_key) {
  // The peer's key can come from a file, so a wrong length is an error here, while a wrong private
  // key length aborts.
  if (peer_public_key.size() != kKeySize) return VelmoraError::message("X25519 public key must be 32 bytes");
  const Pkey own = crypto::private_key(EVP_PKEY_X25519, private_key);
  const Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(peer_public_key), peer_public_key.size()));
  require(peer != nullptr);
  const PkeyCtx context(EVP_PKEY_CTX_new(own.get(), nullptr));
  require(context != nullptr);
  std::string shared(kKeySize, '\0');
  std::size_t length = shared.size();
  // A peer point of small order gives an all-zero secret whatever the private key is. That is a
  // fault of the input, so a failed derivation is reported below instead of going to require.
  const bool derived = EVP_PKEY_derive_init(context.get()) == 1 && EVP_PKEY_derive_set_peer(context.get(), peer.get()) == 1 &&
                       EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(shared.data()), &length) == 1 &&
                       length == kKeySize;
  // A failed derivation leaves entries in the thread's error queue, which later OpenSSL code on
  // this thread could take for its own.
  ERR_clear_error();
  SecretString secret(std::move(shared));
  // OpenSSL refuses an all-zero result itself; the check stays explicit so no version can let one through.
  if (!derived || constant_time_equal(secret.view(), std::string(kKeySize, '\0'))) {
    return VelmoraError::message("X25519 shared secret is zero");
  }
  return secret;
}

Ed25519Key::Ed25519Key(std::string_view seed) : key_(private_key(EVP_PKEY_ED25519, seed).release()) {}

Ed25519Key::~Ed25519Key() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

Ed25519Key::Ed25519Key(Ed25519Key&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

Ed25519Key& Ed25519Key::operator=(Ed25519Key&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

Bytes32 Ed25519Key::public_key() const { return raw_public(static_cast<EVP_PKEY*>(key_)); }

std::array<unsigned char, kEd25519SignatureSize> Ed25519Key::sign(std::string_view message) const {
  const MdCtx context(EVP_MD_CTX_new());
  require(context != nullptr);
  std::array<unsigned char, kEd25519SignatureSize> signature{};
  std::size_t length = signature.size();
  // No digest is named because Ed25519 does its own hashing. It needs the whole message in one
  // call, so there are no separate update steps.
  require(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1);
  require(EVP_DigestSign(context.get(), signature.data(), &length, u8(message), message.size()) == 1 &&
          length == signature.size());
  return signature;
}

Bytes32 ed25519_public_key(std::string_view seed) { return Ed25519Key(seed).public_key(); }

// Loads the key anew on each call; hold an Ed25519Key to sign many messages.
std::array<unsigned char, kEd25519SignatureSize> ed25519_sign(std::string_view seed, std::string_view message) {
  return Ed25519Key(seed).sign(message);
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kKeySize || signature.size() != kEd25519SignatureSize) return false;
  const Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(public_key), public_key.size()));
  if (!key) {
    ERR_clear_error();
    return false;
  }
  const MdCtx context(EVP_MD_CTX_new());
  require(context != nullptr);
  const bool verified = EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                        EVP_DigestVerify(context.get(), u8(signature), signature.size(), u8(message), message.size()) == 1;
  ERR_clear_error();
  return verified;
}

bool ed25519_is_valid_point(std::string_view encoded) {
  // Decompresses the point without keeping it: y must be below p, and the x² that follows from -x²
  // + y² = 1 + d·x²·y² must have a square root modulo p.
  if (encoded.size() != kKeySize) return false;
  // The encoding is y in little-endian with the sign of x in the top bit.
  unsigned char big_endian[kKeySize];
  // BN_bin2bn reads big-endian, so the bytes are reversed. The sign bit of encoded byte 31 lands
  // in big_endian[0] and is cleared below to leave just y.
  for (std::size_t i = 0; i < kKeySize; ++i) big_endian[i] = static_cast<unsigned char>(encoded[kKeySize - 1 - i]);
  const bool x_sign = (big_endian[0] & 0x80) != 0;
  big_endian[0] &= 0x7f;

  const std::unique_ptr<BN_CTX, BnCtxFree> context(BN_CTX_new());
  require(context != nullptr);
  const auto number = [] {
    Bn n(BN_new());
    require(n != nullptr);
    return n;
  };
  Bn p = number(), y = number(), d = number(), y2 = number(), u = number(), v = number(), x2 = number(),
     scratch = number();
  // p = 2^255 - 19
  require(BN_set_word(p.get(), 1) == 1 && BN_lshift(p.get(), p.get(), 255) == 1 && BN_sub_word(p.get(), 19) == 1);
  require(BN_bin2bn(big_endian, kKeySize, y.get()) != nullptr);
  // A y of p or more would be a second encoding of a smaller value, as p + 1 is of 1, so it is
  // refused.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = -121665 / 121666 mod p
  require(BN_set_word(scratch.get(), 121666) == 1);
  require(BN_mod_inverse(d.get(), scratch.get(), p.get(), context.get()) != nullptr);
  require(BN_set_word(scratch.get(), 121665) == 1 && BN_mod_mul(d.get(), d.get(), scratch.get(), p.get(), context.get()) == 1);
  require(BN_mod_sub(d.get(), p.get(), d.get(), p.get(), context.get()) == 1);
  // x² = (y² - 1) / (d·y² + 1)
  require(BN_mod_sqr(y2.get(), y.get(), p.get(), context.get()) == 1);
  // scratch is set to 1 here, and the computation of v below relies on it.
  require(BN_copy(u.get(), y2.get()) != nullptr && BN_set_word(scratch.get(), 1) == 1 &&
          BN_mod_sub(u.get(), u.get(), scratch.get(), p.get(), context.get()) == 1);
  require(BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), context.get()) == 1 &&
          BN_mod_add(v.get(), v.get(), scratch.get(), p.get(), context.get()) == 1);
  // v is never zero: -1/d is not a square modulo p.
  require(BN_mod_inverse(v.get(), v.get(), p.get(), context.get()) != nullptr);
  require(BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), context.get()) == 1);
  // Zero has no negative, so x = 0 with the sign bit set is refused. With y = 1, u and x² are 0: a
  // byte 1 followed by 31 zero bytes passes, and the same with the last byte's top bit set fails.
  if (BN_is_zero(x2.get())) return !x_sign;
  // The result is null when x² is not a square. Otherwise both r and p - r are roots, so either
  // sign bit is valid and needs no check.
  Bn root(BN_mod_sqrt(nullptr, x2.get(), p.get(), context.get()));
  ERR_clear_error();
  return root != nullptr;
}

Result<SecretString> random_secret(std::size_t size) {
  // The bytes are drawn straight into the secret's own storage, so this function leaves no second
  // copy. If the random source fails, its error is returned and no secret is.
  SecretString secret(std::string(size, '\0'));
  TRY(platform::fill_random(std::span(secret.mutable_bytes(), secret.size())));
  return secret;
}

}  // namespace velmora::crypto
