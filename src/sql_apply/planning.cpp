/*
 * Builds the record that an approval digest stands for and later checks a fresh selection against
 * it. plan_sql_bundle prunes expired plans, looks up the environment's backend and hands over to
 * one of two resolvers, which gather the target facts or refuse with a message. Those facts go
 * into a PersistedSqlApplyPlan, followed by scripts, times, nonce and snapshot names. The digest
 * comes last because it covers all of them and names the directory the plan is written to. The two
 * validate functions compare a plan with a selection resolved anew, so a resolver and its
 * comparison have to change together.
 */
#include "sql_apply/planning.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include "database/h2_bundle/access.hpp"
#include "database_restore/restore_command.hpp"
#include "digest/sha256.hpp"
#include "platform/random.hpp"
#include "project/zedorizid_project.hpp"
#include "sql_apply/bound_snapshots.hpp"
#include "sql_apply/private_state.hpp"
#include "text/text.hpp"

namespace velmora::sql_apply {

namespace fs = std::filesystem;
namespace tls = local_sql_server_tls;

namespace {

VelmoraError plan_message(std::string text) { return VelmoraError::message(std::move(text)); }

// The path must exist, since fs::canonical resolves links on disk. One canonical spelling matters
// because the root is stored in the plan and compared as text later; a link and its destination
// would otherwise count as two projects.
Result<fs::path> canonical_root(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return IoError::from_errno(ec.value());
  return canonical;
}

// Blank counts as not given: "  " yields nullopt and " sa " yields "sa". resolve_sql_apply_auth
// relies on this, so that a blank argument does not hide a configured value. Passwords lose their
// outer whitespace here too.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Keeps the first 16 hex digits (64 bits) of the SHA-256, enough to notice a changed user while
// the plan does not spell out the name.
std::string user_digest_prefix(std::string_view user) { return digest::sha256_hex(user).substr(0, 16); }

// Changes only A to Z, so the result does not depend on the locale and multi-byte UTF-8 sequences
// stay intact.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The unknown kind leaves the switch and returns the type text the backend carries, so the refusal
// in plan_sql_bundle can show it.
std::string backend_name(const backup::DatabaseBackend& backend) {
  switch (backend.kind) {
    case backup::DatabaseBackend::Kind::h2: return "h2";
    case backup::DatabaseBackend::Kind::sql_server: return "sqlserver";
    case backup::DatabaseBackend::Kind::unknown: break;
  }
  return backend.unknown_type;
}

// Refuses a path that is not UTF-8 instead of replacing bytes, because a replaced path would no
// longer name the file whose digest is recorded beside it.
Result<std::string> utf8_path(const fs::path& path, std::string_view message) {
  if (!text::is_valid_utf8(path.native())) return plan_message(std::string(message));
  return path.string();
}

}  // namespace

// The services struct holds references, so the inspector and the guard are statics too and stand
// before it. They are built once, on the first call, and outlive every use of the returned
// reference up to program exit.
const SqlApplyServices& SqlApplyServices::production() {
  static const tls::DockerLocalSqlServerTargetInspector inspector;
  static const database_restore::FreshConfiguredServerGuard guard;
  static const SqlApplyServices services{inspector, guard};
  return services;
}

bool is_loopback_database_host(std::string_view host) {
  if (host.size() == 9 && lower_ascii(host) == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

// Explicit values win over configured ones, and a missing half is filled from the configuration:
// user "ops" without a password gives "ops" with the configured password. The trusted flag beats
// everything, while configured integrated security counts only when neither a user nor a password
// was passed. The result may still lack a user or password; resolve_sql_apply_selection refuses
// that.
SqlApplyAuth resolve_sql_apply_auth(const std::optional<std::string>& sql_user,
                                    const std::optional<std::string>& sql_password, bool trusted_connection,
                                    const backup::DatabaseConnection& connection) {
  if (trusted_connection) return {std::nullopt, std::nullopt, true};
  const auto user = trimmed_or_none(sql_user);
  const auto password = trimmed_or_none(sql_password);
  const auto configured_user = trimmed_or_none(connection.user);
  const auto configured_password = trimmed_or_none(connection.password);
  if (user && password) return {user, password, false};
  if (password) return {configured_user, password, false};
  if (user) return {user, configured_password, false};
  if (connection.integrated_security) return {std::nullopt, std::nullopt, true};
  return {configured_user, configured_password, false};
}

// Runs at planning and again at apply time, so it must give equal results for equal input: names
// are trimmed, the host is lower-cased and the root is canonical before anything is recorded. Each
// check returns at once, and the selection is assembled only after the last one has passed.
Result<ResolvedSqlApplySelection> resolve_sql_apply_selection(const fs::path& project_root,
                                                              std::string_view application_name,
                                                              std::string_view environment,
                                                              const std::optional<std::string>& sql_user,
                                                              const std::optional<std::string>& sql_password,
                                                              bool trusted_connection, bool allow_remote_target,
                                                              const tls::LocalSqlServerTargetInspector& inspector) {
  const fs::path root = TRY(canonical_root(project_root));
  const std::string application(text::trim(application_name));
  if (application.empty()) return plan_message("Application is required for SQL apply");
  const std::string env(text::trim(environment));
  if (env.empty()) return plan_message("Environment is required for SQL apply");
  const project::ZedorizidProject project(root);
  // The configuration found is not used; the call stands here for its failure, which ends the
  // selection before a database target is resolved.
  TRY(project.find_run_configuration_by_type_and_name("Application", application));
  const auto target = TRY(backup::resolve_database_target(project, env));
  if (!target.backend.is_sql_server()) {
    return plan_message(fmt::format("SQL apply for environment `{}` requires a SQL Server database target", env));
  }
  const auto& connection = target.connection;
  const std::string trimmed_host(text::trim(connection.host.value_or("")));
  if (trimmed_host.empty()) return plan_message(fmt::format("SQL Server host is missing for environment `{}`", env));
  // Strips square brackets from both ends, so "[::1]" becomes "::1", the form
  // is_loopback_database_host can parse. Without this a bracketed loopback address would be
  // classed as remote.
  std::string_view bare = trimmed_host;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
  const std::string host = lower_ascii(bare);
  // 1433 is the standard SQL Server port. The port in effect goes into the plan, so leaving it out
  // and writing 1433 compare as equal.
  const std::uint16_t port = connection.port.value_or(1433);
  const std::string database(text::trim(connection.database_name.value_or("")));
  if (database.empty()) return plan_message(fmt::format("SQL Server database name is missing for environment `{}`", env));
  // A database name the restore refuses is refused here too, in the same words.
  TRY(database_restore::require_safe_sql_server_database_name(database, env));
  // Needs the normalised host, the port in effect and the checked database name, so it comes after
  // them. The mode returned decides further down which TLS policy and which identity digests are
  // recorded.
  const auto mode = TRY(tls::resolve_sql_server_tls_mode(connection.jdbc_url, host, port, database,
                                                         tls::SqlServerTlsPurpose::SqlApply, inspector));
  // The override lets a remote target pass but does not hide it: remote_target below is set from
  // the host alone, so the plan shows it to whoever approves.
  const bool loopback = is_loopback_database_host(host);
  if (!loopback && !allow_remote_target) {
    return plan_message(
        "SQL apply refuses remote database targets unless the local-only remote-target override is explicitly approved");
  }
  auto auth = resolve_sql_apply_auth(sql_user, sql_password, trusted_connection, connection);
  std::string authentication;
  // Integrated authentication is tested first because it carries neither user nor password, and
  // the next two branches would refuse it.
  if (auth.integrated) {
    authentication = "integrated";
  } else if (!auth.user) {
    return plan_message("SQL apply requires either integrated authentication or a SQL user/password");
  } else if (!auth.password || auth.password->empty()) {
    return plan_message("SQL apply requires a SQL password for SQL user authentication");
  } else {
    authentication = "sql_user_sha256:" + user_digest_prefix(*auth.user);
  }
  // Moves auth away, so the authentication text, which reads the user name, has to be finished
  // before this line.
  ResolvedSqlApplySelection selection{root, application, env, {}, std::move(auth), std::nullopt};
  auto& t = selection.target;
  t.host = host;
  t.port = port;
  t.database = database;
  t.authentication = std::move(authentication);
  t.remote_target = !loopback;
  // Only a bound local container has an identity to record. The raw identity stays in the
  // selection for the private part of the stored plan, while the target gets its digests. In the
  // other case both digests stay absent, and the certificate is to be verified.
  if (const auto* bound = std::get_if<tls::TrustBoundLocalTarget>(&mode)) {
    selection.local_target_identity = bound->identity;
    t.local_container_identity_sha256 = container_identity_sha256(bound->identity.container_identity);
    t.local_database_identity_sha256 = database_identity_sha256(bound->identity.database_identity);
    t.tls_policy = std::string(kBoundContainerPolicy);
  } else {
    t.tls_policy = std::string(kVerifyCertificatePolicy);
  }
  return selection;
}

// For H2 the executor is the Java binary. The same file is recorded again under h2.java with its
// mode, times and link count, so both records come from one runtime identity.
Result<SqlApplyPlanExecutor> h2_executor_plan(const database::h2_bundle::H2RuntimeIdentity& runtime) {
  const auto& java = runtime.java;
  auto path = TRY(utf8_path(java.canonical_path, "H2 Java path must be valid UTF-8"));
  return SqlApplyPlanExecutor{std::move(path), java.sha256_hex, java.size_bytes,
                              static_cast<std::uint64_t>(java.device), java.inode};
}

// Used for Java and for the JAR alike. The casts bring platform-sized device and mode values to
// the fixed widths of the plan record; the initialisers are positional and must follow the field
// order of SqlApplyPlanH2File.
Result<SqlApplyPlanH2File> h2_runtime_plan_file(const database::h2_bundle::H2RuntimeFileIdentity& file) {
  auto path = TRY(utf8_path(file.canonical_path, "H2 runtime path must be valid UTF-8"));
  return SqlApplyPlanH2File{std::move(path),
                            file.sha256_hex,
                            file.size_bytes,
                            file.modified_unix_nanos,
                            static_cast<std::uint64_t>(file.device),
                            file.inode,
                            static_cast<std::uint32_t>(file.mode),
                            file.link_count};
}

// Fills the record from the inspected target and reads nothing from disk itself. The link count is
// entered as the constant 1 and not taken from the identity, so at apply time this field compares
// equal by construction.
Result<SqlApplyPlanH2File> h2_database_plan_file(const database_restore::SupportedH2Database& database) {
  const auto& target = database.target;
  auto path = TRY(utf8_path(target.path, "H2 database path must be valid UTF-8"));
  return SqlApplyPlanH2File{std::move(path),         target.sha256,         target.identity.size,
                            target.identity.modified_nanos, target.identity.device, target.identity.inode,
                            target.identity.mode,    1};
}

// Refuses in steps that build on each other: the database is inspected first, because its project
// root and user feed the later calls, then the server must be stopped before the runtime is
// resolved. Returns the full database and runtime identities beside the plan records made from
// them.
Result<ResolvedH2SqlApplySelection> resolve_h2_sql_apply_selection(
    const fs::path& project_root, std::string_view application_name, std::string_view environment,
    const std::optional<fs::path>& java_path, const std::optional<fs::path>& h2_jar_path,
    const database_restore::ServerStopGuard& server_guard) {
  const std::string application(text::trim(application_name));
  if (application.empty()) return plan_message("Application is required for SQL apply");
  const std::string env(text::trim(environment));
  if (env.empty()) return plan_message("Environment is required for SQL apply");
  auto database = TRY(database_restore::inspect_supported_h2_database(project_root, env));
  TRY(database::h2_bundle::validate_h2_application_environment(database, application, env));
  TRY(server_guard.ensure_stopped(database.project_root, application));
  auto runtime = TRY(database::h2_bundle::resolve_h2_runtime(database.project_root, java_path, h2_jar_path));
  // Resolving the runtime comes between the inspection and the records below, so the database and
  // then the runtime are checked again before their facts are written into a plan.
  TRY(database_restore::revalidate_supported_h2_database(database, "during H2 SQL approval"));
  TRY(database::h2_bundle::revalidate_h2_runtime(runtime));
  SqlApplyPlanTarget target;
  target.host = std::string(kH2LocalFileHost);
  // A file database has no network address: the host is a fixed word, the port 0 and the TLS
  // policy "not_applicable", so the same target record serves both backends.
  target.port = 0;
  target.database = TRY(utf8_path(database.target.path, "H2 database path must be valid UTF-8"));
  // An empty user gets its own fixed word, since hashing an empty name would give a digest that
  // looks like that of a real user.
  target.authentication =
      database.user.empty() ? std::string(kH2EmptyCredentials) : "h2_user_sha256:" + user_digest_prefix(database.user);
  target.tls_policy = std::string(kNotApplicablePolicy);
  target.remote_target = false;
  SqlApplyPlanH2 files{TRY(h2_database_plan_file(database)), TRY(h2_runtime_plan_file(runtime.java)),
                       TRY(h2_runtime_plan_file(runtime.h2_jar))};
  // A copy, taken before database is moved into the result on the next line.
  fs::path root = database.project_root;
  return ResolvedH2SqlApplySelection{std::move(root),    application,       env, std::move(database),
                                     std::move(runtime), std::move(target), std::move(files)};
}

// A plan is accepted only if all parts match, the private local identity included; two absent
// identities count as equal. The executor is not compared here, unlike in the H2 version.
Status validate_plan_selection(const SqlApplyPlan& plan,
                               const std::optional<tls::LocalSqlServerTargetIdentity>& stored_identity,
                               const ResolvedSqlApplySelection& selection, SqlApplyBundle bundle) {
  // The root goes through the same lossy conversion as at planning. Comparing native bytes instead
  // would refuse an unchanged root whose name is not valid UTF-8.
  const bool same = text::lossy_utf8(selection.project_root.native()) == plan.project_root &&
                    selection.application_name == plan.application_name &&
                    selection.environment == plan.environment && plan.bundle == bundle_word(bundle) &&
                    plan.target == selection.target && stored_identity == selection.local_target_identity;
  if (!same) return plan_message("SQL apply selection or database target changed after approval");
  return ok();
}

// Also compares the Java executor and the three file records. The database record includes size,
// digest and modification time, so any write to the database file after approval makes the plan
// unusable.
Status validate_h2_plan_selection(const SqlApplyPlan& plan, const ResolvedH2SqlApplySelection& selection,
                                  SqlApplyBundle bundle) {
  const auto executor = TRY(h2_executor_plan(selection.runtime));
  // plan.h2 is tested before it is dereferenced, so a plan made for SQL Server is refused here and
  // not read through an empty optional.
  const bool same = text::lossy_utf8(selection.project_root.native()) == plan.project_root &&
                    selection.application_name == plan.application_name &&
                    selection.environment == plan.environment && plan.bundle == bundle_word(bundle) &&
                    plan.target == selection.target && plan.h2 && *plan.h2 == selection.files &&
                    plan.executor == executor;
  if (!same) return plan_message("H2 SQL apply selection, database, Java, or JAR changed after approval");
  return ok();
}

// Nothing is written for the new plan until its digest exists, so a failure before that leaves no
// directory behind. Pruning goes first, and its failure ends planning as well.
Result<SqlApplyPlan> plan_sql_bundle(const SqlApplyPlanRequest& request, const SqlApplyServices& services) {
  TRY(prune_stale_sql_apply_plans(request.state_dir));
  const fs::path root = TRY(canonical_root(request.project_root));
  const std::string env(text::trim(request.env));
  if (env.empty()) return plan_message("Environment is required for SQL apply");
  // Resolved here only to choose the branch. The resolvers receive the raw request values and do
  // their own trimming and lookup, as they must at apply time.
  const auto target = TRY(backup::resolve_database_target(project::ZedorizidProject(root), env));

  PersistedSqlApplyPlan persisted;
  auto& plan = persisted.plan;
  std::vector<PreparedSqlApplyScript> scripts;
  if (target.backend.is_h2()) {
    auto selection = TRY(resolve_h2_sql_apply_selection(request.project_root, request.application_name, request.env,
                                                        request.java_path, request.h2_jar_path, services.server_guard));
    scripts = TRY(prepare_sql_scripts(bundle_directory(selection.project_root, request.bundle)));
    TRY(validate_bundle_scripts(request.bundle, scripts));
    plan.version = kH2PlanVersion;
    plan.project_root = text::lossy_utf8(selection.project_root.native());
    plan.application_name = selection.application_name;
    plan.environment = selection.environment;
    plan.target = selection.target;
    plan.executor = TRY(h2_executor_plan(selection.runtime));
    plan.h2 = selection.files;
  } else if (target.backend.is_sql_server()) {
    auto selection = TRY(resolve_sql_apply_selection(request.project_root, request.application_name, request.env,
                                                     request.sql_user, request.sql_password, request.trusted_connection,
                                                     request.allow_remote_target, services.inspector));
    auto executor = TRY(resolve_verified_sqlcmd_executable(request.sqlcmd_path));
    scripts = TRY(prepare_sql_scripts(bundle_directory(selection.project_root, request.bundle)));
    TRY(validate_bundle_scripts(request.bundle, scripts));
    plan.version = kSqlServerPlanVersion;
    plan.project_root = text::lossy_utf8(selection.project_root.native());
    plan.application_name = selection.application_name;
    plan.environment = selection.environment;
    plan.target = selection.target;
    plan.executor = executor.plan_record();
    // Goes into the private part of the stored plan, which the returned SqlApplyPlan does not
    // include; the digest covers it all the same.
    persisted.local_target_identity = selection.local_target_identity;
  } else {
    return plan_message(fmt::format("SQL apply does not support database backend `{}`", backend_name(target.backend)));
  }
  plan.bundle = std::string(bundle_word(request.bundle));
  for (const auto& script : scripts) plan.scripts.push_back({script.file_name, script.sha256, script.size_bytes});
  plan.created_at_unix_ms = unix_time_millis();
  // Adds 900,000 ms, which is 15 minutes: created at 1,000,000 means expiry at 1,900,000. The test
  // subtracts from the maximum because the sum itself could wrap to a small number, and the plan
  // would then look long expired.
  plan.expires_at_unix_ms = plan.created_at_unix_ms > std::numeric_limits<std::uint64_t>::max() - kPlanValidityMillis
                                ? std::numeric_limits<std::uint64_t>::max()
                                : plan.created_at_unix_ms + kPlanValidityMillis;
  // Makes the digest differ between two plans with the same content and the same millisecond.
  // Without it the second would meet the first one's directory and be refused.
  persisted.nonce_hex = TRY(platform::random_hex(24));
  // Names follow the script order, "0000.sql" for the first, and write_pending_plan pairs the two
  // lists by index.
  for (std::size_t i = 0; i < scripts.size(); ++i) persisted.snapshot_files.push_back(snapshot_file_name(i));
  // Must stay after the last change to persisted: anything altered later would no longer match the
  // digest when the stored plan is validated.
  plan.approval_digest = TRY(sql_apply_approval_digest(persisted));

  const fs::path directory_path = TRY(pending_plan_directory(request.state_dir, plan.approval_digest));
  auto directory = TRY(create_opened_private_plan_directory(directory_path));
  // A half-written plan is taken away again. The outcome of that removal is dropped, so the caller
  // sees the write error that caused it.
  if (auto written = write_pending_plan(directory, persisted, scripts); !written) {
    (void)remove_owned_plan_directory(directory);
    return std::unexpected(std::move(written.error()));
  }
  return plan;
}

Result<SqlApplyPlan> plan_sql_bundle(const SqlApplyPlanRequest& request) {
  return plan_sql_bundle(request, SqlApplyServices::production());
}

}  // namespace velmora::sql_apply
