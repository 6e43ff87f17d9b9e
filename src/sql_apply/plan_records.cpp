/*
 * Converts SQL apply plans to JSON and back, and checks that a stored plan is still the one that
 * was approved. The field tables produce the printed report and the stored file, while
 * CompactWriter produces the separate text that is hashed. sql_apply_approval_digest hashes that
 * text with the digest field cleared, and validate_persisted_plan repeats the hash after checking
 * that the plan's parts fit together. A new plan field therefore belongs both in a table and in
 * canonical_plan_text: in the table alone, it would be stored without being covered by the
 * approval.
 */
#include "sql_apply/plan_records.hpp"

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "json/fields.hpp"
#include "json/write.hpp"
#include "local_sql_server_tls/identity_fields.hpp"
#include "sql_apply/bundle_scripts.hpp"

namespace velmora::sql_apply {

namespace tls = local_sql_server_tls;

namespace {

// The digest's own JSON writer: fixed key order, no white space, standard escaping with
// lower-case \u00XX, "/" unescaped, UTF-8 as is. Written by hand so that a library's change of
// style can never expire every stored plan.
class CompactWriter {
 public:
  // Public because the writer has no array calls: canonical_plan_text pushes brackets and the
  // commas between elements here itself.
  std::string out;

  void begin_object() {
    out.push_back('{');
    first_.push_back(true);
  }
  void end_object() {
    out.push_back('}');
    first_.pop_back();
  }
  // Needs an open object, since it looks at the top of first_. In {"a":1,"b":2} the first key
  // finds true and writes no comma, and the second finds false and writes one. A nested object
  // pushes its own flag, so the outer one is kept for the key after it.
  void key(std::string_view name) {
    if (!first_.back()) out.push_back(',');
    first_.back() = false;
    string(name);
    out.push_back(':');
  }
  void string(std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          } else {
            out.push_back(c);
          }
      }
    }
    out.push_back('"');
  }
  void number(std::uint64_t value) { out += std::to_string(value); }
  void boolean(bool value) { out += value ? "true" : "false"; }

  void field(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }
  void field(std::string_view name, std::uint64_t value) {
    key(name);
    number(value);
  }

 private:
  // One entry for each open object, true until its first key is written.
  std::vector<bool> first_;
};

void write_h2_file(CompactWriter& w, std::string_view name, const SqlApplyPlanH2File& f) {
  w.key(name);
  w.begin_object();
  w.field("canonical_path", f.canonical_path);
  w.field("sha256", f.sha256);
  w.field("size_bytes", f.size_bytes);
  w.field("modified_nanos", f.modified_nanos);
  w.field("unix_device_id", f.unix_device_id);
  w.field("unix_inode", f.unix_inode);
  w.field("unix_mode", std::uint64_t{f.unix_mode});
  w.field("unix_link_count", f.unix_link_count);
  w.end_object();
}

// clang-format off
constexpr auto kTargetFields = json::record<SqlApplyPlanTarget>("struct SqlApplyPlanTarget",
    json::required("host", &SqlApplyPlanTarget::host),
    json::required("port", &SqlApplyPlanTarget::port),
    json::required("database", &SqlApplyPlanTarget::database),
    json::required("authentication", &SqlApplyPlanTarget::authentication),
    json::required("tls_policy", &SqlApplyPlanTarget::tls_policy),
    json::required("remote_target", &SqlApplyPlanTarget::remote_target),
    json::optional("local_container_identity_sha256", &SqlApplyPlanTarget::local_container_identity_sha256),
    json::optional("local_database_identity_sha256", &SqlApplyPlanTarget::local_database_identity_sha256));

// In an H2 plan these five values must equal those of the java file, which shape_holds compares
// one by one.
constexpr auto kExecutorFields = json::record<SqlApplyPlanExecutor>("struct SqlApplyPlanExecutor",
    json::required("canonical_path", &SqlApplyPlanExecutor::canonical_path),
    json::required("sha256", &SqlApplyPlanExecutor::sha256),
    json::required("size_bytes", &SqlApplyPlanExecutor::size_bytes),
    json::required("unix_device_id", &SqlApplyPlanExecutor::unix_device_id),
    json::required("unix_inode", &SqlApplyPlanExecutor::unix_inode));

