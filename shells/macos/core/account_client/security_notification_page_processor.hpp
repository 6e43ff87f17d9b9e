#pragma once
// One page of the account's security notification feed turned into system notifications: every
// event of the page is checked first (cursors rising after the one asked for and not beyond the
// page's next cursor, a canonical lower-case UUID as id, a title and a body), all or nothing; then
// each is delivered in order while the poll is still current, its cursor stored after it. Main actor.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <variant>

#include "account_client/account_client_error.hpp"
#include "account_client/account_profile_records.hpp"
#include "notifications/system_notification_delivery.hpp"
#include "support/actor_task.hpp"
#include "support/main_coroutine.hpp"

namespace velmora::mac {

// The poll was cancelled or is no longer the current one.
struct AccountSecurityNotificationPollCancelled {
  bool operator==(const AccountSecurityNotificationPollCancelled&) const = default;
};
using AccountSecurityNotificationPageFailure =
    std::variant<AccountClientError, AccountSecurityNotificationPollCancelled, SystemNotificationDeliveryFailure>;

namespace AccountSecurityNotificationPageProcessor {

inline constexpr std::size_t maximumPageEvents = 100;

// The notification for one event: the event id as identifier, the title trimmed ("Velmora" when
// nothing is left) and cut to 120 characters, the body as sent. None unless the id is a UUID in
// its canonical lower-case text.
std::optional<SystemNotificationMessage> message(const AccountSecurityNotificationEvent& event);

using Deliver = std::function<Async<std::expected<void, SystemNotificationDeliveryFailure>>(SystemNotificationMessage)>;

// The cursor to continue after. An invalid page fails with invalidServerResponse before anything
// is delivered or stored.
Async<std::expected<std::int64_t, AccountSecurityNotificationPageFailure>> process(
    AccountSecurityNotificationEventListResponse page, std::int64_t afterCursor, TaskHandle task,
    std::function<bool()> isCurrent, Deliver deliver, std::function<void(std::int64_t)> persistCursor);

}  // namespace AccountSecurityNotificationPageProcessor

}  // namespace velmora::mac
