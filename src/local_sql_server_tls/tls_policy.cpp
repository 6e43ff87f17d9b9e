/*
 * Decides whether a SQL Server target is verified by certificate or trusted as one local
 * container, and rechecks that binding later. The JDBC properties are parsed once, then the checks
 * run from encryption through certificate overrides to the trust flag, and the inspector is asked
 * only when trust is requested for a loopback host with a database name. The identity it returns
 * is validated before it goes into the mode, and revalidation compares a fresh inspection with
 * that stored identity. Refusals are worded through a shared helper that puts the purpose in
 * front.
 */
#include "local_sql_server_tls/tls_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <cstring>
#include <map>

#include "backup/database_target.hpp"
#include "digest/sha256_hasher.hpp"
#include "json/parse.hpp"
#include "local_sql_server_tls/identity_fields.hpp"
#include "text/text.hpp"

namespace velmora::local_sql_server_tls {
namespace {

// The properties after the URL proper: normalised keys, trimmed values, the later one winning.
std::map<std::string, std::string> jdbc_properties(std::string_view url) {
  std::map<std::string, std::string> properties;
  bool first = true;
  std::size_t start = 0;
  while (start <= url.size()) {
    const std::size_t end = std::min(url.find(';', start), url.size());
    const std::string_view part = url.substr(start, end - start);
    start = end + 1;
    if (std::exchange(first, false)) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    properties[backup::normalize_connection_property_key(part.substr(0, eq))] =
        std::string(text::trim(part.substr(eq + 1)));
  }
  return properties;
}

// The property's value when it exists and is not empty.
const std::string* counted(const std::map<std::string, std::string>& properties, const std::string& key) {
  const auto found = properties.find(key);
  return found == properties.end() || found->second.empty() ? nullptr : &found->second;
}

bool is_loopback(std::string_view host) {
  if (text::ascii_iequals(host, "localhost")) return true;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string literal(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, literal.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, literal.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

VelmoraError fail(SqlServerTlsPurpose purpose, std::string_view rest) {
  return VelmoraError::message(fmt::format("{} {}", purpose_subject(purpose), rest));
}

}  // namespace

std::string_view purpose_subject(SqlServerTlsPurpose purpose) {
  switch (purpose) {
    case SqlServerTlsPurpose::DatabaseAccessCheck:
      return "database access check";
    case SqlServerTlsPurpose::SqlApply:
      return "SQL apply";
    case SqlServerTlsPurpose::LiveSchemaCollection:
      // Leaves the switch for the shared return below, so the function also returns a value for an
      // enumerator outside the list.
      break;
  }
  return "live schema collection";
}

// Writing and reading go through the same field table, so the two cannot disagree on the key
// names.
std::string identity_json(const LocalSqlServerTargetIdentity& identity) {
  return kIdentityFields.write(identity).dump();
}

Result<LocalSqlServerTargetIdentity> parse_identity_json(std::string_view text) {
  const json::Value value = TRY(json::parse(text));
  return kIdentityFields.read(value);
}

Result<SqlServerTlsMode> resolve_sql_server_tls_mode(std::string_view jdbc_url, std::string_view host,
                                                     std::uint16_t port, std::string_view database,
                                                     SqlServerTlsPurpose purpose,
                                                     const LocalSqlServerTargetInspector& inspector) {
  const auto properties = jdbc_properties(jdbc_url);
  // A missing property reads as an empty string, which matches none of the accepted words; absent
  // encryption is therefore refused and absent trust means verification.
  const auto value_of = [&](const std::string& key) {
    const auto found = properties.find(key);
    return found == properties.end() ? std::string() : text::ascii_lower(found->second);
  };
  const std::string encrypt = value_of("encrypt");
  if (encrypt != "1" && encrypt != "yes" && encrypt != "true" && encrypt != "strict" && encrypt != "mandatory") {
    return fail(purpose, "requires encrypt=true (or strict) in the selected SQL Server JDBC target");
  }
  // Brackets are stripped so that "[::1]" compares and parses as "::1".
  std::string_view bare = text::trim(host);
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
  // An override naming the selected host is harmless, so only a different name is refused; an
  // empty one counts as not given.
  if (const auto* name = counted(properties, "hostnameincertificate"); name && !text::ascii_iequals(*name, bare)) {
    return fail(purpose, "rejects a certificate hostname override that differs from the selected host");
  }
  if (counted(properties, "servercertificate") || counted(properties, "truststore")) {
    return fail(purpose,
                "does not accept JDBC-only certificate or trust-store overrides because sqlcmd cannot prove the same "
                "trust policy");
  }
  const std::string trust = value_of("trustservercertificate");
  // Certificate verification is the default, and the inspector is not consulted for it.
  if (trust != "1" && trust != "yes" && trust != "true") return SqlServerTlsMode{VerifyCertificate{}};
  if (!is_loopback(bare)) {
    return fail(purpose,
                "allows trustServerCertificate=true only for an explicit loopback target bound to one local Docker SQL "
                "Server container");
  }
  if (text::trim(database).empty())
    return fail(purpose, "cannot bind a local SQL Server target without a database name");
  auto identity = inspector.inspect(port, database);
  // The inspector's own error is replaced by a message stating what the target must satisfy.
  if (!identity) {
    return fail(purpose,
                "requires exactly one identifiable local Docker SQL Server container and database on the "
                "configured port");
  }
  TRY(validate_local_target_identity(*identity, purpose));
  return SqlServerTlsMode{TrustBoundLocalTarget{std::move(*identity)}};
}

// Requires 64 hexadecimal characters for the container and the 8-4-4-4-12 GUID layout for the
// database, whose dashes fall at indexes 8, 13, 18 and 23. Hexadecimal digits of either case pass.
Status validate_local_target_identity(const LocalSqlServerTargetIdentity& identity, SqlServerTlsPurpose purpose) {
  const std::string& container = identity.container_identity;
  const std::string& guid = identity.database_identity;
  bool valid = container.size() == 64 && std::ranges::all_of(container, is_hex) && guid.size() == 36;
  for (std::size_t i = 0; valid && i < guid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    valid = dash ? guid[i] == '-' : is_hex(guid[i]);
  }
  if (!valid) return fail(purpose, "received an invalid local SQL Server target identity");
  return ok();
}

Status revalidate_bound_local_sql_server_target(const SqlServerTlsMode& mode, std::uint16_t port,
                                                std::string_view database, SqlServerTlsPurpose purpose,
                                                std::string_view moment,
                                                const LocalSqlServerTargetInspector& inspector) {
  const auto* bound = std::get_if<TrustBoundLocalTarget>(&mode);
  // A certificate-verified target has no binding, so there is nothing to inspect again.
  if (bound == nullptr) return ok();
  const auto cannot = [&] {
    return fail(purpose, fmt::format("could not revalidate the bound local SQL Server target {}", moment));
  };
  auto fresh = inspector.inspect(port, database);
  // A failed inspection and a malformed identity give the same message, kept apart from the one
  // for an identity that changed.
  if (!fresh || !validate_local_target_identity(*fresh, purpose)) return cannot();
  // Both parts must match, so a recreated container is noticed even if the port and database name
  // stayed the same.
  if (*fresh != bound->identity) {
    return fail(purpose, fmt::format("local Docker container or database identity changed {}", moment));
  }
  return ok();
}

// Tag and value are hashed as one stream with no separator added, so the tag must mark its own
// end. The tags declared in the header do so with a trailing NUL.
std::string identity_sha256(std::string_view domain_tag, std::string_view value) {
  digest::Sha256Hasher hasher;
  hasher.update(domain_tag);
  hasher.update(value);
  return digest::to_hex(hasher.finish());
}

}  // namespace velmora::local_sql_server_tls
