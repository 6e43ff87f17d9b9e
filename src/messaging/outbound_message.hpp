#pragma once
// The one form in which a notification travels to a channel, its validated identity, and the
// channel interface.
//
// ChannelKind (canonical order = declaration order): native_macos, telegram, webex, teams,
// broadcast. Broadcast names no single channel but every enabled one; it never owns an outbox
// record, a claim or an admission.
//
// CanonicalNotificationEventId holds one of exactly two forms, kept unchanged (no trimming, no
// case change): a generic id, a lowercase UUID of 36 characters (hyphens at 8, 13, 18, 23; the
// version and variant digits are not checked), or a lifecycle id, "lifecycle-" and 64 lowercase
// hexadecimal digits (74 characters).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/event_vocabulary.hpp"
#include "error/result.hpp"

namespace velmora::messaging {

enum class ChannelKind : std::uint8_t { NativeMacos, Telegram, Webex, Teams, Broadcast };

// The four channels that own records, in canonical order.
inline constexpr std::array<ChannelKind, 4> kAdapterChannels = {ChannelKind::NativeMacos, ChannelKind::Telegram,
                                                                ChannelKind::Webex, ChannelKind::Teams};

// "native_macos", "telegram", "webex", "teams", "broadcast".
std::string_view wire_name(ChannelKind kind) noexcept;
// The channel of an exact wire name (broadcast included); nothing for any other text.
std::optional<ChannelKind> channel_kind_from_wire(std::string_view name) noexcept;

// "lifecycle-" followed by exactly 64 characters from 0-9 and a-f.
bool is_lifecycle_event_id(std::string_view text) noexcept;
// 36 characters, "-" at 8, 13, 18 and 23, 0-9 or a-f everywhere else.
bool is_canonical_lowercase_uuid(std::string_view text) noexcept;

class CanonicalNotificationEventId {
 public:
  // The text when it has one of the two forms; otherwise the Message
  // "canonical notification event id is invalid".
  static Result<CanonicalNotificationEventId> parse(std::string text);
  // A fresh version-4 lowercase UUID from the kernel's random source.
  static CanonicalNotificationEventId new_generic();

  bool is_lifecycle() const noexcept { return is_lifecycle_event_id(text_); }
  const std::string& text() const noexcept { return text_; }

  bool operator==(const CanonicalNotificationEventId&) const = default;

 private:
  explicit CanonicalNotificationEventId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Every member but `body` is optional; an absent member differs from a present empty one.
struct OutboundMessage {
  std::optional<std::string> title;
  std::optional<std::string> message;
  std::string body;
  std::optional<std::string> telegram_body_html;
  std::optional<std::string> source;
  std::optional<bridge::MonitoringEventType> event_type;
  std::optional<bridge::EventLevel> level;
  std::optional<std::string> project_name;
  std::optional<std::string> project_root;
  std::optional<std::string> application_name;
  std::optional<std::string> log_path;
  std::optional<std::string> timestamp;
  std::optional<std::string> correlation_id;
  std::optional<std::string> event_id;
  std::optional<std::string> details;
  ChannelKind channel = ChannelKind::Broadcast;

  bool operator==(const OutboundMessage&) const = default;
};

// What a channel receives for one send: the parsed identity and the message it came from.
struct CanonicalOutboundMessage {
  CanonicalNotificationEventId event_id;
  const OutboundMessage& message;
};

// The canonical form of a message: "canonical notification event id is missing" without an
// event id, else the parse error of its id.
Result<CanonicalOutboundMessage> canonical(const OutboundMessage& message);

// A notification channel. Implementations are shared between threads and send concurrently;
// one send is one delivery attempt (no retry inside), blocking the calling thread at most for the
// channel's HTTP time-out.
class Messenger {
 public:
  virtual ~Messenger() = default;
  virtual Status send(const CanonicalOutboundMessage& message) const = 0;
};

}  // namespace velmora::messaging
