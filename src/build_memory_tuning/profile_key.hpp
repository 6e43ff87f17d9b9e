#pragma once
// The build memory profile: the unit under which build memory is learned (heap floors,
// operating peaks) and under which plans and claims carry a digest. It names a project root
// (its canonical path), an IntelliJ Application, an IDE regime and a runtime regime. A regime
// is the domain-tagged SHA-256 of fixed identity files of the IDE or JDK installation, so it
// changes when the installation is replaced or upgraded in place, and two byte-identical
// installations share one. Failures are plain messages; "{error}" is the system's error text.
// Everything here runs on any thread and keeps no state.

#include <compare>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::build_memory_tuning {

struct BuildMemoryProfileKey {
  std::string project_root;      // canonical absolute path, UTF-8
  std::string application_name;  // the IntelliJ Application
  std::string ide_regime;        // 64 lower-case hex digits when produced here
  std::string runtime_regime;    // likewise

  // Field by field, texts as byte strings (a proper prefix first).
  auto operator<=>(const BuildMemoryProfileKey&) const = default;
  bool operator==(const BuildMemoryProfileKey&) const = default;

  // Canonicalises the project root and the IDE home (neither may be a symbolic link itself) and
  // the Java home (which may be one), reads the regimes and validates the key. Writes nothing.
  static Result<BuildMemoryProfileKey> from_existing_project(const std::filesystem::path& project_root,
                                                             std::string application_name,
                                                             const std::filesystem::path& ide_home,
                                                             const std::filesystem::path& java_home);

  // The profile digest: 64 lower-case hex digits over the four fields, each ended by a zero byte.
  std::string digest() const;

  // Bounded exact texts: an absolute root without zero bytes (<= 16384 bytes); an Application
  // (<= 1024) and regimes (<= 256) that are non-empty, equal to their trimmed form and without
  // zero bytes. The regimes need not be hexadecimal.
  Status validate() const;
};

// Domain tags (each ends with its zero byte) and identity files of the two regimes.
inline constexpr std::string_view kIdeRegimeDomain{"velmora/build-memory-ide/v1\0", 28};
inline constexpr std::string_view kRuntimeRegimeDomain{"velmora/build-memory-runtime/v1\0", 32};
inline constexpr std::string_view kIdeIdentityFiles[] = {"Resources/product-info.json", "Info.plist"};
inline constexpr std::string_view kRuntimeIdentityFiles[] = {"release"};

// The regime of `home`: SHA-256 over the tag, then for each identity file that exists (in list
// order) its relative name, a zero byte, its bytes (at most 2 MiB, read without following a
// link and proved unchanged by the read) and a zero byte. A missing file is skipped; one that
// exists but is not a regular file, is too large or changes is a failure. None found:
// "build-memory runtime `{home}` has none of the required identity files".
Result<std::string> regime_with_reader(std::string_view domain_tag, const std::filesystem::path& home,
                                       std::span<const std::string_view> identity_files);

}  // namespace velmora::build_memory_tuning
