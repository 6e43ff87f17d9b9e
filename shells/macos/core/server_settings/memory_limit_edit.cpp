/*
 * Converts between typed decimal gigabytes and a byte count using integer arithmetic only, so no
 * digit is lost to rounding. Parsing checks the shape and length of the text before it converts,
 * then the range of the result. The two formatters share one helper and differ in unit and digit
 * grouping.
 */
#include "server_settings/memory_limit_edit.hpp"

#include <vector>

#include "text/text.hpp"

namespace velmora::mac {

namespace {

std::string grouped(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three: 1234567 gets one with 6
    // and with 3 left, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The unit must be ten to the power of places; otherwise the padding count is wrong or wraps
// around.
std::string decimal(std::uint64_t value, std::uint64_t unit, std::size_t places, bool grouping) {
  const std::uint64_t whole = value / unit;
  const std::uint64_t remainder = value - whole * unit;
  std::string out = grouping ? grouped(whole) : std::to_string(whole);
  if (remainder == 0) return out;
  std::string fraction = std::to_string(remainder);
  // Restores the leading zeros the number lost: 1,050,000 bytes in MB leave 50000, padded to
  // "050000" and then trimmed to "1.05".
  fraction.insert(0, places - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return out + "." + fraction;
}

}  // namespace

std::optional<std::uint64_t> IDEApplicationMemoryLimitEdit::parseGB(std::string_view input) {
  std::string text(velmora::text::trim(input));
  for (char& c : text) {
    // A comma is a decimal mark here, so "1,000" means 1 GB, not 1000.
    if (c == ',') c = '.';
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 2) return std::nullopt;
  for (const auto& part : parts) {
    // An empty part rejects blank input as well as ".5" and "4.".
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  }
  if (parts.size() == 2 && parts[1].size() > 9) return std::nullopt;
  std::string wholeDigits = parts[0];
  // For all zeros the search returns npos, and the minimum makes that erase the whole string.
  wholeDigits.erase(0, std::min(wholeDigits.find_first_not_of('0'), wholeDigits.size()));
  // Bounding the length first keeps stoull from throwing on very long input.
  if (wholeDigits.size() > 10) return std::nullopt;
  const std::uint64_t whole = wholeDigits.empty() ? 0 : std::stoull(wholeDigits);
  // Keeps the multiplication below within 64 bits; the exact limit is checked on the sum.
  if (whole > 9'223'372'036ULL) return std::nullopt;
  std::uint64_t fraction = 0;
  if (parts.size() == 2) {
    std::string padded = parts[1];
    // Scales the fraction to bytes: "5" becomes "500000000".
    padded.append(9 - padded.size(), '0');
    fraction = std::stoull(padded);
  }
  const std::uint64_t bytes = whole * 1'000'000'000ULL + fraction;
  if (bytes == 0 || bytes > 9'223'372'036'854'775'807ULL) return std::nullopt;
  return bytes;
}

std::string IDEApplicationMemoryLimitEdit::formatGB(std::uint64_t bytes) {
  // Ungrouped, because parseGB would take a grouping comma for a decimal point.
  return decimal(bytes, 1'000'000'000ULL, 9, false);
}

std::string IDEApplicationMemoryLimitEdit::formatMB(std::uint64_t bytes) {
  return decimal(bytes, 1'000'000ULL, 6, true);
}

}  // namespace velmora::mac