constexpr auto kH2FileFields = json::record<SqlApplyPlanH2File>("struct SqlApplyPlanH2File",
    json::required("canonical_path", &SqlApplyPlanH2File::canonical_path),
    json::required("sha256", &SqlApplyPlanH2File::sha256),
    json::required("size_bytes", &SqlApplyPlanH2File::size_bytes),
    json::required("modified_nanos", &SqlApplyPlanH2File::modified_nanos),
    json::required("unix_device_id", &SqlApplyPlanH2File::unix_device_id),
    json::required("unix_inode", &SqlApplyPlanH2File::unix_inode),
    json::required("unix_mode", &SqlApplyPlanH2File::unix_mode),
    json::required("unix_link_count", &SqlApplyPlanH2File::unix_link_count));

constexpr auto kH2Fields = json::record<SqlApplyPlanH2>("struct SqlApplyPlanH2",
    json::required("database", &SqlApplyPlanH2::database, kH2FileFields),
    json::required("java", &SqlApplyPlanH2::java, kH2FileFields),
    json::required("jar", &SqlApplyPlanH2::jar, kH2FileFields));

constexpr auto kScriptFields = json::record<SqlApplyPlanScript>("struct SqlApplyPlanScript",
    json::required("file_name", &SqlApplyPlanScript::file_name),
    json::required("sha256", &SqlApplyPlanScript::sha256),
    json::required("size_bytes", &SqlApplyPlanScript::size_bytes));

// The twelve plan keys: the printed report, and the first keys of the stored plan.
constexpr auto kPlanFields = json::record<SqlApplyPlan>("struct SqlApplyPlan",
    json::required("version", &SqlApplyPlan::version),
    json::required("approval_digest", &SqlApplyPlan::approval_digest),
    json::required("project_root", &SqlApplyPlan::project_root),
    json::required("application_name", &SqlApplyPlan::application_name),
    json::required("environment", &SqlApplyPlan::environment),
    json::required("bundle", &SqlApplyPlan::bundle),
    json::required("target", &SqlApplyPlan::target, kTargetFields),
    json::required("executor", &SqlApplyPlan::executor, kExecutorFields),
    json::optional("h2", &SqlApplyPlan::h2, kH2Fields),
    json::required("scripts", &SqlApplyPlan::scripts, json::list_of(kScriptFields)),
    json::required("created_at_unix_ms", &SqlApplyPlan::created_at_unix_ms),
    json::required("expires_at_unix_ms", &SqlApplyPlan::expires_at_unix_ms));
// clang-format on

// The stored plan holds the plan's keys at its own top level, not under a key of their own.
struct PlanKeys {
  void write_into(json::OrderedJson& out, const PersistedSqlApplyPlan& p) const { kPlanFields.write_into(out, p.plan); }
  Status read_from(const json::Object& object, PersistedSqlApplyPlan& p) const {
    return kPlanFields.read_from(object, p.plan);
  }
};

// clang-format off
constexpr auto kPersistedPlanFields = json::record<PersistedSqlApplyPlan>("struct PersistedSqlApplyPlan",
    PlanKeys{},
    json::required("nonce_hex", &PersistedSqlApplyPlan::nonce_hex),
    json::required("snapshot_files", &PersistedSqlApplyPlan::snapshot_files),
    json::optional("local_target_identity", &PersistedSqlApplyPlan::local_target_identity, tls::kIdentityFields));
// clang-format on

std::optional<SqlApplyBundle> bundle_of(std::string_view word) {
  return database::bundle::parse_bundle_size(word);
}

bool is_hex_identity_shape(const tls::LocalSqlServerTargetIdentity& identity) {
  // Keeps only whether the identity passed validation and drops the error, as
  // validate_persisted_plan gives one message for a bad shape.
  return static_cast<bool>(tls::validate_local_target_identity(identity, tls::SqlServerTlsPurpose::SqlApply));
}

