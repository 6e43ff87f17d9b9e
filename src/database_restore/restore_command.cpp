/*
 * Builds a restore plan from the request, the project's files, the backup and the configured
 * database, and carries it out when the caller returns the plan's confirmation token. A dry run
 * reports the token; the real run takes the project's lock, builds the plan again and compares.
 * The token is a digest over the plan, so a file or target that changed in between makes it stale.
 * A SQL Server plan is compared before the restore starts, while an H2 plan gets its digests, and
 * with them its token, through a callback during the restore.
 */
#include "database_restore/restore_command.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/database_target.hpp"
#include "database_restore/h2_exchange.hpp"
#include "database_restore/h2_restore_record.hpp"
#include "database_restore/side_by_side.hpp"
#include "digest/sha256_hasher.hpp"
#include "project/zedorizid_environment.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::database_restore {

namespace {

namespace fs = std::filesystem;
using Phase = DatabaseRestoreProgressPhase;

// Size bounds handed to hash_regular_file_stably by way of checked_project_file; the second serves
// both the run configuration and the database configuration.
constexpr std::uint64_t product_properties_bound = 1'048'576;
constexpr std::uint64_t configuration_bound = 8'388'608;

VelmoraError restore_error(std::string text) { return VelmoraError::message(std::move(text)); }

struct CheckedFile {
  std::string sha256;
  FileIdentity identity;
};

// The identity is read before the hashing and passed into it, so digest and identity describe the
// same file. Both end up in the confirmation token.
Result<CheckedFile> checked_project_file(const fs::path& path, const fs::path& root, std::string_view label,
                                         std::uint64_t bound) {
  const auto canonical = TRY(canonical_regular_file_inside(path, root, label));
  const auto identity = TRY(file_identity(canonical));
  auto digest = TRY(hash_regular_file_stably(canonical, identity, true, bound));
  return CheckedFile{std::move(digest), identity};
}

std::string display_label(const fs::path& file, const fs::path& root) {
  const auto relative = file.lexically_relative(root);
  // "/p/db/a.mv.db" below "/p" is shown as "db/a.mv.db". A file elsewhere would begin with "..",
  // and its full path is shown instead. Whole components are compared, so a directory called
  // "..data" still counts as inside.
  if (!relative.empty() && *relative.begin() != "..") return text::lossy_utf8(relative.native());
  return text::lossy_utf8(file.native());
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const DatabaseRestoreReport& report) {
  out = nlohmann::ordered_json::object();
  out["schema_version"] = "database_restore.v1";
  out["phase"] = report.phase;
  out["dry_run"] = report.dry_run;
  out["completed"] = report.completed;
  out["restored"] = report.restored;
  // Constant, because a restore that fails is returned as an error and produces no report.
  out["rolled_back"] = false;
  out["project_root"] = report.project_root;
  out["application_name"] = report.application_name;
  out["environment"] = report.environment;
  out["backend"] = report.backend;
  out["target_label"] = report.target_label;
  out["backup_path"] = report.backup_path;
  out["source_size_bytes"] = report.source_size_bytes;
  // The key is present in every report and holds null when there is no token, so readers can rely
  // on the same set of keys.
  out["confirmation_token"] = report.confirmation_token ? nlohmann::ordered_json(*report.confirmation_token) : nullptr;
  out["warnings"] = report.warnings;
}

// "app_db1" passes; "1app", "my-app" and "ab" do not. The ranges are spelled out for ASCII, so the
// locale has no influence.
bool is_valid_sql_server_database_name(std::string_view name) noexcept {
  if (name.size() < 3 || name.size() > 63) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(name.front())) return false;
  for (const char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

Status require_safe_sql_server_database_name(std::string_view name, std::string_view environment) {
  const bool hazard = std::any_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // cast keeps names with non-ASCII letters out of the control character test.
    const auto byte = static_cast<unsigned char>(c);
    // In Transact-SQL `]` ends a bracketed identifier, `'` a string and `;` a statement.
    return c == ']' || c == '\'' || c == ';' || byte < 0x20 || byte == 0x7F;
  });
  if (!hazard) return ok();
  return restore_error(fmt::format(
      "target database name is invalid: the SQL Server database name of environment `{}` holds `]`, `'`, `;` or a "
      "control character; correct it in the project's database-config.xml",
      environment));
}

