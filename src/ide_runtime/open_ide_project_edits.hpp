#pragma once
// The Open IDE steps that look at the project itself: the Studio bootstrap artifact must be a
// complete JAR (not a Git LFS pointer) before the project's wrapper starts Studio, and the
// IntelliJ Gradle settings (.idea/gradle.xml) must name the Java runtime chosen for Studio, so
// Gradle sync runs on the same Java. Reads only; the Gradle change is a prepared file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/result.hpp"
#include "ide_runtime/java_selection.hpp"
#include "ide_runtime/open_ide_diagnostic.hpp"
#include "ide_runtime/open_ide_launch_plan.hpp"

namespace velmora::ide_runtime {

inline constexpr std::string_view kStudioBootstrapArtifact = "studio/plugins/ij-studio/lib/studio-bootstrap.jar";
inline constexpr std::string_view kStudioBootstrapClass = "com/zedorizid/studio/bootstrap/StudioBootstrap.class";

// Passes when the artifact does not resolve. Fails with "Studio bootstrap artifact `{}` is not a
// plain project file", "Studio runtime is incomplete: `{}` is an unhydrated Git LFS pointer;
// restore this project's Git LFS files and retry Open IDE", "... is not a valid JAR ({})", "...
// does not contain `{}`; restore the project's Studio artifacts and retry Open IDE" (the relative
// artifact path in each), or an Io error.
[[nodiscard]] Status validate_open_ide_studio_bootstrap_artifact(const std::filesystem::path& project_root);

// Every gradleJvm option tag's value attribute replaced by the escaped value, every other byte
// kept. Fails with "IntelliJ Gradle settings contain an unterminated option tag", "IntelliJ XML
// tag `{}` does not contain attribute `{}`", "IntelliJ XML tag `{}` has an unterminated `{}`
// attribute" or "IntelliJ Gradle settings did not contain a writable gradleJvm option".
[[nodiscard]] Result<std::string> replace_gradle_jvm_option_values(std::string_view text, std::string_view value);

// Nothing when gradle.xml is missing or not a plain file, names no gradleJvm for this project, or
// every value already stands for the runtime's Java home; else the rewritten file (unchecked)
// with its "project_gradle_jvm_prepared" diagnostic. Fails with "failed to parse IntelliJ Gradle
// settings `{}`: {}", the rewrite's errors, "generated IntelliJ Gradle settings for `{}` are
// invalid: {}" or the read's Io error.
[[nodiscard]] Result<std::optional<std::pair<OpenIdePreparedFile, OpenIdeDiagnostic>>>
open_ide_gradle_jvm_prepared_file(const std::filesystem::path& project_root, const IntellijJavaRuntime& runtime);

}  // namespace velmora::ide_runtime