bool target_has_no_identity_digests(const SqlApplyPlanTarget& t) {
  return !t.local_container_identity_sha256 && !t.local_database_identity_sha256;
}

// Accepts three forms: an H2 file, a SQL Server with certificate verification, and a SQL Server in
// a bound local container. Parts that belong to another form must be absent, so a SQL Server plan
// carrying an h2 part is refused, as is an H2 plan with a local identity.
bool shape_holds(const PersistedSqlApplyPlan& p) {
  const auto& plan = p.plan;
  const auto& t = plan.target;
  if (plan.version == kH2PlanVersion) {
    if (p.local_target_identity || !plan.h2) return false;
    const auto& h2 = *plan.h2;
    // Only the 15-character prefix is matched here; the text after it is held by the approval
    // digest.
    const bool auth_ok = t.authentication == kH2EmptyCredentials ||
                         (t.authentication.size() >= 15 && t.authentication.starts_with("h2_user_sha256:"));
    // An H2 target is a local file, so host, port and TLS policy have fixed values and the
    // database name repeats the file's path. The two flags ask for an execute bit and a size
    // limit: the database needs neither, java both and the jar just the limit. The executor has to
    // be the very java file that was recorded.
    return t.host == kH2LocalFileHost && t.port == 0 && t.database == h2.database.canonical_path &&
           t.tls_policy == kNotApplicablePolicy && !t.remote_target && target_has_no_identity_digests(t) && auth_ok &&
           h2_plan_file_is_valid(h2.database, false, false) && h2_plan_file_is_valid(h2.java, true, true) &&
           h2_plan_file_is_valid(h2.jar, false, true) && plan.executor.canonical_path == h2.java.canonical_path &&
           plan.executor.sha256 == h2.java.sha256 && plan.executor.size_bytes == h2.java.size_bytes &&
           plan.executor.unix_device_id == h2.java.unix_device_id && plan.executor.unix_inode == h2.java.unix_inode &&
           sql_apply_plan_script_names_are_valid(plan);
  }
  if (plan.version != kSqlServerPlanVersion || plan.h2) return false;
  // A server proven by its certificate has no container binding, so neither the identity nor its
  // digests may appear.
  if (t.tls_policy == kVerifyCertificatePolicy) return !p.local_target_identity && target_has_no_identity_digests(t);
  if (t.tls_policy == kBoundContainerPolicy) {
    if (!p.local_target_identity || t.remote_target || !is_hex_identity_shape(*p.local_target_identity)) return false;
    // The target holds only hashes of the two identities, while the stored plan also has the
    // identities themselves. Hashing them again ties the two together; a missing digest compares
    // unequal and fails.
    return t.local_container_identity_sha256 ==
               container_identity_sha256(p.local_target_identity->container_identity) &&
           t.local_database_identity_sha256 == database_identity_sha256(p.local_target_identity->database_identity);
  }
  return false;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const SqlApplyPlan& plan) { out = kPlanFields.write(plan); }

// The layout of this text does not affect the approval, because the digest is taken from
// canonical_plan_text over the parsed values.
std::string persisted_plan_text(const PersistedSqlApplyPlan& p) { return json::dump(kPersistedPlanFields.write(p), true); }

// Checks the JSON structure only; validate_persisted_plan has to pass before the contents are
// relied on.
Result<PersistedSqlApplyPlan> parse_persisted_plan(std::string_view text) {
  return kPersistedPlanFields.read_document(text);
}