Status require_valid_configured_sql_server_database_name(std::string_view name, std::string_view environment) {
  // Runs first so that a name with such a character gets the message naming them; "my-app" passes
  // here and is refused by the stricter rule below.
  TRY(require_safe_sql_server_database_name(name, environment));
  if (is_valid_sql_server_database_name(name)) return ok();
  return restore_error(fmt::format(
      "target database name is invalid: the SQL Server database name of environment `{}` must be 3 to 63 ASCII "
      "letters, digits or underscores starting with a letter; correct it in the project's database-config.xml",
      environment));
}

bool is_loopback_sql_server_host(std::string_view host) {
  const std::string folded = text::ascii_lower(text::trim(host));
  return folded == "localhost" || folded == "127.0.0.1" || folded == "[::1]";
}

Status validate_sql_server_source(const fs::path& path) {
  // "Nightly.BAK" is accepted. A file named just ".bak" is not, since the standard library gives a
  // name with a single leading dot no extension. The content is not looked at.
  const std::string extension = path.extension().native();
  if (!text::is_valid_utf8(extension) || !text::ascii_iequals(extension, ".bak")) {
    return restore_error("SQL Server restore source must be a .bak file");
  }
  return ok();
}

// Creates the last component if it is missing and then judges whatever is there, new or old. The
// parent has to exist already, because mkdir makes one level.
Status ensure_private_restore_directory(const fs::path& path, bool strict) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return IoError::last();
    if (::mkdir(path.c_str(), 0700) != 0) return IoError::last();
    // mkdir's mode is reduced by the umask, which could even take away the owner's own access;
    // chmod sets exactly 0700.
    if (::chmod(path.c_str(), 0700) != 0) return IoError::last();
  } else if (!S_ISDIR(st.st_mode)) {
    return restore_error("database restore user state directory is invalid");
  }
  // `st` holds nothing useful after a mkdir, so the entry is read again and both branches are
  // judged by the same rules. lstat keeps a link from passing as the directory it points to.
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  // Strict refuses every permission for group and others, the loose form just their write
  // permission: 0755 passes the loose test and fails the strict one.
  const mode_t forbidden = strict ? 077 : 022;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & forbidden) != 0) {
    return restore_error("database restore user state ownership is invalid");
  }
  return ok();
}

// Depends on the canonical root alone, so restores of one project exclude each other whatever
// their application or environment, and different spellings of the root lead to the same lock.
std::string restore_lock_key(const fs::path& canonical_root) {
  digest::Sha256Hasher hasher;
  // The explicit length of 33 takes in the closing NUL, which a string_view made from the literal
  // alone would leave out. Changing these bytes changes the lock's file name, and processes using
  // the two names would no longer exclude each other.
  hasher.update(std::string_view("velmora:database-restore-lock:v2\0", 33));
  update_path_digest(hasher, canonical_root);
  return digest::to_hex(hasher.finish());
}

