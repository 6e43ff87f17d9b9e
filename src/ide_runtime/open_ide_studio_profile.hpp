#pragma once
// The project-local Studio profile before Studio opens: `.idea/settings/idea.properties` must
// point "idea.config.path" and "idea.system.path" into the project (prepared as a file of the
// launch plan), and the configuration directory's options/trusted-paths.xml must record the
// project as trusted (merged and written in one step). Blocking file reads; the trust file is
// the only thing written here, through the guarded prepared-file writer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/result.hpp"
#include "ide_runtime/open_ide_diagnostic.hpp"
#include "ide_runtime/open_ide_launch_plan.hpp"

namespace velmora::ide_runtime {

// The text with `key=value` in place of the key's one entry, or appended after an empty line;
// whether it changed. Lines are rejoined with "\n" when it did. Fails with "Studio
// idea.properties file `{}` contains multiple `{}` entries".
[[nodiscard]] Result<std::pair<std::string, bool>> render_studio_idea_property(std::string_view text,
                                                                               std::string_view key,
                                                                               std::string_view value,
                                                                               const std::filesystem::path& path);

// A blank or missing value passes; otherwise its expansion must lie strictly below the root, else
// "refusing to use Studio {label} path outside project root from `{}`: `{}`".
[[nodiscard]] Status validate_studio_properties_path(const std::filesystem::path& project_root,
                                                     const std::filesystem::path& properties_path,
                                                     std::string_view properties_text, std::string_view key,
                                                     std::string_view label);

// Nothing when the file already names the default config and system directories (with
// `overwrite_existing`), or has non-blank values for both (without); otherwise the new file
// (unchecked) with its "project_studio_properties_prepared" diagnostic. Fails with "refusing to
// update Studio idea.properties through non-plain file `{}`", the validation's refusals or the
// read's Io error.
[[nodiscard]] Result<std::optional<std::pair<OpenIdePreparedFile, OpenIdeDiagnostic>>>
open_ide_studio_properties_prepared_file(const std::filesystem::path& project_root, bool overwrite_existing);

// Records the root (and its "$USER_HOME$/" form under HOME) as trusted in options/trusted-paths.xml
// of the project's Studio configuration directory; writes nothing when it already is. Fails with
// the configuration directory's refusal, "failed to parse Studio trusted paths file `{}`: {}", the
// writer's refusals (a link or other non-plain file at the path, a concurrent change) or Io errors.
[[nodiscard]] Status prepare_open_ide_trust_state(const std::filesystem::path& project_root);

}  // namespace velmora::ide_runtime
