#pragma once
// The JSON table of a bound local container's identity, for every record that stores one. Include
// from those records' .cpp files only (it brings in the JSON library).

#include "json/fields.hpp"
#include "local_sql_server_tls/tls_policy.hpp"

namespace velmora::local_sql_server_tls {

inline constexpr auto kIdentityFields = json::record<LocalSqlServerTargetIdentity>(
    "struct LocalSqlServerTargetIdentity",
    json::required("container_identity", &LocalSqlServerTargetIdentity::container_identity),
    json::required("database_identity", &LocalSqlServerTargetIdentity::database_identity));

}  // namespace velmora::local_sql_server_tls
