/*
 * Finds a Java runtime for a project and, when nothing local fits and policy permits, builds a
 * download artifact from Adoptium or JetBrains data and has it installed. Control runs from
 * ensure_intellij_java_runtime through ensure_portable_jdk_with_mode to one of two artifact
 * builders, chosen by whether a JetBrains runtime is required. Both builders fill the same record:
 * the Adoptium one takes link, SHA-256 and size from a web response, the JetBrains one combines a
 * built-in release table with a fetched SHA-512. Local sources come first, so the network is used
 * only as the last resort.
 */
#include "ide_runtime/portable_automatic.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "ide_runtime/launch_profile.hpp"
#include "ide_runtime/portable_allowlist.hpp"
#include "ide_runtime/portable_candidates.hpp"
#include "ide_runtime/portable_install.hpp"
#include "ide_runtime/portable_metadata.hpp"
#include "ide_runtime/portable_state.hpp"
#include "ide_runtime/project_jdk.hpp"
#include "json/decode.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {
namespace {

using Phase = PortableRuntimeInstallPhase;

// One JetBrains release per Java feature version. `version` and `build` go unchanged into the
// archive name, so they must match the published file name exactly.
struct JbrRelease {
  std::uint32_t feature;
  const char* version;
  const char* build;
};
constexpr JbrRelease kJbrReleases[] = {{17, "17.0.12", "1207.37"}, {21, "21.0.11", "1163.116"}, {25, "25.0.3", "508.4"}};

// A package without link or checksum fails the whole response; a missing size does not, since the
// download plan has a default bound.
Result<AdoptiumPackage> read_package(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct AdoptiumPackage"));
  AdoptiumPackage package;
  package.link = TRY(object.required("link", json::read_string));
  package.checksum = TRY(object.required("checksum", json::read_string));
  package.size = TRY(object.optional("size", json::read_u64));
  return package;
}

Result<AdoptiumBinary> read_binary(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct AdoptiumBinary"));
  return AdoptiumBinary{TRY(object.required("package", read_package))};
}

// Accepts a single "binary" as well as a "binaries" list, and neither has to be there. An asset
// with no package at all is only rejected in into_preferred_package.
Result<AdoptiumAsset> read_asset(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct AdoptiumAsset"));
  AdoptiumAsset asset;
  asset.binary = TRY(object.optional("binary", read_binary));
  asset.binaries = TRY(object.or_default(
      "binaries", [](const json::Value& v) { return json::read_list(v, read_binary); }, std::vector<AdoptiumBinary>{}));
  return asset;
}

// Used in the Adoptium query and in the JetBrains archive name alike, so a change has to suit both
// naming schemes.
std::string adoptium_os() { return "linux"; }

// Lets callers that know only the PortableRuntimeProvisioning interface reach the free functions
// of this namespace. It holds no state.
class AutomaticProvisioning final : public PortableRuntimeProvisioning {
 public:
  bool auto_portable_runtime_provisioning_allowed() const override {
    // The qualified name is needed: unqualified, it would find this member function and call
    // itself without end.
    return ide_runtime::auto_portable_runtime_provisioning_allowed();
  }
  Result<std::filesystem::path> ensure_portable_jdk_with_mode(const JavaRuntimeRequirement& requirement) const override {
    const auto outcome = TRY(ide_runtime::ensure_portable_jdk_with_mode(requirement));
    // Only the home path goes back through the interface; checksums, URL and the provisioned flag
    // are dropped.
    return std::filesystem::path(outcome.candidate.home_path);
  }
};

}  // namespace

// Consumes the asset, moving the package out. A single binary is taken as it is; from the list,
// the first link ending in ".tar.gz" in any letter case wins, because the artifact is later
// declared as tar_gz.
Result<AdoptiumPackage> AdoptiumAsset::into_preferred_package() && {
  if (binary) return std::move(binary->package);
  for (AdoptiumBinary& entry : binaries) {
    if (text::ascii_lower(entry.package.link).ends_with(".tar.gz")) return std::move(entry.package);
  }
  return VelmoraError::message("Adoptium response did not contain a portable tar.gz JDK package");
}

