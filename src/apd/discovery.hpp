#pragma once
// The read-only APD inspection of a project (product.properties, the policy line pattern
// XML files, the Application's run configuration). It writes nothing and runs on the
// caller's thread; the cancellable form asks the caller's predicate at fixed checkpoints and
// from nowhere else.

#include <functional>
#include <optional>
#include <string_view>

#include "apd/inspection.hpp"
#include "error/result.hpp"
#include "project/zedorizid_project.hpp"

namespace velmora::apd::discovery {

// Each policy line pattern XML file is read only up to this many bytes.
inline constexpr std::uint64_t kPolicyLinePatternXmlLimit = 8'388'608;

// The inspection, or none when `is_cancelled` answered true at a checkpoint (nothing partial
// is returned). Fails with the Io error of reading product.properties or the pattern tree, or
// "APD policy line pattern XML `{path}` exceeds the {limit} byte inspection limit" / "...
// exceeded the {limit} byte inspection limit while it was being read". With no Application
// name, or a blank one, the run configuration "Server" is looked up.
Result<std::optional<ApdInspection>> inspect_project_for_application_cancellable_inner(
    const project::ZedorizidProject& project, std::optional<std::string_view> application_name,
    const std::function<bool()>& is_cancelled);

// The same without cancellation; a cancellation reported anyway is "APD project inspection
// was unexpectedly cancelled".
Result<ApdInspection> inspect_project_for_application(const project::ZedorizidProject& project,
                                                      std::optional<std::string_view> application_name);

// The access-refresh state as inspection leaves it, with the running-server probe of the
// run configuration when it has one.
ApdAccessRefreshInspection inspect_access_refresh(const std::filesystem::path& project_root,
                                                  const ApdConfigSummary& config);

ApdRunConfigurationSummary summarize_run_configuration(const project::IdeaRunConfiguration& configuration);

}  // namespace velmora::apd::discovery