// The order and encoding of the fields are part of the token: changing either makes tokens from
// earlier dry runs stale. An H2 plan must have both digests filled in before this gives the value
// a dry run reports.
std::string confirmation_token(const RestorePlan& plan) {
  digest::Sha256Hasher hasher;
  const auto tag = [&](std::string_view name) {
    hasher.update(name);
    // The NUL marks the end of a tag, so its text cannot run into the field that follows.
    hasher.update(std::string_view("\0", 1));
  };
  tag("velmora:database-restore:v2");
  update_path_digest(hasher, plan.project_root);
  update_string_digest(hasher, plan.application_name);
  update_string_digest(hasher, plan.environment);
  update_path_digest(hasher, plan.source.path);
  plan.source.identity.update_digest(hasher);
  update_string_digest(hasher, plan.source.sha256);
  plan.product_properties_identity.update_digest(hasher);
  update_string_digest(hasher, plan.product_properties_sha256);
  plan.run_configuration_identity.update_digest(hasher);
  update_string_digest(hasher, plan.run_configuration_sha256);
  plan.database_configuration_identity.update_digest(hasher);
  update_string_digest(hasher, plan.database_configuration_sha256);
  if (const auto* sql = std::get_if<SqlServerRestoreTarget>(&plan.target)) {
    tag("sql_server");
    // Low byte first whatever the machine's byte order: 1433 is 0x0599 and goes in as 0x99, 0x05.
    const char port[2] = {static_cast<char>(sql->port & 0xff), static_cast<char>(sql->port >> 8)};
    hasher.update(std::string_view(port, 2));
    update_string_digest(hasher, sql->database);
    update_string_digest(hasher, sql->container_identity);
    update_string_digest(hasher, sql->database_identity);
  } else {
    const auto& h2 = std::get<H2RestoreTarget>(plan.target);
    tag("h2");
    update_path_digest(hasher, h2.path);
    h2.identity.update_digest(hasher);
    update_string_digest(hasher, h2.sha256);
    // Added without a terminator; the two possible suffixes are both six bytes long, so the end of
    // the field is still clear.
    hasher.update(h2.storage_suffix);
    // The tag is added just for a linked target, so a configured path that turns from a plain file
    // into a link, or back, gives another token.
    if (h2.alias) {
      tag("configured_alias");
      update_path_digest(hasher, h2.alias->configured_path);
      update_path_digest(hasher, h2.alias->link_text);
      h2.alias->identity.update_digest(hasher);
    }
  }
  return digest::to_hex(hasher.finish());
}

