/*
 * Maps channel kinds to and from wire names and decides which texts count as a notification's
 * identity. The id's constructor is private, so an id made from text has either passed parse or
 * been generated by new_generic. canonical() is the step before Messenger::send: it pairs the
 * parsed id with its message.
 */
#include "messaging/outbound_message.hpp"

#include <array>

#include "platform/random.hpp"
#include "text/hex.hpp"

namespace velmora::messaging {
namespace {

// Indexed by the enum's numeric value in both directions, so the order must follow ChannelKind's
// declaration: Telegram is 1 and reads "telegram".
constexpr std::array<std::string_view, 5> kWireNames = {"native_macos", "telegram", "webex", "teams", "broadcast"};

}  // namespace

std::string_view wire_name(ChannelKind kind) noexcept { return kWireNames[static_cast<std::size_t>(kind)]; }

std::optional<ChannelKind> channel_kind_from_wire(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kWireNames.size(); ++i) {
    if (kWireNames[i] == name) return static_cast<ChannelKind>(i);
  }
  return std::nullopt;
}

bool is_lifecycle_event_id(std::string_view text) noexcept {
  constexpr std::string_view kPrefix = "lifecycle-";
  // The size test, 10 + 64 = 74, means the loop below sees exactly 64 characters.
  if (text.size() != kPrefix.size() + 64 || !text.starts_with(kPrefix)) return false;
  for (const char c : text.substr(kPrefix.size())) {
    if (!text::is_lower_hex_digit(c)) return false;
  }
  return true;
}

bool is_canonical_lowercase_uuid(std::string_view text) noexcept { return text::is_canonical_lowercase_uuid(text); }

Result<CanonicalNotificationEventId> CanonicalNotificationEventId::parse(std::string text) {
  if (is_lifecycle_event_id(text) || is_canonical_lowercase_uuid(text)) {
    return CanonicalNotificationEventId(std::move(text));
  }
  return VelmoraError::message("canonical notification event id is invalid");
}

CanonicalNotificationEventId CanonicalNotificationEventId::new_generic() {
  std::array<unsigned char, 16> bytes{};
  while (!platform::fill_random(bytes)) {
    // The kernel's source fails only before it is seeded at boot; try again.
  }
  // Sets the version digit to 4 and the top two variant bits to binary 10, leaving the rest
  // random: 0xab in byte 6 becomes 0x4b, 0xff in byte 8 becomes 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return CanonicalNotificationEventId(std::move(text));
}

Result<CanonicalOutboundMessage> canonical(const OutboundMessage& message) {
  if (!message.event_id) return VelmoraError::message("canonical notification event id is missing");
  auto id = TRY(CanonicalNotificationEventId::parse(*message.event_id));
  // The result keeps a reference to the message, not a copy, so the message must outlive it.
  return CanonicalOutboundMessage{std::move(id), message};
}

}  // namespace velmora::messaging