// The key names, their order and the rules for leaving keys out are all part of the digest.
// Changing one gives existing plans another digest, and they then fail validation. An absent
// optional part leaves out its key and is not written as null.
std::string canonical_plan_text(const PersistedSqlApplyPlan& p) {
  const auto& plan = p.plan;
  CompactWriter w;
  w.begin_object();
  w.field("version", std::uint64_t{plan.version});
  w.field("approval_digest", plan.approval_digest);
  w.field("project_root", plan.project_root);
  w.field("application_name", plan.application_name);
  w.field("environment", plan.environment);
  w.field("bundle", plan.bundle);
  w.key("target");
  w.begin_object();
  w.field("host", plan.target.host);
  w.field("port", std::uint64_t{plan.target.port});
  w.field("database", plan.target.database);
  w.field("authentication", plan.target.authentication);
  w.field("tls_policy", plan.target.tls_policy);
  // Written in two steps because field has no overload for bool: the value would convert to an
  // integer and come out as 1 or 0.
  w.key("remote_target");
  w.boolean(plan.target.remote_target);
  if (plan.target.local_container_identity_sha256) {
    w.field("local_container_identity_sha256", *plan.target.local_container_identity_sha256);
  }
  if (plan.target.local_database_identity_sha256) {
    w.field("local_database_identity_sha256", *plan.target.local_database_identity_sha256);
  }
  w.end_object();
  w.key("executor");
  w.begin_object();
  w.field("canonical_path", plan.executor.canonical_path);
  w.field("sha256", plan.executor.sha256);
  w.field("size_bytes", plan.executor.size_bytes);
  w.field("unix_device_id", plan.executor.unix_device_id);
  w.field("unix_inode", plan.executor.unix_inode);
  w.end_object();
  if (plan.h2) {
    w.key("h2");
    w.begin_object();
    write_h2_file(w, "database", plan.h2->database);
    write_h2_file(w, "java", plan.h2->java);
    write_h2_file(w, "jar", plan.h2->jar);
    w.end_object();
  }
  w.key("scripts");
  w.out.push_back('[');
  for (std::size_t i = 0; i < plan.scripts.size(); ++i) {
    // The index supplies the comma, as first_ tracks objects and not arrays. The key after the
    // closing bracket gets its comma from the outer object's flag.
    if (i > 0) w.out.push_back(',');
    w.begin_object();
    w.field("file_name", plan.scripts[i].file_name);
    w.field("sha256", plan.scripts[i].sha256);
    w.field("size_bytes", plan.scripts[i].size_bytes);
    w.end_object();
  }
  w.out.push_back(']');
  w.field("created_at_unix_ms", plan.created_at_unix_ms);
  w.field("expires_at_unix_ms", plan.expires_at_unix_ms);
  // Part of the hashed text, so two plans that agree in everything but the nonce have different
  // digests.
  w.field("nonce_hex", p.nonce_hex);
  w.key("snapshot_files");
  w.out.push_back('[');
  for (std::size_t i = 0; i < p.snapshot_files.size(); ++i) {
    if (i > 0) w.out.push_back(',');
    w.string(p.snapshot_files[i]);
  }
  w.out.push_back(']');
  if (p.local_target_identity) {
    w.key("local_target_identity");
    w.begin_object();
    w.field("container_identity", p.local_target_identity->container_identity);
    w.field("database_identity", p.local_target_identity->database_identity);
    w.end_object();
  }
  w.end_object();
  // `out` is a member and not a local variable, so without the move it would be copied.
  return std::move(w.out);
}

// A digest cannot cover itself, so it is cleared in a copy, while its key stays in the text. The
// result is the same before and after the plan's digest is filled in, which is what lets
// validate_persisted_plan recompute it.
Result<std::string> sql_apply_approval_digest(const PersistedSqlApplyPlan& plan) {
  PersistedSqlApplyPlan copy = plan;
  copy.plan.approval_digest.clear();
  return digest::sha256_hex(canonical_plan_text(copy));
}

