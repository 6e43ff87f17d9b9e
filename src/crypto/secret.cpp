/*
 * Clears secret memory through OpenSSL, and builds on that the assignments, which wipe the old
 * text before replacing it.
 */
#include "crypto/secret.hpp"

#include <openssl/crypto.h>

namespace velmora::crypto {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) noexcept {
  // The whole buffer: a shorter text may have left secret bytes past its end.
  text.resize(text.capacity());
  // The resize above stays within the capacity, so it cannot reallocate and leave an uncleared
  // buffer behind.
  wipe(text.data(), text.size());
  text.clear();
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    wipe(text_);
    text_ = other.text_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    text_ = std::move(other.text_);
    // Moving a short string copies its inline buffer, so the source can still hold the bytes.
    wipe(other.text_);
  }
  return *this;
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // An empty view may carry a null pointer, so it never reaches the memory comparison.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool operator==(const SecretString& a, const SecretString& b) noexcept { return constant_time_equal(a.text_, b.text_); }

}  // namespace velmora::crypto
