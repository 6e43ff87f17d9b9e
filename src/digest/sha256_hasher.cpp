#include "digest/sha256_hasher.hpp"

// The direct SHA-256 routines, not EVP: an EVP digest fetches its algorithm through the
// library's provider tables, and the first fetch in a process loads the configuration and
// builds those tables, which costs an engine run 1 to 2 ms before the first byte is hashed.
// The digests are the same. OpenSSL 3 marks these routines deprecated, not removed.
#include <openssl/sha.h>

#include <cstdlib>
#include <utility>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace velmora::digest {
namespace {

// SHA-256 over memory only fails when the library itself is broken.
void check(int rc) {
  if (rc != 1) std::abort();
}

SHA256_CTX* ctx(void* p) { return static_cast<SHA256_CTX*>(p); }

SHA256_CTX* fresh_context() {
  auto* context = new SHA256_CTX;
  check(SHA256_Init(context));
  return context;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  SHA256_CTX context;
  check(SHA256_Init(&context));
  check(SHA256_Update(&context, bytes.data(), bytes.size()));
  Sha256Digest out{};
  check(SHA256_Final(out.data(), &context));
  return out;
}

Sha256Hasher::Sha256Hasher() : context_(fresh_context()) {}

Sha256Hasher::~Sha256Hasher() { delete ctx(context_); }

Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    delete ctx(context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

void Sha256Hasher::update(std::string_view bytes) {
  if (context_ == nullptr) context_ = fresh_context();  // moved from: start a fresh hash rather than crash
  if (!bytes.empty()) check(SHA256_Update(ctx(context_), bytes.data(), bytes.size()));
}

Sha256Digest Sha256Hasher::finish() {
  update({});
  Sha256Digest out{};
  check(SHA256_Final(out.data(), ctx(context_)));
  check(SHA256_Init(ctx(context_)));
  return out;
}

Sha256Hasher Sha256Hasher::clone() const {
  Sha256Hasher copy;
  if (context_ != nullptr) *ctx(copy.context_) = *ctx(context_);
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

#pragma GCC diagnostic pop
