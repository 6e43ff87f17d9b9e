/*
 * Draws random tokens, checks names and tokens, and overwrites secret text. Both token builders
 * pass 32-bit values through one character rule, one taking them from a given list and the other
 * from the platform's random source, so the list form reproduces what the random form does with
 * the same values.
 */
#include "project_database_transfer/records.hpp"

#include <openssl/crypto.h>

#include <array>

#include "database_restore/restore_command.hpp"
#include "platform/random.hpp"

namespace velmora::project_database_transfer {

namespace {
constexpr std::string_view token_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The character for one value, or nothing when the value must be drawn again.
std::optional<char> token_character(std::uint32_t value) {
  // The shift leaves 0 to 63 but the alphabet has 62 characters, so 62 and 63 are drawn again,
  // which keeps the characters equally likely. For example 0xF4000000 gives 61 and '9', while
  // 0xF8000000 gives 62 and no character.
  const std::uint32_t top_six = value >> 26;
  if ((value >> 27) == 0x1f) return std::nullopt;
  return token_alphabet[top_six];
}
}  // namespace

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  // Without this test a self-assignment would wipe the text it is meant to keep.
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void SecretText::wipe() noexcept {
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  // The small-string buffer may hold bytes beyond size(); a moved-from string keeps its own.
  if (text_.capacity() > 0) OPENSSL_cleanse(text_.data(), text_.capacity());
  text_.clear();
}

Result<std::string> token_from_values(const std::vector<std::uint32_t>& values, std::size_t length) {
  std::string token;
  token.reserve(length);
  for (const std::uint32_t value : values) {
    if (token.size() == length) break;
    if (const auto c = token_character(value)) token.push_back(*c);
  }
  // Running out of values is an error, never a short token; surplus values are ignored.
  if (token.size() != length) return VelmoraError::message("random token source is exhausted");
  return token;
}

Result<std::string> random_token(std::size_t length) {
  std::string token;
  token.reserve(length);
  while (token.size() < length) {
    std::array<unsigned char, 4> bytes{};
    TRY(platform::fill_random(bytes));
    // The first byte is the most significant, so it alone holds the bits that pick the character:
    // bytes 04 00 00 00 give index 1, 'B'.
    const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    if (const auto c = token_character(value)) token.push_back(*c);
  }
  return token;
}

bool is_ascii_alnum(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// An empty text passes, so a caller that needs a length must check it separately.
bool is_ascii_alnum_text(std::string_view text) noexcept {
  for (const char c : text) {
    if (!is_ascii_alnum(c)) return false;
  }
  return true;
}

Status validate_target_database_name(std::string_view name) {
  if (!database_restore::is_valid_sql_server_database_name(name)) {
    return VelmoraError::message("target database name is invalid");
  }
  return ok();
}

Status validate_database_operation_token(std::string_view token) {
  if (token.size() != 32 || !is_ascii_alnum_text(token)) {
    return VelmoraError::message("database rollback receipt is invalid");
  }
  return ok();
}

}  // namespace velmora::project_database_transfer
