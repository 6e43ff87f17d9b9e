#pragma once
// What the engine can do with one environment's database, as a discovery entry reports it.

#include <optional>
#include <string_view>

namespace velmora::ide_discovery {

enum class IdeDiscoveryDatabaseBackend { sql_server, h2_file, unsupported };

// The JSON form: "sql_server", "h2_file", "unsupported".
std::string_view to_string(IdeDiscoveryDatabaseBackend backend) noexcept;
std::optional<IdeDiscoveryDatabaseBackend> database_backend_from_string(std::string_view text) noexcept;
// The text form of evidence: "SqlServer", "H2File", "Unsupported".
std::string_view diagnostic_text(IdeDiscoveryDatabaseBackend backend) noexcept;

struct IdeDiscoveryDatabaseCapability {
  IdeDiscoveryDatabaseBackend backend = IdeDiscoveryDatabaseBackend::unsupported;
  bool cleanup_sql_supported = false;
  bool restore_supported = false;
  bool operator==(const IdeDiscoveryDatabaseCapability&) const = default;
};

}  // namespace velmora::ide_discovery
