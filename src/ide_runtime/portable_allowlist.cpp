/*
 * Reads allowlisted runtime artifacts from JSON, picks one by id and turns it into a download
 * plan, without downloading anything itself. Selection and planning both run the same artifact
 * validation, which combines the id, URL, checksum, size, path and architecture rules and stops at
 * the first failure. URL checks come in a strict form for artifact records and a looser one for
 * downloads, built on one shared function. Checksums are normalized on the way into the selected
 * copy and the plan, and SHA-512 takes precedence when both digests are declared. The functions
 * share only constant tables, so calls do not affect each other.
 */
#include "ide_runtime/portable_allowlist.hpp"

#include <array>

#include <fmt/format.h>

#include "ide_runtime/portable_metadata.hpp"
#include "ide_runtime/portable_state.hpp"
#include "ide_runtime/records_json.hpp"
#include "json/fields.hpp"
#include "json/write.hpp"
#include "paths/display.hpp"
#include "platform/read_file.hpp"
#include "text/text.hpp"
#include "url/url.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using Artifact = PortableRuntimeArtifact;
using Plan = PortableRuntimeDownloadPlan;

// In the order of the PortableRuntimeArchiveFormat enumerators, because to_text indexes this array
// with the enum value: zip is 0, tar_gz is 1. A new format must be added at the same position in
// both.
constexpr std::array<std::string_view, 2> kFormatSpellings = {"zip", "tar_gz"};
constexpr auto kFormat = json::spellings<PortableRuntimeArchiveFormat>(kFormatSpellings);
constexpr auto kKind = json::spellings<RuntimeCandidateKind>(kRuntimeCandidateKindSpellings);

// clang-format off
constexpr auto kArtifactFields = json::record<Artifact>("struct PortableRuntimeArtifact",
    json::defaulted("id", &Artifact::id),
    json::defaulted("name", &Artifact::name),
    json::defaulted("kind", &Artifact::kind, kKind),
    json::defaulted("url", &Artifact::url),
    json::defaulted("sha256", &Artifact::sha256),
    json::optional("sha512", &Artifact::sha512),
    json::defaulted("archive_format", &Artifact::archive_format, kFormat),
    json::optional("java_home_relative_path", &Artifact::java_home_relative_path),
    json::optional("version", &Artifact::version),
    json::optional("architecture", &Artifact::architecture),
    json::optional("max_bytes", &Artifact::max_bytes),
    json::defaulted("source", &Artifact::source));

// Unlike the artifact record, which tolerates absent keys, a plan must carry each key except
// sha512.
constexpr auto kPlanFields = json::record<Plan>("struct PortableRuntimeDownloadPlan",
    json::required("schema_version", &Plan::schema_version),
    json::required("artifact_id", &Plan::artifact_id),
    json::required("url", &Plan::url),
    json::required("sha256", &Plan::sha256),
    json::optional("sha512", &Plan::sha512),
    json::required("checksum_kind", &Plan::checksum_kind),
    json::required("checksum_value", &Plan::checksum_value),
    json::required("archive_format", &Plan::archive_format, kFormat),
    json::required("max_bytes", &Plan::max_bytes),
    json::required("install_path", &Plan::install_path),
    json::required("staging_root", &Plan::staging_root),
    json::required("steps", &Plan::steps));
// clang-format on

constexpr std::array<std::string_view, 5> kPlanSteps = {
    "validate allowlisted HTTPS artifact and checksum", "download archive into memory with byte limit",
    "verify checksum before extraction", "extract into app-owned staging directory with path/symlink checks",
    "activate by atomic rename into app-owned portable runtime directory"};

bool blank(std::string_view s) { return text::trim(s).empty(); }
// A digest that is present but blank counts as not declared, so it neither satisfies the "sha256
// or sha512" rule nor becomes the preferred checksum.
bool declared(const std::optional<std::string>& s) { return s && !blank(*s); }

// Compares exactly, so the caller must pass the host in lower case.
bool host_allowlisted(const std::string& host) {
  for (std::string_view allowed : {kGithubWebHost, kGithubObjectHost, kGithubReleaseAssetHost, kAdoptiumApiHost,
                                   kJetbrainsRuntimeHost, kCloudFrontHost}) {
    if (host == allowed) return true;
  }
  // The leading dot keeps the match on a label boundary: "x.adoptium.net" passes, while
  // "notadoptium.net" and the bare "adoptium.net" do not.
  return host.ends_with("." + std::string(kAdoptiumDomain));
}

Result<std::vector<Artifact>> read_artifact_list(const json::Value& value) {
  return json::read_list(value, [](const json::Value& item) { return kArtifactFields.read(item); });
}

}  // namespace