// Upper case is refused because digests are compared as text, and the same hash in another case
// would not match.
bool is_lowercase_sha256(std::string_view digest) noexcept {
  if (digest.size() != 64) return false;
  for (const char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status validate_approval_digest(std::string_view digest) {
  if (!is_lowercase_sha256(digest)) {
    return VelmoraError::message("SQL apply requires a valid lowercase SHA-256 approval digest");
  }
  return ok();
}

// Counts from zero and pads to four digits: 0 gives 0000.sql and 12 gives 0012.sql.
// validate_persisted_plan expects exactly these names, so changing the format invalidates stored
// plans.
std::string snapshot_file_name(std::size_t index) { return fmt::format("{:04}.sql", index); }

std::string container_identity_sha256(std::string_view container_identity) {
  return tls::identity_sha256(tls::kContainerIdentityTag, container_identity);
}

std::string database_identity_sha256(std::string_view database_identity) {
  return tls::identity_sha256(tls::kDatabaseIdentityTag, database_identity);
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are control characters too, and UTF-8 encodes them as 0xc2 followed by 0x80
    // to 0x9f. U+0085 is c2 85 and is found, while the no-break space, c2 a0, passes.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool h2_plan_file_is_valid(const SqlApplyPlanH2File& f, bool must_be_executable, bool size_bounded) {
  if (!f.canonical_path.starts_with('/') || has_control_character(f.canonical_path)) return false;
  if (f.size_bytes == 0 || (size_bounded && f.size_bytes > kMaxH2RuntimeFileBytes)) return false;
  if (f.modified_nanos == 0 || f.unix_device_id == 0 || f.unix_inode == 0 || f.unix_link_count != 1) return false;
  // Refuses write permission for group or others: 0755 passes and 0775 does not.
  if ((f.unix_mode & 022) != 0) return false;
  // One execute bit is enough, whether for owner, group or others.
  if (must_be_executable && (f.unix_mode & 0111) == 0) return false;
  return is_lowercase_sha256(f.sha256);
}

// An unknown bundle word or an empty script list fails before the names are compared with the
// bundle's own.
bool sql_apply_plan_script_names_are_valid(const SqlApplyPlan& plan) {
  auto bundle = bundle_of(plan.bundle);
  if (!bundle || plan.scripts.empty()) return false;
  std::vector<std::string> names;
  names.reserve(plan.scripts.size());
  for (const auto& s : plan.scripts) names.push_back(s.file_name);
  return script_names_are_ordered_subset(*bundle, names);
}

// The checks share one message, so the caller learns that the plan was refused but not which check
// did it. An error while computing the digest is passed on as it is.
Status validate_persisted_plan(const PersistedSqlApplyPlan& p, std::string_view expected_digest) {
  auto invalid = [] { return VelmoraError::message("SQL apply approval manifest is invalid or was modified"); };
  const auto& plan = p.plan;
  const bool shape = shape_holds(p);
  // Shows that this is the plan that was asked for; the recomputed digest at the end shows that
  // its contents still match. With one script hash edited and the old digest kept, a plan passes
  // here and fails there.
  if (plan.approval_digest != expected_digest) return invalid();
  // Scripts and snapshot files are paired by position, so their counts must be equal.
  if (plan.scripts.empty() || plan.scripts.size() > kMaxPlanScripts || plan.scripts.size() != p.snapshot_files.size()) {
    return invalid();
  }
  const auto& e = plan.executor;
  if (!e.canonical_path.starts_with('/') || has_control_character(e.canonical_path)) return invalid();
  if (e.size_bytes == 0 || e.size_bytes > kMaxExecutorBytes || !is_lowercase_sha256(e.sha256)) return invalid();
  // Checks the length alone; the characters are covered by the digest.
  if (p.nonce_hex.size() != 48) return invalid();
  for (std::size_t i = 0; i < p.snapshot_files.size(); ++i) {
    // Since the name must be the one made from its index, a stored entry such as ../x.sql cannot
    // lead outside the snapshot directory.
    if (p.snapshot_files[i] != snapshot_file_name(i)) return invalid();
  }
  // shape_holds checks script names for H2 plans only, so this call is the one that covers SQL
  // Server plans.
  if (!shape || !sql_apply_plan_script_names_are_valid(plan)) return invalid();
  if (TRY(sql_apply_approval_digest(p)) != expected_digest) return invalid();
  return ok();
}

}  // namespace velmora::sql_apply
