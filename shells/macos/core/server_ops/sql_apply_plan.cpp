/*
 * Reads, writes and checks the plan for applying a bundle of SQL scripts to a database. Decoding
 * runs the JSON text through one field table per nested object, and those tables settle only
 * names, types and which fields are required. Whether the values fit together is answered
 * separately by the binding checks, one for version 3 plans without an H2 section and one for
 * version 4 plans with it. Decoding does not call these checks, so a caller has to run the one for
 * the plan's version before relying on the plan. Encoding writes the same keys as the tables read,
 * in a fixed order.
 */
#include "server_ops/sql_apply_plan.hpp"

#include <algorithm>
#include <span>

#include <nlohmann/json.hpp>

#include "database/bundle/bundle_files.hpp"
#include "error/result.hpp"
#include "support/decoding_fields.hpp"
#include "support/unicode.hpp"
#include "text/hex.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

// 512 MiB. The limit covers the Java executable and the jar, not the database file.
constexpr std::uint64_t kMaximumH2ToolBytes = 536'870'912;

// Looks at the text alone and does not touch the file system. A leading '~' is accepted but not
// expanded here. The empty test must come first, because front() on an empty view is undefined.
bool sqlApplyAbsolutePathIsValid(std::string_view path) {
  return !path.empty() && (path.front() == '/' || path.front() == '~') && !unicode::containsControlCharacter(path);
}

// Tests the characters only; the length is left to the caller.
bool sqlApplySHA256IsValid(std::string_view digest) { return text::is_lower_hex(digest); }

// A SHA-256 digest is 32 bytes, hence 64 hex digits.
bool isDigest(std::string_view digest) { return digest.size() == 64 && sqlApplySHA256IsValid(digest); }

// Checks the file facts recorded in the plan, not the file on disk. Zero in the size, time, device
// or inode counts as not recorded. A link count of 1 means the file has no second hard link
// through which it could be reached. The mask 022 rejects write permission for group or others:
// 0755 passes, while 0775 leaves 020 and fails. An executable also needs at least one execute bit,
// so 0644 fails there.
bool hasValidIdentity(const SQLApplyPlanH2File& f, bool executable, std::optional<std::uint64_t> maxSizeBytes) {
  return sqlApplyAbsolutePathIsValid(f.canonicalPath) && isDigest(f.sha256) && f.sizeBytes != 0 &&
         (!maxSizeBytes || f.sizeBytes <= *maxSizeBytes) && f.modifiedNanos != 0 && f.unixDeviceID != 0 &&
         f.unixInode != 0 && f.unixLinkCount == 1 && (f.unixMode & 022) == 0 &&
         (!executable || (f.unixMode & 0111) != 0);
}

// Accepts scripts that appear in the bundle's own file list in the same relative order, with gaps
// allowed. With files A, B, C, the plan A, C passes; C, A fails because the cursor has already
// gone past A.
bool hasExpectedOrderedH2ScriptSubset(const SQLApplyPlan& plan) {
  namespace bundle = velmora::database::bundle;
  std::span<const bundle::BundleFileSpec> files;
  if (plan.bundle == "mini") {
    files = bundle::bundle_files(bundle::BundleSize::mini);
  } else if (plan.bundle == "nano") {
    files = bundle::bundle_files(bundle::BundleSize::nano);
  } else {
    // An unknown bundle name has no file list to compare with, so the plan is refused.
    return false;
  }
  // The loop below would accept an empty list, so it is refused here.
  if (plan.scripts.empty()) return false;
  std::size_t cursor = 0;
  for (const auto& script : plan.scripts) {
    while (cursor < files.size() && files[cursor].file_name != script.fileName) ++cursor;
    // Reaching the end means the name is not in the bundle, is out of order or is a repeat.
    if (cursor == files.size()) return false;
    // Stepping past the match keeps a file from being accepted twice.
    ++cursor;
  }
  return true;
}

Decoded<SQLApplyPlanTarget> decodeTarget(const Value& value) {
  using R = SQLApplyPlanTarget;
  // The table is built on the first call and reused; C++ makes the initialization of a local
  // static thread-safe. The two identity digests are optional because only one TLS policy uses
  // them.
  static const auto kTable = decoding::table<R>(
      "SQLApplyPlanTarget", decoding::required("host", &R::host, string),
      decoding::required("port", &R::port, integer<std::uint16_t>),
      decoding::required("database", &R::database, string),
      decoding::required("authentication", &R::authentication, string),
      decoding::required("tls_policy", &R::tlsPolicy, string),
      decoding::required("remote_target", &R::remoteTarget, boolean),
      decoding::optional("local_container_identity_sha256", &R::localContainerIdentitySHA256, string),
      decoding::optional("local_database_identity_sha256", &R::localDatabaseIdentitySHA256, string));
  return kTable.decode(value);
}