// The view points into static storage and stays valid for the whole run.
std::string_view to_text(PortableRuntimeArchiveFormat format) noexcept {
  return kFormatSpellings[static_cast<std::size_t>(format)];
}

nlohmann::ordered_json to_json(const PortableRuntimeDownloadPlan& plan) { return kPlanFields.write(plan); }

std::string to_json_text(const PortableRuntimeDownloadPlan& plan, bool pretty) {
  return json::dump(kPlanFields.write(plan), pretty);
}

std::string to_json_text(const PortableRuntimeArtifact& artifact, bool pretty) {
  return json::dump(kArtifactFields.write(artifact), pretty);
}

Result<PortableRuntimeArtifact> read_portable_runtime_artifact(std::string_view text) {
  return kArtifactFields.read_document(text);
}

Result<std::vector<PortableRuntimeArtifact>> read_portable_runtime_allowlist(const fs::path& path) {
  const std::string bytes = TRY(platform::read_utf8_file(path));
  // Any failure here, be it broken JSON, an object at the top or one bad item, leads to the second
  // attempt. The error the caller sees is then the one from reading the object form.
  if (auto list = json::read_document(bytes, read_artifact_list)) return std::move(*list);
  auto artifacts = TRY(json::read_document(bytes, [](const json::Value& value) -> Result<std::vector<Artifact>> {
    const auto object = TRY(json::Object::open(value, "struct PortableRuntimeAllowlistFile"));
    // A missing "artifacts" key reads as an empty list, so it ends in the same "does not contain
    // any artifacts" error as an empty one.
    return object.or_default("artifacts", read_artifact_list, std::vector<Artifact>{});
  }));
  if (artifacts.empty()) {
    return VelmoraError::message(
        fmt::format("portable toolchain allowlist `{}` does not contain any artifacts", paths::display(path)));
  }
  return artifacts;
}

Result<PortableRuntimeArtifact> select_allowlisted_portable_artifact(const std::vector<PortableRuntimeArtifact>& list,
                                                                     std::string_view requested_id) {
  // The requested id is checked before the search, so a malformed id reports its own error and not
  // "not allowlisted".
  const std::string id = TRY(validate_portable_runtime_id(requested_id));
  const Artifact* found = nullptr;
  for (const Artifact& artifact : list) {
    // With duplicate ids the first entry in the list wins.
    if (artifact.id == id) {
      found = &artifact;
      break;
    }
  }
  if (found == nullptr) return VelmoraError::message(fmt::format("portable runtime artifact `{}` is not allowlisted", id));
  // Works on a copy, so normalizing the digests and filling in the source leave the caller's list
  // as it was.
  Artifact artifact = *found;
  // Only the chosen entry is validated. A bad entry elsewhere in the list does not block the
  // others.
  TRY(validate_allowlisted_portable_runtime_artifact(artifact));
  if (!blank(artifact.sha256)) artifact.sha256 = TRY(normalize_sha256(artifact.sha256));
  if (artifact.sha512) artifact.sha512 = TRY(normalize_sha512(*artifact.sha512));
  if (blank(artifact.source)) artifact.source = "portable_toolchains";
  return artifact;
}

Status validate_allowlisted_portable_runtime_artifact(const PortableRuntimeArtifact& artifact) {
  TRY(validate_portable_runtime_id(artifact.id));
  if (blank(artifact.name)) return VelmoraError::message("portable runtime artifact name must not be empty");
  TRY(validate_runtime_artifact_url(artifact.url));
  TRY(validate_runtime_artifact_checksums(artifact));
  // The ceiling itself is allowed: 734003200 passes and 734003201 fails. An absent size also
  // passes, and the plan then uses the ceiling.
  if (artifact.max_bytes && *artifact.max_bytes > kPortableRuntimeArchiveCeiling) {
    return VelmoraError::message(fmt::format("portable runtime artifact `{}` exceeds the {} byte archive limit",
                                             artifact.id, kPortableRuntimeArchiveCeiling));
  }
  // Checks the form of the path only; nothing is looked up on disk.
  if (artifact.java_home_relative_path) TRY(safe_relative_path(*artifact.java_home_relative_path));
  // An artifact that names no architecture is accepted on each machine.
  if (artifact.architecture && !runtime_architecture_matches_current(*artifact.architecture)) {
    return VelmoraError::message(fmt::format("portable runtime artifact `{}` targets architecture `{}` but this machine is `{}`",
                                             artifact.id, *artifact.architecture, host_runtime_architecture()));
  }
  return ok();
}

