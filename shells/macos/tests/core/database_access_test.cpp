// The database access report, the state kept per scope and its scope key.

#include "ide_config/database_access.hpp"

#include <gtest/gtest.h>

namespace velmora::mac {
namespace {

using AccessPhase = IDEDatabaseAccessPhase;
using Backend = IDEDatabaseAccessBackend;

// Version and availability are spliced in without quotes, so a caller can change their JSON type,
// as the quoted version below does. The project root deliberately ends in a slash.
std::string report(const std::string& version = "1", const std::string& backend = "sql_server",
                   const std::string& available = "true", const std::string& application = "Server") {
  return R"({"schema_version":)" + version + R"(,"project_root":"/w/p/","application_name":")" + application +
         R"(","environment":"local","backend":")" + backend + R"(","available":)" + available + "}";
}

TEST(IDEDatabaseAccess, ReportsMatchOnlyTheirExactScope) {
  const auto decoded = IDEDatabaseAccessReport::decode(report());
  ASSERT_TRUE(decoded);
  // The requested values are trimmed and the trailing slash of the root is ignored, but letter
  // case still counts.
  EXPECT_TRUE(decoded->matches("/w/p", " Server\n", "local "));
  EXPECT_FALSE(decoded->matches("/w/p", "server", "local"));
  // An unavailable report and one of another version still decode; they just match no scope.
  EXPECT_FALSE(IDEDatabaseAccessReport::decode(report("1", "sql_server", "false"))->matches("/w/p", "Server", "local"));
  EXPECT_FALSE(IDEDatabaseAccessReport::decode(report("2"))->matches("/w/p", "Server", "local"));
  // Only the request is trimmed: a report whose own name has a leading space does not match.
  EXPECT_FALSE(IDEDatabaseAccessReport::decode(report("1", "sql_server", "true", " Server"))
                   ->matches("/w/p", "Server", "local"));
  // An unknown backend or a version of the wrong type already fails in decoding.
  EXPECT_FALSE(IDEDatabaseAccessReport::decode(report("1", "sqlserver")));
  EXPECT_FALSE(IDEDatabaseAccessReport::decode(report("\"1\"")));
  EXPECT_EQ(IDEDatabaseAccessReport::decode(decoded->encode()), decoded);

  EXPECT_TRUE(matches(Backend::h2File, IdeDiscoveryDatabaseBackend::h2File));
  for (const auto backend : {Backend::sqlServer, Backend::h2File}) {
    EXPECT_FALSE(matches(backend, IdeDiscoveryDatabaseBackend::unsupported));
    EXPECT_FALSE(matches(backend, std::nullopt));
  }
  EXPECT_EQ(IDEDatabaseAccessScope::key("/w/p/", "Server", "local"), IDEDatabaseAccessScope::key("/w/p", "Server", "local"));
  // A blank part gives no key at all, so incomplete scopes cannot share a state.
  EXPECT_EQ(IDEDatabaseAccessScope::key("/w/p", "Server", "  "), std::nullopt);
}

TEST(IDEDatabaseAccess, AShownAvailabilityAgesOut) {
  const IDEDatabaseAccessState available(AccessPhase::available, Backend::sqlServer, 100.0);
  EXPECT_TRUE(available.isAvailable());
  // An age of 150 - 100 = 50 equals the limit and still passes, while 50.5 does not. A time before
  // the confirmation is refused as well.
  EXPECT_TRUE(available.canRemainVisible(150.0, 50));
  EXPECT_FALSE(available.canRemainVisible(150.5, 50));
  EXPECT_FALSE(available.canRemainVisible(99.0, 50));
  EXPECT_TRUE(available.canRemainVisible(100.0, -1));  // a negative age limit counts as 0
  EXPECT_FALSE(available.canRemainVisible(100.5, -1));
  // The constructor keeps a backend and a confirmation time only when the phase is available and a
  // backend is given; otherwise it drops them.
  const IDEDatabaseAccessState unavailable(AccessPhase::unavailable, Backend::h2File, 100.0);
  EXPECT_EQ(unavailable.backend(), std::nullopt);
  EXPECT_EQ(unavailable.confirmedAt(), std::nullopt);
  const IDEDatabaseAccessState noBackend(AccessPhase::available, std::nullopt, 100.0);
  EXPECT_FALSE(noBackend.isAvailable());
  EXPECT_EQ(noBackend.confirmedAt(), std::nullopt);
}

}  // namespace
}  // namespace velmora::mac