// Gathers the facts in order of cost and dependence: request, project files, stopped server,
// backup, then the database. With `defer_h2_digests` an H2 plan comes back without the target's
// digest or a token and must go through complete_h2_plan; a SQL Server plan ignores the flag and
// is returned complete.
Result<RestorePlan> build_restore_plan(const DatabaseRestoreRequest& request, const ServerStopGuard& guard,
                                       const SqlServerRestoreBackend& backend,
                                       const H2LeftoverResolver& resolve_leftovers, bool defer_h2_digests) {
  // Surrounding blanks are refused, not trimmed away, because the name is later matched and hashed
  // exactly as given.
  if (request.application_name.empty() || text::trim(request.application_name) != request.application_name) {
    return restore_error("database restore requires an exact case-sensitive Application name");
  }
  if (request.env.empty() || text::trim(request.env) != request.env) {
    return restore_error("database restore requires an exact environment");
  }
  RestorePlan plan;
  plan.project_root = TRY(canonical_restore_project_root(request.project_root));
  plan.application_name = request.application_name;
  plan.environment = request.env;
  const project::ZedorizidProject project(plan.project_root);
  const auto properties = project.product_properties();
  // Comes before product_name() so that a link or a file outside the project is refused before its
  // content is used. The product name itself is dropped; the call is made for its errors.
  TRY(canonical_regular_file_inside(properties, plan.project_root, "project product properties"));
  TRY(project.product_name());
  auto product = TRY(checked_project_file(properties, plan.project_root, "project product properties",
                                          product_properties_bound));
  plan.product_properties_sha256 = std::move(product.sha256);
  plan.product_properties_identity = product.identity;
  const auto configuration = TRY(project.find_run_configuration_by_type_and_name("Application", request.application_name));
  auto run_file = TRY(checked_project_file(configuration.source_path, plan.project_root,
                                           "selected Application configuration", configuration_bound));
  plan.run_configuration_sha256 = std::move(run_file.sha256);
  plan.run_configuration_identity = run_file.identity;
  const auto assignment = project::resolve_zedorizid_environment_assignment_for_run_configuration(configuration);
  if (!assignment) return restore_error("selected Application environment could not be resolved");
  // Ties the request to what the application is configured to run with, so a mistyped environment
  // cannot select the database of another one.
  if (assignment->value != request.env) {
    return restore_error("selected Application environment does not match the requested database environment");
  }
  // Placed before the backup and the database are examined, since a running server could change
  // the database while the plan is being made.
  TRY(guard.ensure_stopped(plan.project_root, plan.application_name));
  plan.source = TRY(inspect_restore_source_identity(request.backup_path));
  const auto target = TRY(backup::resolve_database_target(project, request.env));
  auto database_file = TRY(checked_project_file(target.database_config, plan.project_root, "database configuration",
                                                configuration_bound));
  plan.database_configuration_sha256 = std::move(database_file.sha256);
  plan.database_configuration_identity = database_file.identity;
  if (target.backend.is_h2()) {
    if (resolve_leftovers) {
      // Has to come before resolve_h2_target_entry, which refuses a target with leftovers.
      // locate_h2_target does not mind them and supplies the path they lie beside.
      const auto located = TRY(locate_h2_target(plan.project_root, plan.project_root, target.connection));
      TRY(resolve_leftovers(plan.project_root, located.resolved.path));
    }
    auto entry = TRY(resolve_h2_target_entry(plan.project_root, plan.project_root, target.connection));
    // The digest stays empty here; it is filled in below, or by complete_h2_plan when hashing is
    // deferred.
    H2RestoreTarget h2{std::move(entry.path), std::string(), std::move(entry.alias), std::move(entry.storage_suffix),
                       entry.identity};
    plan.h2_user = target.connection.user.value_or("");
    TRY(validate_h2_source(plan.source, h2));
    plan.target_label = display_label(h2.path, plan.project_root);
    if (defer_h2_digests) {
      plan.target = std::move(h2);
      return plan;
    }
    // Two whole-file reads of two files: side by side.
    TRY(side_by_side(
        "restore-plan-hash",
        [&]() -> Status {
          // The two tasks write different fields, this one in the plan and the other in the local
          // `h2`, which moves into the plan after both have finished. That is why they need no
          // lock.
          plan.source.sha256 = TRY(hash_regular_file_stably(plan.source.path, plan.source.identity, false, 0));
          return ok();
        },
        [&]() -> Status {
          h2.sha256 = TRY(hash_regular_file_stably(h2.path, h2.identity, false, 0));
          return ok();
        }));
    plan.target = std::move(h2);
  } else if (target.backend.is_sql_server()) {
    // Looks at the name alone, so a wrong kind of file is refused before a possibly large backup
    // is read through.
    TRY(validate_sql_server_source(plan.source.path));
    plan.source.sha256 = TRY(hash_regular_file_stably(plan.source.path, plan.source.identity, false, 0));
    const auto& connection = target.connection;
    if (!connection.host) return restore_error("SQL Server restore target is incomplete");
    if (!is_loopback_sql_server_host(*connection.host)) {
      return restore_error("SQL Server restore requires an exact loopback target");
    }
    SqlServerRestoreTarget sql;
    // 1433 is SQL Server's default port.
    sql.port = connection.port.value_or(1433);
    if (!connection.database_name) return restore_error("SQL Server restore target is incomplete");
    sql.database = *connection.database_name;
    TRY(require_valid_configured_sql_server_database_name(sql.database, request.env));
    // The backend is asked last, after host and database name have passed their checks. The
    // identities it returns go into the token, so a container or database that was replaced since
    // the dry run no longer matches.
    auto identities = TRY(backend.inspect(sql.port, sql.database));
    sql.container_identity = std::move(identities.container_identity);
    sql.database_identity = std::move(identities.database_identity);
    // Says localhost whichever loopback spelling was configured, so equal targets get equal
    // labels.
    plan.target_label = sql.database + " @ localhost:" + std::to_string(sql.port);
    plan.target = std::move(sql);
  } else {
    return restore_error("database restore backend is unsupported");
  }
  // Must follow the last assignment to a hashed field; a later change would leave the token out of
  // step with the plan.
  plan.confirmation_token = confirmation_token(plan);
  return plan;
}

