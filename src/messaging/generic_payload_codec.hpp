/*
 * Ties each member of GenericNotificationPayload to its JSON key in one compile-time table, so
 * that code writing the payload and code reading it use the same names. Only `body` is entered as
 * required; the other thirteen are nullable, matching their std::optional members. A field added
 * to the struct needs an entry here too, or this table does not carry it.
 */
#pragma once
// The field table of the generic payload, shared by the payload and the generic manifest. Include
// from .cpp files only.

#include "bridge/event_codecs.hpp"
#include "json/fields.hpp"
#include "messaging/generic_payload.hpp"

namespace velmora::messaging {

// The two enum members, event_type and level, pass a codec; the string members need none.
inline constexpr auto kGenericPayloadFields = json::strict(json::record<GenericNotificationPayload>(
    "struct GenericNotificationPayload", json::nullable("title", &GenericNotificationPayload::title),
    json::nullable("message", &GenericNotificationPayload::message),
    json::required("body", &GenericNotificationPayload::body),
    json::nullable("telegram_body_html", &GenericNotificationPayload::telegram_body_html),
    json::nullable("source", &GenericNotificationPayload::source),
    json::nullable("event_type", &GenericNotificationPayload::event_type, bridge::MonitoringEventTypeCodec{}),
    json::nullable("level", &GenericNotificationPayload::level, bridge::EventLevelCodec{}),
    json::nullable("project_name", &GenericNotificationPayload::project_name),
    json::nullable("project_root", &GenericNotificationPayload::project_root),
    json::nullable("application_name", &GenericNotificationPayload::application_name),
    json::nullable("log_path", &GenericNotificationPayload::log_path),
    json::nullable("timestamp", &GenericNotificationPayload::timestamp),
    json::nullable("correlation_id", &GenericNotificationPayload::correlation_id),
    json::nullable("details", &GenericNotificationPayload::details)));

}  // namespace velmora::messaging
