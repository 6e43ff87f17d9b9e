#pragma once
// The words a user reads for a lifecycle event: a plain text (the outbound message's body) and a
// Telegram HTML text, from the event's type, message, details, project name and project root and
// the monitoring settings (detailed messages per project, company overrides). The company comes
// from an override or the project's logo; detailed texts show the project's Git branch in
// backquotes. The event's Application, log path, source, level, timestamp and correlation id
// never appear.
//
// Plain text: the repair and port events are their message alone; otherwise the headline of the
// type (followed, in detailed texts of build_failed, startup_failed and server_error with
// non-blank details, by "\n" or " \n" and the trimmed details), after "{company} {project}: "
// (not detailed) or "{company} {project} `{branch}` " (detailed), each item left out when empty.
// Nothing here fails; the reads of the logo folder, the Git files and the canonical root are
// blocking file reads on the caller's thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/monitoring_config.hpp"
#include "monitoring/monitoring_event.hpp"

namespace velmora::monitoring {

struct NotificationCompanyMetadata {
  std::string company_name;               // trimmed, never empty
  std::optional<std::string> company_id;  // chooses a custom emoji

  bool operator==(const NotificationCompanyMetadata&) const = default;
};

// `monitoring` may be absent (then detailed, without company).
std::string legacy_notification_body_text(const MonitoringEvent& event, const config::MonitoringConfig* monitoring);
std::string telegram_notification_body_html(const MonitoringEvent& event, const config::MonitoringConfig& monitoring);

// The five markup characters escaped for Telegram HTML.
std::string escape_telegram_html(std::string_view text);

// The company of a project: an override (by the trimmed root, else by its canonical path; a
// blank value found by the root ends the search), else the project's logo.
std::optional<NotificationCompanyMetadata> notification_company_metadata(
    const std::optional<std::string>& project_root, const std::map<std::string, std::string>& company_overrides);

// Lower-cased ASCII letters and digits, every run of anything else one "_", "_" trimmed.
std::string normalize_legacy_company_id(std::string_view text);

}  // namespace velmora::monitoring