// Only "x86_64" is renamed, to "x64"; other names pass through. The Adoptium query uses the result
// too, not just the JetBrains file name.
Result<std::string> jetbrains_jbr_architecture() {
  const std::string_view host = host_runtime_architecture();
  if (host == "x86_64") return std::string("x64");
  return std::string(host);
}

// For 21 on an x86_64 machine this asks for feature release 21 with architecture=x64. One result
// per page is enough, as fetch_adoptium_asset takes only the first asset.
std::string adoptium_assets_query_url(std::uint32_t n) {
  return fmt::format(
      "{}/v3/assets/feature_releases/{}/ga?architecture={}&heap_size=normal&image_type=jdk&jvm_impl=hotspot&os={}"
      "&vendor=eclipse&page_size=1",
      fmt::format("https://{}", kAdoptiumApiHost), n, jetbrains_jbr_architecture().value_or("x64"), adoptium_os());
}

Result<std::vector<AdoptiumAsset>> read_adoptium_assets(std::string_view body) {
  auto assets = json::read_document(body, [](const json::Value& v) { return json::read_list(v, read_asset); });
  // A body that does not decode is reported as an HTTP error, so it looks to callers like a failed
  // request and not like a missing release.
  if (!assets) return HttpError{"error decoding response body: " + assets.error().text()};
  return std::move(*assets);
}

Result<AdoptiumAsset> fetch_adoptium_asset(std::uint32_t n, const RuntimeDownloadOptions& options) {
  // The first-URL check is off because the query URL carries a query string, which the artifact
  // URL rules refuse for this host.
  const std::string body =
      TRY(get_runtime_artifact_response(adoptium_assets_query_url(n), kAdoptiumResponseLimit, std::nullopt, options,
                                        /*check_first_url=*/false));
  auto assets = TRY(read_adoptium_assets(body));
  // A valid but empty list means that there is no such release; it must be caught before front()
  // is called.
  if (assets.empty()) {
    return VelmoraError::message(fmt::format("no Adoptium JDK {} asset was found for {}/{}", n, adoptium_os(),
                                             jetbrains_jbr_architecture().value_or("x64")));
  }
  return std::move(assets.front());
}

Result<PortableRuntimeArtifact> automatic_temurin_jdk_artifact(std::uint32_t n, const RuntimeDownloadOptions& options) {
  AdoptiumPackage package = TRY(TRY(fetch_adoptium_asset(n, options)).into_preferred_package());
  // The link comes from the response, so it has to pass the strict artifact rules before it is put
  // in the record.
  TRY(validate_runtime_artifact_url(package.link));
  PortableRuntimeArtifact artifact;
  artifact.id = automatic_portable_runtime_id(n, false);
  artifact.name = automatic_portable_runtime_name(n, false);
  artifact.kind = RuntimeCandidateKind::Jdk;
  artifact.url = std::move(package.link);
  // Only SHA-256 is set, so the plan for this artifact uses "sha256" as its checksum kind.
  artifact.sha256 = TRY(normalize_sha256(package.checksum));
  artifact.archive_format = PortableRuntimeArchiveFormat::tar_gz;
  artifact.version = std::to_string(n);
  artifact.architecture = std::string(host_runtime_architecture());
  // May be absent, in which case the plan falls back to the archive ceiling. A reported size above
  // the ceiling makes the artifact fail validation later.
  artifact.max_bytes = package.size;
  artifact.source = "adoptium_temurin";
  return artifact;
}

// Needs an exact feature match and never picks a neighbouring release: 21 gives "21.0.11" and
// "1163.116", while 11 is an error.
Result<std::pair<std::string, std::string>> select_jetbrains_jbr_release(std::uint32_t n) {
  for (const JbrRelease& release : kJbrReleases) {
    if (release.feature == n) return std::pair<std::string, std::string>{release.version, release.build};
  }
  return VelmoraError::message(fmt::format("no automatic JetBrains Runtime artifact is allowlisted for Java {}", n));
}

// For Java 21 on x86_64 the result is "jbr_jcef-21.0.11-linux-x64-b1163.116.tar.gz".
std::string jetbrains_jbr_archive_name(std::string_view version, std::string_view build, std::string_view architecture) {
  return fmt::format("jbr_jcef-{}-{}-{}-b{}.tar.gz", version, adoptium_os(), architecture, build);
}

