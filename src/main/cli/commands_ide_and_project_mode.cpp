#include "cli/definition.hpp"
#include "cli/enumerations.hpp"
#include "cli/option_builders.hpp"

// IDE discovery and launch, IDE plug-ins, the reversible project modes, the Build Accelerator and its
// broker, the Gradle bridge, project copy and import, portable Java runtimes and logo normalisation.
//
// These commands carry no about text and no per-option help: their help lists the options with their
// value names only. Option order is the order of the record's fields.

namespace velmora::cli {
namespace {

Option enabled() { return switch_option("enabled", Presence::required); }
Option install_root() { return path_option("install_root", Presence::optional); }
Option artifact_id() { return text_option("artifact_id", Presence::required); }
Option cache_path() { return path_option("cache_path", Presence::optional); }
// A leading "+" is accepted here: the discovery bounds are read as counts.

// The exact broker selection: project, Application and IDE, all three required.
std::vector<Option> selection() {
  return {project_root(Presence::required), application_name(Presence::required), ide_app_path(Presence::required)};
}

std::vector<Option> with(std::vector<Option> head, std::initializer_list<Option> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

std::vector<Command> discovery_and_plugin_commands() {
  return {
      Command{.name = "discover-ides",
              .record = "DiscoverIdes",
              .about = "Search for Zedorizid projects, classify each one and print the discovery snapshot",
              .options = {path_option("search_root", Presence::optional),
                          Option{.id = "explicit_project_roots",
                                 .long_name = "explicit-project-root",
                                 .kind = ValueKind::path,
                                 .presence = Presence::list},
                          flag_option("explicit_project_roots_own_scope"), flag_option("membership_only"),
                          flag_option("explicit_roots_only"), max_results(), cache_path(), flag_option("cache_only"),
                          flag_option("write_cache"),
                          // Always true: the search never leaves the home folder; the flag only restates it.
                          Option{.id = "macos_home_scope_only", .kind = ValueKind::flag, .default_value = "true"},
                          flag_option("prefer_cached_disk_usage"), parent_pid(Presence::optional), pretty()}},
      Command{
          .name = "discover-toolchains",
          .record = "DiscoverToolchains",
          .about = "Inventory the IDE installations and Java runtimes in the known locations and print the toolchain "
                   "snapshot",
          .options = {max_results(), cache_path(), flag_option("cache_only"), flag_option("write_cache"), pretty()}},
      Command{.name = "open-ide",
              .record = "OpenIde",
              .about = "Open the project's Studio through the project's own launcher, or focus the project's Studio "
                       "that already runs",
              .options = {project_root(Presence::required), application_name(Presence::optional),
                          ide_app_path(Presence::optional), switch_option("power_save_mode", Presence::optional),
                          switch_option("lightweight_ide", Presence::optional),
                          switch_option("build_accelerator", Presence::optional),
                          switch_option("skip_productmodel_verification", Presence::optional),
                          flag_option("focus_existing_only"), dry_run(), pretty()}},
      Command{.name = "inspect-ide-plugins",
              .record = "InspectIdePlugins",
              .about = "Read the plug-in catalog and enablement of the selected IDE's profile for the project",
              .options = {ide_app_path(Presence::optional), project_root(Presence::required), pretty()}},
      Command{.name = "apply-ide-plugins",
              .record = "ApplyIdePlugins",
              .about = "Enable and disable plug-ins in the selected IDE's profile for the project in one save",
              .options = {ide_app_path(Presence::required), project_root(Presence::required),
                          text_option("expected_revision", Presence::required),
                          Option{.id = "enabled_plugin_ids",
                                 .long_name = "enable-plugin-id",
                                 .kind = ValueKind::text,
                                 .presence = Presence::list},
                          Option{.id = "disabled_plugin_ids",
                                 .long_name = "disable-plugin-id",
                                 .kind = ValueKind::text,
                                 .presence = Presence::list},
                          dry_run(), pretty()}},
  };
}

std::vector<Command> project_mode_commands() {
  auto application_switch = [](std::string_view name, std::string_view record, std::string_view about) {
    return Command{.name = name,
                   .record = record,
                   .about = about,
                   .options = {project_root(Presence::required), application_name(Presence::required), enabled(),
                               dry_run(), pretty()}};
  };
  return {
      application_switch("set-productmodel-verification-skip", "SetProductModelVerificationSkip",
                         "Switch only the Application's VM property gw.pm.skipvalidation, through the runtime JARs' "
                         "property-gated capability"),
      application_switch("set-fast-server-mode-properties", "SetFastServerModeProperties",
                         "Switch only the Application's two VM properties gw.pm.skipvalidation and gw.pm.boost"),
      application_switch("set-fast-server-mode", "SetFastServerMode",
                         "Switch Fast Server Mode: the Application's two VM properties, the runtime JAR capability and "
                         "the project recipe"),
      Command{.name = "inspect-lightweight-ide",
              .record = "InspectLightweightIde",
              .about = "Report the Lightweight IDE state of the project's Studio profile",
              .options = {project_root(Presence::required), ide_app_path(Presence::required), pretty()}},
      Command{.name = "set-lightweight-ide",
              .record = "SetLightweightIde",
              .about = "Switch the Lightweight IDE mode of the project's Studio profile on or off",
              .options = {project_root(Presence::required), ide_app_path(Presence::required), enabled(), dry_run(),
                          pretty()}},
      Command{.name = "inspect-minimal-ui-theme",
              .record = "InspectMinimalUiTheme",
              .about = "Report the state of the Minimal UI Theme's managed block in the project's customer.scss",
              .options = {project_root(Presence::required), pretty()}},
      Command{.name = "set-minimal-ui-theme",
              .record = "SetMinimalUiTheme",
              .about = "Apply or remove the Minimal UI Theme, then run the project's Web Resources build",
              .options = {project_root(Presence::required), enabled(), dry_run(), pretty(),
                          // The app that started the run: its loss ends the build like an interruption.
                          Option{.id = "native_parent_pid", .kind = ValueKind::u32, .presence = Presence::optional}}},
      // Retired: still accepted and reported back, never listed.
      Command{.name = "apply-gradle-fast-mode",
              .record = "ApplyGradleFastMode",
              .about = "Retired: changes nothing and reports that Fast Server Mode is disabled",
              .hidden = true,
              .options = {project_root(Presence::required), enabled(),
                          Option{.id = "active_build_count",
                                 .kind = ValueKind::u16,
                                 .presence = Presence::defaulted,
                                 .default_value = "1"},
                          state_dir(), dry_run(), pretty()}},
  };
}

std::vector<Command> build_accelerator_commands() {
  return {
      Command{.name = "inspect-build-accelerator",
              .record = "InspectBuildAccelerator",
              .about = "Inspect, without disturbing it, the Build Accelerator state of the selection",
              .options = with(selection(), {pretty()})},
      Command{
          .name = "watch-build-accelerator",
          .record = "WatchBuildAccelerator",
          .about = "Keep observing the selection and write one Build Accelerator report per observation as one line",
          .options = with(selection(), {parent_pid(Presence::required)})},
      Command{.name = "watch-build-accelerator-batch",
              .record = "WatchBuildAcceleratorBatch",
              .about = "Watch up to 32 selections at once, sharing one process observation per pass",
              .options = {text_option("targets_json", Presence::required), parent_pid(Presence::required)}},
      Command{.name = "set-build-accelerator",
              .record = "SetBuildAccelerator",
              .about = "Switch the Build Accelerator of the selection on or off",
              .options = with(selection(), {enabled(), dry_run(), pretty()})},
      Command{
          .name = "prepare-build-accelerator",
          .record = "PrepareBuildAccelerator",
          .about = "Make the selection's broker ready: reuse a healthy broker or start one and wait until it is READY",
          .options = with(selection(), {pretty()})},
      Command{.name = "release-build-accelerator",
              .record = "ReleaseBuildAccelerator",
              .about = "Stop the selection's broker with an exact settlement proof",
              .options = with(selection(), {pretty()})},
      // Started by the engine itself, never listed.
      Command{.name = "headless-jps-broker",
              .record = "HeadlessJpsBroker",
              .about = "Run the project's resident build broker in this process until it shuts down",
              .hidden = true,
              .options = {project_root(Presence::required), application_name(Presence::required),
                          ide_app_path(Presence::optional),
                          Option{.id = "block_build_on_low_memory",
                                 .kind = ValueKind::boolean,
                                 .presence = Presence::defaulted,
                                 .default_value = "true"}}},
      Command{.name = "install-gradle-bootstrap",
              .record = "InstallGradleBootstrap",
              .about = "Install the trusted Gradle init-script bridges in the system-wide folder"},
      Command{.name = "verify-gradle-bootstrap",
              .record = "VerifyGradleBootstrap",
              .about = "Check the trusted Gradle init-script bridge and its root-owned directory chain"},
  };
}

std::vector<Command> copy_toolchain_and_logo_commands() {
  return {
      Command{.name = "clone-project",
              .record = "CloneProject",
              .about = "Clone the project into a new sibling folder next to it",
              .options = {project_root(Presence::required), dry_run(), flag_option("progress_json"), cancel_file(),
                          pretty()}},
      Command{.name = "import-project",
              .record = "ImportProject",
              .about = "Admit a Zedorizid project folder, or extract a validated ZIP archive of one beside the archive",
              .options = {path_option("source_path", Presence::required), cancel_file(), pretty()}},
      Command{.name = "install-portable-toolchain",
              .record = "InstallPortableToolchain",
              .about = "Install the named allowlisted Java runtime into the install root",
              .options = {artifact_id(), path_option("allowlist", Presence::required), install_root(), state_dir(),
                          dry_run(), pretty()}},
      Command{.name = "portable-toolchain-status",
              .record = "PortableToolchainStatus",
              .about = "Print the install status of the artifact and re-validate an installed runtime",
              .options = {artifact_id(), state_dir(), pretty()}},
      Command{.name = "cancel-portable-toolchain-install",
              .record = "CancelPortableToolchainInstall",
              .about = "Ask a running install of the artifact to stop",
              .options = {artifact_id(), install_root(), state_dir(), pretty()}},
      Command{.name = "normalize-logo",
              .record = "NormalizeLogo",
              .about = "Validate one company logo of the project and write it as a normalised PNG",
              .options = {project_root(Presence::required), path_option("logo_path", Presence::required),
                          path_option("output_dir", Presence::required), pretty()}},
  };
}

}  // namespace

std::vector<Command> ide_and_project_mode_commands() {
  std::vector<Command> all;
  for (auto group : {discovery_and_plugin_commands, project_mode_commands, build_accelerator_commands,
                     copy_toolchain_and_logo_commands}) {
    for (auto& command : group()) all.push_back(std::move(command));
  }
  return all;
}

}  // namespace velmora::cli
