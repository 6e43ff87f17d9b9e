/*
 * Proves that one running Studio process is the right target for a native build. The profile
 * inspection combines the caller's process check, the properties file on disk, the two directories
 * it names and the process's own evidence of using that file. Facts that merely rule out the
 * native route come back as an unavailable reason, while contradictions and system failures are
 * errors. Later stages repeat the proofs and compare them with the values stored in the prepared
 * build, so a changed profile or a reused PID stops the run. Nothing is cached between calls.
 */
#include "native_build_forwarding/studio_proofs.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "ide/native_studio.hpp"
#include "ide/process_discovery.hpp"
#include "ide_runtime/case_insensitive_path.hpp"
#include "paths/display.hpp"
#include "platform/process_instance_id.hpp"

namespace velmora::native_build_forwarding {
namespace {

namespace fs = std::filesystem;
using ide_runtime::UnavailableNativeRoute;
using ide_runtime::ValidatedIdeScriptProfile;

// Quotes count as boundaries because a command line may carry the argument in quotes, as in
// "-Didea.properties.file=/p/x".
bool word_boundary(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\''; }

}  // namespace

bool command_line_contains_exact_system_property_path(std::string_view command_line, std::string_view path) {
  const std::string needle = "-Didea.properties.file=" + std::string(path);
  // A hit with a wrong neighbour does not end the search. Looking for /p/idea.properties in a line
  // holding /p/idea.properties.bak finds the text, sees "." after it, and moves on one character
  // to look for a later whole match.
  for (std::size_t at = command_line.find(needle); at != std::string_view::npos;
       at = command_line.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    if ((at == 0 || word_boundary(command_line[at - 1])) &&
        (end == command_line.size() || word_boundary(command_line[end]))) {
      return true;
    }
  }
  return false;
}

// The order matters: the process is validated first, then the file and directories, then the
// process's link to them, and finally the process again.
Result<IdeScriptProfileInspection> inspect_ide_script_profile_for_running_studio(
    const StudioChecks& checks, std::uint32_t pid, const fs::path& root,
    const ide_runtime::IdeInstallation& installation) {
  TRY(checks.validate_existing_project_studio_pid(pid, root, installation));
  const fs::path properties = root / ".idea" / "settings" / "idea.properties";
  struct stat st {};
  // lstat does not follow a link in the last path component, so a symbolic link at idea.properties
  // is refused below as not a regular file. Only a missing path makes the route unavailable; other
  // failures, such as denied access, are errors.
  if (::lstat(properties.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return UnavailableNativeRoute{fmt::format("project-local Studio profile `{}` is unavailable for native Build Project",
                                                paths::display(properties))};
    }
    return VelmoraError::io_last();
  }
  if (!S_ISREG(st.st_mode)) {
    return VelmoraError::message(fmt::format(
        "native IntelliJ Build Project requires a plain project-local IDEA_PROPERTIES file at `{}`",
        paths::display(properties)));
  }
  std::error_code ec;
  // The check above covers just the last component. If .idea or settings is itself a link, the
  // canonical path shows where the file really lies, and one outside the project root is refused.
  const fs::path canonical = fs::canonical(properties, ec);
  if (ec) return VelmoraError::io_errno(ec.value());
  if (!ide_runtime::path_is_under(canonical, root)) {
    return VelmoraError::message(fmt::format(
        "refusing to forward native IntelliJ Build Project through IDEA_PROPERTIES outside `{}`", paths::display(root)));
  }
  fs::path directories[2];
  const std::string_view keys[2] = {"idea.config.path", "idea.system.path"};
  // Index 0 is the config directory and index 1 the system directory; the returned profile relies
  // on this order.
  for (int i = 0; i < 2; ++i) {
    auto directory = TRY(ide_runtime::project_local_idea_profile_path(root, canonical, keys[i]));
    if (!directory) {
      return UnavailableNativeRoute{fmt::format("native IntelliJ Build Project requires `{}` in `{}`", keys[i],
                                                paths::display(canonical))};
    }
    directories[i] = std::move(*directory);
  }
  // The process list is read after the file checks, so a Studio that has exited by now is reported
  // as unavailable instead of being matched against old data.
  const auto snapshots = TRY(ide::discover_processes(ide::IdeProcessQuery{root, true}));
  const ide::IdeProcessSnapshot* snapshot = nullptr;
  for (const auto& candidate : snapshots) {
    if (candidate.pid == pid) snapshot = &candidate;
  }
  if (!snapshot) {
    return UnavailableNativeRoute{fmt::format("Studio process {} disappeared before native Build Project forwarding", pid)};
  }
  // A native proof's profile is always its root's .idea/settings/idea.properties.
  const bool owns_native = snapshot->native_studio && snapshot->native_studio->project_root == root &&
                           snapshot->native_studio->project_root / ".idea/settings/idea.properties" == canonical;
  // Either proof is enough: a native Studio record for the same root, or the exact property on the
  // command line. The command line is compared with the displayed canonical path, so a process
  // started with another spelling of the same file does not match it.
  if (!owns_native &&
      !command_line_contains_exact_system_property_path(snapshot->command_line, paths::display(canonical))) {
    return UnavailableNativeRoute{fmt::format("selected Studio process {} does not own the project-local profile `{}`",
                                              pid, paths::display(canonical))};
  }
  // File reads and process discovery took time, and the PID may have stopped being this project's
  // Studio meanwhile. Without this second check the profile could be paired with the wrong
  // process.
  TRY(checks.validate_existing_project_studio_pid(pid, root, installation));
  return ValidatedIdeScriptProfile{canonical, directories[0], directories[1]};
}

// For use once preparation has succeeded: a route that is merely unavailable during preparation is
// a hard error from here on, with the reason kept in the text.
Result<ValidatedIdeScriptProfile> validate_ide_script_profile_for_running_studio(
    const StudioChecks& checks, std::uint32_t pid, const fs::path& root,
    const ide_runtime::IdeInstallation& installation) {
  auto inspection = TRY(inspect_ide_script_profile_for_running_studio(checks, pid, root, installation));
  if (const auto* unavailable = std::get_if<UnavailableNativeRoute>(&inspection)) {
    return VelmoraError::message(
        fmt::format("IntelliJ profile became unavailable after native Build Project preparation: {}", unavailable->reason));
  }
  return std::get<ValidatedIdeScriptProfile>(std::move(inspection));
}

// Compares all three paths as stored, with no new look at the disk, so the profile passed in
// should come from a fresh validation.
Status ensure_prepared_ide_script_profile_unchanged(const PreparedIntellijIncrementalBuild& prepared,
                                                    const ValidatedIdeScriptProfile& profile) {
  if (profile.properties_path != prepared.idea_properties_path || profile.config_path != prepared.idea_config_path ||
      profile.system_path != prepared.idea_system_path) {
    return VelmoraError::message(
        fmt::format("refusing native IntelliJ Build Project: Studio profile changed while preparing build for `{}`",
                    paths::display(prepared.project_root)));
  }
  return ok();
}

// A PID can be given to a new process after the old one exits. Reading the instance identifier on
// both sides of the validation shows that the validated process is the one identified; if the
// values differ, the PID changed hands in between and no identifier is returned.
Result<std::string> require_current_native_studio_process_instance(const StudioChecks& checks, std::uint32_t pid,
                                                                   const fs::path& root,
                                                                   const ide_runtime::IdeInstallation& installation) {
  const auto before = platform::current_process_instance_id(static_cast<std::int32_t>(pid));
  if (!before) {
    return VelmoraError::message(
        fmt::format("native Studio Build requires the exact process identity for Studio PID {}", pid));
  }
  TRY(checks.validate_existing_project_studio_pid(pid, root, installation));
  const auto after = platform::current_process_instance_id(static_cast<std::int32_t>(pid));
  if (!after) {
    return VelmoraError::message(
        fmt::format("native Studio Build lost the exact process identity for Studio PID {}", pid));
  }
  if (*after != *before) {
    return VelmoraError::message(
        fmt::format("native Studio Build detected Studio PID {} reuse during exact identity validation", pid));
  }
  return *after;
}

// The call above only proves that the PID is stable now. This comparison ties it to the process
// seen at preparation, so a Studio restarted under the same PID is refused.
Status require_prepared_native_studio_process_instance(const StudioChecks& checks,
                                                       const PreparedIntellijIncrementalBuild& prepared) {
  const std::string current = TRY(
      require_current_native_studio_process_instance(checks, prepared.ide_pid, prepared.project_root, prepared.ide));
  if (current != prepared.ide_process_instance) {
    return VelmoraError::message(fmt::format(
        "native Studio Build detected that prepared Studio PID {} names a different process instance", prepared.ide_pid));
  }
  return ok();
}

std::variant<PreparedIdeScriptForwarder, std::string> inspect_ide_script_forwarder(
    std::uint32_t pid, const ValidatedIdeScriptProfile& profile) {
  auto inspection = ide_runtime::inspect_macos_ide_script_endpoint(profile, pid);
  switch (inspection.state) {
    case ide_runtime::MacosIdeScriptEndpointState::present:
      // The endpoint is dereferenced without a test, so this relies on the present state coming
      // with an endpoint.
      return std::move(*inspection.endpoint);
    case ide_runtime::MacosIdeScriptEndpointState::absent:
      return fmt::format(
          "exact Studio process {} exposes no supported project-profile command endpoint; refusing to spawn or "
          "activate an IDE",
          pid);
    // Leaves the switch so that the inspection's own message becomes the refusal text.
    case ide_runtime::MacosIdeScriptEndpointState::unsafe:
      break;
  }
  return std::move(inspection.message);
}

}  // namespace velmora::native_build_forwarding
