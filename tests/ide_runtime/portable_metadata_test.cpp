/*
 * Checks the rules for runtime ids, checksums, architecture names and install metadata on values
 * built in memory, with no download and no server. Most metadata tests start from
 * valid_metadata(), a record that passes, change a copy of it and compare the whole error text, so
 * the wording of the messages is fixed here too. The record is used in two directions: rebuilding
 * an artifact from it, and validating it against an artifact that is already known.
 */
#include <gtest/gtest.h>

#include "ide_runtime/portable_metadata.hpp"

namespace velmora::ide_runtime {
namespace {

// These two strings have the right length and alphabet but are the digests of no particular data.
// The tests need just their form and whether they are equal.
const std::string kSha256(64, 'a');
const std::string kSha512(128, 'b');

// Gives a name the host does not have: x86_64 on an aarch64 machine and aarch64 on any other, so
// the refusals work wherever the tests run.
std::string foreign_architecture() { return host_runtime_architecture() == "aarch64" ? "x86_64" : "aarch64"; }

// The architecture is the host's, so the record is valid on the machine running the tests. The
// kind keeps its default and no sha512 is set, which leaves sha256 as the one checksum.
PortableRuntimeInstallMetadata valid_metadata() {
  PortableRuntimeInstallMetadata metadata;
  metadata.schema_version = std::string(kPortableInstallSchema);
  metadata.artifact_id = "temurin-21";
  metadata.name = "Temurin 21";
  metadata.version = "21.0.2";
  metadata.sha256 = kSha256;
  metadata.architecture = std::string(host_runtime_architecture());
  metadata.source = "adoptium";
  return metadata;
}

// Success becomes an empty string, so a comparison with an expected message fails plainly when a
// bad record is accepted.
std::string error_of(const Result<PortableRuntimeArtifact>& result) { return result ? "" : result.error().text(); }

TEST(PortableRuntimeId, AcceptsOnlyBoundedSafeSegments) {
  // Outer spaces are trimmed before the id is judged, and the result is the trimmed id. A single
  // dot inside the name is allowed.
  EXPECT_EQ(*validate_portable_runtime_id("  jbr_17.0-x  "), "jbr_17.0-x");
  // The longest id allowed; the table below starts with 97 characters. Three spaces trim to
  // nothing and are refused with the same message. The ids .hidden and a..b use permitted
  // characters and are refused for where their dots stand.
  EXPECT_TRUE(validate_portable_runtime_id(std::string(96, 'a')));
  const std::pair<std::string, std::string> refused[] = {
      {std::string(97, 'a'), "portable runtime artifact id must be non-empty and bounded"},
      {"   ", "portable runtime artifact id must be non-empty and bounded"},
      {".hidden", "portable runtime artifact id `.hidden` is not a safe path segment"},
      {"a..b", "portable runtime artifact id `a..b` is not a safe path segment"},
      {"a/b", "portable runtime artifact id `a/b` contains unsupported characters"},
      {"a b", "portable runtime artifact id `a b` contains unsupported characters"},
  };
  for (const auto& [id, message] : refused) {
    const auto result = validate_portable_runtime_id(id);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().text(), message);
  }
}

TEST(PortableRuntimeChecksums, NormaliseOrRefuse) {
  // The value returned is trimmed and in lower case, so digests can afterwards be compared as
  // plain strings.
  EXPECT_EQ(*normalize_sha256(" " + std::string(64, 'A') + " "), std::string(64, 'a'));
  EXPECT_FALSE(normalize_sha256(std::string(63, 'a')));
  EXPECT_FALSE(normalize_sha256(std::string(65, 'a')));
  // The right length with one letter outside the hex range, so the alphabet is checked as well as
  // the length.
  EXPECT_EQ(normalize_sha256(std::string(63, 'a') + "g").error().text(),
            "runtime artifact sha256 must be 64 hex characters");
  EXPECT_TRUE(normalize_sha512(std::string(128, 'F')));
  // A well-formed sha256 is half the length needed here and must not pass as a sha512.
  EXPECT_EQ(normalize_sha512(kSha256).error().text(), "runtime artifact sha512 must be 128 hex characters");
}

TEST(PortableRuntimeArchitecture, AliasesAndTheHost) {
  // Names are compared after trimming and without regard to case, on either side.
  EXPECT_TRUE(runtime_architecture_alias_matches("ARM64", "aarch64"));
  EXPECT_TRUE(runtime_architecture_alias_matches(" x64 ", "X86_64"));
  // x64 counts as x86_64 but amd64 does not, so the list of aliases is narrow.
  EXPECT_FALSE(runtime_architecture_alias_matches("amd64", "x86_64"));
  EXPECT_TRUE(runtime_architecture_matches_current(host_runtime_architecture()));
  EXPECT_FALSE(runtime_architecture_matches_current(foreign_architecture()));
  EXPECT_EQ(portable_toolchain_install_root_for_home("/h"),
            "/h/Library/Application Support/Velmora/portable-toolchains");
  // Without a home folder there is no install root, rather than one under some fallback path.
  EXPECT_FALSE(portable_toolchain_install_root_for_home(std::nullopt));
}

TEST(PortableRuntimeMetadata, RebuildsTheArtifactOfAValidInstall) {
  const auto artifact = reusable_portable_runtime_artifact_from_metadata("/p/temurin-21", valid_metadata());
  ASSERT_TRUE(artifact) << artifact.error().text();
  EXPECT_EQ(artifact->id, "temurin-21");
  EXPECT_EQ(artifact->name, "Temurin 21");
  // The URL follows from the runtime kind: the Adoptium base for the default kind here, the
  // JetBrains base for Jbr below.
  EXPECT_EQ(artifact->url, kAdoptiumApiBaseUrl);
  EXPECT_EQ(artifact->sha256, kSha256);
  // 700 * 1024 * 1024 bytes, filled in although the record sets no limit.
  EXPECT_EQ(artifact->max_bytes, 734'003'200u);
  EXPECT_EQ(artifact->source, "adoptium");
  EXPECT_EQ(artifact->archive_format, PortableRuntimeArchiveFormat::zip);

  // One checksum of either type is enough, and the missing sha256 stays empty in the result. A
  // blank name falls back to the artifact id and an empty source to portable_toolchains.
  auto only_512 = valid_metadata();
  only_512.sha256.clear();
  only_512.sha512 = kSha512;
  only_512.name = " ";
  only_512.source = "";
  only_512.kind = RuntimeCandidateKind::Jbr;
  const auto rebuilt = reusable_portable_runtime_artifact_from_metadata("/p/temurin-21", only_512);
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  EXPECT_EQ(rebuilt->sha256, "");
  EXPECT_EQ(rebuilt->name, "temurin-21");
  EXPECT_EQ(rebuilt->source, "portable_toolchains");
  EXPECT_EQ(rebuilt->url, kJetbrainsRuntimeBaseUrl);
}

TEST(PortableRuntimeMetadata, RefusesInconsistentInstalls) {
  // Each call changes a fresh valid record, so a message can be traced to that one change.
  const auto with = [](auto change) {
    auto metadata = valid_metadata();
    change(metadata);
    return error_of(reusable_portable_runtime_artifact_from_metadata("/p/temurin-21", metadata));
  };
  EXPECT_EQ(with([](auto& m) { m.schema_version = "v0"; }),
            "portable runtime install path `/p/temurin-21` has unsupported metadata schema `v0`");
  // The path stays the same while the id changes: the last part of the path is the id the record
  // must carry.
  EXPECT_EQ(with([](auto& m) { m.artifact_id = "other"; }),
            "portable runtime install path `/p/temurin-21` belongs to artifact `other` not `temurin-21`");
  // A version of blanks counts as missing, just like an architecture that is not set.
  EXPECT_EQ(with([](auto& m) { m.version = " "; }),
            "portable runtime install path `/p/temurin-21` is missing version metadata");
  EXPECT_EQ(with([](auto& m) { m.architecture.reset(); }),
            "portable runtime install path `/p/temurin-21` is missing architecture metadata");
  EXPECT_EQ(with([](auto& m) { m.architecture = foreign_architecture(); }),
            "portable runtime install path `/p/temurin-21` has architecture `" + foreign_architecture() + "` not `" +
                std::string(host_runtime_architecture()) + "`");
  EXPECT_EQ(with([](auto& m) { m.sha256 = ""; }),
            "portable runtime install path `/p/temurin-21` is missing checksum metadata");
  // This text comes from the checksum rule and names no install path, unlike the other messages
  // here. A malformed digest is told apart from a missing one.
  EXPECT_EQ(with([](auto& m) { m.sha256 = "xyz"; }), "runtime artifact sha256 must be 64 hex characters");
  // The rebuilt artifact holds the trimmed version, so the final check refuses the untrimmed one.
  EXPECT_EQ(with([](auto& m) { m.version = " 21.0.2 "; }),
            "portable runtime install path `/p/temurin-21` has version `Some(\" 21.0.2 \")` not `21.0.2`");
}

TEST(PortableRuntimeMetadata, ValidatesAgainstAnExpectedArtifact) {
  PortableRuntimeArtifact artifact;
  artifact.id = "temurin-21";
  artifact.version = "21.0.2";
  // Chosen to differ from the record in spelling only: arm64 against aarch64, and hex digits in
  // the other case for both checksums. The first validation passes only because both sides are
  // normalised. Naming the architecture on both sides also keeps the test independent of the host.
  artifact.architecture = "arm64";
  artifact.sha256 = std::string(64, 'A');
  artifact.sha512 = kSha512;
  auto metadata = valid_metadata();
  metadata.architecture = "aarch64";
  metadata.sha512 = std::string(128, 'B');
  EXPECT_TRUE(validate_portable_runtime_metadata("/i", artifact, metadata));

  // Copies both the record and the artifact, so a case may change either one without affecting the
  // next. An accepted pair gives an empty string.
  auto check = [&](auto change) {
    auto m = metadata;
    auto a = artifact;
    change(m, a);
    const auto status = validate_portable_runtime_metadata("/i", a, m);
    return status ? std::string() : status.error().text();
  };
  EXPECT_EQ(check([](auto& m, auto&) { m.kind = RuntimeCandidateKind::Jbr; }),
            "portable runtime install path `/i` has kind `Jbr` not `Jdk`");
  EXPECT_EQ(check([](auto& m, auto&) { m.version.reset(); }),
            "portable runtime install path `/i` has version `None` not `21.0.2`");
  // The message quotes the artifact's own spelling, arm64, and not the normalised name.
  EXPECT_EQ(check([](auto& m, auto&) { m.architecture = "x86_64"; }),
            "portable runtime install path `/i` has architecture `Some(\"x86_64\")` not `arm64`");
  EXPECT_EQ(check([](auto& m, auto&) { m.sha256 = std::string(64, 'c'); }),
            "portable runtime install path `/i` has mismatched sha256 metadata");
  // A checksum the artifact asks for but the record lacks is a mismatch; it is not skipped.
  EXPECT_EQ(check([](auto& m, auto&) { m.sha512.reset(); }),
            "portable runtime install path `/i` has mismatched sha512 metadata");
  // A malformed digest on the artifact's side is reported as bad format before it can count as a
  // mismatch.
  EXPECT_EQ(check([](auto&, auto& a) { a.sha256 = "bad"; }), "runtime artifact sha256 must be 64 hex characters");
  // Blank checksums of the artifact are not checked at all.
  EXPECT_EQ(check([](auto& m, auto& a) {
              a.sha256 = " ";
              a.sha512 = "";
              m.sha256 = "junk";
              m.sha512.reset();
            }),
            "");
}

TEST(PortableRuntimeMetadata, ReadsTheInstallFileStrictly) {
  // An unknown field is ignored, and absent fields take defaults: the kind becomes Jdk and the
  // schema version stays empty. Reading therefore succeeds on records that the checks above would
  // refuse.
  const auto metadata = read_portable_install_metadata(R"({"artifact_id": "x", "extra": 1})");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->kind, RuntimeCandidateKind::Jdk);
  EXPECT_EQ(metadata->schema_version, "");
  // A kind that is present must be spelled exactly; JDK is refused and does not fall back to the
  // default.
  EXPECT_FALSE(read_portable_install_metadata(R"({"kind": "JDK"})"));
  // A repeated key is an error, so neither of the two values is silently preferred.
  const auto twice = read_portable_install_metadata(R"({"name": "a", "name": "b"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text().find("duplicate field `name`"), std::string::npos);
  // Writing a record and reading it back must give an equal one, so a field lost or renamed on one
  // side would show here if valid_metadata() sets it.
  const auto round = read_portable_install_metadata(to_json_text(valid_metadata(), true));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, valid_metadata());
}

}  // namespace
}  // namespace velmora::ide_runtime
