// Database capability names.

#include "ide_discovery/database_capability.hpp"

namespace velmora::ide_discovery {

// The unsupported case shares the final return with any value outside the enumerators, so some
// text is always returned.
std::string_view to_string(IdeDiscoveryDatabaseBackend backend) noexcept {
  switch (backend) {
    case IdeDiscoveryDatabaseBackend::sql_server:
      return "sql_server";
    case IdeDiscoveryDatabaseBackend::h2_file:
      return "h2_file";
    case IdeDiscoveryDatabaseBackend::unsupported:
      break;
  }
  return "unsupported";
}

// Matches exactly and by case: "h2_file" is accepted while "H2File" gives nullopt. An unknown name
// thus stays distinct from the valid value unsupported.
std::optional<IdeDiscoveryDatabaseBackend> database_backend_from_string(std::string_view text) noexcept {
  if (text == "sql_server") return IdeDiscoveryDatabaseBackend::sql_server;
  if (text == "h2_file") return IdeDiscoveryDatabaseBackend::h2_file;
  if (text == "unsupported") return IdeDiscoveryDatabaseBackend::unsupported;
  return std::nullopt;
}

// These spellings differ from the to_string names, and database_backend_from_string does not read
// them back.
std::string_view diagnostic_text(IdeDiscoveryDatabaseBackend backend) noexcept {
  switch (backend) {
    case IdeDiscoveryDatabaseBackend::sql_server:
      return "SqlServer";
    case IdeDiscoveryDatabaseBackend::h2_file:
      return "H2File";
    case IdeDiscoveryDatabaseBackend::unsupported:
      break;
  }
  return "Unsupported";
}

}  // namespace velmora::ide_discovery