// Computes the token the same way as a dry run, so unchanged inputs give an equal value. The plan
// must hold an H2 target: std::get throws for a SQL Server one.
RestorePlan complete_h2_plan(RestorePlan plan, const std::string& source_sha256, const std::string& target_sha256) {
  plan.source.sha256 = source_sha256;
  std::get<H2RestoreTarget>(plan.target).sha256 = target_sha256;
  plan.confirmation_token = confirmation_token(plan);
  return plan;
}

DatabaseRestoreReport report_from_plan(const RestorePlan& plan, bool executed, bool dry_run,
                                       std::vector<std::string> warnings) {
  DatabaseRestoreReport report;
  report.phase = executed ? "completed" : "planned";
  report.dry_run = dry_run;
  report.completed = executed;
  report.restored = executed;
  report.project_root = text::lossy_utf8(plan.project_root.native());
  report.application_name = plan.application_name;
  report.environment = plan.environment;
  report.backend = std::holds_alternative<SqlServerRestoreTarget>(plan.target) ? "sql_server" : "h2";
  report.target_label = plan.target_label;
  report.backup_path = text::lossy_utf8(plan.source.path.native());
  report.source_size_bytes = plan.source.identity.size;
  // A finished restore leaves the token out; it is of use just between the dry run and the restore
  // it confirms.
  if (dry_run) report.confirmation_token = plan.confirmation_token;
  report.warnings = std::move(warnings);
  return report;
}

// The lock belongs to the open descriptor, so the caller has to keep the returned object until the
// restore has ended. The kernel releases it when the process dies, and a lock file lying around
// does not by itself block anything.
Result<HeldRestoreLock> FileRestoreLockProvider::acquire(const DatabaseRestoreRequest& request) const {
  const auto root = TRY(canonical_restore_project_root(request.project_root));
  const std::string file_name = restore_lock_key(root) + ".lock";
  const char* home = std::getenv("HOME");
  if (home == nullptr) return restore_error("database restore user state directory is unavailable");
  struct stat st{};
  // HOME itself must be a real directory and not a link; links higher up in its path are resolved
  // by the canonical call that follows.
  if (::lstat(home, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return restore_error("database restore user state directory is invalid");
  }
  std::error_code ec;
  const fs::path canonical_home = fs::canonical(home, ec);
  if (ec) return IoError::from_errno(ec.value());
  const fs::path state = canonical_home / ".velmora";
  const fs::path locks = state / "database-restore-locks";
  // The outer directory has to come first, because the inner one is created inside it. It may be
  // readable by others, while the directory of lock files must be closed to them.
  TRY(ensure_private_restore_directory(state, false));
  TRY(ensure_private_restore_directory(locks, true));
  const fs::path path = locks / file_name;
  // Looks before opening so that a FIFO or device under this name is refused without being opened.
  // A missing file is fine, since open creates it.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return restore_error("database restore lock file is invalid");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // O_NOFOLLOW makes open fail with ELOOP when the last component is a link, which gets the same
    // message as other wrong file types.
    if (errno == ELOOP) return restore_error("database restore lock file is invalid");
    return IoError::last();
  }
  HeldRestoreLock held{platform::UniqueFd(fd)};
  // Asks about the descriptor and not the path, so the answer is about the file that was really
  // opened, even if the name has been changed since.
  if (::fstat(fd, &st) != 0) return IoError::last();
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return restore_error("database restore lock file ownership is invalid");
  }
  // LOCK_NB returns at once instead of waiting for the other restore to finish.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return restore_error("another restore is already active for this database target");
  return held;
}