// Expects the digest first and then the file name, separated by white space. The name must match
// exactly, so a checksum for another archive is not accepted; a digest on its own is, and tokens
// after the second are ignored.
Result<std::string> parse_jetbrains_checksum(std::string_view text, std::string_view expected_file_name) {
  const auto tokens = text::split_white_space(text);
  if (tokens.size() >= 2 && tokens[1] != expected_file_name) {
    return VelmoraError::message(
        fmt::format("JetBrains Runtime checksum file references `{}` not `{}`", tokens[1], expected_file_name));
  }
  return normalize_sha512(tokens.empty() ? std::string_view() : tokens[0]);
}

Result<PortableRuntimeArtifact> automatic_jetbrains_jbr_artifact(std::uint32_t n, const RuntimeDownloadOptions& options) {
  const auto [version, build] = TRY(select_jetbrains_jbr_release(n));
  const std::string architecture = TRY(jetbrains_jbr_architecture());
  const std::string file_name = jetbrains_jbr_archive_name(version, build, architecture);
  const std::string url = fmt::format("https://{}/intellij-jbr/{}", kJetbrainsRuntimeHost, file_name);
  // Checked before the checksum request, so an unacceptable archive URL fails without any network
  // access.
  TRY(validate_runtime_artifact_url(url));
  const std::string bytes = TRY(download_runtime_artifact(url + ".checksum", kJetbrainsChecksumLimit, std::nullopt, options));
  // The download returns raw bytes; they are checked here because the parser may quote them in an
  // error message.
  if (!text::is_valid_utf8(bytes)) {
    return VelmoraError::message("runtime text artifact is not UTF-8: invalid utf-8 sequence");
  }
  PortableRuntimeArtifact artifact;
  artifact.id = automatic_portable_runtime_id(n, true);
  artifact.name = automatic_portable_runtime_name(n, true);
  artifact.kind = RuntimeCandidateKind::Jbr;
  artifact.url = url;
  artifact.sha512 = TRY(parse_jetbrains_checksum(bytes, file_name));
  artifact.archive_format = PortableRuntimeArchiveFormat::tar_gz;
  artifact.version = version;
  artifact.architecture = std::string(host_runtime_architecture());
  // The checksum file gives no size, so the general ceiling is the only bound.
  artifact.max_bytes = kPortableRuntimeArchiveCeiling;
  artifact.source = "jetbrains_runtime";
  return artifact;
}

Result<PortableRuntimeArtifact> automatic_portable_runtime_artifact(std::uint32_t n, bool jbr,
                                                                    const RuntimeDownloadOptions& options) {
  return jbr ? automatic_jetbrains_jbr_artifact(n, options) : automatic_temurin_jdk_artifact(n, options);
}

// Provisioning is on unless the variable clearly says no. " OFF " turns it off after trimming and
// lower-casing, while an unset variable, a value that is not UTF-8, or an unknown word such as
// "disabled" leaves it on.
bool auto_portable_runtime_provisioning_allowed() {
  const char* raw = std::getenv("VELMORA_AUTO_PORTABLE_RUNTIME");
  if (raw == nullptr || !text::is_valid_utf8(raw)) return true;
  const std::string value = text::ascii_lower(text::trim(raw));
  return !(value == "0" || value == "no" || value == "off" || value == "false");
}

