#pragma once
// The field table of the outbox payload, shared by the outbox records and the admission
// manifests that embed the same payload. Include from .cpp files only (it brings in the JSON
// library).

#include "bridge/event_codecs.hpp"
#include "json/fields.hpp"
#include "monitoring/adapter_outbox.hpp"

namespace velmora::monitoring {

inline constexpr auto kAdapterPayloadFields = json::strict(json::record<AdapterDeliveryOutboxPayload>(
    "struct AdapterDeliveryOutboxPayload", json::nullable("title", &AdapterDeliveryOutboxPayload::title),
    json::defaulted("message", &AdapterDeliveryOutboxPayload::message),
    json::required("body", &AdapterDeliveryOutboxPayload::body),
    json::required("source", &AdapterDeliveryOutboxPayload::source),
    json::required("event_type", &AdapterDeliveryOutboxPayload::event_type, bridge::MonitoringEventTypeCodec{}),
    json::required("level", &AdapterDeliveryOutboxPayload::level, bridge::EventLevelCodec{}),
    json::nullable("project_name", &AdapterDeliveryOutboxPayload::project_name),
    json::nullable("project_root", &AdapterDeliveryOutboxPayload::project_root),
    json::nullable("application_name", &AdapterDeliveryOutboxPayload::application_name),
    json::nullable("log_path", &AdapterDeliveryOutboxPayload::log_path),
    json::nullable("timestamp", &AdapterDeliveryOutboxPayload::timestamp),
    json::nullable("correlation_id", &AdapterDeliveryOutboxPayload::correlation_id),
    json::nullable("details", &AdapterDeliveryOutboxPayload::details)));

}  // namespace velmora::monitoring