// A dry run and a real run share the plan building, the leftover handling and the preparation of
// the proof, so what would stop the restore in those steps already stops the dry run. An error at
// any step returns early, and the "completed" progress line is then not written.
Result<DatabaseRestoreReport> run_with_dependencies_and_progress(const DatabaseRestoreRequest& request,
                                                                 const RestoreLockProvider& locks,
                                                                 const ServerStopGuard& guard,
                                                                 const SqlServerRestoreBackend& backend,
                                                                 H2StageProof& proof,
                                                                 DatabaseRestoreProgressReporter& reporter) {
  if (request.dry_run && request.confirmation_token) {
    return restore_error("database restore dry-run cannot include a confirmation token");
  }
  if (!request.dry_run && !request.confirmation_token) {
    return restore_error("database restore requires the dry-run confirmation token");
  }
  // Shared with the leftover resolver below. A dry run takes the lock just when there are
  // leftovers to resolve; a real run holds it from the start. Either way it is kept until this
  // function returns.
  std::optional<HeldRestoreLock> lock;
  const H2LeftoverResolver resolve = [&](const fs::path& root, const fs::path& target_path) -> Status {
    if (TRY(h2_restore_artifacts(target_path)).empty()) return ok();
    // Never beside a restore that is still running: its stage is no leftover.
    if (!lock) lock = TRY(locks.acquire(request));
    return resolve_h2_restore_leftovers(target_path,
                                        [&] { return guard.ensure_stopped(root, request.application_name); });
  };
  const auto prepared = [&](const RestorePlan& plan) -> Status {
    if (!std::holds_alternative<H2RestoreTarget>(plan.target)) return ok();
    // Done in the dry run as well, so a proof that cannot be prepared is reported before a token
    // is handed out.
    return proof.prepare(plan.project_root, plan.h2_user);
  };
  if (request.dry_run) {
    const auto plan = TRY(build_restore_plan(request, guard, backend, resolve));
    TRY(prepared(plan));
    return report_from_plan(plan, false, true, {});
  }
  reporter.emit(Phase::validating, 1, "Validating restore inputs");
  // Taken before the plan is built, so that the facts in the plan are gathered while no other
  // restore of this project can hold the lock.
  lock = TRY(locks.acquire(request));
  // An H2 restore hashes the backup while it copies it and the database beside that: the token
  // is proven against the completed plan before anything relies on the digests.
  const auto stale = [] {
    return restore_error("database restore confirmation is stale or does not match the current plan");
  };
  auto plan = TRY(build_restore_plan(request, guard, backend, resolve, true));
  const bool h2 = std::holds_alternative<H2RestoreTarget>(plan.target);
  // An H2 plan has no token yet at this point; its comparison waits for confirm_digests below.
  if (!h2 && *request.confirmation_token != plan.confirmation_token) return stale();
  TRY(prepared(plan));
  reporter.emit(Phase::validating, 5, "Restore plan validated");
  std::vector<std::string> warnings;
  if (const auto* sql = std::get_if<SqlServerRestoreTarget>(&plan.target)) {
    // Handed to the backend so that it can check for a restarted server at moments of its own
    // choosing.
    const auto stop_recheck = [&]() { return guard.ensure_stopped(plan.project_root, plan.application_name); };
    const auto progress = [&](Phase phase, std::uint32_t percent, std::string_view message) {
      reporter.emit(phase, percent, message);
    };
    warnings = TRY(backend.restore_with_progress(plan.source.path, *sql, plan.source.sha256, stop_recheck, progress));
  } else {
    H2RestoreInputs inputs{plan.project_root, plan.application_name, plan.source,
                           std::get<H2RestoreTarget>(plan.target), {}};
    // Called with the digests found while copying. It completes the outer plan, which the final
    // report is made from, and compares the token; the error it returns is how the H2 restore
    // learns that the confirmation does not fit.
    inputs.confirm_digests = [&](const std::string& source_sha256, const std::string& target_sha256) -> Status {
      plan = complete_h2_plan(std::move(plan), source_sha256, target_sha256);
      if (*request.confirmation_token != plan.confirmation_token) return stale();
      return ok();
    };
    warnings = TRY(execute_h2_restore_with_exchange_hooks_and_progress(inputs, guard, proof, reporter, {}));
  }
  reporter.emit(Phase::completed, 100, "Database restore completed");
  return report_from_plan(plan, true, false, std::move(warnings));
}

}  // namespace velmora::database_restore