Result<AutoPortableRuntimeOutcome> ensure_portable_jdk_with_mode(const JavaRuntimeRequirement& requirement,
                                                                 const RuntimeDownloadOptions& options) {
  const std::uint32_t n = requirement.feature_version;
  const bool jbr = requirement.jetbrains_runtime;
  // An automatic runtime that is already installed ends the call here: no request, no progress
  // event, and no URL or checksum in the outcome.
  if (auto reused = portable_auto_runtime_candidate(n, jbr)) {
    AutoPortableRuntimeOutcome outcome;
    outcome.candidate = std::move(*reused);
    outcome.install_path = paths::display(*portable_auto_runtime_install_dir(n, jbr));
    return outcome;
  }
  const std::string name = portable_runtime_progress_name_for_requirement(n, jbr);
  // Sent before the artifact is built, because building it already makes a network request and the
  // user would otherwise see nothing during the wait.
  emit_portable_runtime_progress(Phase::planned, "Preparing runtime download", name, std::nullopt, std::nullopt);
  auto artifact = automatic_portable_runtime_artifact(n, jbr, options);
  if (!artifact) {
    // Closes the "planned" event above. Errors from the install step further down are returned
    // without an event from this function.
    emit_portable_runtime_progress(Phase::failed, "Runtime download preparation failed", name, std::nullopt,
                                   std::nullopt);
    return artifact.error();
  }
  PortableRuntimeEnsureRequest request;
  request.artifact_id = artifact->id;
  // The list holds just the artifact built above, so selecting by its id cannot pick anything
  // else.
  request.artifacts = {*artifact};
  request.download = options;
  auto report = TRY(ensure_portable_runtime_candidate(request));
  if (!report.runtime_candidate) {
    return VelmoraError::message("portable runtime install finished without a runtime candidate");
  }
  AutoPortableRuntimeOutcome outcome;
  outcome.candidate = std::move(*report.runtime_candidate);
  outcome.install_path = report.download_plan.install_path;
  outcome.download_url = report.download_plan.url;
  // The plan stores a missing SHA-256 as an empty string; the outcome leaves the optional unset
  // instead. This is the case for JetBrains runtimes, which carry only SHA-512.
  if (!report.download_plan.sha256.empty()) outcome.sha256 = report.download_plan.sha256;
  outcome.sha512 = report.download_plan.sha512;
  outcome.provisioned = true;
  return outcome;
}

Result<IntellijJavaRuntime> ensure_intellij_java_runtime(const std::filesystem::path& project_root,
                                                         const project::IdeaRunConfiguration* application,
                                                         const RuntimeDownloadOptions& options) {
  // Resolved first because both the error decision and the later fallbacks depend on these
  // defaults.
  const StudioProfileDefaults defaults = resolve_studio_profile_defaults(project_root);
  auto resolved = resolve_intellij_java_runtime(project_root, application);
  // A success without a Java home is not final; it goes on to the fallbacks below just like a
  // tolerated error.
  if (resolved && resolved->java_home) return std::move(*resolved);
  // Only errors that the helper accepts may be covered by a fallback. Others go back unchanged, so
  // a problem in the project's own configuration is not hidden behind a different runtime.
  if (!resolved && !runtime_resolution_error_allows_portable_fallback(project_root, application, defaults, resolved.error())) {
    return resolved.error();
  }
  if (auto profile = resolve_profile_java_runtime(defaults)) {
    return java_selection::runtime(IntellijJavaRuntimeSource::project_profile_env, profile->first, profile->second);
  }
  // The steps below search for, or install, a runtime that meets this requirement, so without one
  // the call ends here rather than guess a version.
  const auto requirement = infer_java_runtime_requirement(project_root, application, &defaults);
  if (!requirement) {
    return VelmoraError::message(
        "could not determine the required Java runtime from the selected Application, IntelliJ Project SDK, or bounded "
        "Studio profile metadata");
  }
  // Searched before the policy check, so a runtime already on the machine is used even when
  // automatic provisioning is turned off.
  if (auto candidate = find_runtime_candidate_for_requirement(*requirement)) {
    return java_selection::runtime(IntellijJavaRuntimeSource::discovered_runtime_candidate, candidate->home_path,
                                   fmt::format("Java {}", requirement->feature_version));
  }
  // Also bars the reuse check inside ensure_portable_jdk_with_mode, since that function is not
  // called at all when the policy says no.
  if (!auto_portable_runtime_provisioning_allowed()) {
    return VelmoraError::message(fmt::format("automatic portable Java {} provisioning is disabled by local runtime policy",
                                             requirement->feature_version));
  }
  const auto outcome = TRY(ensure_portable_jdk_with_mode(*requirement, options));
  return java_selection::runtime(IntellijJavaRuntimeSource::portable_auto_installed, outcome.candidate.home_path,
                                 requirement->display_name());
}

// Built on the first call, with initialization that C++ makes thread-safe. The reference stays
// valid until static objects are destroyed at exit, and callers do not own it.
const PortableRuntimeProvisioning& automatic_portable_runtime_provisioning() {
  static const AutomaticProvisioning provisioning;
  return provisioning;
}

}  // namespace velmora::ide_runtime
