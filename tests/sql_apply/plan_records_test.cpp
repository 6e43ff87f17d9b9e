/*
 * Pins the exact text and digest of stored plans, their round trip through JSON, and the refusals
 * of the validator. Two builders return a valid SQL Server plan (version 3) and a valid H2 plan
 * (version 4) with an empty digest field, which `sealed` fills from the rest of the plan. The
 * shape cases change a plan first and seal it afterwards, so the digest matches and only the shape
 * can be at fault. The last checks change a plan after sealing, so that the digest comparison has
 * to catch it.
 */
#include "sql_apply/plan_records.hpp"
#include "support/outcome_text.hpp"

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::sql_apply {
namespace {

PersistedSqlApplyPlan sql_server_plan() {
  PersistedSqlApplyPlan p;
  auto& plan = p.plan;
  plan.version = 3;
  // The quotes, the backslash and the control byte make the golden text cover JSON escaping as
  // well as plain strings.
  plan.project_root = "/p/Policy \"q\"\\\x01";
  plan.application_name = "Server";
  plan.environment = "dev";
  plan.bundle = "mini";
  plan.target = {"127.0.0.1", 1433, "pc", "integrated", std::string(kVerifyCertificatePolicy), false, {}, {}};
  plan.executor = {"/usr/bin/sqlcmd", std::string(64, 'a'), 10, 2049, 77};
  plan.scripts = {{"1. policyperiod_cleanup.sql", std::string(64, 'b'), 5}};
  plan.created_at_unix_ms = 1000;
  // 901000 - 1000 = 900000 ms, a validity of fifteen minutes.
  plan.expires_at_unix_ms = 901000;
  p.nonce_hex = std::string(48, 'c');
  // One snapshot belongs to each script and is named by the script's zero-based index in four
  // digits, so script 0 is 0000.sql.
  p.snapshot_files = {"0000.sql"};
  return p;
}

// All files made here share one digest, size, device and inode, which lets `h2_plan` repeat java's
// values in the executor. The mode is octal and includes the file type: 0100644 is a regular file
// with permissions 0644.
SqlApplyPlanH2File h2_file(std::string path, std::uint32_t mode) {
  return {std::move(path), std::string(64, 'd'), 100, 5, 2049, 9, mode, 1};
}

// Takes the SQL Server plan and replaces what version 4 needs to differ: the H2 files, the
// file-based target and the executor.
PersistedSqlApplyPlan h2_plan() {
  PersistedSqlApplyPlan p = sql_server_plan();
  auto& plan = p.plan;
  plan.version = 4;
  plan.h2 = SqlApplyPlanH2{h2_file("/p/db/pc.mv.db", 0100644), h2_file("/jdk/bin/java", 0100755),
                           h2_file("/p/admin/lib/h2.jar", 0100644)};
  plan.target = {"local-file", 0, "/p/db/pc.mv.db", std::string(kH2EmptyCredentials), "not_applicable", false, {}, {}};
  // The executor has to describe the same file as `h2.java`: same path, digest, size 100, device
  // 2049 and inode 9. The case "executor size differs from java" breaks just this agreement.
  plan.executor = {"/jdk/bin/java", std::string(64, 'd'), 100, 2049, 9};
  return p;
}

// Works on a copy, so the caller's plan keeps its old digest. Sealing a plan twice is fine,
// because the stored digest is left out of the computation.
PersistedSqlApplyPlan sealed(PersistedSqlApplyPlan p) {
  p.plan.approval_digest = *sql_apply_approval_digest(p);
  return p;
}

// The digest's bytes are fixed: a change would expire every stored plan.
TEST(ApprovalDigest, GoldenVector) {
  const auto plan = sql_server_plan();
  // The canonical form is compact JSON in a fixed key order, with `approval_digest` present but
  // empty. The unset container and database digests and the unset `h2` are omitted.
  const std::string expected =
      R"({"version":3,"approval_digest":"","project_root":"/p/Policy \"q\"\\\u0001","application_name":"Server",)"
      R"("environment":"dev","bundle":"mini","target":{"host":"127.0.0.1","port":1433,"database":"pc",)"
      R"("authentication":"integrated","tls_policy":"encrypt_and_verify_certificate","remote_target":false},)"
      R"("executor":{"canonical_path":"/usr/bin/sqlcmd","sha256":")" +
      std::string(64, 'a') + R"(","size_bytes":10,"unix_device_id":2049,"unix_inode":77},)" +
      R"("scripts":[{"file_name":"1. policyperiod_cleanup.sql","sha256":")" + std::string(64, 'b') +
      R"(","size_bytes":5}],"created_at_unix_ms":1000,"expires_at_unix_ms":901000,"nonce_hex":")" +
      std::string(48, 'c') + R"(","snapshot_files":["0000.sql"]})";
  EXPECT_EQ(canonical_plan_text(plan), expected);
  EXPECT_EQ(*sql_apply_approval_digest(plan), "703d73488c715cd2b505cddbe0b7061d81a38c0628e4369636e06bf39ce0967f");
  // The digest ignores the stored digest field itself.
  auto stored = sealed(plan);
  EXPECT_EQ(*sql_apply_approval_digest(stored), "703d73488c715cd2b505cddbe0b7061d81a38c0628e4369636e06bf39ce0967f");
  EXPECT_EQ(container_identity_sha256(std::string(64, 'c')),
            "782a89fda354c2e872974473acdb84d6d5108eac3340c88d4aa991183bd515db");
  EXPECT_EQ(database_identity_sha256("01234567-89ab-cdef-0123-456789abcdef"),
            "67904516e3f54f261acc647f80601f2370ffe72cc93a11c6f53fa8501df15182");
}

