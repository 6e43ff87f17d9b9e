// The SQL Server TLS policy: the JDBC settings sqlcmd can honour, the loopback binding to one local
// container and database, its revalidation, the identity's form, JSON and digests.

#include "local_sql_server_tls/tls_policy.hpp"

#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace velmora;
using namespace velmora::local_sql_server_tls;

namespace {

// Has the accepted form: 64 hex digits for the container and a GUID grouped 8-4-4-4-12 for the
// database. Tests vary one half at a time and keep the other from here.
const LocalSqlServerTargetIdentity kBound{std::string(64, 'a'), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"};

// Answers with whatever identity it holds now, or fails; counts its calls.
class HeldInspector final : public LocalSqlServerTargetInspector {
 public:
  // Reset to nullopt to make the inspection fail, or assign another identity to act out a changed
  // target.
  std::optional<LocalSqlServerTargetIdentity> answer = kBound;
  // Mutable because `inspect` is const in the interface but has to record what it was called with.
  mutable int calls = 0;
  mutable std::uint16_t port = 0;
  mutable std::string database;

  Result<LocalSqlServerTargetIdentity> inspect(std::uint16_t p, std::string_view d) const override {
    // Counted before the failure branch, so a failed inspection still counts as a call.
    ++calls;
    port = p;
    database = std::string(d);
    // The policy is expected to answer with its own wording; this text appears in none of the
    // expected errors.
    if (!answer) return VelmoraError::message("docker: two containers publish 1433");
    return *answer;
  }
};

// How errors begin for the `DatabaseAccessCheck` purpose. The trailing space lets the table below
// hold only the rest of each message.
constexpr std::string_view kSubject = "database access check ";

TEST(SqlServerTlsPolicy, TheUrlDecidesTheModeOrTheRefusal) {
  // `trust` is read only when `error` is empty and tells the two modes apart. `inspected` says
  // whether the inspector may be asked at all; it is false for each refusal, since the settings
  // are judged before the target is looked up.
  struct Case {
    std::string_view url;
    std::string_view host;
    std::string_view database;
    std::string_view error;  // empty: a mode; "trust" in `mode` below
    bool trust;
    bool inspected;
  };
  // Also the answer when the URL says nothing about encryption, as in the first row: leaving it
  // out isn't taken as consent to a default.
  const std::string_view encrypt = "requires encrypt=true (or strict) in the selected SQL Server JDBC target";
  const std::string_view hostname = "rejects a certificate hostname override that differs from the selected host";
  // Only an override with a value is refused; `trustStore=` with nothing after it passes.
  const std::string_view overrides =
      "does not accept JDBC-only certificate or trust-store overrides because sqlcmd cannot prove the same trust "
      "policy";
  const std::string_view loopback =
      "allows trustServerCertificate=true only for an explicit loopback target bound to one local Docker SQL Server "
      "container";
  const std::string_view no_database = "cannot bind a local SQL Server target without a database name";
  const Case cases[] = {
      {"jdbc:sqlserver://localhost:1433;databaseName=pc", "localhost", "pc", encrypt, false, false},
      {"jdbc:sqlserver://localhost;encrypt=optional", "localhost", "pc", encrypt, false, false},
      {"jdbc:sqlserver://localhost;encrypt=false", "localhost", "pc", encrypt, false, false},
      {"jdbc:sqlserver://localhost;encrypt=Strict", "localhost", "pc", "", false, false},
      {"jdbc:sqlserver://localhost;ENCRYPT=yes", "localhost", "pc", "", false, false},
      {"jdbc:sqlserver://h;encrypt=false;Encrypt = mandatory", "h", "pc", "", false, false},  // the later one wins
      {"jdbc:sqlserver://localhost;encrypt=true;hostNameInCertificate=LOCALHOST", " [localhost] ", "pc", "", false,
       false},
      {"jdbc:sqlserver://localhost;encrypt=true;hostNameInCertificate=db.example", "localhost", "pc", hostname, false,
       false},
      {"jdbc:sqlserver://localhost;encrypt=true;hostNameInCertificate=", "localhost", "pc", "", false, false},
      {"jdbc:sqlserver://h;encrypt=true;serverCertificate=/c.pem;trustServerCertificate=false", "h", "pc", overrides,
       false, false},
      {"jdbc:sqlserver://h;encrypt=true;trust_store=/t.jks", "h", "pc", overrides, false, false},
      {"jdbc:sqlserver://h;encrypt=true;trustStore=", "h", "pc", "", false, false},
      {"jdbc:sqlserver://[::1];encrypt=true;trustServerCertificate=true", "[::1]", "pc", "", true, true},
      {"jdbc:sqlserver://127.0.0.2;encrypt=true;trust-server-certificate=YES", "127.0.0.2", "pc", "", true, true},
      {"jdbc:sqlserver://h;encrypt=true;trustServerCertificate=true", "0:0:0:0:0:0:0:1", "pc", "", true, true},
      {"jdbc:sqlserver://h;encrypt=true;trustServerCertificate=true", "10.0.0.5", "pc", loopback, false, false},
      {"jdbc:sqlserver://h;encrypt=true;trustServerCertificate=true", "dbhost", "pc", loopback, false, false},
      {"jdbc:sqlserver://h;encrypt=true;trustServerCertificate=true", "::ffff:127.0.0.1", "pc", loopback, false, false},
      {"jdbc:sqlserver://h;encrypt=true;trustServerCertificate=1", "LocalHost", "  ", no_database, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " / " + std::string(c.host));
    // A new inspector for each row, so that its call count starts from zero.
    HeldInspector inspector;
    const auto mode = resolve_sql_server_tls_mode(c.url, c.host, 1433, c.database,
                                                  SqlServerTlsPurpose::DatabaseAccessCheck, inspector);
    EXPECT_EQ(inspector.calls, c.inspected ? 1 : 0);
    if (!c.error.empty()) {
      // The next line reads the error, which exists only if the call failed.
      ASSERT_FALSE(mode);
      EXPECT_EQ(mode.error().text(), std::string(kSubject) + std::string(c.error));
      continue;
    }
    ASSERT_TRUE(mode) << mode.error().text();
    if (c.trust) {
      // Compares the identity inside the mode as well, so the inspector's answer must be carried
      // over unchanged for later revalidation.
      EXPECT_EQ(*mode, SqlServerTlsMode{TrustBoundLocalTarget{kBound}});
      EXPECT_EQ(inspector.port, 1433);
      EXPECT_EQ(inspector.database, "pc");
    } else {
      EXPECT_EQ(*mode, SqlServerTlsMode{VerifyCertificate{}});
    }
  }
}

TEST(SqlServerTlsPolicy, TheInspectorsAnswerAndItsForm) {
  // Passes every check on the URL and host, so the outcomes below depend on the inspector alone.
  const std::string_view url = "jdbc:sqlserver://localhost;encrypt=true;trustServerCertificate=true";
  HeldInspector inspector;
  inspector.answer.reset();
  EXPECT_EQ(resolve_sql_server_tls_mode(url, "localhost", 1433, "pc", SqlServerTlsPurpose::SqlApply, inspector)
                .error()
                .text(),
            "SQL apply requires exactly one identifiable local Docker SQL Server container and database on the "
            "configured port");
  const std::string invalid = "live schema collection received an invalid local SQL Server target identity";
  // Each identity breaks one half: a container one digit short, one with a `g`, a GUID without
  // hyphens, one a digit short, and one whose last character isn't ASCII. That last has 36
  // characters but 37 bytes in UTF-8.
  for (const auto& identity :
       {LocalSqlServerTargetIdentity{std::string(63, 'a'), kBound.database_identity},
        LocalSqlServerTargetIdentity{std::string(63, 'a') + "g", kBound.database_identity},
        LocalSqlServerTargetIdentity{kBound.container_identity, "0a1b2c3d4e5f607182 93a4b5c6d7e8f9"},
        LocalSqlServerTargetIdentity{kBound.container_identity, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f"},
        LocalSqlServerTargetIdentity{kBound.container_identity, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f\u00e9"}}) {
    inspector.answer = identity;
    EXPECT_EQ(
        resolve_sql_server_tls_mode(url, "localhost", 1433, "pc", SqlServerTlsPurpose::LiveSchemaCollection, inspector)
            .error()
            .text(),
        invalid);
  }
  // Upper and mixed case hex digits are valid in both halves.
  EXPECT_TRUE(validate_local_target_identity(
      {std::string(32, 'F') + std::string(32, '9'), "ABCDEF01-2345-6789-abcd-ef0123456789"},
      SqlServerTlsPurpose::SqlApply));
  // Without a Docker on PATH the engine's own inspector can't bind a target.
  const velmora::testing::ScopedEnv no_docker("PATH", "/nonexistent");
  EXPECT_FALSE(resolve_sql_server_tls_mode(url, "localhost", 1433, "pc", SqlServerTlsPurpose::SqlApply,
                                           DockerLocalSqlServerTargetInspector{}));
}

// Covers the second look at a target after its mode was resolved: the inspector is asked again and
// its answer compared with the identity stored in the mode.
TEST(SqlServerTlsPolicy, ABoundTargetIsCheckedAgain) {
  HeldInspector inspector;
  // Goes unchanged onto the end of the error text, so a caller can say at which point the check
  // failed.
  const std::string_view moment = "immediately before SQL execution";
  EXPECT_TRUE(revalidate_bound_local_sql_server_target(VerifyCertificate{}, 1433, "pc", SqlServerTlsPurpose::SqlApply,
                                                       moment, inspector));
  // A verified certificate binds no local target, so there is nothing to compare and the inspector
  // must not be asked.
  EXPECT_EQ(inspector.calls, 0);
  const SqlServerTlsMode bound = TrustBoundLocalTarget{kBound};
  EXPECT_TRUE(
      revalidate_bound_local_sql_server_target(bound, 1433, "pc", SqlServerTlsPurpose::SqlApply, moment, inspector));
  // The database dropped and created again: a new GUID.
  inspector.answer = LocalSqlServerTargetIdentity{kBound.container_identity, "ffffffff-4e5f-6071-8293-a4b5c6d7e8f9"};
  // The container is still the same here; a new database GUID alone is enough to refuse.
  EXPECT_EQ(
      revalidate_bound_local_sql_server_target(bound, 1433, "pc", SqlServerTlsPurpose::SqlApply, moment, inspector)
          .error()
          .text(),
      "SQL apply local Docker container or database identity changed immediately before SQL execution");
  // Being unable to look is an error of its own, distinct from finding a different identity, and
  // it doesn't pass as unchanged.
  inspector.answer.reset();
  EXPECT_EQ(revalidate_bound_local_sql_server_target(bound, 1433, "pc", SqlServerTlsPurpose::SqlApply,
                                                     "immediately after SQL execution", inspector)
                .error()
                .text(),
            "SQL apply could not revalidate the bound local SQL Server target immediately after SQL execution");
  // A malformed answer fails too; which message it gives isn't pinned down.
  inspector.answer = LocalSqlServerTargetIdentity{"short", kBound.database_identity};
  EXPECT_FALSE(
      revalidate_bound_local_sql_server_target(bound, 1433, "pc", SqlServerTlsPurpose::SqlApply, moment, inspector));
}

TEST(SqlServerTlsPolicy, IdentityJsonAndDigests) {
  const std::string json = identity_json(kBound);
  // Fixes the field order and the absence of whitespace, so the same identity gives the same
  // bytes.
  EXPECT_EQ(json, R"({"container_identity":")" + kBound.container_identity + R"(","database_identity":")" +
                      kBound.database_identity + R"("})");
  EXPECT_EQ(parse_identity_json(json + " ").value(), kBound);
  // Unknown fields are ignored. Parsing doesn't check the form either: `a` and `b` are accepted
  // here, though `validate_local_target_identity` wants 64 hex digits and a GUID.
  EXPECT_EQ(parse_identity_json(R"({"container_identity":"a","extra":1,"database_identity":"b"})").value(),
            (LocalSqlServerTargetIdentity{"a", "b"}));
  EXPECT_EQ(
      parse_identity_json(R"({"container_identity":"a"})").error().text().find("missing field `database_identity`") !=
          std::string::npos,
      true);
  // A repeated field is an error, unlike a repeated JDBC property, where the later one wins.
  EXPECT_NE(parse_identity_json(R"({"container_identity":"a","container_identity":"b","database_identity":"c"})")
                .error()
                .text()
                .find("duplicate field `container_identity`"),
            std::string::npos);
  // SHA-256 of the tag followed by the value; the two tags differ and end in a NUL.
  EXPECT_EQ(identity_sha256("", "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Tag and value are hashed as one run of bytes with nothing between them, so moving a byte from
  // one to the other leaves the digest the same. The tag's own last byte has to mark where it
  // ends.
  EXPECT_EQ(identity_sha256("a", "bc"), identity_sha256("", "abc"));
  EXPECT_NE(kContainerIdentityTag, kDatabaseIdentityTag);
  // The NUL must be part of the tag's length; a view made from a plain C string would stop before
  // it.
  EXPECT_EQ(kContainerIdentityTag.back(), '\0');
  EXPECT_NE(identity_sha256(kContainerIdentityTag, kBound.container_identity),
            identity_sha256(kDatabaseIdentityTag, kBound.container_identity));
}

}  // namespace
