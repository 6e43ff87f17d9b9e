/*
 * Ties a Gradle studio launch to one project and one installed init script. The configure step
 * inserts the script arguments and two reserved environment entries, a version and the encoded
 * project root; the later steps check that both are still in exactly that form before a process is
 * started. The expected root is recomputed from the given path in each of these steps, not carried
 * over from an earlier one. Bootstrap paths, error text and installation are delegated to
 * gradle_bootstrap with one shared description.
 */
#include "studio_gradle_bridge/studio_bridge.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "text/base64url.hpp"
#include "text/text.hpp"

namespace velmora::studio_gradle_bridge {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kWrapperNames = {"gwb", "gwb.sh", "gwb.bat", "gwb.cmd"};

// The -I prefix also covers a path glued to the option, as in "-Ix.gradle". The result just
// selects an error message; acceptance rests on the exact comparisons below.
bool init_script_argument(std::string_view argument) {
  return argument == "--init-script" || argument.starts_with("--init-script=") || argument.starts_with("-I");
}

}  // namespace

// Built on first use and kept for the life of the program, so the returned reference stays valid.
const gradle_bootstrap::TrustedBootstrap& trusted_bootstrap() {
  static const gradle_bootstrap::TrustedBootstrap bootstrap{"velmora-studio-init-v1.gradle", ".velmora-studio-init-v1",
                                                            embedded_init_script(),
                                                            "trusted Studio Gradle bootstrap validation failed: "};
  return bootstrap;
}

fs::path bootstrap_path() { return gradle_bootstrap::bootstrap_path(trusted_bootstrap()); }

VelmoraError bridge_error(std::string_view reason) { return gradle_bootstrap::bridge_error(trusted_bootstrap(), reason); }

// Accepts just a path that is already in canonical form, so one project has one encoding:
// "/srv/app/../app" resolves to "/srv/app", differs from the input and is refused.
Result<std::string> encoded_canonical_project_root(const fs::path& project_root) {
  if (!project_root.is_absolute()) return bridge_error("project root must be absolute");
  struct stat status {};
  // lstat refuses a root that is itself a link; links in earlier components are caught by the
  // canonical comparison.
  if (::lstat(project_root.c_str(), &status) != 0) {
    return bridge_error(std::string("cannot inspect project root: ") + std::strerror(errno));
  }
  if (!S_ISDIR(status.st_mode)) return bridge_error("project root must be one real directory");
  std::error_code error;
  const fs::path canonical = fs::canonical(project_root, error);
  if (error) return bridge_error("cannot canonicalize project root: " + error.message());
  if (canonical != project_root) return bridge_error("project root is not canonical");
  const std::string& text = canonical.native();
  if (!text::is_valid_utf8(text)) return bridge_error("project root is not valid UTF-8");
  if (text.empty() || text.size() > 4096) return bridge_error("project root is outside its bound");
  return text::base64url_encode(text);
}

// Returns what follows the wrapper: for project "/p", {"/bin/sh", "/p/gwb", "--no-daemon",
// "studio"} gives {"--no-daemon", "studio"}. The size checks keep the wrapper index in range.
Result<LaunchArguments> studio_wrapper_arguments(const LaunchArguments& launch, const fs::path& project_root) {
  if (launch.empty()) return bridge_error("studio launch command is empty");
  std::size_t wrapper = 0;
  if (launch.front() == "/bin/sh") {
    if (launch.size() < 2) return bridge_error("shell launch has no project wrapper");
    wrapper = 1;
  }
  for (const std::string_view name : kWrapperNames) {
    const fs::path candidate = project_root / name;
    struct stat status {};
    // The launch must spell the wrapper as the project root plus its name, so "./gwb" does not
    // match, and a wrapper that is a link is refused because lstat does not follow it.
    if (launch[wrapper] == candidate.string() && ::lstat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      return LaunchArguments(launch.begin() + static_cast<std::ptrdiff_t>(wrapper) + 1, launch.end());
    }
  }
  return bridge_error("studio launch does not use the selected project's gwb wrapper");
}

// The whole tail is compared, so an extra, missing or reordered argument fails.
Status validate_configured_studio_command(const LaunchArguments& launch, const fs::path& project_root) {
  const LaunchArguments after = TRY(studio_wrapper_arguments(launch, project_root));
  if (after != LaunchArguments{"--no-daemon", "--init-script", bootstrap_path().string(), "studio"}) {
    return bridge_error("launch does not contain one exact trusted studio init script");
  }
  return ok();
}