TEST(ApprovalDigest, TextRule) {
  EXPECT_TRUE(validate_approval_digest(std::string(64, 'f')));
  // In order: one character short, one too long, the right length with an upper-case letter, and
  // the right length with a letter that is not hexadecimal.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A", std::string(64, 'g')}) {
    EXPECT_EQ(validate_approval_digest(bad).error().text(), "SQL apply requires a valid lowercase SHA-256 approval digest");
  }
}

TEST(StoredPlan, RoundTripKeepsEveryField) {
  auto bound = sql_server_plan();
  bound.plan.target.tls_policy = std::string(kBoundContainerPolicy);
  // The raw identities are kept beside the plan, while the plan's target holds only their digests.
  // A target with the bound policy needs them, as the case "bound policy without identity" shows.
  bound.local_target_identity = local_sql_server_tls::LocalSqlServerTargetIdentity{
      std::string(64, 'c'), "01234567-89ab-cdef-0123-456789abcdef"};
  bound.plan.target.local_container_identity_sha256 = container_identity_sha256(std::string(64, 'c'));
  bound.plan.target.local_database_identity_sha256 = database_identity_sha256("01234567-89ab-cdef-0123-456789abcdef");
  for (const auto& plan : {sealed(sql_server_plan()), sealed(h2_plan()), sealed(bound)}) {
    const std::string text = persisted_plan_text(plan);
    auto read = parse_persisted_plan(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, plan);
    EXPECT_TRUE(validate_persisted_plan(*read, plan.plan.approval_digest));
  }
  // The printed plan has the twelve keys only; absent optional ones are left out, not null.
  nlohmann::ordered_json printed = sealed(sql_server_plan()).plan;
  EXPECT_EQ(printed.size(), 11u);  // no "h2"
  EXPECT_FALSE(printed["target"].contains("local_container_identity_sha256"));
  // Extra keys are ignored; a repeated key is refused.
  const std::string text = persisted_plan_text(sealed(sql_server_plan()));
  // `substr(1)` drops the opening brace, so the new key is spliced in front of the existing ones.
  // In the next check this yields two `version` keys, which is refused even though both hold 3.
  EXPECT_TRUE(parse_persisted_plan("{\"extra\":1," + text.substr(1)));
  EXPECT_FALSE(parse_persisted_plan("{\"version\":3," + text.substr(1)));
}