Decoded<SQLApplyPlanScript> decodeScript(const Value& value) {
  using R = SQLApplyPlanScript;
  static const auto kTable =
      decoding::table<R>("SQLApplyPlanScript", decoding::required("file_name", &R::fileName, string),
                         decoding::required("sha256", &R::sha256, string),
                         decoding::required("size_bytes", &R::sizeBytes, integer<std::uint64_t>));
  return kTable.decode(value);
}

// Carries fewer file facts than an H2 file: no modification time, mode or link count. The version
// 4 check can therefore compare only the five fields both have.
Decoded<SQLApplyPlanExecutor> decodeExecutor(const Value& value) {
  using R = SQLApplyPlanExecutor;
  static const auto kTable =
      decoding::table<R>("SQLApplyPlanExecutor", decoding::required("canonical_path", &R::canonicalPath, string),
                         decoding::required("sha256", &R::sha256, string),
                         decoding::required("size_bytes", &R::sizeBytes, integer<std::uint64_t>),
                         decoding::required("unix_device_id", &R::unixDeviceID, integer<std::uint64_t>),
                         decoding::required("unix_inode", &R::unixInode, integer<std::uint64_t>));
  return kTable.decode(value);
}

Decoded<SQLApplyPlanH2File> decodeH2File(const Value& value) {
  using R = SQLApplyPlanH2File;
  static const auto kTable =
      decoding::table<R>("SQLApplyPlanH2File", decoding::required("canonical_path", &R::canonicalPath, string),
                         decoding::required("sha256", &R::sha256, string),
                         decoding::required("size_bytes", &R::sizeBytes, integer<std::uint64_t>),
                         decoding::required("modified_nanos", &R::modifiedNanos, integer<std::uint64_t>),
                         decoding::required("unix_device_id", &R::unixDeviceID, integer<std::uint64_t>),
                         decoding::required("unix_inode", &R::unixInode, integer<std::uint64_t>),
                         decoding::required("unix_mode", &R::unixMode, integer<std::uint32_t>),
                         decoding::required("unix_link_count", &R::unixLinkCount, integer<std::uint64_t>));
  return kTable.decode(value);
}

// All three files share one decoder; what sets them apart, such as the execute bit for Java, is
// checked later.
Decoded<SQLApplyPlanH2> decodeH2(const Value& value) {
  using R = SQLApplyPlanH2;
  static const auto kTable = decoding::table<R>(
      "SQLApplyPlanH2", decoding::required("database", &R::database, decodeH2File),
      decoding::required("java", &R::java, decodeH2File), decoding::required("jar", &R::jar, decodeH2File));
  return kTable.decode(value);
}

Decoded<SQLApplyPlan> decodePlan(const Value& value) {
  using R = SQLApplyPlan;
  // The version is read as a plain number and h2 may be absent, so the link between the two is
  // left to the binding checks. The order of the scripts matters to the version 4 check.
  static const auto kTable = decoding::table<R>(
      "SQLApplyPlan", decoding::required("version", &R::version, integer<std::uint32_t>),
      decoding::required("approval_digest", &R::approvalDigest, string),
      decoding::required("project_root", &R::projectRoot, string),
      decoding::required("application_name", &R::applicationName, string),
      decoding::required("environment", &R::environment, string), decoding::required("bundle", &R::bundle, string),
      decoding::required("target", &R::target, decodeTarget),
      decoding::required("executor", &R::executor, decodeExecutor), decoding::optional("h2", &R::h2, decodeH2),
      decoding::required("scripts", &R::scripts, decoding::listOf(decodeScript)),
      decoding::required("created_at_unix_ms", &R::createdAtUnixMs, integer<std::uint64_t>),
      decoding::required("expires_at_unix_ms", &R::expiresAtUnixMs, integer<std::uint64_t>));
  return kTable.decode(value);
}

// In nlohmann's initializer lists, a list made up of pairs that start with a string becomes an
// object, and ordered_json keeps the keys in the order written.
nlohmann::ordered_json encodeH2File(const SQLApplyPlanH2File& f) {
  return {{"canonical_path", f.canonicalPath}, {"sha256", f.sha256},
          {"size_bytes", f.sizeBytes},         {"modified_nanos", f.modifiedNanos},
          {"unix_device_id", f.unixDeviceID},  {"unix_inode", f.unixInode},
          {"unix_mode", f.unixMode},           {"unix_link_count", f.unixLinkCount}};
}

}  // namespace

// Ties the TLS policy to the identity digests. Full certificate verification must come without
// them; trusting a local container's certificate needs both, at 64 characters each, and a target
// that is not remote.
bool SQLApplyPlanTarget::hasValidTLSBinding() const {
  if (tlsPolicy == "encrypt_and_verify_certificate") {
    return !localContainerIdentitySHA256 && !localDatabaseIdentitySHA256;
  }
  if (tlsPolicy == "encrypt_and_trust_bound_local_container_certificate") {
    return !remoteTarget && localContainerIdentitySHA256 && localContainerIdentitySHA256->size() == 64 &&
           localDatabaseIdentitySHA256 && localDatabaseIdentitySHA256->size() == 64;
  }
  // Any other policy fails, including the "not_applicable" that H2 plans carry, so this check is
  // only for server targets.
  return false;
}

