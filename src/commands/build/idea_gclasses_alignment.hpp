#pragma once
// How the build tasks drive the mirror of compiled generated classes into idea-gclasses: the run of
// the mirror, its one report line, the explicit `sync-idea-gclasses` task with its boundaries, and
// the required alignment after a Build Accelerator fallback.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "idea_gclasses_sync/sync.hpp"
#include "process/process_output.hpp"

namespace velmora::commands {

// The mirror itself; its error unchanged.
Result<idea_gclasses_sync::IdeaGclassesSyncReport> run_internal_idea_gclasses_sync(const std::filesystem::path& root);
// "Generated output alignment: internal atomic gclasses -> idea-gclasses (files=..., ...)\n".
std::string format_idea_gclasses_sync_report(const idea_gclasses_sync::IdeaGclassesSyncReport& report);
// Appends the line, after one line feed when the text does not end with one.
void append_required_idea_gclasses_sync_output(std::string& output,
                                               const idea_gclasses_sync::IdeaGclassesSyncReport& report);

// `run-project-build-task --task sync-idea-gclasses` on a validated request.
Result<process::ProcessOutput> run_explicit_idea_gclasses_sync(const std::filesystem::path& root,
                                                               const std::optional<std::string>& application,
                                                               bool dry_run);

// The alignment after a fixed compile, inside the Build's boundaries, with the Build's label:
// "{label} was cancelled before/during required idea-gclasses alignment", guards with
// "{label} required idea-gclasses sync", "{label} compiled gclasses but required idea-gclasses
// alignment failed: {}".
Status run_required_idea_gclasses_alignment(const std::filesystem::path& root,
                                            const std::optional<std::string>& application,
                                            const std::optional<std::filesystem::path>& cancel_file,
                                            std::string_view label, std::string& output);

// The alignment after a Build Accelerator fallback, in the driver's finalisation: guards with
// "required post-Build idea-gclasses sync"; `lease_held` false refuses ("Build Accelerator lease
// disappeared before required idea-gclasses alignment"). Every error but a cancellation becomes
// "Build compiled gclasses but required idea-gclasses alignment failed: {}".
Status run_required_post_build_idea_gclasses_alignment(const std::filesystem::path& root,
                                                       const std::optional<std::string>& application,
                                                       const std::optional<std::filesystem::path>& cancel_file,
                                                       bool lease_held, std::string& output);

}  // namespace velmora::commands
