#pragma once
// Secret bytes that are wiped when they go: seeds, age identities, stored secrets. The wipe is
// OpenSSL's cleanse, which the compiler cannot drop as a dead store.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::crypto {

// Overwrites the bytes with zeros.
void wipe(void* data, std::size_t size) noexcept;
// Overwrites the whole capacity of the string and empties it.
void wipe(std::string& text) noexcept;

// A text holding secret bytes: copies are independent and every copy is wiped when destroyed,
// assigned over or moved from. Compared in constant time.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string text) noexcept : text_(std::move(text)) {}
  explicit SecretString(std::string_view text) : text_(text) {}
  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(text_); }

  std::string_view view() const noexcept { return text_; }
  const std::string& str() const noexcept { return text_; }
  const char* data() const noexcept { return text_.data(); }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  const unsigned char* bytes() const noexcept { return reinterpret_cast<const unsigned char*>(text_.data()); }
  // For filling in place (a random draw); the size stays.
  unsigned char* mutable_bytes() noexcept { return reinterpret_cast<unsigned char*>(text_.data()); }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept;

 private:
  std::string text_;
};

// Constant-time equality of two byte strings of the same length (false for different lengths).
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace velmora::crypto