Decoded<SQLApplyPlan> SQLApplyPlan::decode(std::string_view text) { return decodeDocument(text, decodePlan); }

std::string SQLApplyPlan::encode() const {
  nlohmann::ordered_json out;
  out["version"] = version;
  out["approval_digest"] = approvalDigest;
  out["project_root"] = projectRoot;
  out["application_name"] = applicationName;
  out["environment"] = environment;
  out["bundle"] = bundle;
  nlohmann::ordered_json t{{"host", target.host},
                           {"port", target.port},
                           {"database", target.database},
                           {"authentication", target.authentication},
                           {"tls_policy", target.tlsPolicy},
                           {"remote_target", target.remoteTarget}};
  // An absent optional is left out, not written as null, and so is the h2 section below.
  if (target.localContainerIdentitySHA256) t["local_container_identity_sha256"] = *target.localContainerIdentitySHA256;
  if (target.localDatabaseIdentitySHA256) t["local_database_identity_sha256"] = *target.localDatabaseIdentitySHA256;
  out["target"] = t;
  out["executor"] = {{"canonical_path", executor.canonicalPath},
                     {"sha256", executor.sha256},
                     {"size_bytes", executor.sizeBytes},
                     {"unix_device_id", executor.unixDeviceID},
                     {"unix_inode", executor.unixInode}};
  if (h2) {
    out["h2"] = {
        {"database", encodeH2File(h2->database)}, {"java", encodeH2File(h2->java)}, {"jar", encodeH2File(h2->jar)}};
  }
  // Created before the loop so that a plan without scripts still writes an empty array; decoding
  // requires the key.
  out["scripts"] = nlohmann::ordered_json::array();
  for (const auto& s : scripts) {
    out["scripts"].push_back({{"file_name", s.fileName}, {"sha256", s.sha256}, {"size_bytes", s.sizeBytes}});
  }
  out["created_at_unix_ms"] = createdAtUnixMs;
  out["expires_at_unix_ms"] = expiresAtUnixMs;
  // Compact output without line breaks. With its default settings dump throws if a string is not
  // valid UTF-8.
  return out.dump();
}

// Stricter than the TLS check alone: a remote target is refused even under full certificate
// verification, and an H2 section must not be present.
bool SQLApplyPlan::hasValidMSSQLV3Binding() const {
  return version == 3 && !h2 && target.hasValidTLSBinding() && !target.remoteTarget &&
         sqlApplyAbsolutePathIsValid(executor.canonicalPath) && executor.sha256.size() == 64 &&
         executor.sizeBytes != 0 && executor.unixInode != 0;
}

bool SQLApplyPlan::hasValidH2V4Binding() const {
  if (version != 4 || !h2 || (bundle != "mini" && bundle != "nano")) return false;
  // A file database has no server, so host and port must hold these fixed values.
  if (target.host != "local-file" || target.port != 0) return false;
  // The database path is stored twice, in the target and in the H2 section, and the two must be
  // the same text. TLS and container identities have no meaning for a file.
  if (target.database != h2->database.canonicalPath || target.tlsPolicy != "not_applicable" || target.remoteTarget ||
      target.localContainerIdentitySHA256 || target.localDatabaseIdentitySHA256) {
    return false;
  }
  if (target.authentication != "h2_empty_user_empty_password" &&
      !target.authentication.starts_with("h2_user_sha256:")) {
    return false;
  }
  // Only Java has to be executable, and the database may be of any size except zero.
  if (!hasValidIdentity(h2->database, false, std::nullopt) || !hasValidIdentity(h2->java, true, kMaximumH2ToolBytes) ||
      !hasValidIdentity(h2->jar, false, kMaximumH2ToolBytes)) {
    return false;
  }
  const auto& java = h2->java;
  // The executor is the Java binary described a second time. Comparing every shared field keeps
  // the plan from naming one binary to run and another in its H2 section.
  if (executor.canonicalPath != java.canonicalPath || executor.sha256 != java.sha256 ||
      executor.sizeBytes != java.sizeBytes || executor.unixDeviceID != java.unixDeviceID ||
      executor.unixInode != java.unixInode) {
    return false;
  }
  // This also guarantees at least one script; the all_of below would be true for an empty list.
  if (!hasExpectedOrderedH2ScriptSubset(*this)) return false;
  return std::ranges::all_of(scripts, [](const auto& s) { return s.sizeBytes != 0 && isDigest(s.sha256); });
}

}  // namespace velmora::mac