// The strict form, for URLs stored in artifact records: no query or fragment on any host.
Status validate_runtime_artifact_url(std::string_view url) { return validate_runtime_artifact_url_inner(url, false); }
Status validate_runtime_download_url(std::string_view url) { return validate_runtime_artifact_url_inner(url, true); }

// The checks run from the general to the specific, and the host is tested last. An unlisted host
// with a query is therefore reported for its query, not for its host.
Status validate_runtime_artifact_url_inner(std::string_view raw, bool download_rules) {
  auto parsed = url::parse_url(raw);
  if (!parsed) return VelmoraError::message("invalid runtime URL: " + parsed.error().text());
  if (parsed->scheme != "https") return VelmoraError::message("runtime artifact URL must use HTTPS");
  // A password is refused as soon as the parser reports one, even with an empty user name.
  if (!parsed->username.empty() || parsed->password) {
    return VelmoraError::message("runtime artifact URL must not contain credentials");
  }
  // Host names are case-insensitive but the comparisons below are exact, hence the lower-casing.
  const std::string host = text::ascii_lower(parsed->host);
  // GitHub redirects release downloads to this host with a signed query, so refusing queries there
  // would break those downloads. The exception needs both the download rules and this host; the
  // same URL in an artifact record is refused.
  if ((parsed->query || parsed->fragment) && !(download_rules && host == kGithubReleaseAssetHost)) {
    return VelmoraError::message("runtime artifact URL must not contain query strings or fragments");
  }
  if (!host_allowlisted(host)) return VelmoraError::message(fmt::format("runtime artifact host `{}` is not allowlisted", host));
  return ok();
}

// When both digests are declared both must be well formed, even though only one becomes the plan's
// checksum. The normalized values are dropped here; callers normalize again when they store them.
Status validate_runtime_artifact_checksums(const PortableRuntimeArtifact& artifact) {
  const bool has256 = !blank(artifact.sha256);
  const bool has512 = declared(artifact.sha512);
  if (!has256 && !has512) return VelmoraError::message("portable runtime artifact must declare sha256 or sha512");
  if (has256) TRY(normalize_sha256(artifact.sha256));
  if (has512) TRY(normalize_sha512(*artifact.sha512));
  return ok();
}

// Also validates the digest it picks, so a kind is returned only for a value that can be
// normalized.
Result<std::string> artifact_checksum_kind(const PortableRuntimeArtifact& artifact) {
  if (declared(artifact.sha512)) {
    TRY(normalize_sha512(*artifact.sha512));
    return std::string("sha512");
  }
  TRY(normalize_sha256(artifact.sha256));
  return std::string("sha256");
}

Result<std::string> artifact_checksum_value(const PortableRuntimeArtifact& artifact) {
  const std::string kind = TRY(artifact_checksum_kind(artifact));
  // The kind is "sha512" only when the optional holds a non-blank value, which is what allows the
  // dereference.
  if (kind == "sha512") return normalize_sha512(*artifact.sha512);
  return normalize_sha256(artifact.sha256);
}

Result<PortableRuntimeDownloadPlan> portable_runtime_download_plan(const PortableRuntimeArtifact& artifact,
                                                                   const fs::path& install_root,
                                                                   const fs::path& state_dir) {
  // All checks come before the first field is filled, so a failure never yields a partial plan.
  // `state_dir` is checked along with the install root but does not appear in the plan.
  TRY(validate_allowlisted_portable_runtime_artifact(artifact));
  TRY(validate_portable_runtime_root(install_root));
  TRY(validate_portable_runtime_root(state_dir));
  const std::string id = TRY(validate_portable_runtime_id(artifact.id));
  Plan plan;
  plan.schema_version = std::string(kPortableInstallSchema);
  plan.artifact_id = artifact.id;
  plan.url = artifact.url;
  // Blank becomes an empty string because this key is required in the plan; readers take empty as
  // "no SHA-256".
  plan.sha256 = blank(artifact.sha256) ? std::string() : TRY(normalize_sha256(artifact.sha256));
  if (artifact.sha512) plan.sha512 = TRY(normalize_sha512(*artifact.sha512));
  plan.checksum_kind = TRY(artifact_checksum_kind(artifact));
  plan.checksum_value = TRY(artifact_checksum_value(artifact));
  plan.archive_format = artifact.archive_format;
  plan.max_bytes = artifact.max_bytes.value_or(kPortableRuntimeArchiveCeiling);
  plan.install_path = paths::display(install_root / id);
  // Staging sits under the install root because the last step is an atomic rename, which works
  // only within one file system.
  plan.staging_root = paths::display(install_root / ".staging");
  plan.steps.assign(kPlanSteps.begin(), kPlanSteps.end());
  return plan;
}

}  // namespace velmora::ide_runtime
