#pragma once
// Integers read from text: the one parser behind the pids, ports, counts and sizes the engine
// reads from /proc, tools' output, files and command lines. Sites differ only in whether a
// leading "+" is accepted, so that choice is spelled out at each call.

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace velmora::text {

// Whether a leading "+" may stand before the digits.
enum class PlusSign { refused, accepted };

// True when `s` is one or more ASCII digits and nothing else.
constexpr bool is_ascii_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The whole of `s` as a decimal T: ASCII digits (leading zeros allowed) after at most one
// sign, "-" only when T is signed, "+" only when `plus` accepts it. Nothing for empty text, a
// lone sign, any other byte (white space included) or a value outside T.
template <std::integral T>
requires(!std::same_as<T, bool>) std::optional<T> parse_decimal(std::string_view s, PlusSign plus = PlusSign::refused)
noexcept {
  std::string_view number = s;  // what is converted: the digits, with a "-" kept
  std::string_view digits = s;
  if (plus == PlusSign::accepted && s.starts_with('+')) {
    number = digits = s.substr(1);
  } else if (std::is_signed_v<T> && s.starts_with('-')) {
    digits = s.substr(1);
  }
  if (!is_ascii_digits(digits)) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// The run of ASCII digits at the start of `s` as a T, removed from `s`. Nothing, with `s`
// unchanged, when `s` does not start with a digit or the run does not fit in T.
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) std::optional<T> take_decimal(std::string_view& s)
noexcept {
  std::size_t length = 0;
  while (length < s.size() && s[length] >= '0' && s[length] <= '9') ++length;
  const auto value = parse_decimal<T>(s.substr(0, length));
  if (value) s.remove_prefix(length);
  return value;
}

// The whole of `s` as an unsigned T written in `base` (2 to 36; letters in either case, no
// sign and no "0x"-style prefix). Nothing for empty text, any other byte or a value outside T.
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) std::optional<T> parse_unsigned_in_base(std::string_view s, int base)
noexcept {
  if (s.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace velmora::text
