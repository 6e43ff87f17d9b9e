#include "server_ops/sql_apply_plan.hpp"

#include <algorithm>
#include <span>

#include <nlohmann/json.hpp>

#include "database/bundle/bundle_files.hpp"
#include "error/result.hpp"
#include "support/unicode.hpp"
#include "text/hex.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

constexpr std::uint64_t kMaximumH2ToolBytes = 536'870'912;

bool sqlApplyAbsolutePathIsValid(std::string_view path) {
  return !path.empty() && (path.front() == '/' || path.front() == '~') && !unicode::containsControlCharacter(path);
}

bool sqlApplySHA256IsValid(std::string_view digest) { return text::is_lower_hex(digest); }

bool isDigest(std::string_view digest) { return digest.size() == 64 && sqlApplySHA256IsValid(digest); }

bool hasValidIdentity(const SQLApplyPlanH2File& f, bool executable, std::optional<std::uint64_t> maxSizeBytes) {
  return sqlApplyAbsolutePathIsValid(f.canonicalPath) && isDigest(f.sha256) && f.sizeBytes != 0 &&
         (!maxSizeBytes || f.sizeBytes <= *maxSizeBytes) && f.modifiedNanos != 0 && f.unixDeviceID != 0 &&
         f.unixInode != 0 && f.unixLinkCount == 1 && (f.unixMode & 022) == 0 &&
         (!executable || (f.unixMode & 0111) != 0);
}

bool hasExpectedOrderedH2ScriptSubset(const SQLApplyPlan& plan) {
  namespace bundle = velmora::database::bundle;
  std::span<const bundle::BundleFileSpec> files;
  if (plan.bundle == "mini") {
    files = bundle::bundle_files(bundle::BundleSize::mini);
  } else if (plan.bundle == "nano") {
    files = bundle::bundle_files(bundle::BundleSize::nano);
  } else {
    return false;
  }
  if (plan.scripts.empty()) return false;
  std::size_t cursor = 0;
  for (const auto& script : plan.scripts) {
    while (cursor < files.size() && files[cursor].file_name != script.fileName) ++cursor;
    if (cursor == files.size()) return false;
    ++cursor;
  }
  return true;
}

Decoded<SQLApplyPlanTarget> decodeTarget(const Value& value) {
  const auto k = TRY(Keyed::open(value, "SQLApplyPlanTarget"));
  SQLApplyPlanTarget t;
  t.host = TRY(k.required("host", string));
  t.port = TRY(k.required("port", integer<std::uint16_t>));
  t.database = TRY(k.required("database", string));
  t.authentication = TRY(k.required("authentication", string));
  t.tlsPolicy = TRY(k.required("tls_policy", string));
  t.remoteTarget = TRY(k.required("remote_target", boolean));
  t.localContainerIdentitySHA256 = TRY(k.optional("local_container_identity_sha256", string));
  t.localDatabaseIdentitySHA256 = TRY(k.optional("local_database_identity_sha256", string));
  return t;
}

Decoded<SQLApplyPlanScript> decodeScript(const Value& value) {
  const auto k = TRY(Keyed::open(value, "SQLApplyPlanScript"));
  SQLApplyPlanScript s;
  s.fileName = TRY(k.required("file_name", string));
  s.sha256 = TRY(k.required("sha256", string));
  s.sizeBytes = TRY(k.required("size_bytes", integer<std::uint64_t>));
  return s;
}

Decoded<SQLApplyPlanExecutor> decodeExecutor(const Value& value) {
  const auto k = TRY(Keyed::open(value, "SQLApplyPlanExecutor"));
  SQLApplyPlanExecutor e;
  e.canonicalPath = TRY(k.required("canonical_path", string));
  e.sha256 = TRY(k.required("sha256", string));
  e.sizeBytes = TRY(k.required("size_bytes", integer<std::uint64_t>));
  e.unixDeviceID = TRY(k.required("unix_device_id", integer<std::uint64_t>));
  e.unixInode = TRY(k.required("unix_inode", integer<std::uint64_t>));
  return e;
}

Decoded<SQLApplyPlanH2File> decodeH2File(const Value& value) {
  const auto k = TRY(Keyed::open(value, "SQLApplyPlanH2File"));
  SQLApplyPlanH2File f;
  f.canonicalPath = TRY(k.required("canonical_path", string));
  f.sha256 = TRY(k.required("sha256", string));
  f.sizeBytes = TRY(k.required("size_bytes", integer<std::uint64_t>));
  f.modifiedNanos = TRY(k.required("modified_nanos", integer<std::uint64_t>));
  f.unixDeviceID = TRY(k.required("unix_device_id", integer<std::uint64_t>));
  f.unixInode = TRY(k.required("unix_inode", integer<std::uint64_t>));
  f.unixMode = TRY(k.required("unix_mode", integer<std::uint32_t>));
  f.unixLinkCount = TRY(k.required("unix_link_count", integer<std::uint64_t>));
  return f;
}

