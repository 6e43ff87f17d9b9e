#pragma once
// The SQL apply plan as printed for review and as stored for the apply run, its approval digest
// (SHA-256 over one fixed compact serialisation of the stored plan with an empty digest field) and
// the validation of a stored plan read back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "local_sql_server_tls/tls_policy.hpp"

namespace velmora::sql_apply {

inline constexpr std::uint32_t kSqlServerPlanVersion = 3;
inline constexpr std::uint32_t kH2PlanVersion = 4;
inline constexpr std::size_t kMaxPlanScripts = 512;
inline constexpr std::uint64_t kMaxExecutorBytes = 268'435'456;  // 256 MiB
inline constexpr std::uint64_t kMaxH2RuntimeFileBytes = 536'870'912;  // 512 MiB
inline constexpr std::uint64_t kPlanValidityMillis = 900'000;

inline constexpr std::string_view kVerifyCertificatePolicy = "encrypt_and_verify_certificate";
inline constexpr std::string_view kBoundContainerPolicy = "encrypt_and_trust_bound_local_container_certificate";
inline constexpr std::string_view kNotApplicablePolicy = "not_applicable";
inline constexpr std::string_view kH2LocalFileHost = "local-file";
inline constexpr std::string_view kH2EmptyCredentials = "h2_empty_user_empty_password";

struct SqlApplyPlanTarget {
  std::string host;
  std::uint16_t port = 0;
  std::string database;
  std::string authentication;
  std::string tls_policy;
  bool remote_target = false;
  std::optional<std::string> local_container_identity_sha256;
  std::optional<std::string> local_database_identity_sha256;
  bool operator==(const SqlApplyPlanTarget&) const = default;
};

struct SqlApplyPlanExecutor {
  std::string canonical_path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::uint64_t unix_device_id = 0;
  std::uint64_t unix_inode = 0;
  bool operator==(const SqlApplyPlanExecutor&) const = default;
};

struct SqlApplyPlanH2File {
  std::string canonical_path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_nanos = 0;
  std::uint64_t unix_device_id = 0;
  std::uint64_t unix_inode = 0;
  std::uint32_t unix_mode = 0;
  std::uint64_t unix_link_count = 0;
  bool operator==(const SqlApplyPlanH2File&) const = default;
};

struct SqlApplyPlanH2 {
  SqlApplyPlanH2File database;
  SqlApplyPlanH2File java;
  SqlApplyPlanH2File jar;
  bool operator==(const SqlApplyPlanH2&) const = default;
};

struct SqlApplyPlanScript {
  std::string file_name;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  bool operator==(const SqlApplyPlanScript&) const = default;
};

struct SqlApplyPlan {
  std::uint32_t version = 0;
  std::string approval_digest;
  std::string project_root;
  std::string application_name;
  std::string environment;
  std::string bundle;
  SqlApplyPlanTarget target;
  SqlApplyPlanExecutor executor;
  std::optional<SqlApplyPlanH2> h2;
  std::vector<SqlApplyPlanScript> scripts;
  std::uint64_t created_at_unix_ms = 0;
  std::uint64_t expires_at_unix_ms = 0;
  bool operator==(const SqlApplyPlan&) const = default;
};

// The stored plan: the twelve plan keys, then the three private ones.
struct PersistedSqlApplyPlan {
  SqlApplyPlan plan;
  std::string nonce_hex;
  std::vector<std::string> snapshot_files;
  std::optional<local_sql_server_tls::LocalSqlServerTargetIdentity> local_target_identity;
  bool operator==(const PersistedSqlApplyPlan&) const = default;
};

// The twelve plan keys in order, optional ones left out when absent (the printed report).
void to_json(nlohmann::ordered_json& out, const SqlApplyPlan& plan);
// The stored form, indented by two spaces, no final line feed.
std::string persisted_plan_text(const PersistedSqlApplyPlan& plan);
// Unknown keys are ignored, repeated keys refused; failures are Json errors.
Result<PersistedSqlApplyPlan> parse_persisted_plan(std::string_view text);

// The compact serialisation the approval digest is taken over (with the digest field as stored).
std::string canonical_plan_text(const PersistedSqlApplyPlan& plan);
// SHA-256 (lower-case hex) of the canonical text of a copy whose approval_digest is "".
Result<std::string> sql_apply_approval_digest(const PersistedSqlApplyPlan& plan);

// "SQL apply requires a valid lowercase SHA-256 approval digest" unless 64 of [0-9a-f].
Status validate_approval_digest(std::string_view digest);
bool is_lowercase_sha256(std::string_view digest) noexcept;

// "{index:04}.sql".
std::string snapshot_file_name(std::size_t index);

// The identity digests a bound local container target records.
std::string container_identity_sha256(std::string_view container_identity);
std::string database_identity_sha256(std::string_view database_identity);

bool h2_plan_file_is_valid(const SqlApplyPlanH2File& file, bool must_be_executable, bool size_bounded);
bool sql_apply_plan_script_names_are_valid(const SqlApplyPlan& plan);
bool has_control_character(std::string_view text);

// Succeeds only for an intact stored plan of `expected_digest`; every refusal is "SQL apply
// approval manifest is invalid or was modified" (a failure to serialise passes through).
Status validate_persisted_plan(const PersistedSqlApplyPlan& plan, std::string_view expected_digest);

}  // namespace velmora::sql_apply
