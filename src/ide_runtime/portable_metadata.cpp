/*
 * Turns the install metadata of a portable runtime into JSON and back, and decides whether an
 * installed runtime is the one that is wanted. One field table serves both reading and writing, so
 * the two stay in step. Installed metadata is judged in one of two ways: against an artifact the
 * caller already has, or, when only the directory is known, against an artifact rebuilt from that
 * same metadata. The second way ends by running the first. Text is trimmed and brought to one form
 * before ids, checksums and architectures are compared. The code keeps no state between calls.
 */
#include "ide_runtime/portable_metadata.hpp"

#include <fmt/format.h>

#include "ide_runtime/records_json.hpp"
#include "json/fields.hpp"
#include "json/write.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "text/debug_quote.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {

namespace {

// Activation uses the id as a directory name, and staging adds a process id and a time to it. At
// 96 bytes both names stay well below the usual 255-byte limit on a file name.
constexpr std::size_t kMaxArtifactIdBytes = 96;

// Both checksum lengths go through here. The length is tested after trimming, so a trailing
// newline does no harm, and lower-casing lets two spellings of one digest be compared with plain
// string equality.
Result<std::string> normalize_hex(std::string_view text, std::size_t digits, std::string_view message) {
  std::string normalized = text::ascii_lower(text::trim(text));
  if (normalized.size() != digits) return VelmoraError::message(std::string(message));
  if (!text::is_lower_hex(normalized)) return VelmoraError::message(std::string(message));
  return normalized;
}

// An optional text as diagnostics show it: None, or Some("...") with the text escaped.
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + text::debug_quoted(*value) + ")" : "None";
}

// Text made only of white space counts as not given, just like empty text.
bool is_blank(std::string_view s) { return text::trim(s).empty(); }

using Metadata = PortableRuntimeInstallMetadata;

// clang-format off
constexpr auto kMetadataFields = json::record<Metadata>("struct PortableRuntimeInstallMetadata",
    json::defaulted("schema_version", &Metadata::schema_version),
    json::defaulted("artifact_id", &Metadata::artifact_id),
    json::defaulted("name", &Metadata::name),
    json::defaulted("kind", &Metadata::kind, json::spellings<RuntimeCandidateKind>(kRuntimeCandidateKindSpellings)),
    json::optional("version", &Metadata::version),
    json::defaulted("sha256", &Metadata::sha256),
    json::optional("sha512", &Metadata::sha512),
    json::optional("architecture", &Metadata::architecture),
    json::defaulted("source", &Metadata::source),
    json::defaulted("installed_at_unix_ms", &Metadata::installed_at_unix_ms));
// clang-format on

}  // namespace

Result<PortableRuntimeInstallMetadata> read_portable_install_metadata(std::string_view text) {
  return kMetadataFields.read_document(text);
}

std::string to_json_text(const PortableRuntimeInstallMetadata& metadata, bool pretty) {
  return json::dump(kMetadataFields.write(metadata), pretty);
}

// Callers must use the returned text, not `raw`: the result is trimmed, and only the trimmed form
// has passed the checks.
Result<std::string> validate_portable_runtime_id(std::string_view raw) {
  const std::string_view id = text::trim(raw);
  if (id.empty() || id.size() > kMaxArtifactIdBytes) {
    return VelmoraError::message("portable runtime artifact id must be non-empty and bounded");
  }
  // Refusing a leading dot also keeps an id from ever naming the ".staging" directory, which sits
  // beside the installed runtimes. The second test refuses ".." anywhere, so "a..b" fails although
  // "a.b" passes.
  if (id.starts_with('.') || id.find("..") != std::string_view::npos) {
    return VelmoraError::message(fmt::format("portable runtime artifact id `{}` is not a safe path segment", id));
  }
  // A slash is not in the set, so an accepted id is a single path segment. Bytes outside ASCII
  // fail every range as well.
  for (char c : id) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) {
      return VelmoraError::message(
          fmt::format("portable runtime artifact id `{}` contains unsupported characters", id));
    }
  }
  return std::string(id);
}

Result<std::string> normalize_sha256(std::string_view text) {
  return normalize_hex(text, 64, "runtime artifact sha256 must be 64 hex characters");
}