Decoded<SQLApplyPlanH2> decodeH2(const Value& value) {
  const auto k = TRY(Keyed::open(value, "SQLApplyPlanH2"));
  SQLApplyPlanH2 h;
  h.database = TRY(k.required("database", decodeH2File));
  h.java = TRY(k.required("java", decodeH2File));
  h.jar = TRY(k.required("jar", decodeH2File));
  return h;
}

Decoded<SQLApplyPlan> decodePlan(const Value& value) {
  const auto k = TRY(Keyed::open(value, "SQLApplyPlan"));
  SQLApplyPlan p;
  p.version = TRY(k.required("version", integer<std::uint32_t>));
  p.approvalDigest = TRY(k.required("approval_digest", string));
  p.projectRoot = TRY(k.required("project_root", string));
  p.applicationName = TRY(k.required("application_name", string));
  p.environment = TRY(k.required("environment", string));
  p.bundle = TRY(k.required("bundle", string));
  p.target = TRY(k.required("target", decodeTarget));
  p.executor = TRY(k.required("executor", decodeExecutor));
  p.h2 = TRY(k.optional("h2", decodeH2));
  p.scripts = TRY(k.required("scripts", [](const Value& v) { return list(v, decodeScript); }));
  p.createdAtUnixMs = TRY(k.required("created_at_unix_ms", integer<std::uint64_t>));
  p.expiresAtUnixMs = TRY(k.required("expires_at_unix_ms", integer<std::uint64_t>));
  return p;
}

nlohmann::ordered_json encodeH2File(const SQLApplyPlanH2File& f) {
  return {{"canonical_path", f.canonicalPath}, {"sha256", f.sha256},
          {"size_bytes", f.sizeBytes},         {"modified_nanos", f.modifiedNanos},
          {"unix_device_id", f.unixDeviceID},  {"unix_inode", f.unixInode},
          {"unix_mode", f.unixMode},           {"unix_link_count", f.unixLinkCount}};
}

}  // namespace

bool SQLApplyPlanTarget::hasValidTLSBinding() const {
  if (tlsPolicy == "encrypt_and_verify_certificate") {
    return !localContainerIdentitySHA256 && !localDatabaseIdentitySHA256;
  }
  if (tlsPolicy == "encrypt_and_trust_bound_local_container_certificate") {
    return !remoteTarget && localContainerIdentitySHA256 && localContainerIdentitySHA256->size() == 64 &&
           localDatabaseIdentitySHA256 && localDatabaseIdentitySHA256->size() == 64;
  }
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
  out["scripts"] = nlohmann::ordered_json::array();
  for (const auto& s : scripts) {
    out["scripts"].push_back({{"file_name", s.fileName}, {"sha256", s.sha256}, {"size_bytes", s.sizeBytes}});
  }
  out["created_at_unix_ms"] = createdAtUnixMs;
  out["expires_at_unix_ms"] = expiresAtUnixMs;
  return out.dump();
}

bool SQLApplyPlan::hasValidMSSQLV3Binding() const {
  return version == 3 && !h2 && target.hasValidTLSBinding() && !target.remoteTarget &&
         sqlApplyAbsolutePathIsValid(executor.canonicalPath) && executor.sha256.size() == 64 &&
         executor.sizeBytes != 0 && executor.unixInode != 0;
}

bool SQLApplyPlan::hasValidH2V4Binding() const {
  if (version != 4 || !h2 || (bundle != "mini" && bundle != "nano")) return false;
  if (target.host != "local-file" || target.port != 0) return false;
  if (target.database != h2->database.canonicalPath || target.tlsPolicy != "not_applicable" || target.remoteTarget ||
      target.localContainerIdentitySHA256 || target.localDatabaseIdentitySHA256) {
    return false;
  }
  if (target.authentication != "h2_empty_user_empty_password" &&
      !target.authentication.starts_with("h2_user_sha256:")) {
    return false;
  }
  if (!hasValidIdentity(h2->database, false, std::nullopt) || !hasValidIdentity(h2->java, true, kMaximumH2ToolBytes) ||
      !hasValidIdentity(h2->jar, false, kMaximumH2ToolBytes)) {
    return false;
  }
  const auto& java = h2->java;
  if (executor.canonicalPath != java.canonicalPath || executor.sha256 != java.sha256 ||
      executor.sizeBytes != java.sizeBytes || executor.unixDeviceID != java.unixDeviceID ||
      executor.unixInode != java.unixInode) {
    return false;
  }
  if (!hasExpectedOrderedH2ScriptSubset(*this)) return false;
  return std::ranges::all_of(scripts, [](const auto& s) { return s.sizeBytes != 0 && isDigest(s.sha256); });
}

}  // namespace velmora::mac
