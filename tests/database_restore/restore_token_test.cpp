// The confirmation token and the lock key against byte streams written out by hand here, so a
// change of field order, prefix or tag shows.

#include <string>

#include "database_restore/restore_command.hpp"
#include "digest/sha256.hpp"

namespace velmora::database_restore {
namespace {

// Writes the low `bytes` bytes of the value, least significant first, and drops higher bits:
// le(14331, 2) is 0x37FB, so the bytes are FB 37.
std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}
// The eight-byte length goes in front so that neighbouring fields can't run together: "ab" + "c"
// and "a" + "bc" give different streams.
std::string item(std::string_view text) { return le(text.size(), 8) + std::string(text); }
// A tag ends with a NUL instead of carrying a length. The count-and-char constructor is needed
// because appending "\0" as a C string would add nothing.
std::string tagged(std::string_view tag) { return std::string(tag) + std::string(1, '\0'); }
// Always 36 bytes: four eight-byte numbers and a four-byte mode, with no length prefix since the
// size is fixed.
std::string identity_bytes(const FileIdentity& id) {
  return le(id.size, 8) + le(id.modified_nanos, 8) + le(id.device, 8) + le(id.inode, 8) + le(id.mode, 4);
}

// Each string and number differs from its neighbours, so two swapped fields change the digest. The
// target is left for the test to fill in.
RestorePlan fixed_plan() {
  RestorePlan plan;
  plan.project_root = "/Users/dev/Policy";
  plan.application_name = "Server";
  plan.environment = "dev";
  plan.source = {"/Users/dev/backup.bak", std::string(64, 'b'), {10, 20, 30, 40, 0600}};
  plan.product_properties_sha256 = std::string(64, 'p');
  plan.product_properties_identity = {1, 2, 3, 4, 0644};
  plan.run_configuration_sha256 = std::string(64, 'r');
  plan.run_configuration_identity = {5, 6, 7, 8, 0644};
  plan.database_configuration_sha256 = std::string(64, 'd');
  plan.database_configuration_identity = {9, 10, 11, 12, 0600};
  // Set but absent from common_stream(), so a token that took in the label would fail the
  // comparison.
  plan.target_label = "not part of the token";
  return plan;
}

// The part that precedes either kind of target. For each file the identity comes before the
// content hash.
std::string common_stream(const RestorePlan& plan) {
  return tagged("velmora:database-restore:v2") + item("/Users/dev/Policy") + item("Server") + item("dev") +
         item("/Users/dev/backup.bak") + identity_bytes(plan.source.identity) + item(plan.source.sha256) +
         identity_bytes(plan.product_properties_identity) + item(plan.product_properties_sha256) +
         identity_bytes(plan.run_configuration_identity) + item(plan.run_configuration_sha256) +
         identity_bytes(plan.database_configuration_identity) + item(plan.database_configuration_sha256);
}

TEST(RestoreConfirmationToken, SqlServerAndH2Streams) {
  auto plan = fixed_plan();
  // The port is last in this initializer but first in the stream below, where it takes two bytes.
  plan.target = SqlServerRestoreTarget{"Pc_db", std::string(64, 'c'), "0A1B2C3D-0000-4000-8000-00000000000A", 14331};
  const std::string sql = common_stream(plan) + tagged("sql_server") + le(14331, 2) + item("Pc_db") +
                          item(std::string(64, 'c')) + item("0A1B2C3D-0000-4000-8000-00000000000A");
  EXPECT_EQ(confirmation_token(plan), digest::sha256_hex(sql));

  H2RestoreTarget h2;
  h2.path = "/Users/dev/Policy/db/pc.mv.db";
  h2.sha256 = std::string(64, 'h');
  h2.storage_suffix = ".mv.db";
  h2.identity = {100, 200, 300, 400, 0600};
  plan.target = h2;
  // The storage suffix goes in raw, without a length, unlike the other strings.
  const std::string plain = common_stream(plan) + tagged("h2") + item("/Users/dev/Policy/db/pc.mv.db") +
                            identity_bytes(h2.identity) + item(h2.sha256) + ".mv.db";
  EXPECT_EQ(confirmation_token(plan), digest::sha256_hex(plain));
  // An alias only adds a tagged section after the plain stream; without one, nothing marks its
  // absence.
  h2.alias = H2ConfiguredTargetAlias{"/Users/dev/Policy/modules/configuration/db/pc.mv.db", "../../../db/pc.mv.db",
                                     {7, 8, 9, 10, 0777}};
  plan.target = h2;
  EXPECT_EQ(confirmation_token(plan),
            digest::sha256_hex(plain + tagged("configured_alias") + item("/Users/dev/Policy/modules/configuration/db/pc.mv.db") +
                               item("../../../db/pc.mv.db") + identity_bytes({7, 8, 9, 10, 0777})));
}

TEST(RestoreLockKey, IsTheTaggedRoot) {
  EXPECT_EQ(restore_lock_key("/Users/dev/Policy"),
            digest::sha256_hex(tagged("velmora:database-restore-lock:v2") + item("/Users/dev/Policy")));
  // One root is a prefix of the other, and the keys must still differ.
  EXPECT_NE(restore_lock_key("/Users/dev/Policy"), restore_lock_key("/Users/dev/Policy2"));
}

}  // namespace
}  // namespace velmora::database_restore