Status validate_environment_contract(const ChildEnvironment& environment, std::string_view expected_root) {
  std::size_t reserved = 0;
  for (const auto& [name, value] : environment) {
    if (!name.starts_with(kReservedPrefix)) continue;
    ++reserved;
    if (name != kVersionField && name != kRootField) {
      return bridge_error("launch contains partial or unknown reserved Studio bridge state");
    }
  }
  // The loop let through just the two known names and the keys are unique, so a count of 2 means
  // both are present and the at() calls below find them.
  if (reserved != 2) return bridge_error("launch contains partial or unknown reserved Studio bridge state");
  if (environment.at(std::string(kVersionField)) != "1" || environment.at(std::string(kRootField)) != expected_root) {
    return bridge_error("launch contains an invalid Studio bridge identity");
  }
  return ok();
}

// Can be applied again to its own result: arguments and entries already in place are validated,
// not added a second time.
Status configure_studio_launch(LaunchArguments& launch, ChildEnvironment& environment, const fs::path& project_root,
                               bool verify_now) {
  const std::string encoded = TRY(encoded_canonical_project_root(project_root));
  const auto after = studio_wrapper_arguments(launch, project_root);
  if (after && *after == LaunchArguments{"--no-daemon", "studio"}) {
    // Goes in before the final task name: {"--no-daemon", "studio"} becomes {"--no-daemon",
    // "--init-script", path, "studio"}, the order the validation expects.
    launch.insert(launch.end() - 1, {"--init-script", bootstrap_path().string()});
  } else if (!validate_configured_studio_command(launch, project_root)) {
    // The launch is already rejected here; the search just decides which message explains it.
    if (std::any_of(launch.begin(), launch.end(), [](const std::string& a) { return init_script_argument(a); })) {
      return bridge_error("launch contains an untrusted or duplicate init-script argument");
    }
    return bridge_error("launch is not the exact project gwb --no-daemon studio command");
  }
  // Existing reserved entries are checked and never overwritten, so a launch prepared for another
  // root fails instead of being silently redirected.
  const bool has_reserved = std::any_of(environment.begin(), environment.end(),
                                        [](const auto& entry) { return entry.first.starts_with(kReservedPrefix); });
  if (has_reserved) {
    TRY(validate_environment_contract(environment, encoded));
  } else {
    environment[std::string(kVersionField)] = "1";
    environment[std::string(kRootField)] = encoded;
  }
  if (verify_now) TRY(verify_trusted_bootstrap_installation());
  return ok();
}

// Returns a new map with just the two reserved entries; the rest of the given environment is
// validated around but not included.
Result<ChildEnvironment> validated_spawn_environment_entries(const ChildEnvironment& environment,
                                                             const fs::path& project_root) {
  const std::string encoded = TRY(encoded_canonical_project_root(project_root));
  TRY(validate_environment_contract(environment, encoded));
  return ChildEnvironment{{std::string(kVersionField), "1"}, {std::string(kRootField), encoded}};
}

// Repeats the checks on current state, since the wrapper, root or installed script may have
// changed after configuration, which can also have skipped the installation check. It edits
// nothing, so an unconfigured launch fails here.
Status revalidate_before_spawn(const LaunchArguments& launch, const ChildEnvironment& environment,
                               const fs::path& project_root) {
  const std::string encoded = TRY(encoded_canonical_project_root(project_root));
  TRY(validate_configured_studio_command(launch, project_root));
  TRY(validate_environment_contract(environment, encoded));
  return verify_trusted_bootstrap_installation();
}

Status verify_trusted_bootstrap_installation() {
  return gradle_bootstrap::verify_trusted_bootstrap_installation(trusted_bootstrap());
}

// Hands out the path just after the installation check has passed.
Result<fs::path> verify_trusted_bootstrap() {
  TRY(verify_trusted_bootstrap_installation());
  return bootstrap_path();
}

std::string privileged_install_shell() { return gradle_bootstrap::privileged_install_shell(trusted_bootstrap()); }

Result<fs::path> install_trusted_bootstrap() {
  return gradle_bootstrap::install_trusted_bootstrap(trusted_bootstrap());
}

}  // namespace velmora::studio_gradle_bridge