TEST(StoredPlan, EveryTamperingIsRefusedAlike) {
  using Change = std::function<void(PersistedSqlApplyPlan&)>;
  // `h2` picks the valid plan that the case starts from, and `what` names the case when a check
  // fails.
  struct Case {
    std::string what;
    bool h2;
    Change change;
  };
  const std::vector<Case> cases = {
      {"version 5", false, [](auto& p) { p.plan.version = 5; }},
      {"version 3 with h2", false, [](auto& p) { p.plan.h2 = h2_plan().plan.h2; }},
      {"version 4 without h2", true, [](auto& p) { p.plan.h2.reset(); }},
      {"executor size differs from java", true, [](auto& p) { p.plan.executor.size_bytes = 101; }},
      {"group-writable database file", true, [](auto& p) { p.plan.h2->database.unix_mode = 0100664; }},
      {"java without execute bit", true, [](auto& p) {
         p.plan.h2->java.unix_mode = 0100644;
       }},
      {"jar over 512 MiB", true, [](auto& p) { p.plan.h2->jar.size_bytes = kMaxH2RuntimeFileBytes + 1; }},
      {"513 scripts", false, [](auto& p) {
         p.plan.scripts.assign(513, p.plan.scripts[0]);
         p.snapshot_files.clear();
         // The snapshot names grow along with the scripts, up to 0512.sql, so the two lists still
         // have equal lengths.
         for (std::size_t i = 0; i < 513; ++i) p.snapshot_files.push_back(snapshot_file_name(i));
       }},
      {"snapshot name off by one", false, [](auto& p) { p.snapshot_files[0] = "0001.sql"; }},
      {"scripts out of order", false, [](auto& p) {
         p.plan.scripts = {{"2. orphan_effdated_cleanup.sql", std::string(64, 'b'), 5},
                           {"1. policyperiod_cleanup.sql", std::string(64, 'b'), 5}};
         // Two correct snapshot names for two scripts leave the order of the scripts as the thing
         // that is wrong.
         p.snapshot_files = {"0000.sql", "0001.sql"};
       }},
      {"executor of 0 bytes", false, [](auto& p) { p.plan.executor.size_bytes = 0; }},
      {"executor over 256 MiB", false, [](auto& p) { p.plan.executor.size_bytes = kMaxExecutorBytes + 1; }},
      {"short nonce", false, [](auto& p) { p.nonce_hex.pop_back(); }},
      {"bound policy without identity", false, [](auto& p) { p.plan.target.tls_policy = std::string(kBoundContainerPolicy); }},
      {"identity digest on a verified target", false,
       [](auto& p) { p.plan.target.local_container_identity_sha256 = std::string(64, 'e'); }},
  };
  for (const auto& c : cases) {
    auto plan = c.h2 ? h2_plan() : sql_server_plan();
    c.change(plan);
    plan = sealed(plan);  // digest recomputed: the shape alone must refuse it
    EXPECT_EQ(validate_persisted_plan(plan, plan.plan.approval_digest).error().text(),
              "SQL apply approval manifest is invalid or was modified")
        << c.what;
  }
  auto ok_sizes = sealed(h2_plan());
  // A jar of exactly the limit is accepted, while one byte more is refused above. The database
  // file may be larger than that limit: four times as large still passes.
  ok_sizes.plan.h2->jar.size_bytes = kMaxH2RuntimeFileBytes;
  ok_sizes.plan.h2->database.size_bytes = kMaxH2RuntimeFileBytes * 4;
  ok_sizes = sealed(ok_sizes);
  EXPECT_TRUE(validate_persisted_plan(ok_sizes, ok_sizes.plan.approval_digest));

  // Another valid digest in the field (and as the directory's name) still fails the recomputation.
  auto swapped = sealed(sql_server_plan());
  swapped.plan.approval_digest = std::string(64, '0');
  EXPECT_FALSE(validate_persisted_plan(swapped, std::string(64, '0')));
  auto edited = sealed(sql_server_plan());
  // The size goes from 5 to 6 and the old digest stays. The field and the expected digest still
  // agree with each other, so only recomputing the digest reveals the edit.
  edited.plan.scripts[0].size_bytes = 6;
  EXPECT_FALSE(validate_persisted_plan(edited, edited.plan.approval_digest));
}

}  // namespace
}  // namespace velmora::sql_apply
