#include "digest/sha256_hasher.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

namespace velmora::digest {
namespace {

// SHA-256 over memory only fails when the library itself is broken.
void check(int rc) {
  if (rc != 1) std::abort();
}

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// The algorithm fetched once: EVP_sha256() makes every initialisation look it up in the
// library's provider tables again, which costs a short line more than hashing it.
const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const fetched = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md != nullptr ? md : EVP_sha256();
  }();
  return fetched;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int length = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, sha256_algorithm(), nullptr));
  if (length != out.size()) std::abort();
  return out;
}

Sha256Hasher::Sha256Hasher() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) std::abort();
  check(EVP_DigestInit_ex(ctx(context_), sha256_algorithm(), nullptr));
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx(context_)); }

Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx(context_));
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

void Sha256Hasher::update(std::string_view bytes) {
  if (context_ == nullptr) {  // moved from: start a fresh hash rather than crash
    context_ = EVP_MD_CTX_new();
    if (context_ == nullptr) std::abort();
    check(EVP_DigestInit_ex(ctx(context_), sha256_algorithm(), nullptr));
  }
  if (!bytes.empty()) check(EVP_DigestUpdate(ctx(context_), bytes.data(), bytes.size()));
}

Sha256Digest Sha256Hasher::finish() {
  update({});
  Sha256Digest out{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(ctx(context_), out.data(), &length));
  if (length != out.size()) std::abort();
  check(EVP_DigestInit_ex(ctx(context_), sha256_algorithm(), nullptr));
  return out;
}

Sha256Hasher Sha256Hasher::clone() const {
  Sha256Hasher copy;
  if (context_ != nullptr) check(EVP_MD_CTX_copy_ex(ctx(copy.context_), ctx(context_)));
  return copy;
}

std::string to_hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace velmora::digest
