#pragma once
// The fields that name one exact server instance, shared by the records that prove something
// about it (the login readiness stamp, the server-ready notification marker): written and read
// in this order, before each record's own fields.

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "json/decode.hpp"

namespace velmora::process_scan {

template <class Record>
void write_server_instance_fields(nlohmann::ordered_json& document, const Record& record) {
  document["schema_version"] = record.schema_version;
  document["project_root_key"] = record.project_root_key;
  document["application_name"] = record.application_name;
  document["port"] = record.port;
  document["pid"] = record.pid;
  document["process_instance_id"] = record.process_instance_id;
  document["environment_property"] = record.environment_property;
  document["environment_value"] = record.environment_value;
}

template <class Record>
Status read_server_instance_fields(const json::Object& object, Record& record) {
  record.schema_version = TRY(object.required("schema_version", json::read_string));
  record.project_root_key = TRY(object.required("project_root_key", json::read_string));
  record.application_name = TRY(object.required("application_name", json::read_string));
  record.port = TRY(object.required("port", json::read_u16));
  record.pid = TRY(object.required("pid", json::read_u32));
  record.process_instance_id = TRY(object.required("process_instance_id", json::read_string));
  record.environment_property = TRY(object.required("environment_property", json::read_string));
  record.environment_value = TRY(object.required("environment_value", json::read_string));
  return ok();
}

}  // namespace velmora::process_scan
