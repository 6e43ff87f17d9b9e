/*
 * Checks a whole page of security events first, then delivers them one at a time as system
 * notifications, saving the cursor as it goes. One bad event rejects the page before anything is
 * shown. Since progress is saved after each delivery, a later run that starts from the saved
 * cursor continues behind the last event delivered.
 */
#include "account_client/security_notification_page_processor.hpp"

#include <vector>

#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

std::optional<SystemNotificationMessage> AccountSecurityNotificationPageProcessor::message(
    const AccountSecurityNotificationEvent& event) {
  // The id must already be in canonical form; an upper-case UUID is refused, not converted.
  const auto canonical = canonicalLowercaseUUID(event.id);
  if (!canonical || *canonical != event.id || !SystemNotificationMessage::isCanonicalEventIdentifier(event.id)) {
    return std::nullopt;
  }
  const std::string_view trimmed = text::trim(event.title);
  // The fallback title serves direct callers, because `process` rejects a blank title itself.
  const std::string title = trimmed.empty() ? std::string("Velmora") : unicode::characterPrefix(trimmed, 120);
  return SystemNotificationMessage{event.id, title, event.body, SystemNotificationInterruptionLevel::active};
}

// The page and the callbacks are taken by value, so they live in the coroutine and survive its
// suspensions.
Async<std::expected<std::int64_t, AccountSecurityNotificationPageFailure>> AccountSecurityNotificationPageProcessor::process(
    AccountSecurityNotificationEventListResponse page, std::int64_t afterCursor, TaskHandle task,
    std::function<bool()> isCurrent, Deliver deliver, std::function<void(std::int64_t)> persistCursor) {
  using Result = std::expected<std::int64_t, AccountSecurityNotificationPageFailure>;
  const Result invalid = std::unexpected(AccountClientError(AccountClientError::Kind::invalidServerResponse));
  if (page.events.size() > maximumPageEvents || page.nextCursor < afterCursor) co_return invalid;

  struct Admitted {
    std::int64_t cursor;
    SystemNotificationMessage message;
  };
  std::vector<Admitted> admitted;
  std::int64_t previous = afterCursor;
  for (const auto& event : page.events) {
    auto notification = message(event);
    // Cursors must rise strictly and stay within the page. After 10 with a next cursor of 15, the
    // events 11 and 15 pass, while a second 11 or a 16 rejects the page.
    if (event.cursor <= previous || event.cursor > page.nextCursor || !notification ||
        text::trim(event.title).empty() || text::trim(event.body).empty()) {
      co_return invalid;
    }
    admitted.push_back({event.cursor, std::move(*notification)});
    previous = event.cursor;
  }

  for (auto& event : admitted) {
    // Tested again before each delivery, because the state can change while the previous one is
    // awaited.
    if (task->isCancelled() || !isCurrent()) co_return std::unexpected(AccountSecurityNotificationPollCancelled{});
    auto delivery = deliver(std::move(event.message));
    const auto delivered = co_await delivery;
    if (!delivered) co_return std::unexpected(delivered.error());
    // Saved only after a successful delivery: a stop in between can repeat a notification but not
    // lose it.
    persistCursor(event.cursor);
  }
  // The page's cursor can lie beyond its last event, and an empty page has no other save.
  persistCursor(page.nextCursor);
  co_return page.nextCursor;
}

}  // namespace velmora::mac
