#pragma once
// Which of sqlcmd's two trust policies a SQL Server target may use: encrypt and validate the
// certificate, or encrypt and trust it, the latter only for a loopback target bound to exactly one
// identifiable local Docker SQL Server container and one database in it. JDBC settings sqlcmd
// cannot honour are refused. The binding is checked again around every use.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "error/result.hpp"

namespace velmora::local_sql_server_tls {

enum class SqlServerTlsPurpose { DatabaseAccessCheck, SqlApply, LiveSchemaCollection };
std::string_view purpose_subject(SqlServerTlsPurpose purpose);

struct LocalSqlServerTargetIdentity {
  std::string container_identity;  // 64 hexadecimal characters
  std::string database_identity;   // the database's GUID, 36 characters
  bool operator==(const LocalSqlServerTargetIdentity&) const = default;
};
// {"container_identity": …, "database_identity": …}
std::string identity_json(const LocalSqlServerTargetIdentity& identity);
Result<LocalSqlServerTargetIdentity> parse_identity_json(std::string_view text);

struct VerifyCertificate {
  bool operator==(const VerifyCertificate&) const = default;
};
struct TrustBoundLocalTarget {
  LocalSqlServerTargetIdentity identity;
  bool operator==(const TrustBoundLocalTarget&) const = default;
};
// sqlcmd gets "-N" for both, and "-C" too for a bound local target.
using SqlServerTlsMode = std::variant<VerifyCertificate, TrustBoundLocalTarget>;

// The one local Docker SQL Server container published on `port` and `database` in it.
class LocalSqlServerTargetInspector {
 public:
  virtual ~LocalSqlServerTargetInspector() = default;
  virtual Result<LocalSqlServerTargetIdentity> inspect(std::uint16_t port, std::string_view database) const = 0;
};

// The engine's inspector: the local restore-target inspection through the `docker` program
// (defined with that inspection in project_database_transfer); when it fails, a
// trustServerCertificate=true target is refused.
class DockerLocalSqlServerTargetInspector final : public LocalSqlServerTargetInspector {
 public:
  Result<LocalSqlServerTargetIdentity> inspect(std::uint16_t port, std::string_view database) const override;
};

Result<SqlServerTlsMode> resolve_sql_server_tls_mode(std::string_view jdbc_url, std::string_view host,
                                                     std::uint16_t port, std::string_view database,
                                                     SqlServerTlsPurpose purpose,
                                                     const LocalSqlServerTargetInspector& inspector);

Status validate_local_target_identity(const LocalSqlServerTargetIdentity& identity, SqlServerTlsPurpose purpose);

// `moment` ends the messages ("immediately before SQL execution", …).
Status revalidate_bound_local_sql_server_target(const SqlServerTlsMode& mode, std::uint16_t port,
                                                std::string_view database, SqlServerTlsPurpose purpose,
                                                std::string_view moment,
                                                const LocalSqlServerTargetInspector& inspector);

// SHA-256 of the domain tag followed by the value, in lower-case hexadecimal.
std::string identity_sha256(std::string_view domain_tag, std::string_view value);
// The two tags the SQL apply jobs record an identity's digests under.
inline constexpr std::string_view kContainerIdentityTag{"velmora:sql-server-container-identity:v1\0", 41};
inline constexpr std::string_view kDatabaseIdentityTag{"velmora:sql-server-database-identity:v1\0", 40};

}  // namespace velmora::local_sql_server_tls
