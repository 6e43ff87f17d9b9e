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
          .options = {max_results(), cache_path(), flag_option("cache_only"), flag_option("write_cache"), pretty()}},
      Command{.name = "open-ide",
              .record = "OpenIde",
              .options = {project_root(Presence::required), application_name(Presence::optional),
                          ide_app_path(Presence::optional), switch_option("power_save_mode", Presence::optional),
                          switch_option("lightweight_ide", Presence::optional),
                          switch_option("build_accelerator", Presence::optional),
                          switch_option("skip_productmodel_verification", Presence::optional),
                          flag_option("focus_existing_only"), dry_run(), pretty()}},
      Command{.name = "inspect-ide-plugins",
              .record = "InspectIdePlugins",
              .options = {ide_app_path(Presence::optional), project_root(Presence::required), pretty()}},
      Command{.name = "apply-ide-plugins",
              .record = "ApplyIdePlugins",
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
  auto application_switch = [](std::string_view name, std::string_view record) {
    return Command{.name = name,
                   .record = record,
                   .options = {project_root(Presence::required), application_name(Presence::required), enabled(),
                               dry_run(), pretty()}};
  };
  return {
      application_switch("set-productmodel-verification-skip", "SetProductModelVerificationSkip"),
      application_switch("set-fast-server-mode-properties", "SetFastServerModeProperties"),
      application_switch("set-fast-server-mode", "SetFastServerMode"),
      Command{.name = "inspect-lightweight-ide",
              .record = "InspectLightweightIde",
              .options = {project_root(Presence::required), ide_app_path(Presence::required), pretty()}},
      Command{.name = "set-lightweight-ide",
              .record = "SetLightweightIde",
              .options = {project_root(Presence::required), ide_app_path(Presence::required), enabled(), dry_run(),
                          pretty()}},
      Command{.name = "inspect-minimal-ui-theme",
              .record = "InspectMinimalUiTheme",
              .options = {project_root(Presence::required), pretty()}},
      Command{.name = "set-minimal-ui-theme",
              .record = "SetMinimalUiTheme",
              .options = {project_root(Presence::required), enabled(), dry_run(), pretty(),
                          // The app that started the run: its loss ends the build like an interruption.
                          Option{.id = "native_parent_pid", .kind = ValueKind::u32, .presence = Presence::optional}}},
      // Retired: still accepted and reported back, never listed.
      Command{.name = "apply-gradle-fast-mode",
              .record = "ApplyGradleFastMode",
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
              .options = with(selection(), {pretty()})},
      Command{.name = "watch-build-accelerator",
              .record = "WatchBuildAccelerator",
              .options = with(selection(), {parent_pid(Presence::required)})},
      Command{.name = "watch-build-accelerator-batch",
              .record = "WatchBuildAcceleratorBatch",
              .options = {text_option("targets_json", Presence::required), parent_pid(Presence::required)}},
      Command{.name = "set-build-accelerator",
              .record = "SetBuildAccelerator",
              .options = with(selection(), {enabled(), dry_run(), pretty()})},
      Command{.name = "prepare-build-accelerator",
              .record = "PrepareBuildAccelerator",
              .options = with(selection(), {pretty()})},
      Command{.name = "release-build-accelerator",
              .record = "ReleaseBuildAccelerator",
              .options = with(selection(), {pretty()})},
      // Started by the engine itself, never listed.
      Command{.name = "headless-jps-broker",
              .record = "HeadlessJpsBroker",
              .hidden = true,
              .options = {project_root(Presence::required), application_name(Presence::required),
                          ide_app_path(Presence::optional),
                          Option{.id = "block_build_on_low_memory",
                                 .kind = ValueKind::boolean,
                                 .presence = Presence::defaulted,
                                 .default_value = "true"}}},
      Command{.name = "install-gradle-bootstrap", .record = "InstallGradleBootstrap"},
      Command{.name = "verify-gradle-bootstrap", .record = "VerifyGradleBootstrap"},
  };
}

std::vector<Command> copy_toolchain_and_logo_commands() {
  return {
      Command{.name = "clone-project",
              .record = "CloneProject",
              .options = {project_root(Presence::required), dry_run(), flag_option("progress_json"), cancel_file(),
                          pretty()}},
      Command{.name = "import-project",
              .record = "ImportProject",
              .options = {path_option("source_path", Presence::required), cancel_file(), pretty()}},
      Command{.name = "install-portable-toolchain",
              .record = "InstallPortableToolchain",
              .options = {artifact_id(), path_option("allowlist", Presence::required), install_root(), state_dir(),
                          dry_run(), pretty()}},
      Command{.name = "portable-toolchain-status",
              .record = "PortableToolchainStatus",
              .options = {artifact_id(), state_dir(), pretty()}},
      Command{.name = "cancel-portable-toolchain-install",
              .record = "CancelPortableToolchainInstall",
              .options = {artifact_id(), install_root(), state_dir(), pretty()}},
      Command{.name = "normalize-logo",
              .record = "NormalizeLogo",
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
