#pragma once
// The fields that name one exact server instance, shared by the records that prove something
// about it (the login readiness stamp, the server-ready notification marker): written and read
// in this order, before each record's own fields. Include from those records' .cpp files only
// (it brings in the JSON library).

#include "json/fields.hpp"

namespace velmora::process_scan {

// clang-format off
template <class Record>
constexpr auto server_instance_fields() {
  return json::fields(
      json::required("schema_version", &Record::schema_version),
      json::required("project_root_key", &Record::project_root_key),
      json::required("application_name", &Record::application_name),
      json::required("port", &Record::port),
      json::required("pid", &Record::pid),
      json::required("process_instance_id", &Record::process_instance_id),
      json::required("environment_property", &Record::environment_property),
      json::required("environment_value", &Record::environment_value));
}
// clang-format on

}  // namespace velmora::process_scan