Result<std::string> normalize_sha512(std::string_view text) {
  return normalize_hex(text, 128, "runtime artifact sha512 must be 128 hex characters");
}

// Only the two listed pairs are aliases. "X64" matches "x86_64" after lower-casing, while "amd64"
// matches nothing but itself.
bool runtime_architecture_alias_matches(std::string_view a, std::string_view b) {
  const std::string x = text::ascii_lower(text::trim(a));
  const std::string y = text::ascii_lower(text::trim(b));
  if (x == y) return true;
  // Tests both orders, so it does not matter which side holds the alias.
  const auto pair = [&](std::string_view p, std::string_view q) { return (x == p && y == q) || (x == q && y == p); };
  return pair("x64", "x86_64") || pair("arm64", "aarch64");
}

// The answer is fixed when the program is built, not asked of the machine: an x86_64 build reports
// "x86_64" even where the system runs it by translation. On a target not listed, "unknown" matches
// only a runtime recorded as "unknown".
std::string_view host_runtime_architecture() noexcept {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

bool runtime_architecture_matches_current(std::string_view architecture) {
  return runtime_architecture_alias_matches(architecture, host_runtime_architecture());
}

// Only composes the path. It neither creates the directory nor checks that it exists.
std::optional<std::filesystem::path> portable_toolchain_install_root_for_home(
    const std::optional<std::filesystem::path>& home) {
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / "Velmora" / "portable-toolchains";
}

// The artifact decides how much is checked. A version, architecture or checksum that it leaves out
// is not compared, whatever the metadata says, but one that it names must be present in the
// metadata too. Schema, id and kind are compared in every case.
Status validate_portable_runtime_metadata(const std::filesystem::path& install_path,
                                          const PortableRuntimeArtifact& artifact,
                                          const PortableRuntimeInstallMetadata& metadata) {
  const std::string shown = paths::display(install_path);
  const auto fail = [&](std::string text) { return VelmoraError::message(std::move(text)); };
  if (metadata.schema_version != kPortableInstallSchema) {
    return fail(fmt::format("portable runtime install path `{}` has unsupported metadata schema `{}`", shown,
                            metadata.schema_version));
  }
  if (metadata.artifact_id != artifact.id) {
    return fail(fmt::format("portable runtime install path `{}` belongs to artifact `{}` not `{}`", shown,
                            metadata.artifact_id, artifact.id));
  }
  if (metadata.kind != artifact.kind) {
    return fail(fmt::format("portable runtime install path `{}` has kind `{}` not `{}`", shown,
                            diagnostic_name(metadata.kind), diagnostic_name(artifact.kind)));
  }
  // The comparison is exact, so "21" and "21.0" differ. The message shows the recorded side as
  // Some("17") or None, which tells a missing version from a wrong one.
  if (artifact.version && metadata.version != artifact.version) {
    return fail(fmt::format("portable runtime install path `{}` has version `{}` not `{}`", shown,
                            debug_optional(metadata.version), *artifact.version));
  }
  // Unlike the version, the architecture may be spelled differently: metadata with "arm64"
  // satisfies an artifact with "aarch64".
  if (artifact.architecture &&
      !(metadata.architecture && runtime_architecture_alias_matches(*metadata.architecture, *artifact.architecture))) {
    return fail(fmt::format("portable runtime install path `{}` has architecture `{}` not `{}`", shown,
                            debug_optional(metadata.architecture), *artifact.architecture));
  }
  if (!is_blank(artifact.sha256)) {
    // A malformed checksum in the artifact returns its own error through TRY. A malformed one in
    // the metadata is reported as a mismatch instead.
    const std::string expected = TRY(normalize_sha256(artifact.sha256));
    const auto found = normalize_sha256(metadata.sha256);
    if (!found || *found != expected) {
      return fail(fmt::format("portable runtime install path `{}` has mismatched sha256 metadata", shown));
    }
  }
  if (artifact.sha512 && !is_blank(*artifact.sha512)) {
    const std::string expected = TRY(normalize_sha512(*artifact.sha512));
    // An absent sha512 becomes an empty success here only to give `found` a value. The next
    // condition tests for absence first, so the empty text is never taken for a digest.
    const auto found = metadata.sha512 ? normalize_sha512(*metadata.sha512) : Result<std::string>(std::string());
    if (!metadata.sha512 || !found || *found != expected) {
      return fail(fmt::format("portable runtime install path `{}` has mismatched sha512 metadata", shown));
    }
  }
  return ok();
}

// For an install found on disk with no artifact to hold it against. Version, architecture and at
// least one checksum must therefore be recorded, and the directory name must equal the id.
Result<PortableRuntimeArtifact> reusable_portable_runtime_artifact_from_metadata(
    const std::filesystem::path& install_path, const PortableRuntimeInstallMetadata& metadata) {
  const std::string shown = paths::display(install_path);
  const auto fail = [&](std::string text) { return VelmoraError::message(std::move(text)); };
  if (metadata.schema_version != kPortableInstallSchema) {
    return fail(fmt::format("portable runtime install path `{}` has unsupported metadata schema `{}`", shown,
                            metadata.schema_version));
  }
  const std::string id = TRY(validate_portable_runtime_id(metadata.artifact_id));
  // The name is taken from the native bytes and must be valid UTF-8, since it goes into error
  // messages and is compared with the id.
  const auto directory = paths::file_name(install_path.native());
  if (!directory || !text::is_valid_utf8(*directory)) {
    return fail(fmt::format("portable runtime install path `{}` has no artifact id directory name", shown));
  }
  if (*directory != id) {
    return fail(
        fmt::format("portable runtime install path `{}` belongs to artifact `{}` not `{}`", shown, id, *directory));
  }
  if (!metadata.version || is_blank(*metadata.version)) {
    return fail(fmt::format("portable runtime install path `{}` is missing version metadata", shown));
  }
  if (!metadata.architecture || is_blank(*metadata.architecture)) {
    return fail(fmt::format("portable runtime install path `{}` is missing architecture metadata", shown));
  }
  const std::string architecture(text::trim(*metadata.architecture));
  if (!runtime_architecture_matches_current(architecture)) {
    return fail(fmt::format("portable runtime install path `{}` has architecture `{}` not `{}`", shown, architecture,
                            host_runtime_architecture()));
  }
  // One checksum is enough, but each one that is filled in must be well formed: a bad sha256 fails
  // the call even beside a good sha512.
  std::string sha256;
  if (!is_blank(metadata.sha256)) sha256 = TRY(normalize_sha256(metadata.sha256));
  std::optional<std::string> sha512;
  if (metadata.sha512 && !is_blank(*metadata.sha512)) sha512 = TRY(normalize_sha512(*metadata.sha512));
  if (sha256.empty() && !sha512) {
    return fail(fmt::format("portable runtime install path `{}` is missing checksum metadata", shown));
  }

  PortableRuntimeArtifact artifact;
  artifact.id = id;
  artifact.name = is_blank(metadata.name) ? id : metadata.name;
  artifact.kind = metadata.kind;
  // The metadata records neither the download address nor the archive format. The kind selects a
  // base address, which does not point at a particular archive, and the format below is a fixed
  // value.
  artifact.url =
      std::string(metadata.kind == RuntimeCandidateKind::Jbr ? kJetbrainsRuntimeBaseUrl : kAdoptiumApiBaseUrl);
  artifact.sha256 = std::move(sha256);
  artifact.sha512 = std::move(sha512);
  artifact.archive_format = PortableRuntimeArchiveFormat::zip;
  artifact.version = std::string(text::trim(*metadata.version));
  artifact.architecture = architecture;
  artifact.max_bytes = kPortableRuntimeArchiveCeiling;
  artifact.source = is_blank(metadata.source) ? std::string("portable_toolchains") : metadata.source;
  // Not a repeat of the checks above. The artifact holds the trimmed id and version, and this
  // compares them with the raw metadata, so a recorded version of " 21 " is refused because it
  // differs from "21".
  TRY(validate_portable_runtime_metadata(install_path, artifact, metadata));
  return artifact;
}

}  // namespace velmora::ide_runtime
